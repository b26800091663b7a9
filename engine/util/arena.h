// Allocators of the engine. Services that return new memory take the memory_resource that is
// to own it: the general heap (heap()) or an Arena of a scan or a store handle.
#pragma once

#include <memory_resource>

namespace mv {

using Allocator = std::pmr::memory_resource;

inline Allocator* heap() { return std::pmr::new_delete_resource(); }

// Bump allocator whose reset() frees everything at once; one per scan worker or handle call.
class Arena : public std::pmr::monotonic_buffer_resource {
 public:
  explicit Arena(size_t initial_bytes = 64 * 1024)
      : std::pmr::monotonic_buffer_resource(initial_bytes, heap()) {}
  void reset() { release(); }
};

}  // namespace mv

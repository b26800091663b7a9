// Every mv_* entry that can allocate runs its body through c_entry, so that no exception
// crosses the C interface: the engine throws nothing of its own, and a std::bad_alloc from a
// standard container becomes the entry's out-of-memory answer (null, -1, a status).
#pragma once

#include <new>
#include <type_traits>

namespace mv {

template <class Body>
std::invoke_result_t<Body> c_entry(std::invoke_result_t<Body> on_out_of_memory,
                                   Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return on_out_of_memory;
  }
}

}  // namespace mv

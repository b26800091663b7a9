// A memory resource for tests of services that take an Allocator: it counts what is
// outstanding, checks that every block is returned with the size it was given, and can be
// told to fail from the n-th allocation on.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory_resource>
#include <new>

namespace mv::test {

class CountingResource : public std::pmr::memory_resource {
 public:
  // Allocations numbered from 0; number `fail_from` and all later ones throw bad_alloc.
  explicit CountingResource(size_t fail_from = SIZE_MAX) : fail_from_(fail_from) {}
  ~CountingResource() override {
    EXPECT_TRUE(blocks_.empty()) << blocks_.size() << " blocks leaked";
  }

  size_t allocations() const { return allocations_; }
  size_t outstanding() const { return blocks_.size(); }

 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    if (allocations_++ >= fail_from_) throw std::bad_alloc();
    void* p = std::pmr::new_delete_resource()->allocate(bytes, alignment);
    blocks_[p] = bytes;
    return p;
  }
  void do_deallocate(void* p, size_t bytes, size_t alignment) override {
    auto it = blocks_.find(p);
    ASSERT_NE(it, blocks_.end()) << "freeing a block this resource did not give";
    EXPECT_EQ(it->second, bytes) << "block freed with another size than it was given";
    blocks_.erase(it);
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  size_t fail_from_;
  size_t allocations_ = 0;
  std::map<void*, size_t> blocks_;
};

}  // namespace mv::test

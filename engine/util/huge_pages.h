// Huge pages under large arrays: on virtual machines a first touch of a 4 KiB page can cost
// more than the work then done on it, and one 2 MiB page replaces 512 such touches. Only whole
// 2 MiB pages inside the range are asked for, so small arrays are left as they are.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace mv {

inline void advise_huge_pages(void* from, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(from) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(from) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Reserves room for `count` elements and asks for huge pages under it, before anything is
// written there.
template <class List>
void reserve_huge(List& list, size_t count) {
  list.reserve(count);
  advise_huge_pages(list.data(), list.capacity() * sizeof(*list.data()));
}

}  // namespace mv

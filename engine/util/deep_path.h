// Opening paths longer than the kernel resolves in one call: a walk reaches folders whose
// paths run past 4096 bytes, and what it found there must be opened again by name.
#pragma once

#include <cstddef>
#include <string_view>

namespace mv {

// The longest path, without its NUL, that one system call takes.
inline constexpr size_t kMaxCallPathBytes = 4095;

// open(path, flags) for a path of any length: a longer one is resolved piece by piece, each
// piece shorter than a call takes and opened relative to the folder before it, the last with
// `flags`. Links on the way are followed as a single open would follow them. Returns the
// descriptor, or -1 with errno set (ENAMETOOLONG when one name alone is too long, EINVAL for
// a path holding a NUL byte). The descriptor is always close-on-exec. `open_at` stands in for
// openat(2) on every piece; null: the C library's.
using DeepOpenAt = int (*)(int dir_fd, const char* path, int flags);
int open_deep_path(std::string_view path, int flags, DeepOpenAt open_at = nullptr);

}  // namespace mv

// A directory entry by device and inode: what stays the same while a name is kept, and
// changes when another file takes the name.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <optional>

namespace mv {

// The device as makedev(major, minor), as stat reports it.
struct EntryIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const EntryIdentity&) const = default;
};

inline EntryIdentity identity_of(const struct stat& st) {
  return EntryIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

inline EntryIdentity identity_of(const struct statx& st) {
  return EntryIdentity{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino};
}

// What the name `path` (NUL-terminated) holds now, its last link not followed; none when
// nothing is there (or it cannot be looked at).
inline std::optional<EntryIdentity> entry_at(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return std::nullopt;
  return identity_of(st);
}

}  // namespace mv

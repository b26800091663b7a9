// The file facts that one statx call gives, in the engine's form.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <optional>

#include "util/saturating.h"

namespace mv {

// What every statx of the engine asks for.
inline constexpr unsigned kFileInfoStatxMask = STATX_TYPE | STATX_MODE | STATX_NLINK |
                                               STATX_UID | STATX_MTIME | STATX_CTIME |
                                               STATX_INO | STATX_SIZE | STATX_BLOCKS;

struct FileInfo {
  uint64_t device = 0;  // major in the high 32 bits, minor in the low 32 bits
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime = 0;  // whole seconds
  int64_t ctime = 0;  // whole seconds; 0 when not reported
  uint64_t allocated = 0;  // 512 x blocks, saturating; 0 when blocks are not reported
  uint64_t clone_identity = 0;  // always 0 on this platform
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t link_count = 0;  // 0 when not reported
  bool dataless = false;  // always false on this platform
};

// The device of a statx result, in the form of FileInfo::device.
inline uint64_t statx_device(const struct statx& st) {
  return (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
}

inline FileInfo file_info_from_statx(const struct statx& st) {
  FileInfo info;
  info.device = statx_device(st);
  info.inode = st.stx_ino;
  info.size = st.stx_size;
  info.mtime = st.stx_mtime.tv_sec;
  info.ctime = (st.stx_mask & STATX_CTIME) ? st.stx_ctime.tv_sec : 0;
  if (st.stx_mask & STATX_BLOCKS) info.allocated = saturating_mul(st.stx_blocks, 512);
  info.mode = st.stx_mode;
  info.uid = st.stx_uid;
  info.link_count = (st.stx_mask & STATX_NLINK) ? st.stx_nlink : 0;
  return info;
}

// What proves a file is the one read before and was not written since: its identity, size and
// both times to the nanosecond. The change time moves on every write, rename over the path and
// time change, and no program can set it back.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t ctime_sec = 0;
  uint32_t mtime_nsec = 0;
  uint32_t ctime_nsec = 0;

  bool operator==(const FileStamp&) const = default;
};

// The fields a statx must report for a stamp.
inline constexpr unsigned kFileStampStatxMask = STATX_INO | STATX_CTIME | STATX_MTIME | STATX_SIZE;

// The stamp of a statx result; none when a field was not reported, since such a file cannot
// be proven unchanged.
inline std::optional<FileStamp> file_stamp_from_statx(const struct statx& st) {
  if ((st.stx_mask & kFileStampStatxMask) != kFileStampStatxMask) return std::nullopt;
  return FileStamp{statx_device(st), st.stx_ino,           st.stx_size,         st.stx_mtime.tv_sec,
                   st.stx_ctime.tv_sec, st.stx_mtime.tv_nsec, st.stx_ctime.tv_nsec};
}

inline bool is_regular(const FileInfo& info) { return S_ISREG(info.mode); }
inline bool is_directory(const FileInfo& info) { return S_ISDIR(info.mode); }

}  // namespace mv

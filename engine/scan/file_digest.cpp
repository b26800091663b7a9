#include "scan/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "mv.h"
#include "util/c_entry.h"
#include "util/deep_path.h"

namespace mv {
namespace {

// Holes and missing tails are fed from here.
alignas(64) const uint8_t kZeros[kReadChunkBytes] = {};

#ifdef MORVAST_TEST_HOOKS
std::atomic<bool> g_fail_hole_seeks{false};
std::atomic<void (*)(int)> g_after_size_check{nullptr};
std::atomic<void (*)(int, uint64_t)> g_after_read{nullptr};

#endif

bool statx_fd(int fd, struct statx& st) {
  return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, kFileInfoStatxMask, &st) == 0;
}

// lseek for SEEK_DATA / SEEK_HOLE, EINTR retried.
off_t seek_hole_data(int fd, uint64_t offset, int whence) {
#ifdef MORVAST_TEST_HOOKS
  if (g_fail_hole_seeks.load(std::memory_order_relaxed)) {
    errno = EINVAL;
    return -1;
  }
#endif
  for (;;) {
    off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (r >= 0 || errno != EINTR) return r;
  }
}

template <class H>
Error feed_zeros(H& hasher, uint64_t count, const ProgressBlock* cancel) {
  while (count > 0) {
    if (progress_cancelled(cancel)) return Error::Cancelled;
    size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof kZeros));
    hasher.update(kZeros, n);
    count -= n;
  }
  return Error::None;
}

// pread into the hasher, at most 64 KiB at a time.
template <class H>
class RangeReader {
 public:
  // `known_size`: the size the open file had; a short read that reaches it is the end of the
  // file, which saves the read that would return 0 (a file of one piece takes one read).
  RangeReader(int fd, H& hasher, const ProgressBlock* cancel, ProgressBudget& budget,
              uint64_t known_size = UINT64_MAX)
      : fd_(fd), hasher_(hasher), cancel_(cancel), budget_(budget), known_size_(known_size) {}

  // Feeds [from, to) and stops early at end of file, setting `eof`.
  Error read(uint64_t from, uint64_t to, bool& eof) {
    eof = false;
    while (from < to) {
      if (progress_cancelled(cancel_)) return Error::Cancelled;
      size_t want = static_cast<size_t>(std::min<uint64_t>(to - from, kReadChunkBytes));
      ssize_t got = ::pread(fd_, buffer_, want, static_cast<off_t>(from));
      if (got < 0) {
        if (errno == EINTR) continue;
        return Error::ReadFailed;
      }
      if (got == 0) {
        eof = true;
        return Error::None;
      }
      hasher_.update(buffer_, static_cast<size_t>(got));
      budget_.charge(static_cast<uint64_t>(got));
      bytes_read_ += static_cast<uint64_t>(got);
      from += static_cast<uint64_t>(got);
      if (static_cast<size_t>(got) < want && from >= known_size_ && from < to) {
        eof = true;
        return Error::None;
      }
    }
    return Error::None;
  }

  uint64_t bytes_read() const { return bytes_read_; }

 private:
  int fd_;
  H& hasher_;
  const ProgressBlock* cancel_;
  ProgressBudget& budget_;
  const uint64_t known_size_;
  uint64_t bytes_read_ = 0;
  alignas(64) uint8_t buffer_[kReadChunkBytes];
};

// Feeds [start, end) hole-aware. The whole-file digest passes end = 2^64 - 1 with
// `whole_file`, and then a file system without hole information is read sequentially from
// the start, but only while nothing was hashed yet; a range falls back to plain reads of
// whatever is left, since its holes read as zeros anyway.
template <class H>
RangeOutcome read_sparse(int fd, uint64_t start, uint64_t end, H& hasher,
                         const ProgressBlock* cancel, ProgressBudget& budget, bool whole_file) {
  RangeReader<H> reader(fd, hasher, cancel, budget);
  auto finish = [&](Error error, bool complete) {
    return RangeOutcome{error, error == Error::None && complete, reader.bytes_read()};
  };
  auto read_rest = [&](uint64_t from) {
    bool eof = false;
    Error error = reader.read(from, end, eof);
    return finish(error, !eof);
  };

  uint64_t offset = start;
  // The file system gave no (or no sensible) hole information.
  auto without_holes = [&] {
    if (whole_file && offset > start) return finish(Error::ReadFailed, false);
    return read_rest(offset);
  };
  while (offset < end) {
    if (progress_cancelled(cancel)) return finish(Error::Cancelled, false);
    off_t data = seek_hole_data(fd, offset, SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      // No data at or after `offset`: the rest up to the current size is one hole.
      Result<FileInfo> info = stat_fd(fd);
      if (!info) return finish(Error::ReadFailed, false);
      uint64_t stop = std::min(end, info->size);
      if (stop > offset) {
        if (Error e = feed_zeros(hasher, stop - offset, cancel); e != Error::None) {
          return finish(e, false);
        }
      }
      return finish(Error::None, info->size >= end);
    }
    if (data < 0 || static_cast<uint64_t>(data) < offset) return without_holes();
    const uint64_t data_at = std::min(static_cast<uint64_t>(data), end);
    uint64_t limit = end;
    if (data_at < end) {
      // A hole where the data starts would make no progress; treat it as no hole information.
      off_t hole = seek_hole_data(fd, data_at, SEEK_HOLE);
      if (hole < 0 || static_cast<uint64_t>(hole) <= data_at) return without_holes();
      limit = std::min(static_cast<uint64_t>(hole), end);
    }
    if (Error e = feed_zeros(hasher, data_at - offset, cancel); e != Error::None) {
      return finish(e, false);
    }
    bool eof = false;
    if (Error e = reader.read(data_at, limit, eof); e != Error::None) return finish(e, false);
    if (eof) return finish(Error::None, false);
    offset = limit;
  }
  return finish(Error::None, true);
}

// Sequential reads from the descriptor's position up to `max_length` bytes or end of file.
template <class H>
Error read_prefix(int fd, uint64_t max_length, H& hasher, const ProgressBlock* cancel,
                  ProgressBudget& budget) {
  alignas(64) uint8_t buffer[kReadChunkBytes];
  while (max_length > 0) {
    if (progress_cancelled(cancel)) return Error::Cancelled;
    size_t want = static_cast<size_t>(std::min<uint64_t>(max_length, sizeof buffer));
    ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::ReadFailed;
    }
    if (got == 0) break;
    hasher.update(buffer, static_cast<size_t>(got));
    budget.charge(static_cast<uint64_t>(got));
    max_length -= static_cast<uint64_t>(got);
  }
  return Error::None;
}

// 4 KiB samples spread evenly over a large file, each fed after its offset, so that the
// sample positions count as much as their bytes. A file that shrank gives short samples.
template <class H>
Error read_samples(int fd, uint64_t size, H& hasher, const ProgressBlock* cancel,
                   ProgressBudget& budget) {
  const uint32_t intervals = quick_sample_count(size) - 1;
  const uint64_t stride = (size - kQuickBlockBytes) / intervals;
  uint8_t sample[8 + kQuickBlockBytes];
  for (uint32_t i = 0; i <= intervals; ++i) {
    if (progress_cancelled(cancel)) return Error::Cancelled;
    const uint64_t offset = (i * stride) & ~uint64_t{kQuickBlockBytes - 1};
    for (int b = 0; b < 8; ++b) sample[b] = static_cast<uint8_t>(offset >> (8 * b));
    size_t got = 0;
    while (got < kQuickBlockBytes) {
      ssize_t n = ::pread(fd, sample + 8 + got, kQuickBlockBytes - got,
                          static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::ReadFailed;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    hasher.update(sample, 8 + got);
    budget.charge(got);
  }
  return Error::None;
}

// Whole: hole-aware to wherever the file ends. Sized and Dense: a file the walk recorded as
// `length` bytes, hole-aware or (with no room for a hole) read straight through; its digest
// counts only when exactly that many bytes were read and the file ends there, since a file
// cut or grown while it was read would pass for a copy of another that changed alike.
enum class DigestKind { Prefix, Samples, Whole, Sized, Dense };

// Probing for holes would cost two seeks and a statx and find none.
template <class H>
Error read_dense(int fd, uint64_t size, H& hasher, const ProgressBlock* cancel,
                 ProgressBudget& budget) {
  RangeReader<H> reader(fd, hasher, cancel, budget, size);
  bool eof = false;
  // One byte past the size: a file that grew fills it, and one that ends at its size stops
  // short in the same read, so a file of one piece still takes one read.
  if (Error e = reader.read(0, size + 1, eof); e != Error::None) return e;
  return eof && reader.bytes_read() == size ? Error::None : Error::ReadFailed;
}

template <class H>
Error read_sized(int fd, uint64_t size, H& hasher, const ProgressBlock* cancel,
                 ProgressBudget& budget) {
  const RangeOutcome read = read_sparse(fd, 0, size, hasher, cancel, budget, true);
  if (read.error != Error::None) return read.error;
  return read.complete && ends_at(fd, size) ? Error::None : Error::ReadFailed;
}

template <class H>
Error digest_into(int fd, DigestKind kind, uint64_t length, const ProgressBlock* cancel,
                  ProgressBudget& budget, uint8_t out[kDigestBytes]) {
  H hasher;
  Error error = Error::None;
  switch (kind) {
    case DigestKind::Dense:
      error = read_dense(fd, length, hasher, cancel, budget);
      break;
    case DigestKind::Prefix:
      error = read_prefix(fd, length, hasher, cancel, budget);
      break;
    case DigestKind::Samples:
      error = read_samples(fd, length, hasher, cancel, budget);
      break;
    case DigestKind::Whole:
      error = read_sparse(fd, 0, UINT64_MAX, hasher, cancel, budget, true).error;
      break;
    case DigestKind::Sized:
      error = read_sized(fd, length, hasher, cancel, budget);
      break;
  }
  if (error == Error::None) hasher.finalize(out);
  return error;
}

Error digest_fd(bool use_sha256, int fd, DigestKind kind, uint64_t length,
                const ProgressBlock* cancel, ProgressBudget& budget, uint8_t out[kDigestBytes]) {
  return use_sha256 ? digest_into<Sha256Hasher>(fd, kind, length, cancel, budget, out)
                    : digest_into<Blake3Hasher>(fd, kind, length, cancel, budget, out);
}

// Adds a job's whole budget to bytes_done on every way out.
struct ReleaseOnExit {
  ProgressBudget& budget;
  ~ReleaseOnExit() { budget.release(); }
};

HashOutcome fd_digest(bool use_sha256, int fd, uint64_t max_length, bool prefix,
                      ProgressBlock* progress, uint64_t budget) {
  ProgressBudget b{progress, budget};
  ReleaseOnExit release{b};
  HashOutcome out;
  out.error = digest_fd(use_sha256, fd, prefix ? DigestKind::Prefix : DigestKind::Whole,
                        max_length, progress, b, out.digest);
  return out;
}

// The body of hash_one_file once the file is open (or failed to open).
HashOutcome digest_job(const HashSettings& settings, const Result<RegularFile>& file, bool full,
                       uint64_t recorded_size, ProgressBudget& budget) {
  HashOutcome out;
  if (!file) {
    out.error = file.error();
    return out;
  }
  // The walk recorded this size; another size means another file (or one being written),
  // and a digest of it must not stand for what the walk saw.
  if (file->info().size != recorded_size) {
    out.error = Error::ReadFailed;
    return out;
  }
  after_size_check(file->fd());
  // Only a file with fewer allocated bytes than its size can hold a hole (blocks that are not
  // reported give 0, which keeps the probing).
  DigestKind kind =
      file->info().allocated >= recorded_size ? DigestKind::Dense : DigestKind::Sized;
  uint64_t length = recorded_size;
  if (!full) {
    kind = recorded_size < kQuickSampleFromBytes ? DigestKind::Prefix : DigestKind::Samples;
    length = kind == DigestKind::Prefix ? kQuickBlockBytes : recorded_size;
  }
  out.error = digest_fd(settings.use_sha256, file->fd(), kind, length, settings.progress, budget,
                        out.digest);
  if (full && out.error == Error::None) {
    after_read(file->fd(), 0);
    // A write in place or a truncate and rewrite keeps the size, but the bytes read may then be
    // part old and part new: a digest of no content the file ever had.
    if (!unchanged_since(file->fd(), file->stamp())) out.error = Error::ReadFailed;
  }
  return out;
}

}  // namespace

#ifdef MORVAST_TEST_HOOKS
void after_size_check(int fd) {
  if (void (*hook)(int) = g_after_size_check.load(std::memory_order_relaxed)) hook(fd);
}
void after_read(int fd, uint64_t start) {
  if (void (*hook)(int, uint64_t) = g_after_read.load(std::memory_order_relaxed)) hook(fd, start);
}
#else
void after_size_check(int) {}
void after_read(int, uint64_t) {}
#endif

bool unchanged_since(int fd, const std::optional<FileStamp>& stamp) {
  struct statx st;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, kFileStampStatxMask, &st) != 0) {
    return false;
  }
  return file_stamp_from_statx(st) == stamp;
}

bool ends_at(int fd, uint64_t size) {
  uint8_t byte;
  for (;;) {
    const ssize_t got = ::pread(fd, &byte, 1, static_cast<off_t>(size));
    if (got >= 0) return got == 0;
    if (errno != EINTR) return false;
  }
}

void ProgressBudget::charge(uint64_t bytes) {
  uint64_t n = std::min(bytes, left);
  if (n == 0) return;
  left -= n;
  if (progress) progress_add_bytes(progress, n);
}

Result<FileInfo> stat_fd(int fd) {
  struct statx st;
  if (!statx_fd(fd, st)) return Error::StatFailed;
  return file_info_from_statx(st);
}

Result<RegularFile> open_regular_file(int dirfd, const char* name, bool follow_links) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(dirfd, name, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::CannotOpenFile;
  UniqueFd owner(fd);
  struct statx st;
  if (!statx_fd(fd, st)) return Error::CannotOpenFile;
  const FileInfo info = file_info_from_statx(st);
  if (!is_regular(info)) return Error::NotRegularFile;
  return RegularFile(std::move(owner), info, file_stamp_from_statx(st));
}

Result<RegularFile> open_regular_file(const SplitPath& path, bool follow_links) {
  if (path.size() >= kPathLimitBytes) return Error::PathTooLong;
  if (path.prefix().find('\0') != std::string_view::npos ||
      path.name().find('\0') != std::string_view::npos)
    return Error::CannotOpenFile;
  return open_regular_file(AT_FDCWD, PathText(path).text, follow_links);
}

Result<RegularFile> open_walked_file(const SplitPath& path, bool follow_links) {
  if (path.size() < kPathLimitBytes) return open_regular_file(path, follow_links);
  const std::string_view name = path.name();
  if (name.empty() || name.size() >= kPathLimitBytes ||
      name.find('\0') != std::string_view::npos)
    return Error::CannotOpenFile;
  const int folder = open_deep_path(path.folder(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return Error::CannotOpenFile;
  UniqueFd owner(folder);
  return open_regular_file(folder, PathText(name).text, follow_links);
}

uint32_t quick_sample_count(uint64_t size) {
  if (size < kQuickSampleFromBytes) return 0;
  const uint64_t intervals = std::clamp<uint64_t>(size >> 26, 15, 4096);
  return static_cast<uint32_t>(intervals + 1);
}

HashOutcome hash_one_file(const HashSettings& settings, int dirfd, const char* name, bool full,
                          uint64_t recorded_size, uint64_t budget) {
  return hash_open_file(settings, open_regular_file(dirfd, name, settings.follow_symlinks), full,
                        recorded_size, budget);
}

HashOutcome hash_one_file(const HashSettings& settings, const SplitPath& path, bool full,
                          uint64_t recorded_size, uint64_t budget) {
  return hash_open_file(settings, open_regular_file(path, settings.follow_symlinks), full,
                        recorded_size, budget);
}

HashOutcome hash_open_file(const HashSettings& settings, const Result<RegularFile>& file,
                           bool full, uint64_t recorded_size, uint64_t budget) {
  ProgressBudget b{settings.progress, budget};
  ReleaseOnExit release{b};
  return digest_job(settings, file, full, recorded_size, b);
}

HashOutcome blake3_fd(int fd, uint64_t max_length, bool prefix, ProgressBlock* progress,
                      uint64_t budget) {
  return fd_digest(false, fd, max_length, prefix, progress, budget);
}

HashOutcome sha256_fd(int fd, uint64_t max_length, bool prefix, ProgressBlock* progress,
                      uint64_t budget) {
  return fd_digest(true, fd, max_length, prefix, progress, budget);
}

RangeOutcome hash_range_sparse(int fd, uint64_t start, uint64_t end, Blake3Hasher& hasher,
                               const ProgressBlock* cancel, ProgressBudget& budget) {
  return read_sparse(fd, start, end, hasher, cancel, budget, false);
}

RangeOutcome hash_range_sparse(int fd, uint64_t start, uint64_t end, Sha256Hasher& hasher,
                               const ProgressBlock* cancel, ProgressBudget& budget) {
  return read_sparse(fd, start, end, hasher, cancel, budget, false);
}

RangeOutcome hash_file_segment(const SplitPath& path, uint64_t size, bool follow_links,
                               uint32_t segment, const ProgressBlock* cancel,
                               Blake3Hasher& hasher, std::optional<FileStamp>* stamp) {
  return hash_open_segment(open_regular_file(path, follow_links), size, segment, cancel, hasher,
                           stamp);
}

RangeOutcome hash_open_segment(const Result<RegularFile>& file, uint64_t size, uint32_t segment,
                               const ProgressBlock* cancel, Blake3Hasher& hasher,
                               std::optional<FileStamp>* stamp) {
  if (!file || file->info().size != size) return RangeOutcome{Error::ReadFailed, false, 0};
  if (stamp) *stamp = file->stamp();
  after_size_check(file->fd());
  hasher = Blake3Hasher::for_segment(segment);
  const uint64_t start = uint64_t{segment} * kSegmentBytes;
  const uint64_t end = std::min(size, start + kSegmentBytes);
  ProgressBudget uncounted;
  RangeOutcome read = read_sparse(file->fd(), start, end, hasher, cancel, uncounted, false);
  if (read.complete) after_read(file->fd(), start);
  // The last segment ends the digest: as for a whole file, the file must end with it.
  if (read.complete && end == size) read.complete = ends_at(file->fd(), size);
  return read;
}

Error hash_zeros_blake3(Blake3Hasher& hasher, uint64_t count, const ProgressBlock* cancel) {
  return feed_zeros(hasher, count, cancel);
}

Error hash_zeros_sha256(Sha256Hasher& hasher, uint64_t count, const ProgressBlock* cancel) {
  return feed_zeros(hasher, count, cancel);
}

HashOutcome hash_path(ProgressBlock* progress, bool use_sha256, std::string_view path,
                      bool follow_links) {
  HashOutcome out;
  Result<RegularFile> file = open_regular_file(path, follow_links);
  if (!file) {
    out.error = file.error();
    return out;
  }
  ProgressBudget none{nullptr, 0};
  out.error =
      digest_fd(use_sha256, file->fd(), DigestKind::Whole, 0, progress, none, out.digest);
  return out;
}

#ifdef MORVAST_TEST_HOOKS
void test_fail_hole_seeks(bool fail) { g_fail_hole_seeks.store(fail, std::memory_order_relaxed); }
void test_set_after_size_check(void (*hook)(int fd)) {
  g_after_size_check.store(hook, std::memory_order_relaxed);
}
void test_set_after_read(void (*hook)(int fd, uint64_t start)) {
  g_after_read.store(hook, std::memory_order_relaxed);
}
#endif

}  // namespace mv

extern "C" int32_t mv_hash_file(const char* path, int32_t flags, uint8_t* out) {
  if (!path || !out) return -1;
  return mv::c_entry(-1, [&]() -> int32_t {
    // A public entry names a file as a user would, so a final link is followed.
    mv::HashOutcome r = mv::hash_path(nullptr, (flags & 1) != 0,
                                      std::string_view(path, ::strnlen(path, mv::kPathLimitBytes)),
                                      true);
    if (r.error != mv::Error::None) return -1;
    std::memcpy(out, r.digest, sizeof r.digest);
    return 0;
  });
}

// Content digests of files: the quick digest that filters candidates cheaply, the hole-aware
// whole-file digest that makes files duplicates, and the range reader of the segment hashers.
// Holes are never read: they are fed to the hash as zero bytes, so a sparse file gets the
// standard digest of its logical bytes while costing only its data.
#pragma once

#include <sodium/crypto_hash_sha256.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "scan/blake3_subtree.h"
#include "scan/file_info.h"
#include "scan/progress_block.h"
#include "scan/scan_records.h"
#include "scan/split_path.h"
#include "util/error_codes.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace mv {

inline constexpr size_t kReadChunkBytes = 64 << 10;  // the largest single read
inline constexpr size_t kQuickBlockBytes = 4096;     // the prefix, and each sample
// From this size on the quick digest samples the file instead of reading its prefix.
inline constexpr uint64_t kQuickSampleFromBytes = uint64_t{64} << 20;
// Paths the engine opens by name are shorter than this.
inline constexpr size_t kPathLimitBytes = 4096;

// `bytes` (shorter than kPathLimitBytes) with the terminating NUL a system call needs.
struct PathText {
  explicit PathText(const SplitPath& bytes) { text[bytes.copy_to(text)] = '\0'; }
  char text[kPathLimitBytes];
};

// An error code (None on success) and, on success, the digest.
struct HashOutcome {
  Error error = Error::None;
  uint8_t digest[kDigestBytes] = {};
};

// What a whole job adds to bytes_done of the progress block, whatever becomes of the job:
// reads charge as they go, and release() adds the rest at once.
struct ProgressBudget {
  ProgressBlock* progress = nullptr;  // null: nothing is counted
  uint64_t left = 0;

  // Adds the smaller of `bytes` and what is left.
  void charge(uint64_t bytes);
  void release() { charge(left); }
};

// SHA-256 (libsodium) with the interface of Blake3Hasher. Copyable: finalize() works on a
// copy, so the running state can go on.
class Sha256Hasher {
 public:
  Sha256Hasher() { crypto_hash_sha256_init(&state_); }
  void update(const void* data, size_t length) {
    crypto_hash_sha256_update(&state_, static_cast<const unsigned char*>(data), length);
  }
  void finalize(uint8_t out[kDigestBytes]) const {
    crypto_hash_sha256_state copy = state_;
    crypto_hash_sha256_final(&copy, out);
  }

 private:
  crypto_hash_sha256_state state_;
};

// The facts of one statx of an open descriptor; StatFailed when it fails.
Result<FileInfo> stat_fd(int fd);

// An open file that was a regular file when opened, closed when the object dies.
class RegularFile {
 public:
  RegularFile() = default;
  RegularFile(UniqueFd fd, const FileInfo& info, const std::optional<FileStamp>& stamp)
      : fd_(std::move(fd)), info_(info), stamp_(stamp) {}

  int fd() const { return fd_.get(); }
  // The descriptor, for the caller to close; the file holds none after.
  int release_fd() { return fd_.release(); }
  const FileInfo& info() const { return info_; }
  // From the same statx as info(); none when the file system did not report every field.
  const std::optional<FileStamp>& stamp() const { return stamp_; }

 private:
  UniqueFd fd_;
  FileInfo info_;
  std::optional<FileStamp> stamp_;
};

// Opens `name` relative to `dirfd` (or AT_FDCWD) read-only, close-on-exec and non-blocking, so
// that a FIFO or device is refused without blocking. A final symbolic link is followed only
// with `follow_links`: a scan that did not follow links must not read another file's content
// through a link swapped in after the walk. CannotOpenFile when the open or statx fails,
// NotRegularFile for anything but a regular file.
Result<RegularFile> open_regular_file(int dirfd, const char* name, bool follow_links);
// The same for a path that needs no terminating NUL: PathTooLong from 4096 bytes on, and
// CannotOpenFile for a NUL inside it, which would cut the name short and open another file.
Result<RegularFile> open_regular_file(const SplitPath& path, bool follow_links);
// The same for a file a walk found, whose path may be longer than one call takes (a walked
// path is at most kMaxWalkPathBytes): such a file is opened by its name relative to its folder,
// and the folder piece by piece.
Result<RegularFile> open_walked_file(const SplitPath& path, bool follow_links);

// The quick digest's sample count for a file of `size` bytes: 0 below kQuickSampleFromBytes
// (the prefix is read), else one more than the number of intervals, which is the size in
// 64 MiB units held between 15 and 4096.
uint32_t quick_sample_count(uint64_t size);

struct HashSettings {
  ProgressBlock* progress = nullptr;  // cancel flag and bytes_done; may be null
  bool use_sha256 = false;
  bool follow_symlinks = false;  // the scan followed links, so a final link may be opened
};

// One digest job of the scan: `name` relative to `dirfd`, the full digest with `full`, else
// the quick digest. The file must still be a regular file of `recorded_size`, or the job is
// dropped with ReadFailed, as a failed read is; so is a full digest that did not read exactly
// `recorded_size` bytes up to the file's end, or whose file no longer has the stamp of its
// open once the reads are done. `budget` reaches bytes_done in any case.
HashOutcome hash_one_file(const HashSettings& settings, int dirfd, const char* name, bool full,
                          uint64_t recorded_size, uint64_t budget);
// The same for a path opened as open_regular_file(path, follow_symlinks) does.
HashOutcome hash_one_file(const HashSettings& settings, const SplitPath& path, bool full,
                          uint64_t recorded_size, uint64_t budget);
// The same for a file opened already, or the error its open gave.
HashOutcome hash_open_file(const HashSettings& settings, const Result<RegularFile>& file,
                           bool full, uint64_t recorded_size, uint64_t budget);

// With `prefix`: the digest of the first `max_length` bytes from the descriptor's position.
// Otherwise: the hole-aware digest of the whole file, read to its end (`max_length` unused).
// `progress` gives the cancel flag and receives `budget`; may be null.
HashOutcome blake3_fd(int fd, uint64_t max_length, bool prefix, ProgressBlock* progress,
                      uint64_t budget);
HashOutcome sha256_fd(int fd, uint64_t max_length, bool prefix, ProgressBlock* progress,
                      uint64_t budget);

// Error None, Cancelled or ReadFailed; `complete` when the file reached the range's end.
struct RangeOutcome {
  Error error = Error::None;
  bool complete = false;
  uint64_t bytes_read = 0;  // bytes that came from reads (holes are not read)
};

// Feeds the bytes of [start, end) of the file into `hasher`, holes as zeros. `cancel` may be
// null; reads are charged to `budget`, which the caller releases.
RangeOutcome hash_range_sparse(int fd, uint64_t start, uint64_t end, Blake3Hasher& hasher,
                               const ProgressBlock* cancel, ProgressBudget& budget);
RangeOutcome hash_range_sparse(int fd, uint64_t start, uint64_t end, Sha256Hasher& hasher,
                               const ProgressBlock* cancel, ProgressBudget& budget);

// Segment `segment` of the file at `path`, opened as open_regular_file(path, follow_links)
// does, fed into `hasher` from Blake3Hasher::for_segment. ReadFailed, with nothing read, when
// the file cannot be opened or is no longer `size` bytes: segments of a file that changed
// since it was recorded would mix two contents under one digest. The last segment is not
// `complete` either when the file goes on past `size`. `stamp`, when given, gets
// the opened file's, which the caller checks again once every segment was read (see
// unchanged_since). Reads are not charged to any progress block.
RangeOutcome hash_file_segment(const SplitPath& path, uint64_t size, bool follow_links,
                               uint32_t segment, const ProgressBlock* cancel,
                               Blake3Hasher& hasher,
                               std::optional<FileStamp>* stamp = nullptr);
// The same for a file opened already, or the error its open gave.
RangeOutcome hash_open_segment(const Result<RegularFile>& file, uint64_t size, uint32_t segment,
                               const ProgressBlock* cancel, Blake3Hasher& hasher,
                               std::optional<FileStamp>* stamp = nullptr);

// Feeds `count` zero bytes; Cancelled when the cancel flag is seen (read per 64 KiB).
Error hash_zeros_blake3(Blake3Hasher& hasher, uint64_t count, const ProgressBlock* cancel);
Error hash_zeros_sha256(Sha256Hasher& hasher, uint64_t count, const ProgressBlock* cancel);

// The full digest of the file at `path`, opened as open_regular_file(path, follow_links)
// does. `progress` is used for cancel only.
HashOutcome hash_path(ProgressBlock* progress, bool use_sha256, std::string_view path,
                      bool follow_links);

// No byte lies at `size`: the file ends there. A digest that stops at the recorded size counts
// only then, since a file grown while it was read would pass for a copy of another grown alike.
bool ends_at(int fd, uint64_t size);

// Whether the open file still has `stamp`, the one its open saw: a write moves the change time
// also when it keeps the size, so bytes read before an equal stamp here are one content. A
// failed statx proves nothing and gives false; a file system that reported no stamp at the
// open and reports none now gives true, and only the size checks guard its digests.
bool unchanged_since(int fd, const std::optional<FileStamp>& stamp);

// Call the test seams below, where there are; nothing in other builds.
void after_size_check(int fd);
void after_read(int fd, uint64_t start);

#ifdef MORVAST_TEST_HOOKS
// Test seam: make every SEEK_DATA / SEEK_HOLE fail, as on a file system without hole support.
void test_fail_hole_seeks(bool fail);
// Test seam: called with the open file of every digest job and segment once its size was found
// to be the recorded one, before anything is read (null: none).
void test_set_after_size_check(void (*hook)(int fd));
// Test seam: called with the open file of every full digest job, segment and window once its
// bytes from `start` on were read, before the file is checked unchanged (null: none).
void test_set_after_read(void (*hook)(int fd, uint64_t start));
#endif

}  // namespace mv

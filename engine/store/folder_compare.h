// Compares two folder trees file by file: every file is paired by its path below its folder
// and the pair is decided by size first, then by its bytes, read from both files in 1 MiB
// steps by up to 64 engine threads that share the work in chunks, largest files first.
//
// Two callers: the folder-compare run, and folder deletion, which removes a folder only when
// it still equals a surviving copy. For the second, a result also tells what the walks could
// not see: a folder with entries the comparison never looked at is not known to be equal.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scan/progress_block.h"
#include "util/arena.h"
#include "util/error_codes.h"
#include "util/paths.h"
#include "util/result.h"

namespace mv {

inline constexpr uint64_t kCompareChunkBytes = 64ull << 20;
inline constexpr size_t kCompareStepBytes = 1u << 20;
inline constexpr uint32_t kMaxCompareWorkers = 64;

struct CompareConfig {
  Allocator* allocator = heap();  // owns everything a result holds
  uint64_t min_size = 0;          // size bounds of the walks
  uint64_t max_size = 0;          // 0 = no maximum
  ProgressBlock* progress = nullptr;  // null: nothing published, no cancel
  uint32_t threads = 0;               // 0 = automatic
  bool include_hidden = true;
  bool follow_symlinks = false;
  bool same_volume = true;
  uint64_t chunk_size = kCompareChunkBytes;  // bytes of one comparison job
  // A pair whose two sides are one file (seen through a bind mount, or linked) is modified:
  // for a deletion it is no surviving copy.
  bool distinct_files = false;
};

// One file as its walk saw it. The path views bytes the index keeps.
struct IndexedFile {
  std::string_view path;
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Every file below one folder, by its path relative to the folder (no leading '/'; exact
// bytes, so "A.txt" and "a.txt" are two entries). Keys and paths view the walk's own path
// arenas, which the index keeps instead of copying every path once more.
struct PathIndex {
  explicit PathIndex(Allocator* alloc = heap());
  ~PathIndex();
  PathIndex(PathIndex&& other) noexcept;
  PathIndex& operator=(PathIndex&&) = delete;
  PathIndex(const PathIndex&) = delete;
  PathIndex& operator=(const PathIndex&) = delete;

  Allocator* allocator;
  std::pmr::unordered_map<std::string_view, IndexedFile> files;
  std::pmr::vector<std::unique_ptr<Arena>> arenas;
  // Entries below the folder that the index holds nothing for although they may hold data:
  // subfolders on another device or already visited, entries that could not be read, stat-ed
  // or opened, paths too long, special files, links that are not followed, and hidden entries
  // when they are left out (the walk does not tell them apart from special files). Files
  // outside the size bounds are left out as asked and not counted.
  uint64_t unseen_entries = 0;
  // Relative paths of folders and files below the folder that could not be read (not links,
  // not folders reached twice, not entries left out by a rule): what lies there is unknown.
  std::pmr::vector<std::string_view> unread;
};

// One relative path present in both indexes. `pending` and `modified` are shared by the
// workers and only touched through std::atomic_ref while they run.
struct ComparePair {
  std::string_view relative_path;  // a key of A's index
  IndexedFile a;
  IndexedFile b;
  uint32_t pending = 0;  // chunks not yet finished
  uint8_t modified = 0;  // 1 once the pair is known to differ
};

// One chunk of one pair: bytes [start, end).
struct CompareJob {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t pair = 0;
};

// Appends the chunks of pair `pair`, `size` bytes long, at most `chunk` bytes each, in offset
// order; an empty pair gets one empty chunk. Throws std::bad_alloc.
template <class Jobs>
void append_chunk_jobs(Jobs& jobs, uint64_t size, uint64_t chunk, uint32_t pair) {
  for (uint64_t start = 0;;) {
    const uint64_t end = size - start > chunk ? start + chunk : size;
    jobs.push_back(CompareJob{start, end, pair});
    if (end == size) return;
    start = end;
  }
}

struct CompareWork {
  std::span<ComparePair> pairs;
  std::span<const CompareJob> jobs;
  ProgressBlock* progress = nullptr;
  bool follow_symlinks = false;
  char* buffers = nullptr;  // 2 x kCompareStepBytes per worker
  std::atomic<uint64_t> next_job{0};
};

// What a comparison found. Owned by the caller; the destructor frees what
// compare_result_deinit has not freed already.
struct CompareResult {
  explicit CompareResult(Allocator* alloc = heap());
  ~CompareResult();
  CompareResult(CompareResult&& other) noexcept;
  CompareResult& operator=(CompareResult&&) = delete;
  CompareResult(const CompareResult&) = delete;
  CompareResult& operator=(const CompareResult&) = delete;

  // Both walks saw every entry. An incomplete comparison must count as a difference wherever
  // it decides that a folder may go.
  bool complete() const { return unseen_entries == 0; }

  Allocator* allocator;
  std::string_view folder_a;  // canonical forms (the given text when there is none)
  std::string_view folder_b;
  // Relative paths, not sorted: identical, only_in_a and modified in the order A's index
  // yields them, only_in_b in the order of B's. What either walk could not read is modified
  // too, after the pairs (A's first), and the files at or below it are in no other list.
  StringList identical;
  StringList only_in_a;
  StringList only_in_b;
  StringList modified;
  uint64_t unseen_entries = 0;  // of both indexes; 0 when the comparison saw every entry
};

// Compares folder (or file) A with B. Errors: PathTooLong, StatFailed (also for a path holding
// a NUL byte), NotADirectory, CannotOpenDirectory from either walk, Cancelled, OutOfMemory.
// A file that cannot be compared never fails the call: its pair is modified.
Result<CompareResult> compare_trees(const CompareConfig& config, std::string_view folder_a,
                                    std::string_view folder_b);

// Frees the folders and the four lists, leaving the result empty.
void compare_result_deinit(CompareResult& result);

// Walks `folder` into an index: every regular file the walk reports within the size bounds
// (a file given as the folder is held under the empty relative path). Errors: those of the
// walk, OutOfMemory.
Result<PathIndex> index_tree(const CompareConfig& config, std::string_view folder);

// Frees the table and the path bytes, leaving the index empty.
void path_index_deinit(Allocator* allocator, PathIndex& index);

// Reads exactly n bytes at offset; false on a read error or when the file ends first.
bool read_exactly(int fd, char* buffer, size_t n, uint64_t offset);

// The body of worker `index`: takes jobs until none is left or a cancel is seen.
void compare_worker(CompareWork& work, uint32_t index);

#ifdef MORVAST_TEST_HOOKS
// Called once both indexes are built, before any file is opened; null removes it.
void test_set_compare_after_index(void (*hook)());
#endif

}  // namespace mv

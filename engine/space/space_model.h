// The folder-size model of a disk-space scan: the walker's folders in pre-order with their
// subtree totals summed bottom-up, the files laid out folder by folder by size, the type of
// every file, the largest files, the skipped entries and the scan's totals. It lives only
// between the walk and the writing of the store, and borrows the walker's records and path
// bytes, which must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "scan/scan_records.h"
#include "space/file_types.h"
#include "util/worker_team.h"
#include "util/arena.h"
#include "util/result.h"

namespace mv {

inline constexpr uint32_t kNoParent = 0xFFFFFFFFu;
inline constexpr uint64_t kMaxSpaceFolders = 4294967294u;
inline constexpr uint64_t kMaxSpaceFiles = 4294967294u;
inline constexpr uint64_t kLargestFilesKept = 1000;
inline constexpr uint64_t kSkippedKeptPerReason = 1000;
inline constexpr size_t kSkipReasonCount = 8;

// A folder's totals over its whole subtree, itself included; the stored layout.
struct NodeCounters {
  uint64_t files = 0;
  uint64_t dirs = 0;  // folders strictly below
  uint64_t bytes = 0;
  uint64_t logical = 0;
  uint64_t dataless = 0;
  uint64_t type_bytes[kFileTypeCount] = {};
};
static_assert(sizeof(NodeCounters) == 96);

struct SpaceFolder {
  uint64_t first_file = 0;
  NodeCounters counters;
  uint32_t walk_index = 0;  // its FolderTally, whose path is the folder's
  uint32_t parent = kNoParent;
  uint32_t subtree_end = 0;
  uint32_t subfolder_count = 0;
  uint32_t direct_file_count = 0;
  uint32_t name_start = 0;  // 0 for a root, named by its whole path
  uint32_t left_out = 0;
  DirCategory category = DirCategory::None;
  uint8_t unreadable_here = 0;
  uint8_t incomplete = 0;
  uint8_t holds_other_volume = 0;
};

struct SkippedEntry {
  std::string_view name;  // into the skip record's path; empty for the folder itself
  uint32_t folder = 0;
  SkipReason reason = SkipReason::Unreadable;
  uint8_t is_folder = 0;
};

struct SpaceTotals {
  uint64_t files = 0;
  uint64_t dirs = 0;  // roots included
  uint64_t bytes = 0;
  uint64_t logical = 0;
  uint64_t dataless_files = 0;
  uint64_t dataless_logical = 0;
  uint64_t hard_links = 0;
  uint64_t excluded = 0;
  uint64_t errors = 0;
  uint64_t incomplete_dirs = 0;
  uint64_t files_by_type[kFileTypeCount] = {};
};

// An array of the model, sized without being written: the threads that fill it are the first
// to touch its pages, which on a fresh page costs more than the filling.
template <class T>
class ModelArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit ModelArray(Allocator* alloc = heap()) : alloc_(alloc) {}
  ~ModelArray() { release(); }
  ModelArray(ModelArray&& other) noexcept
      : alloc_(other.alloc_),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  ModelArray& operator=(ModelArray&& other) noexcept {
    if (this != &other) {
      release();
      alloc_ = other.alloc_;
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ModelArray(const ModelArray&) = delete;
  ModelArray& operator=(const ModelArray&) = delete;

  // Room for `count` elements whose values are left unset; what was there goes. Throws
  // std::bad_alloc.
  void allocate(size_t count);

  Allocator* get_allocator() const { return alloc_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  void release() {
    if (data_ != nullptr) alloc_->deallocate(data_, size_ * sizeof(T), alignof(T));
    data_ = nullptr;
    size_ = 0;
  }

  Allocator* alloc_;
  T* data_ = nullptr;
  size_t size_ = 0;
};

template <class T>
void ModelArray<T>::allocate(size_t count) {
  release();
  if (count == 0) return;
  data_ = static_cast<T*>(alloc_->allocate(count * sizeof(T), alignof(T)));
  size_ = count;
}

// The walker's output after dedupe_hard_links, all borrowed.
struct SpaceModelInput {
  std::span<const FileRecord> files;
  std::span<const FolderTally> folders;  // skipped_entries is left_out, had_error the flag
  std::span<const SkipRecord> skips;
  uint64_t excluded = 0;
  uint64_t errors = 0;
  std::optional<std::string_view> first_root;  // the first prepared root
  // Threads a build of many files shares its work out to (0: one per processor).
  uint32_t threads = 0;
};

struct SpaceModel {
  explicit SpaceModel(Allocator* alloc = heap())
      : space_folders(alloc),
        file_slots(alloc),
        file_folders(alloc),
        file_types(alloc),
        largest(alloc),
        skipped_entries(alloc),
        mount_path(alloc) {}

  std::span<const FileRecord> file_records;
  std::span<const FolderTally> folder_records;
  ModelArray<SpaceFolder> space_folders;        // pre-order; the index is the folder id
  ModelArray<uint32_t> file_slots;              // per model file, its FileRecord
  ModelArray<uint32_t> file_folders;            // per model file, its folder
  ModelArray<uint8_t> file_types;               // per model file, its FileType
  std::pmr::vector<uint32_t> largest;           // model files, largest first
  std::pmr::vector<SkippedEntry> skipped_entries;
  uint64_t skip_counts[kSkipReasonCount] = {};  // per reason, before the cap
  SpaceTotals totals;
  std::pmr::string mount_path;
  uint64_t volume_total = 0;
  uint64_t volume_free = 0;
  uint64_t volume_available = 0;
  // The helper threads of the build, kept to write the section with; none for a small model.
  std::shared_ptr<WorkerTeam> workers;

  std::string_view folder_path(uint32_t folder) const {
    return folder_records[space_folders[folder].walk_index].path;
  }
  std::string_view folder_name(uint32_t folder) const {
    return folder_path(folder).substr(space_folders[folder].name_start);
  }
  const FileRecord& file_record(uint64_t file) const { return file_records[file_slots[file]]; }
};

// The allocated size, or when nothing is allocated 0 for a dataless file and the logical
// size for any other.
inline uint64_t space_file_bytes(const FileRecord& r) {
  if (r.allocated != 0) return r.allocated;
  return r.dataless ? 0 : r.size;
}

// Builds the model from `input` with arrays from `alloc`; the same model whatever the thread
// count. Errors: TooManyFolders, TooManyFiles, OutOfMemory (nothing kept). Never looks at a
// cancel flag; the volume figures are the only system calls, and their failure only leaves
// them 0.
Result<SpaceModel> build_space_model(Allocator* alloc, const SpaceModelInput& input);

// Frees the model's own arrays and mount path, not the borrowed walker lists.
void free_space_model(SpaceModel& model);

// The path before the last '/', "/" when that is the first byte; none for "", "/" and a path
// without '/'.
std::optional<std::string_view> space_parent_path(std::string_view path);
// The same for a file's path, without looking for the '/'.
std::optional<std::string_view> space_parent_path(const SplitPath& path);

// Folder order: byte by byte, '/' below every other byte, a prefix first; lists every folder
// right before its whole subtree.
bool folder_order_less(std::string_view a, std::string_view b);

}  // namespace mv

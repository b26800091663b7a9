// The overlap stages of the folder analysis, and the working state they share with the folder
// tree stages: pairs of folders that hold files of equal content are counted cheaply over their
// ancestor lines, the best candidates are measured exactly and classified. Internal to
// directory_analysis; tests drive the stages through it.
//
// These functions allocate through standard containers and let std::bad_alloc escape;
// directory_analysis is the boundary that turns it into OutOfMemory.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <memory_resource>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "scan/directory_analysis.h"
#include "util/huge_pages.h"

namespace mv {

inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

uint64_t hash_bytes(std::string_view bytes);

// Open-addressing table of u32 indices into records the caller keeps. The caller hashes its key
// and says which stored index matches, so keys are never copied into the table; each slot keeps
// 32 bits of the hash to skip most mismatches and to regrow without rehashing keys.
class IndexTable {
 public:
  explicit IndexTable(std::pmr::memory_resource* memory) : slots_(memory) {}

  // Room for `count` entries before the table has to grow.
  void reserve(size_t count) {
    size_t want = 16;
    while (want < count * 2 && want < (size_t{1} << 32)) want *= 2;
    if (want > slots_.size()) rebuild(want);
  }
  size_t size() const { return size_; }

  // The stored index whose key matches, or kNoIndex.
  template <class Match>
  uint32_t find(uint64_t hash, Match&& match) const {
    if (slots_.empty()) return kNoIndex;
    const uint32_t tag = static_cast<uint32_t>(hash);
    for (size_t at = tag & mask_;; at = (at + 1) & mask_) {
      const Slot& s = slots_[at];
      if (s.index == kNoIndex) return kNoIndex;
      if (s.tag == tag && match(s.index)) return s.index;
    }
  }

  // The stored index whose key matches; otherwise stores `fresh` and returns it.
  template <class Match>
  uint32_t find_or_insert(uint64_t hash, Match&& match, uint32_t fresh) {
    if ((size_ + 1) * 2 > slots_.size()) reserve(size_ + 1);
    const uint32_t tag = static_cast<uint32_t>(hash);
    for (size_t at = tag & mask_;; at = (at + 1) & mask_) {
      Slot& s = slots_[at];
      if (s.index == kNoIndex) {
        s = {fresh, tag};
        ++size_;
        return fresh;
      }
      if (s.tag == tag && match(s.index)) return s.index;
    }
  }

 private:
  struct Slot {
    uint32_t index = kNoIndex;
    uint32_t tag = 0;
  };

  void rebuild(size_t capacity) {
    std::pmr::vector<Slot> old(capacity, slots_.get_allocator());
    old.swap(slots_);
    mask_ = capacity - 1;
    for (const Slot& s : old) {
      if (s.index == kNoIndex) continue;
      size_t at = s.tag & mask_;
      while (slots_[at].index != kNoIndex) at = (at + 1) & mask_;
      slots_[at] = s;
    }
  }

  std::pmr::vector<Slot> slots_;
  size_t size_ = 0;
  size_t mask_ = 0;
};

// A file's identity in folder digests and content ids: 'H' and its content digest, or, for a
// file never read, 'U', device, inode and 16 zero bytes. An extra hard link takes the identity
// of the record that represents its inode. `identities` are the files' own, as the walk found
// them; a file beyond their end has none.
inline constexpr size_t kFileIdentityBytes = 33;
void write_file_identity(std::span<const FileRecord> files,
                         std::span<const FileIdentity> identities, size_t index,
                         uint8_t out[kFileIdentityBytes]);

struct SetIndexEntry {
  uint8_t digest[kDigestBytes] = {};
  uint64_t folder_count = 0;
  uint32_t representative = kNoIndex;  // the folder with the smallest path
};

// Where a folder sits in the depth-first walk: its subtree's folders hold walk positions
// [pre, pre + subtree_dirs), and `top` is the folder without parent that it hangs from.
struct DirPlace {
  uint32_t pre = 0;
  uint32_t subtree_dirs = 1;
  uint32_t top = kNoIndex;
};

// A working array left unfilled, with huge pages asked for under it: the stage that first
// writes it does so on the workers, which spreads the cost of first touching its pages.
template <class T>
class ScratchArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  explicit ScratchArray(std::pmr::memory_resource* memory, size_t count = 0) : memory_(memory) {
    reset(count);
  }
  ~ScratchArray() { release(); }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;

  // Drops what the array held and leaves room for `count` unfilled elements.
  void reset(size_t count) {
    release();
    if (count == 0) return;
    items_ = static_cast<T*>(memory_->allocate(count * sizeof(T), alignof(T)));
    size_ = count;
    advise_huge_pages(items_, count * sizeof(T));
  }

  T& operator[](size_t at) { return items_[at]; }
  const T& operator[](size_t at) const { return items_[at]; }
  T* data() { return items_; }
  const T* data() const { return items_; }
  size_t size() const { return size_; }
  T* begin() { return items_; }
  T* end() { return items_ + size_; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + size_; }
  operator std::span<const T>() const { return {items_, size_}; }

 private:
  void release() {
    if (items_ != nullptr) memory_->deallocate(items_, size_ * sizeof(T), alignof(T));
    items_ = nullptr;
    size_ = 0;
  }

  std::pmr::memory_resource* memory_;
  T* items_ = nullptr;
  size_t size_ = 0;
};

// What one analysis builds and its stages share. Lives for one call; `result` is the result
// arena, everything else is working memory.
struct DirAnalysisContext {
  DirAnalysisContext(std::pmr::memory_resource* scratch_memory,
                     std::pmr::memory_resource* result_memory)
      : scratch(scratch_memory),
        result(result_memory),
        dirs(scratch_memory),
        places(scratch_memory),
        file_folder(scratch_memory),
        subtree_files(scratch_memory),
        set_index(scratch_memory),
        set_entry(scratch_memory),
        content_id(scratch_memory) {}

  std::span<const FileRecord> files;
  std::span<const FileIdentity> identities;  // beside files, one each
  DirAnalysisLimits limits;
  std::pmr::memory_resource* scratch;
  std::pmr::memory_resource* result;
  ScratchArray<DirRecord> dirs;
  std::pmr::vector<DirPlace> places;          // per folder
  ScratchArray<uint32_t> file_folder;         // per file: its folder, or kNoIndex
  ScratchArray<uint32_t> subtree_files;       // files in depth-first folder order
  std::pmr::vector<SetIndexEntry> set_index;  // digests shared by candidate folders, sorted
  std::pmr::vector<uint32_t> set_entry;       // per folder: its set_index entry, or kNoIndex
  ScratchArray<uint32_t> content_id;          // per file, filled by the overlap stages

  // How many slices to cut `items` into, none smaller than `least` items: one without
  // several workers.
  uint32_t slice_count(size_t items, size_t least) const;
  // The first item of slice `slice` of `slices`.
  static size_t slice_begin(size_t items, uint32_t slices, uint32_t slice) {
    return items * slice / slices;
  }
  // Runs work(slice) for every slice below `slices`, on the workers when there are several.
  // Throws std::bad_alloc, once every worker has stopped, when one ran out of memory.
  void run_slices(uint32_t slices, const std::function<void(uint32_t slice)>& work) const;
  // Runs work(worker) for worker 0 and for as many of the others below `workers` as start;
  // the work must be handed out so that worker 0 alone would finish it. Throws as run_slices.
  void run_workers(uint32_t workers, const std::function<void(uint32_t worker)>& work) const;

  // The files of a folder and every folder below it.
  std::span<const uint32_t> subtree(uint32_t folder) const {
    const DirRecord& d = dirs[folder];
    if (d.file_count == 0) return {};
    return {subtree_files.data() + d.first_file, static_cast<size_t>(d.file_count)};
  }
};

// Zeroes the array on the workers, which takes its pages' first touch off the calling thread.
template <class T>
void fill_zero(const DirAnalysisContext& ctx, ScratchArray<T>& items) {
  constexpr size_t kSliceBytes = size_t{1} << 20;
  if (items.size() == 0) return;
  const uint32_t slices = ctx.slice_count(items.size() * sizeof(T), kSliceBytes);
  ctx.run_slices(slices, [&](uint32_t slice) {
    const size_t begin = DirAnalysisContext::slice_begin(items.size(), slices, slice);
    const size_t end = DirAnalysisContext::slice_begin(items.size(), slices, slice + 1);
    std::memset(static_cast<void*>(items.data() + begin), 0, (end - begin) * sizeof(T));
  });
}

// Copies bytes into an arena for the result; the view stays valid as long as the arena.
std::string_view copy_to_arena(std::pmr::memory_resource* arena, std::string_view bytes);

// An array of `count` default-made records in an arena, released only with the arena.
template <class T>
std::span<T> arena_array(std::pmr::memory_resource* memory, size_t count) {
  if (count == 0) return {};
  T* items = static_cast<T*>(memory->allocate(count * sizeof(T), alignof(T)));
  std::uninitialized_default_construct_n(items, count);
  return {items, count};
}

// Whether folder `inner` lies inside folder `outer` by path, on '/' boundaries ("/" holds every
// other absolute path).
bool folder_inside(const DirAnalysisContext& ctx, uint32_t inner, uint32_t outer);

// A folder pair key: the smaller index in the low 32 bits, the larger in the high 32 bits.
inline uint64_t pair_key(uint32_t x, uint32_t y) {
  return x < y ? (uint64_t{y} << 32 | x) : (uint64_t{x} << 32 | y);
}

struct OverlapCandidate {
  double score = 0;
  uint64_t key = 0;
};

// Whether candidate i comes before candidate j: score descending, then the paths of the key's
// low and high folders ascending.
bool overlap_candidate_order(const DirAnalysisContext& ctx, std::span<const OverlapCandidate> list,
                             size_t i, size_t j);

// Measures `folder` against the other side's content, whose content ids carry `stamp` in
// `other_marks`. The path and only-here paths are copies in the result arena.
PairSide relate_directories(const DirAnalysisContext& ctx, uint32_t folder,
                            std::span<const uint32_t> other_marks, uint32_t stamp);

// The overlap stages: content ids, pair counting, candidates and their reduction, measuring,
// final order and cap. The pairs live in the result arena.
std::span<const OverlapPair> find_overlap_pairs(DirAnalysisContext& ctx);

}  // namespace mv

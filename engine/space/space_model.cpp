#include "space/space_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "scan/release_list.h"
#include "scan/walker.h"
#include "space/topk.h"
#include "util/engine_thread.h"
#include "util/huge_pages.h"
#include "util/saturating.h"

namespace mv {
namespace {

constexpr uint32_t kUnattached = 0xFFFFFFFFu;
constexpr size_t kMaxVolumePathBytes = 4095;

// Folder order's rank of one byte: '/' lowest, then every other byte by value.
inline unsigned folder_rank(unsigned char c) { return c == '/' ? 0u : c + 1u; }

bool name_less(std::string_view a, std::string_view b) { return a < b; }  // unsigned bytes

void add_counters(NodeCounters& into, const NodeCounters& from) {
  into.files = saturating_add(into.files, from.files);
  into.dirs = saturating_add(into.dirs, saturating_add(from.dirs, 1));
  into.bytes = saturating_add(into.bytes, from.bytes);
  into.logical = saturating_add(into.logical, from.logical);
  into.dataless = saturating_add(into.dataless, from.dataless);
  for (size_t t = 0; t < kFileTypeCount; ++t)
    into.type_bytes[t] = saturating_add(into.type_bytes[t], from.type_bytes[t]);
}

// A path's hash, eight bytes at a time.
uint64_t path_hash(std::string_view path) {
  uint64_t h = path.size() * 0x9E3779B97F4A7C15ull;
  size_t i = 0;
  for (; i + 8 <= path.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, path.data() + i, 8);
    h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  }
  if (i < path.size()) {
    uint64_t word = 0;
    std::memcpy(&word, path.data() + i, path.size() - i);
    h = (h ^ word) * 0x94D049BB133111EBull;
  }
  return h ^ (h >> 32);
}

// Folder paths to folder numbers: open addressing over one array, no allocation per entry.
// `path_of(value)` gives the path a stored value stands for.
class FolderTable {
 public:
  FolderTable(Allocator* alloc, size_t count) : slots_(alloc) {
    size_t capacity = 16;
    while (capacity < 2 * count) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }

  // Stores `value` for `path` unless the path is there already; answers the value kept.
  template <class PathOf>
  uint32_t insert(std::string_view path, uint64_t hash, uint32_t value, PathOf path_of) {
    Slot& slot = probe(path, hash, path_of);
    if (slot.value == kUnattached) slot = Slot{static_cast<uint32_t>(hash), value};
    return slot.value;
  }

  template <class PathOf>
  uint32_t find(std::string_view path, uint64_t hash, PathOf path_of) {
    return probe(path, hash, path_of).value;
  }

  // Replaces every stored value v by to[v].
  void renumber(std::span<const uint32_t> to) {
    for (Slot& slot : slots_)
      if (slot.value != kUnattached) slot.value = to[slot.value];
  }

  // Stores `value` for `path` (which must be there) when it is below the value kept.
  template <class PathOf>
  void keep_lowest(std::string_view path, uint64_t hash, uint32_t value, PathOf path_of) {
    Slot& slot = probe(path, hash, path_of);
    if (value < slot.value) slot.value = value;
  }

 private:
  struct Slot {
    uint32_t tag = 0;
    uint32_t value = kUnattached;
  };

  // The slot holding `path`, or the empty slot where it would go.
  template <class PathOf>
  Slot& probe(std::string_view path, uint64_t hash, PathOf path_of) {
    const uint32_t tag = static_cast<uint32_t>(hash);
    for (size_t i = (hash >> 32) & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.value == kUnattached || (slot.tag == tag && path_of(slot.value) == path))
        return slot;
    }
  }

  std::pmr::vector<Slot> slots_;
  size_t mask_ = 0;
};

// The folder a path names, remembering the last answer: the walker hands over a folder's
// files together, so most look-ups repeat the previous one.
template <class PathOf>
class FolderLookup {
 public:
  FolderLookup(FolderTable& table, PathOf path_of) : table_(table), path_of_(path_of) {}

  uint32_t find(std::string_view path) {
    if (has_last_ && path == last_path_) return last_;
    last_ = table_.find(path, path_hash(path), path_of_);
    last_path_ = path;
    has_last_ = true;
    return last_;
  }

 private:
  FolderTable& table_;
  PathOf path_of_;
  std::string_view last_path_;
  uint32_t last_ = kUnattached;
  bool has_last_ = false;
};

// The first eight bytes of a name as a big-endian number, zeros after a shorter name: names
// that differ there compare as their numbers do.
inline uint64_t name_key(std::string_view name) {
  uint64_t word = 0;
  std::memcpy(&word, name.data(), std::min<size_t>(name.size(), 8));
  return __builtin_bswap64(word);
}

// The folder order of `folders`, as folder_order_less sorts it. A folder tree is in that
// order when it is walked depth first with each folder's sub-folders by name, so the order is
// built that way and checked pair by pair; paths that break it (a root listed inside another
// root's range, the same path twice) fall back to a full sort.
void folder_order(Allocator* alloc, std::span<const FolderTally> folders,
                  std::span<const uint32_t> parent_of, std::span<const uint32_t> name_start,
                  bool repeated_path, std::pmr::vector<uint32_t>& order) {
  const uint32_t count = static_cast<uint32_t>(folders.size());
  order.clear();
  auto less = [&](uint32_t a, uint32_t b) {
    return folder_order_less(folders[a].path, folders[b].path);
  };
  if (!repeated_path) {
    std::pmr::vector<uint32_t> child_start(count + 1, 0, alloc);
    std::pmr::vector<uint32_t> roots(alloc);
    for (uint32_t t = 0; t < count; ++t) {
      if (parent_of[t] == kUnattached) {
        roots.push_back(t);
      } else {
        ++child_start[parent_of[t] + 1];
      }
    }
    for (uint32_t t = 0; t < count; ++t) child_start[t + 1] += child_start[t];
    std::pmr::vector<uint32_t> children(count - roots.size(), alloc);
    {
      std::pmr::vector<uint32_t> cursor(child_start.begin(), child_start.end() - 1, alloc);
      for (uint32_t t = 0; t < count; ++t)
        if (parent_of[t] != kUnattached) children[cursor[parent_of[t]]++] = t;
    }
    auto name = [&](uint32_t t) { return folders[t].path.substr(name_start[t]); };
    for (uint32_t t = 0; t < count; ++t) {
      auto first = children.begin() + child_start[t], last = children.begin() + child_start[t + 1];
      if (last - first > 1)
        std::sort(first, last, [&](uint32_t a, uint32_t b) { return name(a) < name(b); });
    }
    std::sort(roots.begin(), roots.end(), less);
    order.reserve(count);
    std::pmr::vector<uint32_t> stack(roots.rbegin(), roots.rend(), alloc);
    while (!stack.empty()) {
      const uint32_t t = stack.back();
      stack.pop_back();
      order.push_back(t);
      for (uint32_t c = child_start[t + 1]; c-- > child_start[t];) stack.push_back(children[c]);
    }
    bool sorted = true;
    for (uint32_t i = 1; i < count && sorted; ++i) sorted = less(order[i - 1], order[i]);
    if (sorted) return;
    order.clear();
  }
  order.resize(count);
  for (uint32_t i = 0; i < count; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), less);
}

template <class T>
void allocate_huge(ModelArray<T>& array, size_t count) {
  array.allocate(count);
  advise_huge_pages(array.data(), count * sizeof(T));
}

// Folders cleared per block by the helpers.
constexpr size_t kFoldersPerClearBlock = 256;

// Runs work(first, end) over [0, count) in blocks of `per_block`, handed out to the helpers
// when there are any, else on the calling thread. False when a thread ran out of memory.
template <class Work>
bool for_each_block(WorkerTeam* workers, size_t count, size_t per_block, Work work) {
  if (workers == nullptr || count <= per_block) {
    for (size_t first = 0; first < count; first += per_block)
      work(first, std::min(count, first + per_block));
    return true;
  }
  std::atomic<size_t> next{0};
  return !workers->run(workers->size(), [&](uint32_t) {
    for (size_t first; (first = next.fetch_add(per_block, std::memory_order_relaxed)) < count;)
      work(first, std::min(count, first + per_block));
  }).out_of_memory;
}

// Consecutive file records [first, end) of one folder, further links among them passed over.
struct FileRun {
  uint32_t first;
  uint32_t end;
  uint32_t folder;
  uint32_t count;  // the records of the folder among them
  uint32_t next;   // the folder's next run, in walk order
};

// Below this many files the layout runs on the calling thread alone.
constexpr uint64_t kParallelLayoutFiles = 32768;

// A file being sorted, with its bytes and the head of its name beside it, so that the sort
// rarely touches the records.
struct LayoutSlot {
  uint64_t bytes;
  uint64_t key;
  uint32_t record;
};

// What one thread of the layout adds up besides the folders it owns, and its sort buffer,
// kept from one folder to the next so that its pages are touched once.
struct LayoutShare {
  uint64_t files_by_type[kFileTypeCount] = {};
  uint64_t dataless_logical = 0;
  std::vector<TopKEntry> top;
  TopKHeap heap{};
  std::vector<LayoutSlot> slots;
};

// Steps 8, 9 and 11 over whole folders: gathers each folder's files from its runs, sorts
// them, fills the model's per-file arrays and the folder's own counters, and offers every
// file to a top-K heap. Folders are handed out in blocks through a shared index, and each
// folder's result depends on that folder alone, so the model does not depend on the thread
// count; the shares' sums and heaps merge in an order that changes nothing either (saturating
// sums of counts, and a heap that ranks by bytes and then id).
Error lay_out_files(SpaceModel& m, const SpaceModelInput& in, WorkerTeam* workers,
                    std::span<FileRun> runs, uint64_t file_count, TopKHeap& largest) {
  const uint32_t folder_count = static_cast<uint32_t>(m.space_folders.size());
  allocate_huge(m.file_slots, file_count);
  allocate_huge(m.file_folders, file_count);
  allocate_huge(m.file_types, file_count);
  if (file_count == 0) return Error::None;

  // Each folder's runs as a list in walk order.
  std::pmr::vector<uint32_t> first_run(folder_count, kUnattached, m.space_folders.get_allocator());
  for (size_t k = runs.size(); k-- > 0;) {
    runs[k].next = first_run[runs[k].folder];
    first_run[runs[k].folder] = static_cast<uint32_t>(k);
  }

  const uint32_t threads = workers != nullptr ? workers->size() : 1;
  // Blocks of folders of about an eighth of a thread's share of the files each.
  std::pmr::vector<uint32_t> block_start(m.space_folders.get_allocator());
  {
    const uint64_t target = std::max<uint64_t>(file_count / (uint64_t{threads} * 8), 1);
    uint64_t in_block = 0;
    block_start.push_back(0);
    for (uint32_t i = 0; i < folder_count; ++i) {
      in_block += m.space_folders[i].direct_file_count;
      if (in_block >= target && i + 1 < folder_count) {
        block_start.push_back(i + 1);
        in_block = 0;
      }
    }
    block_start.push_back(folder_count);
  }
  const uint32_t blocks = static_cast<uint32_t>(block_start.size() - 1);

  std::vector<LayoutShare> shares(threads);
  for (LayoutShare& share : shares) {
    share.top.resize(largest.capacity);
    share.heap = TopKHeap{share.top.data(), share.top.size(), 0};
  }
  std::atomic<uint32_t> next_block{0};
  auto work = [&](uint32_t worker) {
    LayoutShare& share = shares[worker];
    std::vector<LayoutSlot>& slots = share.slots;
    for (uint32_t b; (b = next_block.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
      for (uint32_t i = block_start[b]; i < block_start[b + 1]; ++i) {
        SpaceFolder& f = m.space_folders[i];
        if (f.direct_file_count == 0) continue;
        slots.clear();
        slots.reserve(f.direct_file_count);
        for (uint32_t k = first_run[i]; k != kUnattached; k = runs[k].next) {
          for (uint32_t r = runs[k].first; r < runs[k].end; ++r) {
            const FileRecord& file = in.files[r];
            if (file.is_extra_link) continue;
            const std::string_view name = file.path.name();
            slots.push_back(LayoutSlot{space_file_bytes(file), name_key(name), r});
          }
        }
        // Every path here is the folder's path, a '/' and the name: compare the names.
        if (slots.size() > 1) {
          std::sort(slots.begin(), slots.end(), [&](const LayoutSlot& a, const LayoutSlot& b) {
            if (a.bytes != b.bytes) return a.bytes > b.bytes;
            if (a.key != b.key) return a.key < b.key;
            const std::string_view an = in.files[a.record].path.name();
            const std::string_view bn = in.files[b.record].path.name();
            if (an != bn) return name_less(an, bn);
            return a.record < b.record;  // one path twice: still one order
          });
        }
        NodeCounters& c = f.counters;
        for (size_t k = 0; k < slots.size(); ++k) {
          const uint64_t slot = f.first_file + k;
          const FileRecord& file = in.files[slots[k].record];
          const std::string_view name = file.path.name();
          const FileType type = file_type_of(f.category, name);
          const size_t t = static_cast<size_t>(type);
          m.file_slots[slot] = slots[k].record;
          m.file_folders[slot] = i;
          m.file_types[slot] = static_cast<uint8_t>(type);
          const uint64_t bytes = slots[k].bytes;
          c.files = saturating_add(c.files, 1);
          c.bytes = saturating_add(c.bytes, bytes);
          c.logical = saturating_add(c.logical, file.size);
          c.type_bytes[t] = saturating_add(c.type_bytes[t], bytes);
          share.files_by_type[t] = saturating_add(share.files_by_type[t], 1);
          if (file.dataless) {
            c.dataless = saturating_add(c.dataless, 1);
            share.dataless_logical = saturating_add(share.dataless_logical, file.size);
          }
          topk_push(share.heap, bytes, slot);
        }
      }
    }
  };
  if (workers == nullptr) {
    work(0);
  } else if (workers->run(workers->size(), work).out_of_memory) {
    return Error::OutOfMemory;
  }

  for (LayoutShare& share : shares) {
    for (size_t t = 0; t < kFileTypeCount; ++t)
      m.totals.files_by_type[t] = saturating_add(m.totals.files_by_type[t], share.files_by_type[t]);
    m.totals.dataless_logical = saturating_add(m.totals.dataless_logical, share.dataless_logical);
    for (uint64_t k = 0; k < share.heap.length; ++k)
      topk_push(largest, share.heap.entries[k].bytes, share.heap.entries[k].id);
  }
  return Error::None;
}

void read_volume(SpaceModel& m, std::string_view root) {
  if (root.size() > kMaxVolumePathBytes) return;
  const std::string path(root);
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return;
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  m.volume_total = saturating_mul(vfs.f_blocks, unit);
  m.volume_free = saturating_mul(vfs.f_bfree, unit);
  m.volume_available = saturating_mul(vfs.f_bavail, unit);

  auto device_of = [](const std::string& p, uint32_t& major, uint32_t& minor) {
    struct statx st {};
    if (::statx(AT_FDCWD, p.c_str(), AT_NO_AUTOMOUNT, 0, &st) != 0) return false;
    major = st.stx_dev_major;
    minor = st.stx_dev_minor;
    return true;
  };
  uint32_t major = 0, minor = 0;
  if (!device_of(path, major, minor)) {
    m.mount_path.assign(root);
    return;
  }
  std::string_view reached = root;
  for (std::optional<std::string_view> parent = space_parent_path(reached); parent;
       parent = space_parent_path(reached)) {
    uint32_t pmajor = 0, pminor = 0;
    if (!device_of(std::string(*parent), pmajor, pminor) || pmajor != major || pminor != minor)
      break;
    reached = *parent;
  }
  m.mount_path.assign(reached);
}

Result<SpaceModel> build(Allocator* alloc, const SpaceModelInput& in) {
  if (in.folders.size() > kMaxSpaceFolders) return Error::TooManyFolders;
  if (in.files.size() > std::numeric_limits<uint32_t>::max()) return Error::TooManyFiles;
  SpaceModel m(alloc);
  m.file_records = in.files;
  m.folder_records = in.folders;
  const uint32_t threads = resolve_thread_count(in.threads);
  std::shared_ptr<WorkerTeam> workers;
  if (in.files.size() >= kParallelLayoutFiles && threads > 1) {
    // Started now, so that its threads come up while the folders are ordered.
    workers = std::make_shared<WorkerTeam>(threads);
    workers->start();
  }
  const uint32_t folder_count = static_cast<uint32_t>(in.folders.size());

  // 2. The path map, each folder's parent, and the folder order.
  FolderTable table(alloc, folder_count);
  std::pmr::vector<uint32_t> order(alloc);
  std::pmr::vector<uint32_t> rank(folder_count, alloc);  // walk index to folder id
  {
    auto tally_path = [&](uint32_t t) { return in.folders[t].path; };
    std::pmr::vector<uint64_t> hashes(folder_count, alloc);
    std::pmr::vector<uint32_t> name_start(folder_count, alloc);
    std::pmr::vector<uint32_t> parent_of(folder_count, kUnattached, alloc);
    bool repeated_path = false;
    for (uint32_t t = 0; t < folder_count; ++t) {
      const std::string_view path = in.folders[t].path;
      hashes[t] = path_hash(path);
      repeated_path |= table.insert(path, hashes[t], t, tally_path) != t;
      const size_t slash = path.rfind('/');
      name_start[t] = slash == std::string_view::npos ? 0 : static_cast<uint32_t>(slash + 1);
    }
    for (uint32_t t = 0; t < folder_count; ++t) {
      const std::optional<std::string_view> parent = space_parent_path(in.folders[t].path);
      if (parent) parent_of[t] = table.find(*parent, path_hash(*parent), tally_path);
    }
    folder_order(alloc, in.folders, parent_of, name_start, repeated_path, order);
    for (uint32_t i = 0; i < folder_count; ++i) rank[order[i]] = i;
    table.renumber(rank);
    auto folder_path = [&](uint32_t i) { return in.folders[order[i]].path; };
    if (repeated_path) {
      // A path listed twice names its first folder in the order.
      for (uint32_t i = 0; i < folder_count; ++i)
        table.keep_lowest(folder_path(i), hashes[order[i]], i, folder_path);
    }

    // 3. Parents, names, categories and flags.
    // Cleared by the helpers, whose start this waits for: the first touch of the pages is
    // most of the cost.
    allocate_huge(m.space_folders, folder_count);
    for_each_block(workers.get(), folder_count, kFoldersPerClearBlock,
                   [&](size_t first, size_t end) {
                     for (size_t i = first; i < end; ++i) new (&m.space_folders[i]) SpaceFolder{};
                   });
    for (uint32_t i = 0; i < folder_count; ++i) {
      SpaceFolder& f = m.space_folders[i];
      const uint32_t t = order[i];
      const FolderTally& record = in.folders[t];
      f.walk_index = t;
      f.subtree_end = i + 1;
      f.left_out = record.skipped_entries;
      f.unreadable_here = f.incomplete = record.had_error ? 1 : 0;
      if (record.had_error) m.totals.incomplete_dirs = saturating_add(m.totals.incomplete_dirs, 1);
      uint32_t parent = kUnattached;
      if (!repeated_path) {
        if (parent_of[t] != kUnattached) parent = rank[parent_of[t]];
      } else if (const std::optional<std::string_view> p = space_parent_path(record.path)) {
        parent = table.find(*p, path_hash(*p), folder_path);
      }
      if (parent != kUnattached && parent < i) {
        f.parent = parent;
        f.name_start = name_start[t];
        f.category = dir_category_of(record.path.substr(f.name_start), record.path,
                                     m.space_folders[parent].category, m.folder_name(parent));
      } else {
        f.category = dir_category_of(record.path, record.path, DirCategory::None, {});
      }
    }
  }
  auto folder_path = [&](uint32_t i) { return in.folders[order[i]].path; };
  FolderLookup lookup(table, folder_path);

  // 4. Subtree ends and sub-folder counts.
  for (uint32_t i = folder_count; i-- > 0;) {
    const SpaceFolder& f = m.space_folders[i];
    if (f.parent == kNoParent) continue;
    SpaceFolder& parent = m.space_folders[f.parent];
    parent.subtree_end = std::max(parent.subtree_end, f.subtree_end);
    ++parent.subfolder_count;
  }

  // 5-6. Skipped entries, counted per reason before the cap.
  m.skipped_entries.reserve(in.skips.size());
  for (const SkipRecord& s : in.skips) {
    SkippedEntry e;
    e.reason = s.reason;
    if (s.reason == SkipReason::Partial) {
      e.folder = lookup.find(s.path);
      e.is_folder = 1;
    } else {
      const std::optional<std::string_view> parent = space_parent_path(s.path);
      e.folder = parent ? lookup.find(*parent) : kUnattached;
      e.name = s.path.substr(s.path.rfind('/') + 1);
      e.is_folder = s.is_folder ? 1 : 0;
    }
    if (e.folder == kUnattached) continue;
    if (s.reason == SkipReason::OtherVolume || s.reason == SkipReason::AppLibrary)
      m.space_folders[e.folder].holds_other_volume = 1;
    m.skipped_entries.push_back(e);
  }
  std::sort(m.skipped_entries.begin(), m.skipped_entries.end(),
            [](const SkippedEntry& a, const SkippedEntry& b) {
              if (a.folder != b.folder) return a.folder < b.folder;
              if (a.reason != b.reason) return a.reason < b.reason;
              return name_less(a.name, b.name);
            });
  size_t kept = 0;
  for (const SkippedEntry& e : m.skipped_entries) {
    uint64_t& count = m.skip_counts[static_cast<size_t>(e.reason)];
    if (count++ < kSkippedKeptPerReason) m.skipped_entries[kept++] = e;
  }
  m.skipped_entries.resize(kept);

  // 7. Attach the files to their folders, in walk order. The walker hands over a folder's
  // files together, so they are kept as runs of records rather than one entry per file. The
  // records are read in chunks, on the helper threads when there are any; a run never
  // crosses a chunk, and the chunks' runs are joined in walk order.
  struct Chunk {
    std::vector<FileRun> runs;
    uint64_t files = 0;
    uint64_t hard_links = 0;
  };
  auto attach = [&](size_t first, size_t end, Chunk& out) {
    FolderLookup chunk_lookup(table, folder_path);
    bool run_open = false;
    for (size_t r = first; r < end; ++r) {
      const FileRecord& file = in.files[r];
      if (file.is_extra_link) {
        ++out.hard_links;
        continue;  // a further link inside a run is passed over where the run is read
      }
      const std::optional<std::string_view> parent = space_parent_path(file.path);
      const uint32_t folder = parent ? chunk_lookup.find(*parent) : kUnattached;
      if (folder == kUnattached) {
        run_open = false;
        continue;
      }
      ++out.files;
      if (run_open && out.runs.back().folder == folder) {
        out.runs.back().end = static_cast<uint32_t>(r + 1);
        ++out.runs.back().count;
      } else {
        out.runs.push_back(FileRun{static_cast<uint32_t>(r), static_cast<uint32_t>(r + 1),
                                   folder, 1, kUnattached});
        run_open = true;
      }
    }
  };
  const size_t chunk_count = workers ? size_t{workers->size()} * 4 : 1;
  const size_t per_chunk = std::max<size_t>((in.files.size() + chunk_count - 1) / chunk_count, 1);
  std::vector<Chunk> chunks(chunk_count);
  if (!for_each_block(workers.get(), in.files.size(), per_chunk, [&](size_t first, size_t end) {
        attach(first, end, chunks[first / per_chunk]);
      })) {
    return Error::OutOfMemory;
  }
  std::pmr::vector<FileRun> runs(alloc);
  uint64_t file_count = 0;
  {
    size_t run_count = 0;
    for (const Chunk& c : chunks) run_count += c.runs.size();
    runs.reserve(run_count);
  }
  for (Chunk& c : chunks) {
    for (const FileRun& run : c.runs) m.space_folders[run.folder].direct_file_count += run.count;
    runs.insert(runs.end(), c.runs.begin(), c.runs.end());
    file_count += c.files;
    m.totals.hard_links = saturating_add(m.totals.hard_links, c.hard_links);
    release_list(c.runs);
  }
  if (file_count > kMaxSpaceFiles) return Error::TooManyFiles;

  // 8-9 and 11. Lay the files out folder by folder, each folder's by bytes descending, then
  // name, with their types, each folder's own totals and the largest files.
  uint64_t next = 0;
  for (SpaceFolder& f : m.space_folders) {
    f.first_file = next;
    next += f.direct_file_count;
  }
  std::pmr::vector<TopKEntry> top(std::min<uint64_t>(file_count, kLargestFilesKept), alloc);
  TopKHeap heap{top.data(), top.size(), 0};
  MV_TRY(lay_out_files(m, in, workers.get(), runs, file_count, heap));
  release_list(runs);

  // 10. Roll up: children follow their parent, so one backward pass completes each folder
  // before it is added to its parent.
  for (uint32_t i = folder_count; i-- > 0;) {
    const SpaceFolder& f = m.space_folders[i];
    if (f.parent == kNoParent) {
      SpaceTotals& t = m.totals;
      t.files = saturating_add(t.files, f.counters.files);
      t.dirs = saturating_add(t.dirs, saturating_add(f.counters.dirs, 1));
      t.bytes = saturating_add(t.bytes, f.counters.bytes);
      t.logical = saturating_add(t.logical, f.counters.logical);
      t.dataless_files = saturating_add(t.dataless_files, f.counters.dataless);
      continue;
    }
    SpaceFolder& parent = m.space_folders[f.parent];
    add_counters(parent.counters, f.counters);
    if (f.incomplete) parent.incomplete = 1;
    if (f.holds_other_volume || is_steam_library(m.folder_path(i))) parent.holds_other_volume = 1;
  }

  // 11. The largest files, read out.
  const std::span<const TopKEntry> sorted = topk_sorted(heap);
  m.largest.resize(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) m.largest[i] = static_cast<uint32_t>(sorted[i].id);

  // 12-14.
  if (in.first_root) read_volume(m, *in.first_root);
  m.totals.excluded = in.excluded;
  m.totals.errors = in.errors;
  m.workers = std::move(workers);
  return m;
}

}  // namespace

std::optional<std::string_view> space_parent_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::nullopt;
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::optional<std::string_view> space_parent_path(const SplitPath& path) {
  if (path.prefix().empty() || path == "/") return std::nullopt;
  return path.folder();
}

bool folder_order_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  // Sibling paths share long prefixes: skip them eight bytes at a time.
  for (; i + 8 <= n; i += 8) {
    uint64_t wa, wb;
    std::memcpy(&wa, a.data() + i, 8);
    std::memcpy(&wb, b.data() + i, 8);
    if (wa != wb) {
      i += static_cast<size_t>(__builtin_ctzll(wa ^ wb)) / 8;  // little-endian: first byte low
      return folder_rank(static_cast<unsigned char>(a[i])) <
             folder_rank(static_cast<unsigned char>(b[i]));
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i])
      return folder_rank(static_cast<unsigned char>(a[i])) <
             folder_rank(static_cast<unsigned char>(b[i]));
  }
  return a.size() < b.size();
}

Result<SpaceModel> build_space_model(Allocator* alloc, const SpaceModelInput& input) {
  try {
    return build(alloc, input);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

void free_space_model(SpaceModel& model) {
  Allocator* alloc = model.space_folders.get_allocator();
  model = SpaceModel(alloc);
}

}  // namespace mv

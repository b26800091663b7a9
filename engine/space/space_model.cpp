#include "space/space_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include "scan/walker.h"
#include "space/topk.h"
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

// The folder a path names, remembering the last answer: the walker hands over a folder's
// files together, so most look-ups repeat the previous one.
class FolderLookup {
 public:
  explicit FolderLookup(const std::pmr::unordered_map<std::string_view, uint32_t>& map)
      : map_(map) {}

  uint32_t find(std::string_view path) {
    if (has_last_ && path == last_path_) return last_;
    auto it = map_.find(path);
    last_ = it == map_.end() ? kUnattached : it->second;
    last_path_ = path;
    has_last_ = true;
    return last_;
  }

 private:
  const std::pmr::unordered_map<std::string_view, uint32_t>& map_;
  std::string_view last_path_;
  uint32_t last_ = kUnattached;
  bool has_last_ = false;
};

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
  const uint32_t folder_count = static_cast<uint32_t>(in.folders.size());

  // 2. Folder order and the path map.
  std::pmr::vector<uint32_t> order(folder_count, alloc);
  for (uint32_t i = 0; i < folder_count; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return folder_order_less(in.folders[a].path, in.folders[b].path);
  });
  std::pmr::unordered_map<std::string_view, uint32_t> index_of(alloc);
  index_of.reserve(folder_count);
  for (uint32_t i = 0; i < folder_count; ++i) index_of.emplace(in.folders[order[i]].path, i);

  // 3. Parents, names, categories and flags.
  m.space_folders.resize(folder_count);
  for (uint32_t i = 0; i < folder_count; ++i) {
    SpaceFolder& f = m.space_folders[i];
    const FolderTally& record = in.folders[order[i]];
    f.walk_index = order[i];
    f.subtree_end = i + 1;
    f.left_out = record.skipped_entries;
    f.unreadable_here = f.incomplete = record.had_error ? 1 : 0;
    if (record.had_error) ++m.totals.incomplete_dirs;
    const std::optional<std::string_view> parent_path = space_parent_path(record.path);
    auto it = parent_path ? index_of.find(*parent_path) : index_of.end();
    if (it != index_of.end() && it->second < i) {
      const SpaceFolder& parent = m.space_folders[it->second];
      f.parent = it->second;
      f.name_start = static_cast<uint32_t>(record.path.rfind('/') + 1);
      f.category = dir_category_of(record.path.substr(f.name_start), record.path,
                                   parent.category, m.folder_name(it->second));
    } else {
      f.category = dir_category_of(record.path, record.path, DirCategory::None, {});
    }
  }

  // 4. Subtree ends and sub-folder counts.
  for (uint32_t i = folder_count; i-- > 0;) {
    const SpaceFolder& f = m.space_folders[i];
    if (f.parent == kNoParent) continue;
    SpaceFolder& parent = m.space_folders[f.parent];
    parent.subtree_end = std::max(parent.subtree_end, f.subtree_end);
    ++parent.subfolder_count;
  }

  // 5-6. Skipped entries, counted per reason before the cap.
  FolderLookup lookup(index_of);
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
    uint64_t& count = m.skip_counts[static_cast<size_t>(e.reason) % kSkipReasonCount];
    if (count++ < kSkippedKeptPerReason) m.skipped_entries[kept++] = e;
  }
  m.skipped_entries.resize(kept);

  // 7. Attach the files to their folders.
  std::pmr::vector<uint32_t> attached(in.files.size(), kUnattached, alloc);
  uint64_t file_count = 0;
  for (size_t r = 0; r < in.files.size(); ++r) {
    const FileRecord& file = in.files[r];
    if (file.is_extra_link) {
      ++m.totals.hard_links;
      continue;
    }
    const std::optional<std::string_view> parent = space_parent_path(file.path);
    if (!parent) continue;
    const uint32_t folder = lookup.find(*parent);
    if (folder == kUnattached) continue;
    attached[r] = folder;
    ++m.space_folders[folder].direct_file_count;
    if (++file_count > kMaxSpaceFiles) return Error::TooManyFiles;
  }

  // 8. Lay the files out folder by folder, each folder's by bytes descending, then path.
  uint64_t next = 0;
  for (SpaceFolder& f : m.space_folders) {
    f.first_file = next;
    next += f.direct_file_count;
  }
  m.file_slots.resize(file_count);
  m.file_folders.resize(file_count);
  // Sorted with their bytes beside them, so that the sort and the passes after it rarely
  // touch the records.
  struct Slot {
    uint64_t bytes;
    uint32_t record;
  };
  std::pmr::vector<Slot> slots(file_count, alloc);
  {
    std::pmr::vector<uint64_t> cursor(folder_count, alloc);
    for (uint32_t i = 0; i < folder_count; ++i) cursor[i] = m.space_folders[i].first_file;
    for (size_t r = 0; r < in.files.size(); ++r) {
      if (attached[r] == kUnattached) continue;
      const uint64_t slot = cursor[attached[r]]++;
      slots[slot] = Slot{space_file_bytes(in.files[r]), static_cast<uint32_t>(r)};
      m.file_folders[slot] = attached[r];
    }
    attached = {};
    for (uint32_t i = 0; i < folder_count; ++i) {
      const SpaceFolder& f = m.space_folders[i];
      if (f.direct_file_count < 2) continue;
      // Every path here starts with the folder's path and a '/': compare what follows.
      const std::string_view folder = m.folder_path(i);
      const size_t skip = folder == "/" ? 1 : folder.size() + 1;
      auto first = slots.begin() + static_cast<ptrdiff_t>(f.first_file);
      std::sort(first, first + f.direct_file_count, [&](const Slot& a, const Slot& b) {
        if (a.bytes != b.bytes) return a.bytes > b.bytes;
        return name_less(in.files[a.record].path.substr(skip),
                         in.files[b.record].path.substr(skip));
      });
    }
    for (uint64_t i = 0; i < file_count; ++i) m.file_slots[i] = slots[i].record;
  }

  // 9 and 11. Types, each folder's own files, and the largest files, in one pass.
  std::pmr::vector<TopKEntry> top(std::min<uint64_t>(file_count, kLargestFilesKept), alloc);
  TopKHeap heap{top.data(), top.size(), 0};
  m.file_types.resize(file_count);
  for (uint64_t i = 0; i < file_count; ++i) {
    const FileRecord& file = in.files[slots[i].record];
    SpaceFolder& folder = m.space_folders[m.file_folders[i]];
    const std::string_view name = file.path.substr(file.path.rfind('/') + 1);
    const FileType type = file_type_of(folder.category, name);
    const size_t t = static_cast<size_t>(type);
    m.file_types[i] = static_cast<uint8_t>(type);
    const uint64_t bytes = slots[i].bytes;
    topk_push(heap, bytes, i);
    NodeCounters& c = folder.counters;
    c.files = saturating_add(c.files, 1);
    c.bytes = saturating_add(c.bytes, bytes);
    c.logical = saturating_add(c.logical, file.size);
    c.type_bytes[t] = saturating_add(c.type_bytes[t], bytes);
    m.totals.files_by_type[t] = saturating_add(m.totals.files_by_type[t], 1);
    if (file.dataless) {
      c.dataless = saturating_add(c.dataless, 1);
      m.totals.dataless_logical = saturating_add(m.totals.dataless_logical, file.size);
    }
  }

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
  return m;
}

}  // namespace

std::optional<std::string_view> space_parent_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::nullopt;
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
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
  Allocator* alloc = model.space_folders.get_allocator().resource();
  model = SpaceModel(alloc);
}

}  // namespace mv

#include "scan/directory_analysis.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "blake3.h"
#include "scan/overlap_pairs.h"
#include "util/file_util.h"

namespace mv {
namespace {

// The domain tag with its terminating NUL, so a folder digest never equals a content digest.
constexpr std::string_view kDirDomainTag{"morvast-dir-v1\0", 15};

// Below these sizes a stage runs as one slice: handing work out costs more than it saves.
constexpr size_t kSliceFiles = 16384;
constexpr size_t kSliceFolders = 1024;
constexpr size_t kSliceDigests = 64;

constexpr uint8_t kEntryFile = 'F';
constexpr uint8_t kEntryDir = 'D';
constexpr uint8_t kEntryLink = 'L';

struct FolderEntry {
  std::string_view name;
  uint32_t index = 0;  // into the file, folder or link list
  uint8_t kind = 0;
  uint64_t prefix = 0;  // the name's first 8 bytes, big-endian, zero-padded
};

// Orders names as their bytes do wherever two prefixes differ, in one comparison.
uint64_t name_prefix(std::string_view name) {
  uint64_t prefix = 0;
  for (size_t i = 0; i < 8; ++i) {
    prefix = prefix << 8 | (i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
  }
  return prefix;
}

// The folder above `path`, by bytes: before the last '/', or "/" when that is the first byte.
// "/" itself and paths without '/' have none.
bool parent_path(std::string_view path, std::string_view& parent) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return false;
  parent = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  return true;
}

std::string_view base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
std::string_view base_name(const SplitPath& path) { return path.name(); }

// Looks only at components that start with '.', so deep paths of many components cost one
// scan for dots.
bool is_vcs_path(std::string_view path) {
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', dot + 1)) {
    if (dot > 0 && path[dot - 1] != '/') continue;
    const std::string_view part = path.substr(dot, path.find('/', dot) - dot);
    if (part == ".git" || part == ".svn" || part == ".hg") return true;
  }
  return false;
}

void put_le64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Streams one folder's digest input through a small buffer: entries are many and tiny, and the
// hashers pay per call.
class FolderHasher {
 public:
  explicit FolderHasher(bool sha256) : sha256_(sha256) {}

  void start() {
    used_ = 0;
    if (sha256_) {
      crypto_hash_sha256_init(&sha_);
    } else {
      blake3_hasher_init(&blake3_);
    }
    put(kDirDomainTag.data(), kDirDomainTag.size());
  }

  void put(const void* data, size_t length) {
    if (length == 0) return;  // an empty name or link text may come with no bytes at all
    if (length > sizeof(buffer_) - used_) {
      flush();
      if (length >= sizeof(buffer_)) {
        feed(data, length);
        return;
      }
    }
    std::memcpy(buffer_ + used_, data, length);
    used_ += length;
  }
  void put_byte(uint8_t byte) { put(&byte, 1); }
  void put_u64(uint64_t value) {
    uint8_t bytes[8];
    put_le64(bytes, value);
    put(bytes, sizeof(bytes));
  }

  void finish(uint8_t out[kDigestBytes]) {
    flush();
    if (sha256_) {
      crypto_hash_sha256_final(&sha_, out);
    } else {
      blake3_hasher_finalize(&blake3_, out, kDigestBytes);
    }
  }

 private:
  void flush() {
    feed(buffer_, used_);
    used_ = 0;
  }
  void feed(const void* data, size_t length) {
    if (length == 0) return;
    if (sha256_) {
      crypto_hash_sha256_update(&sha_, static_cast<const unsigned char*>(data), length);
    } else {
      blake3_hasher_update(&blake3_, data, length);
    }
  }

  bool sha256_;
  size_t used_ = 0;
  crypto_hash_sha256_state sha_;
  blake3_hasher blake3_;
  uint8_t buffer_[4096];
};

// Maps folder paths to the first tally of each path.
class PathIndex {
  auto matcher(std::string_view path) const {
    return [this, path](uint32_t folder) { return ctx_.dirs[folder].path == path; };
  }

 public:
  explicit PathIndex(const DirAnalysisContext& ctx) : ctx_(ctx), table_(ctx.scratch) {
    table_.reserve(ctx.dirs.size());
  }
  // The first folder with this path: `candidate` itself when it is the first.
  uint32_t add(uint32_t candidate) {
    const std::string_view path = ctx_.dirs[candidate].path;
    return table_.find_or_insert(hash_bytes(path), matcher(path), candidate);
  }
  uint32_t find(std::string_view path) const {
    return table_.find(hash_bytes(path), matcher(path));
  }
  uint32_t find_parent(std::string_view path) const {
    std::string_view parent;
    return parent_path(path, parent) ? find(parent) : kNoIndex;
  }
  // The same for a file, whose folder is held apart already.
  uint32_t find_parent(const SplitPath& path) const {
    return path.prefix().empty() || path == "/" ? kNoIndex : find(path.folder());
  }

 private:
  const DirAnalysisContext& ctx_;
  IndexTable table_;
};

// Lays out, for every folder, the items it owns (in item order) as one span of `storage`
// from `base` on, into the given DirRecord list field. Returns the next free position.
size_t lay_out_lists(DirAnalysisContext& ctx, std::span<const uint32_t> owner_of,
                     std::span<const uint32_t> DirRecord::*field,
                     ScratchArray<uint32_t>& storage, size_t base) {
  std::pmr::vector<uint32_t> cursor(ctx.dirs.size(), 0, ctx.scratch);
  for (uint32_t owner : owner_of) {
    if (owner != kNoIndex) ++cursor[owner];
  }
  size_t next = base;
  for (size_t d = 0; d < ctx.dirs.size(); ++d) {
    const uint32_t count = cursor[d];
    if (count > 0) ctx.dirs[d].*field = {storage.data() + next, count};
    cursor[d] = static_cast<uint32_t>(next - base);
    next += count;
  }
  for (size_t item = 0; item < owner_of.size(); ++item) {
    const uint32_t owner = owner_of[item];
    if (owner != kNoIndex) storage[base + cursor[owner]++] = static_cast<uint32_t>(item);
  }
  return next;
}

// Folder records, tree links and unreadable marks. `lists` receives the children, files and
// links of every folder.
void build_tree(DirAnalysisContext& ctx, std::span<const FolderTally> tallies,
                std::span<const LinkRecord> links, ScratchArray<uint32_t>& lists) {
  const size_t folder_count = tallies.size();
  ctx.dirs.reset(folder_count);
  const uint32_t folder_slices = ctx.slice_count(folder_count, kSliceFolders);
  ctx.run_slices(folder_slices, [&](uint32_t slice) {
    const size_t end = DirAnalysisContext::slice_begin(folder_count, folder_slices, slice + 1);
    for (size_t i = DirAnalysisContext::slice_begin(folder_count, folder_slices, slice); i < end;
         ++i) {
      DirRecord& d = *new (&ctx.dirs[i]) DirRecord;
      d.path = tallies[i].path;
      d.own_skipped = tallies[i].skipped_entries;
      d.unreadable = tallies[i].had_error;
      d.in_vcs = is_vcs_path(d.path);
    }
  });

  // A repeated tally path stays a folder of its own, outside the tree.
  PathIndex index(ctx);
  std::pmr::vector<uint8_t> first(folder_count, 0, ctx.scratch);
  for (uint32_t i = 0; i < folder_count; ++i) first[i] = index.add(i) == i;

  std::pmr::vector<uint32_t> parent_of(folder_count, kNoIndex, ctx.scratch);
  size_t total = 0;
  for (uint32_t i = 0; i < folder_count; ++i) {
    if (!first[i]) continue;
    parent_of[i] = index.find_parent(ctx.dirs[i].path);
    ctx.dirs[i].parent = parent_of[i];
    total += parent_of[i] != kNoIndex;
  }
  ctx.file_folder.reset(ctx.files.size());
  const uint32_t slices = ctx.slice_count(ctx.files.size(), kSliceFiles);
  std::pmr::vector<size_t> placed(slices, 0, ctx.scratch);
  ctx.run_slices(slices, [&](uint32_t slice) {
    const size_t end = DirAnalysisContext::slice_begin(ctx.files.size(), slices, slice + 1);
    // The walker's files of one folder come together and view its path's one copy, so a
    // look-up is only needed where that view changes.
    std::string_view last_prefix;
    uint32_t last_folder = kNoIndex;
    for (size_t f = DirAnalysisContext::slice_begin(ctx.files.size(), slices, slice); f < end;
         ++f) {
      const SplitPath& path = ctx.files[f].path;
      const std::string_view prefix = path.prefix();
      if (path.name().empty()) {
        ctx.file_folder[f] = index.find_parent(path);  // not a name in a folder
      } else {
        if (prefix.data() != last_prefix.data() || prefix.size() != last_prefix.size()) {
          last_prefix = prefix;
          last_folder = index.find_parent(path);
        }
        ctx.file_folder[f] = last_folder;
      }
      placed[slice] += ctx.file_folder[f] != kNoIndex;
    }
  });
  for (const size_t count : placed) total += count;
  std::pmr::vector<uint32_t> link_folder(links.size(), kNoIndex, ctx.scratch);
  for (size_t l = 0; l < links.size(); ++l) {
    link_folder[l] = index.find_parent(links[l].path);
    total += link_folder[l] != kNoIndex;
  }

  lists.reset(total);
  fill_zero(ctx, lists);
  size_t next = lay_out_lists(ctx, parent_of, &DirRecord::children, lists, 0);
  next = lay_out_lists(ctx, ctx.file_folder, &DirRecord::files, lists, next);
  lay_out_lists(ctx, link_folder, &DirRecord::links, lists, next);

  // A mount of another volume or a skipped application library leaves its folder partly unseen;
  // the walker folded every other kind of skip into the tallies already.
  for (const SkipRecord& skip : ctx.limits.skip_records) {
    if (skip.reason != SkipReason::OtherVolume && skip.reason != SkipReason::AppLibrary) continue;
    const uint32_t folder = index.find_parent(skip.path);
    if (folder != kNoIndex) ctx.dirs[folder].unreadable = true;
  }
}

// Depth-first order from every folder without parent, with an explicit stack: each folder's
// subtree files become one contiguous range of subtree_files. Returns the folder order.
std::pmr::vector<uint32_t> order_subtrees(DirAnalysisContext& ctx) {
  const size_t folder_count = ctx.dirs.size();
  std::pmr::vector<uint32_t> order(ctx.scratch);
  order.reserve(folder_count);
  std::pmr::vector<uint32_t> stack(ctx.scratch);
  ctx.places.resize(folder_count);
  size_t placed_files = 0;
  for (uint32_t f : ctx.file_folder) placed_files += f != kNoIndex;
  ctx.subtree_files.reset(placed_files);
  fill_zero(ctx, ctx.subtree_files);
  size_t filled = 0;

  for (uint32_t top = 0; top < folder_count; ++top) {
    if (ctx.dirs[top].parent != kNoIndex) continue;
    stack.push_back(top);
    while (!stack.empty()) {
      const uint32_t folder = stack.back();
      stack.pop_back();
      DirRecord& d = ctx.dirs[folder];
      ctx.places[folder].pre = static_cast<uint32_t>(order.size());
      ctx.places[folder].top = top;
      order.push_back(folder);
      d.first_file = static_cast<uint32_t>(filled);
      std::copy(d.files.begin(), d.files.end(), ctx.subtree_files.data() + filled);
      filled += d.files.size();
      for (auto child = d.children.rbegin(); child != d.children.rend(); ++child) {
        stack.push_back(*child);
      }
    }
  }
  return order;
}

// The digest of a complete folder, whose subfolders have theirs.
void digest_folder(DirAnalysisContext& ctx, uint32_t folder, std::span<const LinkRecord> links,
                   FolderHasher& hasher, std::pmr::vector<FolderEntry>& entries) {
  DirRecord& d = ctx.dirs[folder];
  entries.clear();
  for (uint32_t file : d.files) {
    entries.push_back({base_name(ctx.files[file].path), file, kEntryFile});
  }
  for (uint32_t child : d.children) {
    entries.push_back({base_name(ctx.dirs[child].path), child, kEntryDir});
  }
  for (uint32_t link : d.links)
    entries.push_back({base_name(links[link].path), link, kEntryLink});
  // Names compare as unsigned bytes; kind and index only settle names that a real folder
  // could not hold twice, so the digest never depends on the sort's whims.
  for (FolderEntry& e : entries) e.prefix = name_prefix(e.name);
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& x, const FolderEntry& y) {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    if (x.name != y.name) return x.name < y.name;
    if (x.kind != y.kind) return x.kind < y.kind;
    return x.index < y.index;
  });

  hasher.start();
  for (const FolderEntry& e : entries) {
    hasher.put_byte(e.kind);
    hasher.put_u64(e.name.size());
    hasher.put(e.name.data(), e.name.size());
    if (e.kind == kEntryDir) {
      hasher.put(ctx.dirs[e.index].digest, kDigestBytes);
    } else if (e.kind == kEntryLink) {
      const std::string_view target = links[e.index].target;
      hasher.put_u64(target.size());
      hasher.put(target.data(), target.size());
    } else {
      uint8_t identity[kFileIdentityBytes];
      write_file_identity(ctx.files, ctx.identities, e.index, identity);
      hasher.put(identity, sizeof(identity));
    }
  }
  hasher.finish(d.digest);
}

// Totals and digests. Totals go every folder after all its children; digests go by height
// above the deepest folder below, each height's folders at once.
void sum_and_digest(DirAnalysisContext& ctx, std::span<const uint32_t> order,
                    std::span<const LinkRecord> links, bool use_sha256) {
  const size_t folder_count = ctx.dirs.size();
  const uint32_t slices = ctx.slice_count(folder_count, kSliceFolders);
  ctx.run_slices(slices, [&](uint32_t slice) {
    const size_t end = DirAnalysisContext::slice_begin(folder_count, slices, slice + 1);
    for (size_t folder = DirAnalysisContext::slice_begin(folder_count, slices, slice); folder < end;
         ++folder) {
      DirRecord& d = ctx.dirs[folder];
      d.complete = !d.unreadable;
      d.skipped_entries = d.own_skipped;
      for (uint32_t file : d.files) {
        const FileRecord& r = ctx.files[file];
        ++d.file_count;
        d.bytes += r.size;
        d.newest_mtime = std::max(d.newest_mtime, r.mtime);
      }
    }
  });

  std::pmr::vector<uint32_t> height(folder_count, 0, ctx.scratch);
  std::pmr::vector<uint32_t> level_begin(ctx.scratch);
  for (auto at = order.rbegin(); at != order.rend(); ++at) {
    const uint32_t folder = *at;
    DirRecord& d = ctx.dirs[folder];
    for (uint32_t child : d.children) {
      const DirRecord& c = ctx.dirs[child];
      d.complete = d.complete && c.complete;
      d.skipped_entries += c.skipped_entries;
      d.file_count += c.file_count;
      d.bytes += c.bytes;
      d.newest_mtime = std::max(d.newest_mtime, c.newest_mtime);
      ctx.places[folder].subtree_dirs += ctx.places[child].subtree_dirs;
      height[folder] = std::max(height[folder], height[child] + 1);
    }
    // No digest ever covers a folder whose content was not fully seen.
    if (!d.complete) continue;
    if (level_begin.size() < size_t{height[folder]} + 2) level_begin.resize(height[folder] + 2, 0);
    ++level_begin[height[folder] + 1];
  }
  for (size_t level = 1; level < level_begin.size(); ++level) {
    level_begin[level] += level_begin[level - 1];
  }
  std::pmr::vector<uint32_t> by_level(level_begin.empty() ? 0 : level_begin.back(), ctx.scratch);
  {
    std::pmr::vector<uint32_t> cursor(level_begin, ctx.scratch);
    for (uint32_t folder : order) {
      if (ctx.dirs[folder].complete) by_level[cursor[height[folder]]++] = folder;
    }
  }

  for (size_t level = 0; level + 1 < level_begin.size(); ++level) {
    const std::span<const uint32_t> folders(by_level.data() + level_begin[level],
                                            level_begin[level + 1] - level_begin[level]);
    const uint32_t level_slices = ctx.slice_count(folders.size(), kSliceDigests);
    ctx.run_slices(level_slices, [&](uint32_t slice) {
      FolderHasher hasher(use_sha256);
      std::pmr::vector<FolderEntry> entries(ctx.scratch);
      const size_t end = DirAnalysisContext::slice_begin(folders.size(), level_slices, slice + 1);
      for (size_t at = DirAnalysisContext::slice_begin(folders.size(), level_slices, slice);
           at < end; ++at) {
        digest_folder(ctx, folders[at], links, hasher, entries);
      }
    });
  }
}

bool digest_less(const uint8_t* x, const uint8_t* y) { return std::memcmp(x, y, kDigestBytes) < 0; }
bool digest_equal(const uint8_t* x, const uint8_t* y) {
  return std::memcmp(x, y, kDigestBytes) == 0;
}

// A group whose folders all sit in distinct, complete parents of one digest is reported
// through the parents' set instead, so only the largest identical folders show.
bool nested_in_identical_parents(const DirAnalysisContext& ctx, std::span<const uint32_t> group,
                                 std::pmr::vector<uint32_t>& parents) {
  parents.clear();
  const uint32_t first_parent = ctx.dirs[group[0]].parent;
  if (first_parent == kNoIndex) return false;
  for (uint32_t folder : group) {
    const uint32_t parent = ctx.dirs[folder].parent;
    if (parent == kNoIndex || !ctx.dirs[parent].complete) return false;
    if (!digest_equal(ctx.dirs[parent].digest, ctx.dirs[first_parent].digest)) return false;
    parents.push_back(parent);
  }
  std::sort(parents.begin(), parents.end());
  return std::adjacent_find(parents.begin(), parents.end()) == parents.end();
}

IdenticalDirSet make_set(const DirAnalysisContext& ctx, std::span<const uint32_t> group) {
  const DirRecord& first = ctx.dirs[group[0]];
  IdenticalDirSet set;
  set.file_count = first.file_count;
  set.bytes = first.bytes;
  set.reclaimable = first.bytes * (group.size() - 1);
  std::memcpy(set.digest, first.digest, kDigestBytes);
  std::span<SetFolder> folders = arena_array<SetFolder>(ctx.result, group.size());
  for (size_t i = 0; i < group.size(); ++i) {
    const DirRecord& d = ctx.dirs[group[i]];
    folders[i] = {copy_to_arena(ctx.result, d.path), d.newest_mtime, d.skipped_entries};
  }
  set.folders = folders;
  return set;
}

// Groups the candidate folders by digest, fills set_index and set_entry, and returns the
// reported sets in their order, in the result arena.
std::span<const IdenticalDirSet> identical_sets(DirAnalysisContext& ctx) {
  std::pmr::vector<uint32_t> candidates(ctx.scratch);
  for (uint32_t i = 0; i < ctx.dirs.size(); ++i) {
    const DirRecord& d = ctx.dirs[i];
    if (d.complete && d.file_count > 0 && !d.in_vcs) candidates.push_back(i);
  }
  std::sort(candidates.begin(), candidates.end(), [&](uint32_t x, uint32_t y) {
    const int order = std::memcmp(ctx.dirs[x].digest, ctx.dirs[y].digest, kDigestBytes);
    return order != 0 ? order < 0 : x < y;
  });

  std::pmr::vector<IdenticalDirSet> sets(ctx.scratch);
  std::pmr::vector<uint32_t> parents(ctx.scratch);
  for (size_t begin = 0; begin < candidates.size();) {
    size_t end = begin + 1;
    const uint8_t* digest = ctx.dirs[candidates[begin]].digest;
    while (end < candidates.size() && digest_equal(ctx.dirs[candidates[end]].digest, digest)) ++end;
    const std::span<uint32_t> group(candidates.data() + begin, end - begin);
    begin = end;
    if (group.size() < 2) continue;

    // By path, so the representative comes first and the set lists its folders in order.
    std::sort(group.begin(), group.end(),
              [&](uint32_t x, uint32_t y) { return ctx.dirs[x].path < ctx.dirs[y].path; });
    SetIndexEntry entry;
    std::memcpy(entry.digest, digest, kDigestBytes);
    entry.folder_count = group.size();
    entry.representative = group[0];
    ctx.set_index.push_back(entry);
    if (!nested_in_identical_parents(ctx, group, parents)) sets.push_back(make_set(ctx, group));
  }

  ctx.set_entry.assign(ctx.dirs.size(), kNoIndex);
  for (uint32_t i = 0; i < ctx.dirs.size(); ++i) {
    const DirRecord& d = ctx.dirs[i];
    if (!d.complete || d.file_count == 0 || ctx.set_index.empty()) continue;
    auto hit = std::lower_bound(ctx.set_index.begin(), ctx.set_index.end(), d.digest,
                                [](const SetIndexEntry& e, const uint8_t* digest) {
                                  return digest_less(e.digest, digest);
                                });
    if (hit != ctx.set_index.end() && digest_equal(hit->digest, d.digest)) {
      ctx.set_entry[i] = static_cast<uint32_t>(hit - ctx.set_index.begin());
    }
  }

  std::sort(sets.begin(), sets.end(), [](const IdenticalDirSet& x, const IdenticalDirSet& y) {
    if (x.reclaimable != y.reclaimable) return x.reclaimable > y.reclaimable;
    return x.folders[0].path < y.folders[0].path;
  });
  std::span<IdenticalDirSet> out = arena_array<IdenticalDirSet>(ctx.result, sets.size());
  std::copy(sets.begin(), sets.end(), out.begin());
  return out;
}

DirAnalysis analyse(Allocator* allocator, std::span<const FileRecord> files,
                    std::span<const FileIdentity> identities,
                    std::span<const FolderTally> tallies, std::span<const LinkRecord> links,
                    bool use_sha256, const DirAnalysisLimits& limits) {
  // libsodium asks to be initialised before use; it is idempotent, and its SHA-256 does not
  // depend on the outcome.
  [[maybe_unused]] const int initialised = use_sha256 ? sodium_init() : 0;

  // Working memory must go back before the call returns even when `allocator` is an arena
  // that never frees, so it comes from the general default resource instead.
  Allocator* scratch = std::pmr::get_default_resource();
  DirAnalysis analysis;
  analysis.result_arena = std::make_unique<std::pmr::monotonic_buffer_resource>(4096, allocator);
  DirAnalysisContext ctx(scratch, analysis.result_arena.get());
  ctx.files = files;
  ctx.identities = identities;
  ctx.limits = limits;

  ScratchArray<uint32_t> lists(scratch);
  build_tree(ctx, tallies, links, lists);
  const std::pmr::vector<uint32_t> order = order_subtrees(ctx);
  sum_and_digest(ctx, order, links, use_sha256);

  analysis.dirs_analyzed = tallies.size();
  for (const DirRecord& d : ctx.dirs) analysis.dirs_incomplete += !d.complete;
  analysis.sets = identical_sets(ctx);
  analysis.overlaps = find_overlap_pairs(ctx);
  return analysis;
}

}  // namespace

void write_file_identity(std::span<const FileRecord> files,
                         std::span<const FileIdentity> identities, size_t index,
                         uint8_t out[kFileIdentityBytes]) {
  const FileIdentity none;
  auto identity = [&](size_t i) -> const FileIdentity& {
    return i < identities.size() ? identities[i] : none;
  };
  // A representative outside the list is inconsistent input; the file then stands for itself.
  const uint32_t rep = identity(index).link_representative;
  if (files[index].is_extra_link && rep < files.size()) index = rep;
  const FileRecord& record = files[index];
  if (record.has_digest) {
    out[0] = 'H';
    std::memcpy(out + 1, record.digest, kDigestBytes);
  } else {
    out[0] = 'U';
    put_le64(out + 1, identity(index).device);
    put_le64(out + 9, identity(index).inode);
    std::memset(out + 17, 0, 16);
  }
}

std::string_view copy_to_arena(std::pmr::memory_resource* arena, std::string_view bytes) {
  Result<std::string_view> copy = copy_bytes(arena, bytes);
  // Joins the containers' failures on their way to the one boundary in directory_analysis.
  if (!copy.ok()) throw std::bad_alloc();
  return *copy;
}

uint64_t hash_bytes(std::string_view bytes) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ bytes.size();
  const char* p = bytes.data();
  size_t left = bytes.size();
  for (; left >= 8; p += 8, left -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  uint64_t tail = 0;
  if (left > 0) std::memcpy(&tail, p, left);
  return mix64(h ^ tail);
}

Result<DirAnalysis> directory_analysis(Allocator* allocator, std::span<const FileRecord> files,
                                       std::span<const FileIdentity> identities,
                                       std::span<const FolderTally> tallies,
                                       std::span<const LinkRecord> links, bool use_sha256,
                                       const DirAnalysisLimits& limits) {
  if (files.size() >= kNoIndex || tallies.size() >= kNoIndex || links.size() >= kNoIndex) {
    return Error::TooManyEntries;
  }
  try {
    return analyse(allocator, files, identities, tallies, links, use_sha256, limits);
  } catch (const std::bad_alloc&) {
    // Every list and both arenas were owned by frames that have unwound.
    return Error::OutOfMemory;
  }
}

}  // namespace mv

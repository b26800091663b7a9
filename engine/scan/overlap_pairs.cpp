#include "scan/overlap_pairs.h"

#include <algorithm>
#include <cstring>

#include "util/paths.h"

namespace mv {
namespace {

// A subfolder pair must beat its parents' pair by more than this to be measured on its own;
// otherwise the parents' pair already tells the story.
constexpr double kParentMargin = 0.02;

uint32_t low_folder(uint64_t key) { return static_cast<uint32_t>(key); }
uint32_t high_folder(uint64_t key) { return static_cast<uint32_t>(key >> 32); }

// Counts of the folder pairs met while climbing, in the order they were first met.
class PairCounts {
 public:
  PairCounts(std::pmr::memory_resource* memory, uint64_t cap)
      : table_(memory),
        keys_(memory),
        counts_(memory),
        cap_(std::min<uint64_t>(cap, kNoIndex - 1)) {}

  // Adds one to the pair's count; a new pair is tracked only while there is room.
  void add(uint64_t key) {
    const uint64_t hash = mix64(key);
    const auto same = [this, key](uint32_t at) { return keys_[at] == key; };
    uint32_t at;
    if (table_.size() < cap_) {
      const auto fresh = static_cast<uint32_t>(keys_.size());
      at = table_.find_or_insert(hash, same, fresh);
      if (at == fresh) {
        keys_.push_back(key);
        counts_.push_back(0);
      }
    } else {
      at = table_.find(hash, same);
      if (at == kNoIndex) return;
    }
    ++counts_[at];
  }

  // The position of a tracked pair, or kNoIndex.
  uint32_t find(uint64_t key) const {
    return table_.find(mix64(key), [this, key](uint32_t at) { return keys_[at] == key; });
  }

  size_t size() const { return keys_.size(); }
  uint64_t key(size_t at) const { return keys_[at]; }
  uint64_t count(size_t at) const { return counts_[at]; }

 private:
  IndexTable table_;
  std::pmr::vector<uint64_t> keys_;
  std::pmr::vector<uint64_t> counts_;
  uint64_t cap_;
};

// Gives every file its content id and returns the copies lists of the ids that come from a
// file identity: ids [0, kinds) own the spans of `copies` in file order, counting only files
// that have a folder. Returns the total number of ids.
uint32_t assign_content_ids(DirAnalysisContext& ctx, std::pmr::vector<uint32_t>& copies,
                            std::pmr::vector<uint32_t>& copies_begin) {
  const std::span<const FileRecord> files = ctx.files;
  std::pmr::vector<uint8_t> linked(files.size(), 0, ctx.scratch);
  for (const FileRecord& f : files) {
    if (f.is_extra_link && f.link_representative < files.size()) linked[f.link_representative] = 1;
  }
  size_t identified = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    identified += files[i].has_digest || files[i].is_extra_link || linked[i];
  }

  ctx.content_id.assign(files.size(), kNoIndex);
  IndexTable by_identity(ctx.scratch);
  by_identity.reserve(identified);
  uint32_t next = 0;
  for (uint32_t i = 0; i < files.size(); ++i) {
    if (!(files[i].has_digest || files[i].is_extra_link || linked[i])) continue;
    uint8_t identity[kFileIdentityBytes];
    write_file_identity(identity_record(files, i), identity);
    const auto same = [&](uint32_t other) {
      uint8_t theirs[kFileIdentityBytes];
      write_file_identity(identity_record(files, other), theirs);
      return std::memcmp(identity, theirs, kFileIdentityBytes) == 0;
    };
    const uint32_t first = by_identity.find_or_insert(
        hash_bytes({reinterpret_cast<const char*>(identity), kFileIdentityBytes}), same, i);
    ctx.content_id[i] = first == i ? next++ : ctx.content_id[first];
  }
  const uint32_t kinds = next;
  for (uint32_t& id : ctx.content_id) {
    if (id == kNoIndex) id = next++;
  }

  copies_begin.assign(size_t{kinds} + 1, 0);
  for (size_t i = 0; i < files.size(); ++i) {
    const uint32_t id = ctx.content_id[i];
    if (id < kinds && ctx.file_folder[i] != kNoIndex) ++copies_begin[id + 1];
  }
  for (size_t id = 0; id < kinds; ++id) copies_begin[id + 1] += copies_begin[id];
  copies.resize(copies_begin[kinds]);
  std::pmr::vector<uint32_t> cursor(copies_begin.begin(), copies_begin.end() - 1, ctx.scratch);
  for (uint32_t i = 0; i < files.size(); ++i) {
    const uint32_t id = ctx.content_id[i];
    if (id < kinds && ctx.file_folder[i] != kNoIndex) copies[cursor[id]++] = i;
  }
  return next;
}

// Every two files of one content count for their folders and for each pair of ancestors at
// equal height, until the lines meet or one folder holds the other.
void count_pairs(const DirAnalysisContext& ctx, std::span<const uint32_t> copies,
                 std::span<const uint32_t> copies_begin, PairCounts& counts) {
  for (size_t id = 0; id + 1 < copies_begin.size(); ++id) {
    const size_t begin = copies_begin[id];
    const size_t holders = copies_begin[id + 1] - begin;
    // Contents spread over many files (empty files, licence texts) would pair everything.
    if (holders < 2 || holders > ctx.limits.max_copies) continue;
    for (size_t i = begin; i < begin + holders; ++i) {
      for (size_t j = i + 1; j < begin + holders; ++j) {
        uint32_t f1 = ctx.file_folder[copies[i]];
        uint32_t f2 = ctx.file_folder[copies[j]];
        while (f1 != kNoIndex && f2 != kNoIndex && f1 != f2) {
          if (folder_inside(ctx, f1, f2) || folder_inside(ctx, f2, f1)) break;
          if (!ctx.dirs[f1].in_vcs && !ctx.dirs[f2].in_vcs) counts.add(pair_key(f1, f2));
          f1 = ctx.dirs[f1].parent;
          f2 = ctx.dirs[f2].parent;
        }
      }
    }
  }
}

uint32_t representative_of(const DirAnalysisContext& ctx, uint32_t folder) {
  const uint32_t entry = ctx.set_entry[folder];
  return entry == kNoIndex ? folder : ctx.set_index[entry].representative;
}

// Scores the counted pairs, drops those their parents' pair or an identical set already
// covers, and reports each remaining folder pair once.
std::pmr::vector<OverlapCandidate> reduce_candidates(const DirAnalysisContext& ctx,
                                                     const PairCounts& counts) {
  constexpr double kNotCandidate = -1;
  std::pmr::vector<double> score(counts.size(), kNotCandidate, ctx.scratch);
  for (size_t at = 0; at < counts.size(); ++at) {
    const uint64_t key = counts.key(at);
    const uint64_t smaller =
        std::min(ctx.dirs[low_folder(key)].file_count, ctx.dirs[high_folder(key)].file_count);
    if (smaller < 2) continue;
    const double share =
        std::min(static_cast<double>(counts.count(at)) / static_cast<double>(smaller), 1.0);
    if (share >= ctx.limits.min_share) score[at] = share;
  }

  std::pmr::vector<OverlapCandidate> list(ctx.scratch);
  std::pmr::vector<uint64_t> seen_keys(ctx.scratch);
  IndexTable seen(ctx.scratch);
  for (size_t at = 0; at < counts.size(); ++at) {
    if (score[at] == kNotCandidate) continue;
    const uint64_t counted = counts.key(at);
    const uint32_t a = low_folder(counted);
    const uint32_t b = high_folder(counted);
    const DirRecord& da = ctx.dirs[a];
    const DirRecord& db = ctx.dirs[b];
    if (da.parent != kNoIndex && db.parent != kNoIndex && da.parent != db.parent) {
      const uint32_t parents = counts.find(pair_key(da.parent, db.parent));
      if (parents != kNoIndex && score[parents] != kNotCandidate &&
          score[parents] + kParentMargin >= score[at]) {
        continue;
      }
    }
    if (da.complete && db.complete && std::memcmp(da.digest, db.digest, kDigestBytes) == 0) {
      continue;
    }
    const uint32_t ra = representative_of(ctx, a);
    const uint32_t rb = representative_of(ctx, b);
    uint64_t key = counted;
    if (ra != rb && !folder_inside(ctx, ra, rb) && !folder_inside(ctx, rb, ra)) {
      key = pair_key(ra, rb);
    }
    const auto fresh = static_cast<uint32_t>(seen_keys.size());
    if (seen.find_or_insert(
            mix64(key), [&](uint32_t s) { return seen_keys[s] == key; }, fresh) != fresh) {
      continue;
    }
    seen_keys.push_back(key);
    list.push_back({score[at], key});
  }
  return list;
}

bool candidate_before(const DirAnalysisContext& ctx, const OverlapCandidate& x,
                      const OverlapCandidate& y) {
  if (x.score != y.score) return x.score > y.score;
  const std::string_view xl = ctx.dirs[low_folder(x.key)].path;
  const std::string_view yl = ctx.dirs[low_folder(y.key)].path;
  if (xl != yl) return xl < yl;
  return ctx.dirs[high_folder(x.key)].path < ctx.dirs[high_folder(y.key)].path;
}

// Keeps the `cap` smallest paths offered, ascending.
class SmallestPaths {
 public:
  SmallestPaths(std::pmr::memory_resource* memory, uint64_t cap, uint64_t offers)
      : kept_(memory), cap_(cap) {
    kept_.reserve(static_cast<size_t>(std::min(cap, offers)));
  }
  void offer(const SplitPath& path) {
    if (cap_ == 0) return;
    if (kept_.size() == cap_) {
      if (!(path < kept_.back())) return;
      kept_.pop_back();
    }
    kept_.insert(std::upper_bound(kept_.begin(), kept_.end(), path), path);
  }
  std::span<const std::string_view> copy_to(std::pmr::memory_resource* memory) const {
    std::span<std::string_view> out = arena_array<std::string_view>(memory, kept_.size());
    for (size_t i = 0; i < kept_.size(); ++i) {
      const std::span<char> bytes = arena_array<char>(memory, kept_[i].size());
      out[i] = {bytes.data(), kept_[i].copy_to(bytes.data())};
    }
    return out;
  }

 private:
  std::pmr::vector<SplitPath> kept_;
  uint64_t cap_;
};

OverlapRelation relation_of(const PairSide& a, const PairSide& b) {
  // Full: everything of the side was seen and the other side holds all of it.
  const bool a_full = a.complete && a.only_count == 0;
  const bool b_full = b.complete && b.only_count == 0;
  if (a_full && b_full) return OverlapRelation::same_content;
  if (a_full) return OverlapRelation::a_in_b;
  if (b_full) return OverlapRelation::b_in_a;
  return OverlapRelation::overlap;
}

double shared_share(const PairSide& side) {
  return side.files == 0 ? 0.0
                         : static_cast<double>(side.shared_files) / static_cast<double>(side.files);
}

// Measures the first candidates exactly; returns the accepted pairs, unordered.
std::pmr::vector<OverlapPair> measure_candidates(const DirAnalysisContext& ctx,
                                                 std::span<const OverlapCandidate> measured,
                                                 uint32_t content_ids) {
  std::pmr::vector<OverlapPair> pairs(ctx.scratch);
  if (measured.empty()) return pairs;
  // Stamped, never cleared: a mark from an earlier candidate never equals the new stamp.
  std::pmr::vector<uint32_t> mark_a(content_ids, 0, ctx.scratch);
  std::pmr::vector<uint32_t> mark_b(content_ids, 0, ctx.scratch);
  uint32_t stamp = 0;
  for (const OverlapCandidate& c : measured) {
    uint32_t a = low_folder(c.key);
    uint32_t b = high_folder(c.key);
    if (ctx.dirs[b].path < ctx.dirs[a].path) std::swap(a, b);
    ++stamp;
    for (uint32_t file : ctx.subtree(a)) mark_a[ctx.content_id[file]] = stamp;
    for (uint32_t file : ctx.subtree(b)) mark_b[ctx.content_id[file]] = stamp;
    OverlapPair pair;
    pair.a = relate_directories(ctx, a, mark_b, stamp);
    pair.b = relate_directories(ctx, b, mark_a, stamp);
    if (std::max(shared_share(pair.a), shared_share(pair.b)) < ctx.limits.min_share) continue;
    if (std::max(pair.a.shared_files, pair.b.shared_files) < ctx.limits.min_shared_files) continue;
    pair.relation = relation_of(pair.a, pair.b);
    pairs.push_back(pair);
  }
  return pairs;
}

}  // namespace

bool folder_inside(const DirAnalysisContext& ctx, uint32_t inner, uint32_t outer) {
  if (inner == outer) return false;
  const DirPlace& in = ctx.places[inner];
  const DirPlace& out = ctx.places[outer];
  if (out.pre < in.pre && in.pre < out.pre + out.subtree_dirs) return true;
  // Every listed folder on the path above `inner` down to its top is on its parent chain, so
  // only a folder shorter than that top can hold it without being a tree ancestor. This keeps
  // deep climbs from comparing long paths at every step.
  const std::string_view outer_path = ctx.dirs[outer].path;
  if (outer_path.size() > ctx.dirs[in.top].path.size()) return false;
  return path_is_strictly_under(ctx.dirs[inner].path, outer_path);
}

bool overlap_candidate_order(const DirAnalysisContext& ctx, std::span<const OverlapCandidate> list,
                             size_t i, size_t j) {
  return candidate_before(ctx, list[i], list[j]);
}

PairSide relate_directories(const DirAnalysisContext& ctx, uint32_t folder,
                            std::span<const uint32_t> other_marks, uint32_t stamp) {
  const DirRecord& d = ctx.dirs[folder];
  PairSide side;
  side.path = copy_to_arena(ctx.result, d.path);
  side.files = d.file_count;
  side.bytes = d.bytes;
  side.newest_mtime = d.newest_mtime;
  side.skipped_entries = d.skipped_entries;
  side.complete = d.complete;
  const uint32_t entry = ctx.set_entry[folder];
  side.identical_copies = entry == kNoIndex ? 1 : ctx.set_index[entry].folder_count;

  SmallestPaths only(ctx.scratch, ctx.limits.only_list_cap, d.file_count);
  for (uint32_t file : ctx.subtree(folder)) {
    const FileRecord& r = ctx.files[file];
    if (other_marks[ctx.content_id[file]] == stamp) {
      ++side.shared_files;
      side.shared_bytes += r.size;
    } else {
      ++side.only_count;
      only.offer(r.path);
    }
  }
  side.only = only.copy_to(ctx.result);
  return side;
}

std::span<const OverlapPair> find_overlap_pairs(DirAnalysisContext& ctx) {
  std::pmr::vector<uint32_t> copies(ctx.scratch);
  std::pmr::vector<uint32_t> copies_begin(ctx.scratch);
  const uint32_t content_ids = assign_content_ids(ctx, copies, copies_begin);

  std::pmr::vector<OverlapCandidate> list(ctx.scratch);
  {
    PairCounts counts(ctx.scratch, ctx.limits.max_pair_candidates);
    count_pairs(ctx, copies, copies_begin, counts);
    list = reduce_candidates(ctx, counts);
  }

  const uint64_t measure_cap =
      ctx.limits.max_overlaps > UINT64_MAX / 2 ? UINT64_MAX : ctx.limits.max_overlaps * 2;
  const size_t measured = static_cast<size_t>(std::min<uint64_t>(list.size(), measure_cap));
  const auto before = [&](const OverlapCandidate& x, const OverlapCandidate& y) {
    return candidate_before(ctx, x, y);
  };
  std::partial_sort(list.begin(), list.begin() + measured, list.end(), before);
  std::pmr::vector<OverlapPair> pairs =
      measure_candidates(ctx, {list.data(), measured}, content_ids);

  std::sort(pairs.begin(), pairs.end(), [](const OverlapPair& x, const OverlapPair& y) {
    const uint64_t xs = std::max(x.a.shared_bytes, x.b.shared_bytes);
    const uint64_t ys = std::max(y.a.shared_bytes, y.b.shared_bytes);
    if (xs != ys) return xs > ys;
    if (x.a.path != y.a.path) return x.a.path < y.a.path;
    return x.b.path < y.b.path;
  });
  const size_t kept =
      static_cast<size_t>(std::min<uint64_t>(pairs.size(), ctx.limits.max_overlaps));
  std::span<OverlapPair> out = arena_array<OverlapPair>(ctx.result, kept);
  std::copy_n(pairs.begin(), kept, out.begin());
  return out;
}

}  // namespace mv

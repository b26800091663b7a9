#include "scan/overlap_pairs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "util/paths.h"

namespace mv {
namespace {

// A subfolder pair must beat its parents' pair by more than this to be measured on its own;
// otherwise the parents' pair already tells the story.
constexpr double kParentMargin = 0.02;

uint32_t low_folder(uint64_t key) { return static_cast<uint32_t>(key); }
uint32_t high_folder(uint64_t key) { return static_cast<uint32_t>(key >> 32); }

// Below these sizes a stage runs as one slice: handing work out costs more than it saves.
constexpr size_t kSliceFiles = 16384;
constexpr size_t kSliceHolders = 8192;
constexpr size_t kSliceFolders = 1024;
constexpr size_t kSlicePairs = 65536;

// Files of one identity fall into one shard, chosen by the top bits of the identity's hash, so
// that each shard finds its identities alone.
constexpr int kShardBits = 8;
constexpr uint32_t kShards = uint32_t{1} << kShardBits;

// Counts of the folder pairs met while climbing, in the order they were first met. Only the
// first `cap` pairs are tracked; later pairs count only when they are tracked already.
class PairCounts {
 public:
  PairCounts(const DirAnalysisContext& ctx, uint64_t cap, size_t adds)
      : room_(static_cast<uint32_t>(std::min<uint64_t>({cap, adds, kNoIndex - 1}))),
        slots_(ctx.scratch, table_size(room_)),
        keys_(ctx.scratch, room_),
        counts_(ctx.scratch, room_) {
    mask_ = slots_.size() - 1;
    fill_zero(ctx, slots_);
    fill_zero(ctx, keys_);
    fill_zero(ctx, counts_);
  }

  // Adds the keys in order. The table is far larger than the caches, so each slot is fetched
  // well before its key comes up.
  void add_all(std::span<const uint64_t> keys) {
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i + kAhead < keys.size()) __builtin_prefetch(&slots_[mix64(keys[i + kAhead]) & mask_]);
      add(keys[i]);
    }
  }

  // Moves the counts kept in the slots into the list of counts.
  void finish(const DirAnalysisContext& ctx) {
    const uint32_t slices = ctx.slice_count(slots_.size(), kSlicePairs);
    ctx.run_slices(slices, [&](uint32_t slice) {
      const size_t end = DirAnalysisContext::slice_begin(slots_.size(), slices, slice + 1);
      for (size_t at = DirAnalysisContext::slice_begin(slots_.size(), slices, slice); at < end;
           ++at) {
        const Slot& s = slots_[at];
        if (s.key != 0) counts_[s.at] += s.count;
      }
    });
  }

  // The position of a tracked pair, or kNoIndex.
  uint32_t find(uint64_t key) const {
    for (size_t at = mix64(key) & mask_;; at = (at + 1) & mask_) {
      const Slot& s = slots_[at];
      if (s.key == key) return s.at;
      if (s.key == 0) return kNoIndex;
    }
  }

  size_t size() const { return size_; }
  uint64_t key(size_t at) const { return keys_[at]; }
  uint64_t count(size_t at) const { return counts_[at]; }

 private:
  // Key 0 marks a free slot: a pair key never is 0, its high folder being above its low one.
  // The count lives beside the key so that a pair met again costs one fetch; what overflows
  // its 32 bits goes to the list of counts.
  struct Slot {
    uint64_t key;
    uint32_t at;
    uint32_t count;
  };

  static size_t table_size(size_t room) {
    size_t slots = 16;
    while (slots < room * size_t{2}) slots *= 2;
    return slots;
  }

  void add(uint64_t key) {
    for (size_t at = mix64(key) & mask_;; at = (at + 1) & mask_) {
      Slot& s = slots_[at];
      if (s.key == key) {
        if (++s.count == 0) counts_[s.at] += uint64_t{1} << 32;
        return;
      }
      if (s.key == 0) {
        if (size_ == room_) return;
        s = {key, size_, 1};
        keys_[size_++] = key;
        return;
      }
    }
  }

  uint32_t room_;
  uint32_t size_ = 0;
  size_t mask_ = 0;
  ScratchArray<Slot> slots_;
  ScratchArray<uint64_t> keys_;
  ScratchArray<uint64_t> counts_;
};

uint64_t identity_hash(const DirAnalysisContext& ctx, size_t index) {
  uint8_t identity[kFileIdentityBytes];
  write_file_identity(ctx.files, ctx.identities, index, identity);
  return hash_bytes({reinterpret_cast<const char*>(identity), kFileIdentityBytes});
}

// Gives every file its content id and returns the copies lists of the ids that come from a
// file identity: ids [0, kinds) own the spans of `copies` in file order, counting only files
// that have a folder. Ids from identities are numbered in the order of their first files, the
// others follow in file order. Returns the total number of ids.
uint32_t assign_content_ids(DirAnalysisContext& ctx, ScratchArray<uint32_t>& copies,
                            ScratchArray<uint32_t>& copies_begin) {
  const std::span<const FileRecord> files = ctx.files;
  const std::span<const FileIdentity> identities = ctx.identities;
  const size_t file_count = files.size();
  constexpr uint8_t kLinked = 1;      // another record links to this one
  constexpr uint8_t kIdentified = 2;  // the file has an identity
  constexpr uint8_t kFirst = 4;       // the first file of its identity
  ScratchArray<uint8_t> state(ctx.scratch, file_count);
  fill_zero(ctx, state);
  const uint32_t slices = ctx.slice_count(file_count, kSliceFiles);
  const auto each_file = [&](uint32_t slice, auto&& visit) {
    const size_t end = DirAnalysisContext::slice_begin(file_count, slices, slice + 1);
    for (size_t i = DirAnalysisContext::slice_begin(file_count, slices, slice); i < end; ++i) {
      visit(static_cast<uint32_t>(i));
    }
  };
  ctx.run_slices(slices, [&](uint32_t slice) {
    each_file(slice, [&](uint32_t i) {
      const FileRecord& f = files[i];
      if (f.is_extra_link && i < identities.size() &&
          identities[i].link_representative < file_count) {
        std::atomic_ref<uint8_t>(state[identities[i].link_representative])
            .fetch_or(kLinked, std::memory_order_relaxed);
      }
    });
  });

  // Each slice's files by shard, the shards one after the other: every shard then lists its
  // files in file order.
  ScratchArray<uint64_t> hashes(ctx.scratch, file_count);
  std::pmr::vector<uint32_t> cursors(size_t{slices} * kShards, 0, ctx.scratch);
  ctx.run_slices(slices, [&](uint32_t slice) {
    uint32_t* sizes = cursors.data() + size_t{slice} * kShards;
    each_file(slice, [&](uint32_t i) {
      const FileRecord& f = files[i];
      if (!(f.has_digest || f.is_extra_link || (state[i] & kLinked) != 0)) return;
      state[i] |= kIdentified;
      hashes[i] = identity_hash(ctx, i);
      ++sizes[hashes[i] >> (64 - kShardBits)];
    });
  });
  std::pmr::vector<uint32_t> shard_begin(kShards + 1, 0, ctx.scratch);
  uint32_t placed = 0;
  for (uint32_t shard = 0; shard < kShards; ++shard) {
    shard_begin[shard] = placed;
    for (uint32_t slice = 0; slice < slices; ++slice) {
      uint32_t& cursor = cursors[size_t{slice} * kShards + shard];
      const uint32_t count = cursor;
      cursor = placed;
      placed += count;
    }
  }
  shard_begin[kShards] = placed;
  ScratchArray<uint32_t> by_shard(ctx.scratch, placed);
  ctx.run_slices(slices, [&](uint32_t slice) {
    uint32_t* cursor = cursors.data() + size_t{slice} * kShards;
    each_file(slice, [&](uint32_t i) {
      if ((state[i] & kIdentified) != 0) by_shard[cursor[hashes[i] >> (64 - kShardBits)]++] = i;
    });
  });

  // Every identified file learns the first file of its identity; each first file counts
  // the files of its identity that have a folder.
  ctx.content_id.reset(file_count);
  ScratchArray<uint32_t> holders(ctx.scratch, file_count);
  const auto each_shard_file = [&](uint32_t shard, auto&& visit) {
    for (uint32_t k = shard_begin[shard]; k < shard_begin[shard + 1]; ++k) visit(by_shard[k]);
  };
  ctx.run_slices(kShards, [&](uint32_t shard) {
    IndexTable by_identity(ctx.scratch);
    by_identity.reserve(shard_begin[shard + 1] - shard_begin[shard]);
    each_shard_file(shard, [&](uint32_t i) {
      uint8_t identity[kFileIdentityBytes];
      write_file_identity(files, ctx.identities, i, identity);
      const auto same = [&](uint32_t other) {
        uint8_t theirs[kFileIdentityBytes];
        write_file_identity(files, ctx.identities, other, theirs);
        return std::memcmp(identity, theirs, kFileIdentityBytes) == 0;
      };
      const uint32_t first = by_identity.find_or_insert(hashes[i], same, i);
      ctx.content_id[i] = first;
      if (first == i) {
        state[i] |= kFirst;
        holders[i] = 0;
      }
      holders[first] += ctx.file_folder[i] != kNoIndex;
    });
  });

  // Ids in file order: a slice's first files and unidentified files number on from the
  // slices before it.
  std::pmr::vector<uint32_t> firsts_before(slices + 1, 0, ctx.scratch);
  std::pmr::vector<uint32_t> others_before(slices + 1, 0, ctx.scratch);
  ctx.run_slices(slices, [&](uint32_t slice) {
    each_file(slice, [&](uint32_t i) {
      firsts_before[slice + 1] += (state[i] & kFirst) != 0;
      others_before[slice + 1] += (state[i] & kIdentified) == 0;
    });
  });
  for (uint32_t slice = 0; slice < slices; ++slice) {
    firsts_before[slice + 1] += firsts_before[slice];
    others_before[slice + 1] += others_before[slice];
  }
  const uint32_t kinds = firsts_before[slices];
  // Every id below kinds has one first file, which sets its count.
  copies_begin.reset(size_t{kinds} + 1);
  copies_begin[0] = 0;
  ctx.run_slices(slices, [&](uint32_t slice) {
    uint32_t id = firsts_before[slice];
    uint32_t other = kinds + others_before[slice];
    each_file(slice, [&](uint32_t i) {
      if ((state[i] & kFirst) != 0) {
        copies_begin[id + 1] = holders[i];
        ctx.content_id[i] = id++;
      } else if ((state[i] & kIdentified) == 0) {
        ctx.content_id[i] = other++;
      }
    });
  });
  // First files hold their ids now and are not written again.
  ctx.run_slices(slices, [&](uint32_t slice) {
    each_file(slice, [&](uint32_t i) {
      if ((state[i] & (kIdentified | kFirst)) == kIdentified) {
        ctx.content_id[i] = ctx.content_id[ctx.content_id[i]];
      }
    });
  });

  for (size_t id = 0; id < kinds; ++id) copies_begin[id + 1] += copies_begin[id];
  copies.reset(copies_begin[kinds]);
  // An identity's files all sit in one shard, the first of them first.
  ScratchArray<uint32_t>& cursor = holders;
  ctx.run_slices(kShards, [&](uint32_t shard) {
    each_shard_file(shard, [&](uint32_t i) {
      const uint32_t id = ctx.content_id[i];
      if ((state[i] & kFirst) != 0) cursor[id] = copies_begin[id];
      if (ctx.file_folder[i] != kNoIndex) copies[cursor[id]++] = i;
    });
  });
  return kinds + others_before[slices];
}

// Every two files of one content count for their folders and for each pair of ancestors at
// equal height, until the lines meet or one folder holds the other. The contents are cut into
// slices that climb on their own, each into a list of pair keys in the order one thread would
// meet them.
class PairClimber {
 public:
  PairClimber(const DirAnalysisContext& ctx, std::span<const uint32_t> copies,
              std::span<const uint32_t> copies_begin)
      : ctx_(ctx),
        copies_(copies),
        copies_begin_(copies_begin),
        folders_(ctx.scratch, ctx.dirs.size()),
        slices_(ctx.slice_count(copies.size(), kSliceHolders)),
        bounds_(slices_ + 1, copies_begin.size() - 1, ctx.scratch),
        sizes_(slices_, 0, ctx.scratch) {
    const size_t folder_count = ctx.dirs.size();
    const uint32_t folder_slices = ctx.slice_count(folder_count, kSliceFolders);
    ctx.run_slices(folder_slices, [&](uint32_t slice) {
      const size_t end = DirAnalysisContext::slice_begin(folder_count, folder_slices, slice + 1);
      for (size_t f = DirAnalysisContext::slice_begin(folder_count, folder_slices, slice);
           f < end; ++f) {
        const DirRecord& d = ctx.dirs[f];
        const DirPlace& place = ctx.places[f];
        folders_[f] = {d.parent,
                       place.pre,
                       place.subtree_dirs,
                       static_cast<uint32_t>(d.path.size()),
                       static_cast<uint32_t>(ctx.dirs[place.top].path.size()),
                       d.in_vcs};
      }
    });
    bounds_[0] = 0;
    for (uint32_t slice = 1; slice < slices_; ++slice) {
      const size_t target = DirAnalysisContext::slice_begin(copies.size(), slices_, slice);
      bounds_[slice] = static_cast<size_t>(
          std::lower_bound(copies_begin.begin(), copies_begin.end() - 1, target) -
          copies_begin.begin());
    }
    // A first climb only counts, so that the lists and the table are sized once.
    ctx.run_slices(slices_, [&](uint32_t slice) {
      size_t keys = 0;
      climb(slice, [&keys](uint64_t) { ++keys; });
      sizes_[slice] = keys;
    });
  }

  size_t keys() const {
    size_t total = 0;
    for (const size_t count : sizes_) total += count;
    return total;
  }

  // Climbs every slice on the workers while worker 0 adds each slice's keys as soon as the
  // slices before it are added. Worker 0 climbs the slices nobody has taken rather than wait
  // for them, so the work ends however many workers start.
  void climb_into(PairCounts& counts) {
    std::pmr::vector<std::pmr::vector<uint64_t>> lists(slices_, ctx_.scratch);
    std::unique_ptr<std::atomic<bool>[]> climbed(new std::atomic<bool>[slices_]);
    for (uint32_t slice = 0; slice < slices_; ++slice) climbed[slice] = false;
    std::atomic<uint32_t> next{0};
    std::atomic<bool> failed{false};
    const auto climb_one = [&](uint32_t slice) {
      try {
        lists[slice].reserve(sizes_[slice]);
        climb(slice, [&list = lists[slice]](uint64_t key) { list.push_back(key); });
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      climbed[slice].store(true, std::memory_order_release);
      climbed[slice].notify_one();
    };
    const std::function<void(uint32_t)> work = [&](uint32_t worker) {
      if (worker != 0) {
        for (uint32_t slice = next++; slice < slices_; slice = next++) climb_one(slice);
        return;
      }
      for (uint32_t wanted = 0; wanted < slices_; ++wanted) {
        uint32_t taken = next.load();
        while (taken <= wanted) {
          if (next.compare_exchange_weak(taken, taken + 1)) {
            climb_one(taken);
            taken = next.load();
          }
        }
        climbed[wanted].wait(false, std::memory_order_acquire);
        if (failed) return;
        counts.add_all(lists[wanted]);
        lists[wanted] = std::pmr::vector<uint64_t>(ctx_.scratch);
      }
    };
    ctx_.run_workers(std::min(ctx_.limits.threads, slices_), work);
    if (failed) throw std::bad_alloc();
  }

 private:
  // What climbing reads of a folder, packed so that the folders of the climbs stay in the
  // caches.
  struct ClimbFolder {
    uint32_t parent;
    uint32_t pre;
    uint32_t subtree_dirs;
    uint32_t path_size;
    uint32_t top_path_size;
    bool in_vcs;
  };

  // folder_inside on the packed records; the paths are read only where the tree cannot tell.
  bool inside(uint32_t inner, uint32_t outer) const {
    if (inner == outer) return false;
    const ClimbFolder& in = folders_[inner];
    const ClimbFolder& out = folders_[outer];
    if (out.pre < in.pre && in.pre < out.pre + out.subtree_dirs) return true;
    if (out.path_size > in.top_path_size) return false;
    return path_is_strictly_under(ctx_.dirs[inner].path, ctx_.dirs[outer].path);
  }

  template <class Emit>
  void climb(uint32_t slice, Emit&& emit) const {
    for (size_t id = bounds_[slice]; id < bounds_[slice + 1]; ++id) {
      const size_t begin = copies_begin_[id];
      const size_t holders = copies_begin_[id + 1] - begin;
      // Contents spread over many files (empty files, licence texts) would pair everything.
      if (holders < 2 || holders > ctx_.limits.max_copies) continue;
      for (size_t i = begin; i < begin + holders; ++i) {
        const uint32_t first_folder = ctx_.file_folder[copies_[i]];
        for (size_t j = i + 1; j < begin + holders; ++j) {
          uint32_t f1 = first_folder;
          uint32_t f2 = ctx_.file_folder[copies_[j]];
          while (f1 != kNoIndex && f2 != kNoIndex && f1 != f2) {
            if (inside(f1, f2) || inside(f2, f1)) break;
            if (!folders_[f1].in_vcs && !folders_[f2].in_vcs) emit(pair_key(f1, f2));
            f1 = folders_[f1].parent;
            f2 = folders_[f2].parent;
          }
        }
      }
    }
  }

  const DirAnalysisContext& ctx_;
  std::span<const uint32_t> copies_;
  std::span<const uint32_t> copies_begin_;
  ScratchArray<ClimbFolder> folders_;
  uint32_t slices_;
  std::pmr::vector<size_t> bounds_;  // per slice: its first content id; then the id count
  std::pmr::vector<size_t> sizes_;   // per slice: the keys it climbs
};

uint32_t representative_of(const DirAnalysisContext& ctx, uint32_t folder) {
  const uint32_t entry = ctx.set_entry[folder];
  return entry == kNoIndex ? folder : ctx.set_index[entry].representative;
}

// Scores the counted pairs, drops those their parents' pair or an identical set already
// covers, and reports each remaining folder pair once.
std::pmr::vector<OverlapCandidate> reduce_candidates(const DirAnalysisContext& ctx,
                                                     const PairCounts& counts) {
  constexpr double kNotCandidate = -1;
  ScratchArray<double> score(ctx.scratch, counts.size());
  const uint32_t slices = ctx.slice_count(counts.size(), kSlicePairs);
  ctx.run_slices(slices, [&](uint32_t slice) {
    const size_t end = DirAnalysisContext::slice_begin(counts.size(), slices, slice + 1);
    for (size_t at = DirAnalysisContext::slice_begin(counts.size(), slices, slice); at < end;
         ++at) {
      score[at] = kNotCandidate;
      const uint64_t key = counts.key(at);
      const uint64_t smaller =
          std::min(ctx.dirs[low_folder(key)].file_count, ctx.dirs[high_folder(key)].file_count);
      if (smaller < 2) continue;
      const double share =
          std::min(static_cast<double>(counts.count(at)) / static_cast<double>(smaller), 1.0);
      if (share >= ctx.limits.min_share) score[at] = share;
    }
  });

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
  ScratchArray<uint32_t> mark_a(ctx.scratch, content_ids);
  ScratchArray<uint32_t> mark_b(ctx.scratch, content_ids);
  fill_zero(ctx, mark_a);
  fill_zero(ctx, mark_b);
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

uint32_t DirAnalysisContext::slice_count(size_t items, size_t least) const {
  if (limits.threads <= 1 || items < least * 2) return 1;
  // More slices than workers, so that a slow slice does not hold the others up.
  return static_cast<uint32_t>(std::min<size_t>(items / least, size_t{limits.threads} * 4));
}

void DirAnalysisContext::run_slices(uint32_t slices,
                                    const std::function<void(uint32_t slice)>& work) const {
  if (slices <= 1 || limits.threads <= 1) {
    for (uint32_t slice = 0; slice < slices; ++slice) work(slice);
    return;
  }
  // Taken, not assigned, so that the workers that do start run every slice.
  std::atomic<uint32_t> next{0};
  run_workers(std::min(limits.threads, slices), [&](uint32_t) {
    for (uint32_t slice = next++; slice < slices; slice = next++) work(slice);
  });
}

void DirAnalysisContext::run_workers(uint32_t workers,
                                     const std::function<void(uint32_t worker)>& work) const {
  if (workers <= 1) {
    work(0);
    return;
  }
  const PoolRun run =
      limits.runner != nullptr ? (*limits.runner)(workers, work) : run_engine_pool(workers, work);
  if (run.out_of_memory) throw std::bad_alloc();
}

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
  ScratchArray<uint32_t> copies(ctx.scratch);
  ScratchArray<uint32_t> copies_begin(ctx.scratch);
  const uint32_t content_ids = assign_content_ids(ctx, copies, copies_begin);

  std::pmr::vector<OverlapCandidate> list(ctx.scratch);
  {
    PairClimber climber(ctx, copies, copies_begin);
    PairCounts counts(ctx, ctx.limits.max_pair_candidates, climber.keys());
    climber.climb_into(counts);
    counts.finish(ctx);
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

#include "scan/hard_links.h"

#include <atomic>
#include <bit>
#include <memory>
#include <vector>
#include <new>
#include <unordered_map>

#include "util/engine_thread.h"
#include "util/huge_pages.h"
#include "util/result.h"

namespace mv {
namespace {

// Open addressing over (device, inode): each slot holds a record index + 1 (0 when empty)
// and the upper half of the key's hash, so that probing past another key rarely reads its
// record.
class RepresentativeMap {
 public:
  RepresentativeMap(const std::pmr::vector<FileRecord>& files, size_t keys, Allocator* alloc)
      : files_(files), slots_(alloc) {
    const size_t count = std::bit_ceil(keys + keys / 2 + 1);
    reserve_huge(slots_, count);
    slots_.assign(count, Slot{});
    mask_ = count - 1;
  }

  // The slot of record `index`'s key, whose hash is given: its representative's, or an empty
  // one (tagged for it). Records are read only where a tag matches.
  uint64_t slot_of(uint64_t hash, size_t index) {
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (uint64_t h = hash & mask_;; h = (h + 1) & mask_) {
      Slot& slot = slots_[h];
      if (slot.held == 0) {
        slot.tag = tag;
        return h;
      }
      if (slot.tag != tag) continue;
      const FileRecord& rep = files_[slot.held - 1];
      const FileRecord& r = files_[index];
      if (rep.identity.device == r.identity.device && rep.identity.inode == r.identity.inode) {
        return h;
      }
    }
  }
  uint32_t& operator[](uint64_t slot) { return slots_[slot].held; }

 private:
  struct Slot {
    uint32_t held = 0;
    uint32_t tag = 0;
  };
  const std::pmr::vector<FileRecord>& files_;
  std::pmr::vector<Slot> slots_;
  uint64_t mask_;
};

// Below this many records one thread is faster than starting others.
constexpr size_t kParallelRecords = 32768;

// The records of one share of the keys, in index order, with their keys' hashes: every record
// of a (device, inode) lands in the same share, so shares are collapsed side by side without
// sharing a record, and mostly without reading one.
struct KeyShares {
  uint32_t count = 1;
  std::vector<uint32_t> start{0};  // share k holds positions start[k] .. start[k + 1]
  // Left uninitialised: the threads fill them side by side.
  std::unique_ptr<uint32_t[]> members;
  std::unique_ptr<uint64_t[]> hashes;
};

uint64_t key_hash(const FileRecord& r) { return dev_ino_hash(r.identity.device, r.identity.inode); }

uint32_t share_of(uint64_t hash, uint32_t count) {
  // Other bits than the map's slots and tags use, mixed once more.
  const uint64_t mixed = hash * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(((mixed >> 32) * count) >> 32);
}

KeyShares split_keys(const std::pmr::vector<FileRecord>& files, uint32_t count) {
  KeyShares shares;
  shares.count = count;
  const size_t n = files.size();
  const std::unique_ptr<uint64_t[]> hash(new uint64_t[n]);
  // counts[t * count + k]: records of share k in range t, then where range t's start in k.
  std::vector<uint32_t> counts(size_t{count} * count, 0);
  auto range = [&](uint32_t t) {
    return std::pair<size_t, size_t>{n * t / count, n * (t + 1) / count};
  };
  std::atomic<uint32_t> next{0};
  run_engine_pool(count, [&](uint32_t) {
    for (uint32_t t; (t = next.fetch_add(1)) < count;) {
      uint32_t* own = counts.data() + size_t{t} * count;
      for (auto [i, end] = range(t); i < end; ++i) {
        hash[i] = key_hash(files[i]);
        ++own[share_of(hash[i], count)];
      }
    }
  });
  shares.start.assign(count + 1, 0);
  uint32_t at = 0;
  for (uint32_t k = 0; k < count; ++k) {
    shares.start[k] = at;
    for (uint32_t t = 0; t < count; ++t) {
      const uint32_t c = counts[size_t{t} * count + k];
      counts[size_t{t} * count + k] = at;
      at += c;
    }
  }
  shares.start[count] = at;
  shares.members.reset(new uint32_t[n]);
  shares.hashes.reset(new uint64_t[n]);
  next = 0;
  run_engine_pool(count, [&](uint32_t) {
    for (uint32_t t; (t = next.fetch_add(1)) < count;) {
      uint32_t* cursor = counts.data() + size_t{t} * count;
      for (auto [i, end] = range(t); i < end; ++i) {
        const uint32_t to = cursor[share_of(hash[i], count)]++;
        shares.members[to] = static_cast<uint32_t>(i);
        shares.hashes[to] = hash[i];
      }
    }
  });
  return shares;
}

// Collapses the records at(0) .. at(count - 1) name, (index, key hash) each, which hold every
// record of their keys. The records come from the walk, none marked yet.
template <class At>
void collapse_share(WalkConfig& cfg, size_t count, At at) {
  auto& files = cfg.files;
  RepresentativeMap reps(files, count, cfg.allocator);
  // string_view order compares bytes as unsigned and puts a prefix first.
  for (size_t m = 0; m < count; ++m) {
    const auto [i, hash] = at(m);
    uint32_t& rep = reps[reps.slot_of(hash, i)];
    if (rep == 0 || files[i].path < files[rep - 1].path) rep = static_cast<uint32_t>(i + 1);
  }
  // The second pass looks each key up again rather than keeping its slot: the tags make that
  // cheap, and a slot per record would be the largest list here.
  for (size_t m = 0; m < count; ++m) {
    const auto [i, hash] = at(m);
    const uint32_t rep = reps[reps.slot_of(hash, i)] - 1;
    if (rep == i) continue;
    files[i].is_extra_link = true;
    if (!cfg.record_details) continue;
    files[i].identity.link_representative = rep;
    if (files[rep].identity.link_count < 2) files[rep].identity.link_count = 2;
  }
}

Error collapse(WalkConfig& cfg) {
  auto& files = cfg.files;
  const uint32_t threads = walk_worker_count(cfg.threads);
  if (!cfg.parallel_post_walk || threads < 2 || files.size() < kParallelRecords) {
    collapse_share(cfg, files.size(), [&](size_t i) {
      return std::pair<size_t, uint64_t>{i, key_hash(files[i])};
    });
  } else {
    const KeyShares shares = split_keys(files, threads);
    std::atomic<uint32_t> next{0};
    const PoolRun run = run_engine_pool(threads, [&](uint32_t) {
      for (uint32_t k; (k = next.fetch_add(1)) < shares.count;) {
        const uint32_t first = shares.start[k];
        collapse_share(cfg, shares.start[k + 1] - first, [&](size_t m) {
          return std::pair<size_t, uint64_t>{shares.members[first + m], shares.hashes[first + m]};
        });
      }
    });
    if (run.out_of_memory) return Error::OutOfMemory;
  }
  if (cfg.record_details) return Error::None;

  // The others are removed, stably in place, once every look-up is done.
  size_t kept = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].is_extra_link) continue;
    if (kept != i) files[kept] = files[i];
    ++kept;
  }
  files.resize(kept);
  return Error::None;
}

void fold_incomplete(WalkConfig& cfg) {
  if (cfg.incomplete.empty()) return;
  if (!cfg.folder_tallies.empty()) {
    std::pmr::unordered_map<std::string_view, size_t> tally_of(cfg.allocator);
    tally_of.reserve(cfg.folder_tallies.size());
    for (size_t i = 0; i < cfg.folder_tallies.size(); ++i)
      tally_of[cfg.folder_tallies[i].path] = i;  // of two tallies of one path, the later
    for (const IncompleteDirRecord& rec : cfg.incomplete) {
      auto it = tally_of.find(rec.path);
      if (it == tally_of.end()) continue;
      FolderTally& tally = cfg.folder_tallies[it->second];
      if (rec.by_rule)
        ++tally.skipped_entries;
      else
        tally.had_error = true;
    }
  }
  cfg.incomplete.clear();
}

}  // namespace

Error dedupe_hard_links(WalkConfig& config) {
  if (config.post_pass_done) return Error::None;
  // Records refer to one another by 32-bit indices.
  if (config.files.size() >= UINT32_MAX) return Error::TooManyFiles;
  try {
    if (config.collapse_hard_links && !config.files.empty()) MV_TRY(collapse(config));
    fold_incomplete(config);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  uint64_t files = 0;
  uint64_t bytes = 0;
  for (const FileRecord& r : config.files) {
    if (r.is_extra_link) continue;
    ++files;
    bytes += r.size;  // wraps, as the counters do
  }
  config.files_counted = files;
  config.bytes_counted = bytes;
  config.post_pass_done = true;
  return Error::None;
}

}  // namespace mv

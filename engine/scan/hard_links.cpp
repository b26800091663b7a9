#include "scan/hard_links.h"

#include <bit>
#include <new>
#include <unordered_map>

#include "util/huge_pages.h"

namespace mv {
namespace {

// Open addressing over (device, inode): each slot holds a record index + 1 (0 when empty)
// and the upper half of the key's hash, so that probing past another key rarely reads its
// record.
class RepresentativeMap {
 public:
  RepresentativeMap(const std::pmr::vector<FileRecord>& files, Allocator* alloc)
      : files_(files), slots_(alloc) {
    const size_t count = std::bit_ceil(files.size() + files.size() / 2 + 1);
    reserve_huge(slots_, count);
    slots_.assign(count, Slot{});
    mask_ = count - 1;
  }

  // The slot of the record's key: its representative's, or an empty one (tagged for it).
  uint64_t slot_of(const FileRecord& r) {
    const uint64_t hash = dev_ino_hash(r.device, r.inode);
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (uint64_t h = hash & mask_;; h = (h + 1) & mask_) {
      Slot& slot = slots_[h];
      if (slot.held == 0) {
        slot.tag = tag;
        return h;
      }
      if (slot.tag != tag) continue;
      const FileRecord& rep = files_[slot.held - 1];
      if (rep.device == r.device && rep.inode == r.inode) return h;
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

void collapse(WalkConfig& cfg) {
  auto& files = cfg.files;
  RepresentativeMap reps(files, cfg.allocator);
  // string_view order compares bytes as unsigned and puts a prefix first.
  for (size_t i = 0; i < files.size(); ++i) {
    uint32_t& rep = reps[reps.slot_of(files[i])];
    if (rep == 0 || files[i].path < files[rep - 1].path) rep = static_cast<uint32_t>(i + 1);
  }
  // The second pass looks each key up again rather than keeping its slot: the tags make that
  // cheap, and a slot per record would be the largest list here.

  if (cfg.record_details) {
    for (size_t i = 0; i < files.size(); ++i) {
      const uint32_t rep = reps[reps.slot_of(files[i])] - 1;
      if (rep == i) continue;
      files[i].link_representative = rep;
      files[i].is_extra_link = true;
      if (files[rep].link_count < 2) files[rep].link_count = 2;
    }
    return;
  }

  // The others are marked while every record is still in place, since the look-ups read the
  // records, then compacted stably in place.
  for (size_t i = 0; i < files.size(); ++i)
    files[i].is_extra_link = reps[reps.slot_of(files[i])] - 1 != i;
  size_t kept = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].is_extra_link) continue;
    if (kept != i) files[kept] = files[i];
    ++kept;
  }
  files.resize(kept);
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
    if (config.collapse_hard_links && !config.files.empty()) collapse(config);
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

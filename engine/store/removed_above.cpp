#include "store/removed_above.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <new>

#include "util/paths.h"

namespace mv {
namespace {

using Slot = FoldersAboveRemoved::Slot;

size_t hash_of(std::string_view folder) { return std::hash<std::string_view>{}(folder); }

std::string_view view_of(const Slot& slot) { return {slot.data, slot.size}; }

// The slot holding `folder`, or the empty one where it would go.
size_t probe(const std::pmr::vector<Slot>& slots, std::string_view folder, size_t hash) {
  const size_t mask = slots.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots[at];
    if (slot.size == 0 || (slot.hash == hash && view_of(slot) == folder)) return at;
  }
}

// Throws std::bad_alloc.
void grow(FoldersAboveRemoved& index, size_t capacity) {
  std::pmr::vector<Slot> bigger(capacity, Slot{}, index.slots.get_allocator());
  for (const Slot& slot : index.slots) {
    if (slot.size != 0) bigger[probe(bigger, view_of(slot), slot.hash)] = slot;
  }
  index.slots.swap(bigger);
}

// False when the folder was there already. Throws std::bad_alloc.
bool insert(FoldersAboveRemoved& index, std::string_view folder) {
  if ((index.used + 1) * 2 > index.slots.size()) grow(index, index.slots.size() * 2);
  const size_t hash = hash_of(folder);
  Slot& slot = index.slots[probe(index.slots, folder, hash)];
  if (slot.size != 0) return false;
  slot = Slot{folder.data(), folder.size(), hash};
  ++index.used;
  return true;
}

void build(FoldersAboveRemoved& index, const RemovedPathSet& removed) {
  // Most removed paths share their folders: room for a few per path before the first growth,
  // in the memory of the last build when it is enough.
  index.slots.assign(std::bit_ceil(std::max<size_t>(64, removed.paths.size() * 4)), Slot{});
  for (std::string_view path : removed.paths) {
    std::string_view folder = drop_one_trailing_slash(path);
    if (folder.empty()) continue;
    if (folder.front() == '/') index.any_absolute = true;
    // Upward from the path itself; a folder already there has every folder above it there too.
    while (insert(index, folder)) {
      const size_t cut = folder.rfind('/');
      if (cut == std::string_view::npos || cut == 0) break;
      folder = folder.substr(0, cut);
    }
  }
}

}  // namespace

Error refresh_folders_above_removed(FoldersAboveRemoved& index, const RemovedPathSet& removed) {
  if (index.version == removed.version) return Error::None;
  // Cleared first: the views of the last build may name copies the set has freed since.
  index.slots.clear();
  index.used = 0;
  index.any_absolute = false;
  if (removed.paths.empty()) {
    index.version = removed.version;
    return Error::None;
  }
  try {
    build(index, removed);
  } catch (const std::bad_alloc&) {
    index.slots.clear();
    index.used = 0;
    index.any_absolute = false;
    return Error::OutOfMemory;
  }
  index.version = removed.version;
  return Error::None;
}

bool holds_removed_path(const FoldersAboveRemoved& index, std::string_view folder) {
  if (index.used == 0) return false;
  folder = drop_one_trailing_slash(folder);
  if (folder.empty()) return false;
  if (folder == "/") return index.any_absolute;
  return index.slots[probe(index.slots, folder, hash_of(folder))].size != 0;
}

}  // namespace mv

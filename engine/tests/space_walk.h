// Walker output that no walk produced: records described by hand or generated, whose path
// bytes this object keeps, to build disk-space stores from (mvstore write-space-fixture) and
// to time the model without a file system (bench/space_model_bench).
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "scan/scan_records.h"
#include "space/space_model.h"

namespace mv::tools {

struct SpaceWalk {
  SpaceWalk() = default;
  // A copy's records would view the original's paths; a move takes the paths along.
  SpaceWalk(const SpaceWalk&) = delete;
  SpaceWalk& operator=(const SpaceWalk&) = delete;
  SpaceWalk(SpaceWalk&&) = default;
  SpaceWalk& operator=(SpaceWalk&&) = default;

  std::deque<std::string> paths;  // a stored string never moves
  std::vector<FileRecord> files;
  std::vector<FolderTally> folders;
  std::vector<SkipRecord> skips;
  uint64_t excluded = 0;
  uint64_t errors = 0;
  std::optional<std::string_view> first_root;

  std::string_view keep(std::string path) { return paths.emplace_back(std::move(path)); }

  SpaceModelInput input() const {
    SpaceModelInput in;
    in.files = files;
    in.folders = folders;
    in.skips = skips;
    in.excluded = excluded;
    in.errors = errors;
    in.first_root = first_root;
    return in;
  }
};

// A tree of `folder_count` folders under "/gen" (each below a random earlier one, the list
// shuffled as parallel workers would hand it over) holding `file_count` files, a fifth of them
// in one folder and the rest spread over the others, each folder's files together as the
// walker emits them. The same seed gives the same tree.
inline void generate_space_walk(SpaceWalk& walk, uint64_t file_count, uint64_t folder_count,
                                uint64_t seed) {
  static constexpr const char* kExtensions[] = {".jpg", ".txt", ".cpp", ".gz",  ".bin",
                                                ".so",  ".mp4", "",     ".json", ".PNG"};
  std::mt19937_64 rng(seed);
  folder_count = std::max<uint64_t>(folder_count, 1);
  std::vector<std::string_view> folder_paths;
  folder_paths.reserve(folder_count);
  folder_paths.push_back(walk.keep("/gen"));
  for (uint64_t i = 1; i < folder_count; ++i) {
    const std::string_view parent = folder_paths[rng() % i];
    folder_paths.push_back(walk.keep(std::string(parent) + "/d" + std::to_string(i)));
  }
  const uint64_t crowded = folder_count / 2;
  std::vector<uint64_t> per_folder(folder_count, 0);
  per_folder[crowded] = file_count / 5;
  for (uint64_t f = per_folder[crowded]; f < file_count; ++f) {
    uint64_t folder = folder_count > 1 ? rng() % (folder_count - 1) : 0;
    if (folder_count > 1 && folder >= crowded) ++folder;
    ++per_folder[folder];
  }
  walk.files.reserve(file_count);
  for (uint64_t folder = 0; folder < folder_count; ++folder) {
    for (uint64_t j = 0; j < per_folder[folder]; ++j) {
      FileRecord& r = walk.files.emplace_back();
      r.path = walk.keep(std::string(folder_paths[folder]) + "/f" + std::to_string(j) +
                         kExtensions[rng() % std::size(kExtensions)]);
      r.size = uint64_t{1} << (rng() % 24);
      r.size += rng() % r.size;
      r.allocated = (r.size + 4095) / 4096 * 4096;
      r.mtime = 1600000000 + static_cast<int64_t>(rng() % 100000000);
      r.identity.link_count = 1;
      r.identity.inode = walk.files.size();
    }
  }
  std::vector<uint64_t> order(folder_count);
  for (uint64_t i = 0; i < folder_count; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  walk.folders.reserve(folder_count);
  for (uint64_t i : order) walk.folders.push_back(FolderTally{folder_paths[i], 0, false});
  walk.first_root = folder_paths[0];
}

}  // namespace mv::tools

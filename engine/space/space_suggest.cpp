// Clean-up suggestions in one pre-order pass over a scan or a folder of it: folders a tool
// rebuilds, the contents of cache folders, unfinished downloads and large files left untouched
// for long. Only the model is read, except that a folder holding a cache tag, and the folder
// holding a ".Trash" or ".Trash-<uid>" folder, are examined on disk. Protected locations, the
// Trash and what was removed since the scan never appear.
#include <time.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "mv.h"
#include "query/cache_folders.h"
#include "query/folder_classifier.h"
#include "query/protected_locations.h"
#include "space/file_types.h"
#include "space/space_nodes.h"
#include "space/space_paths.h"
#include "space/space_view.h"
#include "space/topk.h"
#include "util/ascii.h"
#include "util/saturating.h"
#include "util/trash_folders.h"

namespace mv {
namespace {

constexpr std::string_view kSuggestQueryUnreadable = "suggestion query is not valid JSON";
constexpr uint64_t kMaxPerKind = 200;
constexpr int64_t kSecondsPerDay = 86400;
constexpr uint64_t kMinPartialDownloadBytes = 1048576;

enum SuggestionKindIndex : size_t {
  kBuildOutput = 0,
  kCaches = 1,
  kPartialDownloads = 2,
  kStaleLargeFiles = 3,
  kKindCount = 4,
};
constexpr std::string_view kKindKeys[kKindCount] = {"build_output", "caches", "partial_downloads",
                                                    "stale_large_files"};

// Output folders counted only beside their project file.
constexpr std::string_view kTargetProjectFiles[] = {"Cargo.toml", "pom.xml"};
constexpr std::string_view kBuildProjectFiles[] = {"Package.swift"};
struct ProjectOutput {
  std::string_view folder;
  std::span<const std::string_view> project_files;
};
constexpr ProjectOutput kProjectOutputs[] = {{"target", kTargetProjectFiles},
                                             {".build", kBuildProjectFiles}};

constexpr std::string_view kCacheTagName = "CACHEDIR.TAG";

// Lower case; the name must be longer than the ending.
constexpr std::string_view kPartialDownloadSuffixes[] = {".incomplete", ".part",       ".partial",
                                                         ".crdownload", ".opdownload", ".!qb"};

struct SuggestQuery {
  std::optional<int64_t> now;
  std::optional<uint32_t> node;
  std::optional<std::string_view> path;
  uint64_t limit = 50;
  uint32_t stale_days = 365;
  uint64_t stale_min_bytes = 104857600;
};

Error read_query(json::Value& root, SuggestQuery& q) {
  return json::read_fields(
      root, {json::field("now", q.now), json::field("node", q.node), json::field("path", q.path),
             json::field("limit", q.limit), json::field("stale_days", q.stale_days),
             json::field("stale_min_bytes", q.stale_min_bytes)});
}

struct SuggestionKind {
  TopKHeap heap;  // ids: 2 * folder, 2 * file + 1
  uint64_t count = 0;
  uint64_t bytes = 0;

  void accept(uint64_t item_bytes, uint64_t id) {
    ++count;
    bytes = saturating_add(bytes, item_bytes);
    topk_push(heap, item_bytes, id);
  }
};

bool is_partial_download_name(std::string_view name) {
  return std::any_of(std::begin(kPartialDownloadSuffixes), std::end(kPartialDownloadSuffixes),
                     [&](std::string_view suffix) {
                       return name.size() > suffix.size() &&
                              ends_with_ignoring_ascii_case(name, suffix);
                     });
}

bool never_stale(uint8_t type) {
  const FileType t = static_cast<FileType>(std::min<size_t>(type, kFileTypeCount - 1));
  return t == FileType::Media || t == FileType::Documents || t == FileType::System;
}

class SuggestionWalk {
 public:
  SuggestionWalk(const SpaceQueryContext& space, const SuggestQuery& q,
                 std::optional<int64_t> cutoff)
      : space_(space), query_(q), cutoff_(cutoff), trash_folders_(space.protect.home) {
    const uint64_t capacity = std::min(q.limit, kMaxPerKind);
    for (SuggestionKind& kind : kinds_) {
      kind.heap.capacity = capacity;
      if (capacity > 0) {
        kind.heap.entries = static_cast<TopKEntry*>(
            space.arena->allocate(capacity * sizeof(TopKEntry), alignof(TopKEntry)));
      }
    }
  }

  Error walk(std::optional<uint32_t> target) {
    uint64_t i = target.value_or(0);
    uint64_t end = space_.folder_count();
    if (target) {
      MV_TRY_ASSIGN(const SpaceNode node, space_node_at(space_.view, *target));
      end = node.subtree_end;
    }
    while (i < end) {
      MV_TRY_ASSIGN(const SpaceNode node, space_node_at(space_.view, i));
      if (folder_removed(space_.overlay, i)) {
        i = node.subtree_end;
        continue;
      }
      // The target and the roots are what the user asked about, never suggestions themselves.
      if ((target && i == *target) || node.parent == kNoParent) {
        MV_TRY(check_direct_files(node));
        ++i;
        continue;
      }
      MV_TRY_ASSIGN(const bool matched, match_rules(i, node));
      if (matched) {
        // Nothing inside a matched folder is looked at again, accepted or not.
        i = node.subtree_end;
      } else {
        MV_TRY(check_direct_files(node));
        ++i;
      }
    }
    return Error::None;
  }

  Error write(JsonWriter& json) {
    json.begin_object().key("stale_days").u64(query_.stale_days);
    json.key("stale_min_bytes").u64(query_.stale_min_bytes).key("kinds").begin_array();
    for (size_t k = 0; k < kKindCount; ++k) {
      SuggestionKind& kind = kinds_[k];
      json.begin_object().key("key").string(kKindKeys[k]);
      json.key("count").u64(kind.count).key("bytes").u64(kind.bytes).key("items").begin_array();
      for (const TopKEntry& e : topk_sorted(kind.heap)) {
        const uint64_t index = e.id / 2;
        if (e.id % 2 == 1) {
          MV_TRY_ASSIGN(const SpaceFile file, space_file_at(space_.view, index));
          MV_TRY(write_file_node_json(space_, json, index, file));
        } else {
          MV_TRY_ASSIGN(const SpaceNode node, space_node_at(space_.view, index));
          MV_TRY(write_folder_node_json(space_, json, index, node,
                                        node_counters_after_removals(space_.overlay, index, node)));
        }
      }
      json.end_array().end_object();
    }
    json.end_array().end_object();
    return json.error();
  }

 private:
  // The first rule that holds decides; true when one held, whether or not the folder was
  // offered.
  Result<bool> match_rules(uint64_t i, const SpaceNode& node) {
    MV_TRY_ASSIGN(const std::string_view name, space_name(space_.view, node));
    if (is_regenerable_folder_name(name)) {
      MV_TRY(push_folder_suggestion(kinds_[kBuildOutput], i));
      return true;
    }
    if (is_cache_folder_name(name)) {
      MV_TRY(take_cache_contents(i, node));
      return true;
    }
    MV_TRY_ASSIGN(const SpaceNode parent, space_node_at(space_.view, node.parent));
    for (const ProjectOutput& output : kProjectOutputs) {
      if (name != output.folder) continue;
      MV_TRY_ASSIGN(const bool beside_project, has_direct_file(parent, output.project_files));
      if (beside_project) {
        MV_TRY(push_folder_suggestion(kinds_[kBuildOutput], i));
        return true;
      }
    }
    // Only the pairs are left to match here: the names alone were tried above.
    MV_TRY_ASSIGN(const std::string_view parent_name, space_name(space_.view, parent));
    if (is_cache_folder(name, parent_name)) {
      MV_TRY(take_cache_contents(i, node));
      return true;
    }
    MV_TRY_ASSIGN(const ChildNames children, child_names(i, node));
    if (children.fits_marker_layout()) {
      MV_TRY(push_folder_suggestion(kinds_[kBuildOutput], i));
      return true;
    }
    if (children.cache_tag) {
      MV_TRY_ASSIGN(const std::string_view path, space_node_path(space_.view, space_.arena, i));
      // Judged by the folder as it is now; a folder that is gone or unreadable is simply not
      // rebuildable.
      if (classify_folder_path(path).rebuildable) {
        MV_TRY(push_folder_suggestion(kinds_[kBuildOutput], i));
        return true;
      }
    }
    return false;
  }

  // One of the folder's files as scanned (removed ones too) has one of the names.
  Result<bool> has_direct_file(const SpaceNode& node, std::span<const std::string_view> names) {
    const uint64_t end = node.first_file + node.direct_file_count;
    for (uint64_t j = node.first_file; j < end; ++j) {
      MV_TRY_ASSIGN(const SpaceFile file, space_file_at(space_.view, j));
      MV_TRY_ASSIGN(const std::string_view name, space_name(space_.view, file));
      if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    }
    return false;
  }

  // What the names of a folder's children, as scanned, say about it.
  struct ChildNames {
    uint32_t folder_bits = 0;  // marker_name_bit of the sub-folders
    uint32_t file_bits = 0;    // and of the files
    bool cache_tag = false;

    // Sub-folders h, o, tmp and z; or Build, Logs, an index or module cache and a file
    // info.plist.
    bool fits_marker_layout() const {
      constexpr uint32_t kInfoPlistBit = 0x40;
      constexpr uint32_t kIdeFolderBits = kIdeRequiredBits & ~kInfoPlistBit;
      if (folder_bits == 0) return false;
      if ((folder_bits & kCompilerCacheBits) == kCompilerCacheBits) return true;
      return (folder_bits & kIdeFolderBits) == kIdeFolderBits && (file_bits & kInfoPlistBit) != 0 &&
             (folder_bits & kIdeIndexBits) != 0;
    }
  };

  Result<ChildNames> child_names(uint64_t i, const SpaceNode& node) {
    ChildNames names;
    for (uint64_t c = i + 1; c < node.subtree_end;) {
      MV_TRY_ASSIGN(const SpaceNode child, space_node_at(space_.view, c));
      MV_TRY_ASSIGN(const std::string_view name, space_name(space_.view, child));
      names.folder_bits |= marker_name_bit(name).value_or(0);
      c = child.subtree_end;
    }
    const uint64_t end = node.first_file + node.direct_file_count;
    for (uint64_t j = node.first_file; j < end; ++j) {
      MV_TRY_ASSIGN(const SpaceFile file, space_file_at(space_.view, j));
      MV_TRY_ASSIGN(const std::string_view name, space_name(space_.view, file));
      names.file_bits |= marker_name_bit(name).value_or(0);
      names.cache_tag = names.cache_tag || name == kCacheTagName;
    }
    return names;
  }

  // Each sub-folder and each file of a cache folder is an item of its own; the folder is not.
  Error take_cache_contents(uint64_t i, const SpaceNode& node) {
    for (uint64_t c = i + 1; c < node.subtree_end;) {
      MV_TRY_ASSIGN(const SpaceNode child, space_node_at(space_.view, c));
      MV_TRY(push_folder_suggestion(kinds_[kCaches], c));
      c = child.subtree_end;
    }
    const uint64_t end = node.first_file + node.direct_file_count;
    return for_each_live_file(space_.overlay, node.first_file, end, [&](uint64_t j) -> Error {
      MV_TRY_ASSIGN(const SpaceFile file, space_file_at(space_.view, j));
      if (file.bytes == 0) return Error::None;
      MV_TRY_ASSIGN(const bool left_out, file_left_out(j));
      if (!left_out) kinds_[kCaches].accept(file.bytes, 2 * j + 1);
      return Error::None;
    });
  }

  Error push_folder_suggestion(SuggestionKind& kind, uint64_t f) {
    if (folder_removed(space_.overlay, f)) return Error::None;
    MV_TRY_ASSIGN(const SpaceNode node, space_node_at(space_.view, f));
    const uint64_t bytes = node_counters_after_removals(space_.overlay, f, node).bytes;
    if (bytes == 0) return Error::None;
    MV_TRY_ASSIGN(const std::string_view path, space_node_path(space_.view, space_.arena, f));
    if ((node.flags & kNodeHoldsOtherVolume) != 0) return Error::None;
    if (is_or_holds_protected(space_.protect, path) || trash_folders_.holds(path)) {
      return Error::None;
    }
    kind.accept(bytes, 2 * f);
    return Error::None;
  }

  Error check_direct_files(const SpaceNode& node) {
    const uint64_t end = node.first_file + node.direct_file_count;
    return for_each_live_file(space_.overlay, node.first_file, end, [&](uint64_t j) -> Error {
      MV_TRY_ASSIGN(const SpaceFile file, space_file_at(space_.view, j));
      MV_TRY_ASSIGN(const std::string_view name, space_name(space_.view, file));
      if (is_partial_download_name(name)) {
        // A small unfinished download is neither offered nor judged stale.
        if (file.bytes < kMinPartialDownloadBytes) return Error::None;
        MV_TRY_ASSIGN(const bool left_out, file_left_out(j));
        if (!left_out) kinds_[kPartialDownloads].accept(file.bytes, 2 * j + 1);
        return Error::None;
      }
      if (!cutoff_ || file.mtime < 1 || file.mtime >= *cutoff_ || never_stale(file.type) ||
          file.bytes < query_.stale_min_bytes || file.bytes == 0) {
        return Error::None;
      }
      MV_TRY_ASSIGN(const bool left_out, file_left_out(j));
      if (!left_out) kinds_[kStaleLargeFiles].accept(file.bytes, 2 * j + 1);
      return Error::None;
    });
  }

  // Protected, or in the Trash already: trashing it again would free nothing.
  Result<bool> file_left_out(uint64_t j) {
    MV_TRY_ASSIGN(const std::string_view path, space_file_path(space_.view, space_.arena, j));
    return is_protected(space_.protect, path) || trash_folders_.holds(path);
  }

  const SpaceQueryContext& space_;
  const SuggestQuery& query_;
  const std::optional<int64_t> cutoff_;  // none: nothing is stale
  const TrashFolders trash_folders_;
  SuggestionKind kinds_[kKindCount];
};

int64_t clock_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

Error write_suggestions(const SpaceQueryContext& space, JsonWriter& json, const SuggestQuery& q) {
  MV_TRY_ASSIGN(const SpaceTarget target, resolve_space_target(space, q.node, q.path));
  std::optional<int64_t> cutoff;
  if (q.stale_days != 0) {
    const int64_t now = q.now.value_or(clock_seconds());
    int64_t value = 0;
    if (__builtin_sub_overflow(now, int64_t{q.stale_days} * kSecondsPerDay, &value)) {
      value = std::numeric_limits<int64_t>::min();
    }
    cutoff = value;
  }
  SuggestionWalk walk(space, q, cutoff);
  MV_TRY(walk.walk(target.folder));
  return walk.write(json);
}

}  // namespace
}  // namespace mv

extern "C" const char* mv_space_suggest(MvStoreHandle* store, const char* request) {
  mv::SuggestQuery query;
  return mv::answer_space_query(
      store, request, mv::kSuggestQueryUnreadable,
      [&](mv::json::Value& root) { return mv::read_query(root, query); },
      [&](const mv::SpaceQueryContext& space, mv::QueryCall& call) {
        return mv::write_suggestions(space, call.json, query);
      });
}

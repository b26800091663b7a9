#include "space/space_paths.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/utf8.h"

namespace mv {

namespace {

// A folder on the way gets a map of its child names once it has been searched this often and
// has this many children; a map costs one pass over them, a search up to one pass.
constexpr uint32_t kSearchesBeforeMap = 4;
constexpr uint64_t kChildrenWorthAMap = 64;
// Paths ending in one folder are looked up together, in one pass over its entries, from this
// many on.
constexpr size_t kPiecesWorthAPass = 8;

// The first child folder of `folder` named `name`.
Result<std::optional<uint32_t>> find_child_folder(const SpaceView& view, uint64_t folder,
                                                  const SpaceNode& node, std::string_view name) {
  for (uint64_t c = folder + 1; c < node.subtree_end;) {
    MV_TRY_ASSIGN(const SpaceNode child, space_node_at(view, c));
    MV_TRY_ASSIGN(const std::string_view child_name, space_name(view, child));
    if (child_name == name) return std::optional<uint32_t>(static_cast<uint32_t>(c));
    c = child.subtree_end;
  }
  return std::optional<uint32_t>();
}

// The first direct file of the folder named `name`.
Result<std::optional<uint64_t>> find_direct_file(const SpaceView& view, const SpaceNode& node,
                                                 std::string_view name) {
  const uint64_t end = node.first_file + node.direct_file_count;
  for (uint64_t j = node.first_file; j < end; ++j) {
    MV_TRY_ASSIGN(const SpaceFile file, space_file_at(view, j));
    MV_TRY_ASSIGN(const std::string_view file_name, space_name(view, file));
    if (file_name == name) return std::optional<uint64_t>(j);
  }
  return std::optional<uint64_t>();
}

// The child folders of the folders searched during one batch of look-ups.
class ChildMaps {
 public:
  // The first child folder of `folder` named `name`, through its map once it has one.
  Result<std::optional<uint32_t>> find(const SpaceView& view, uint64_t folder,
                                       const SpaceNode& node, std::string_view name) {
    Children& children = by_folder_[folder];
    if (!children.built && !children.unusable && ++children.searches >= kSearchesBeforeMap &&
        node.subfolder_count >= kChildrenWorthAMap) {
      children.built = build(view, folder, node, children.first);
      // A child that cannot be read: search one by one, which stops where it would.
      if (!children.built) {
        children.unusable = true;
        children.first = {};
      }
    }
    if (!children.built) return find_child_folder(view, folder, node, name);
    auto it = children.first.find(name);
    if (it == children.first.end()) return std::optional<uint32_t>();
    return std::optional<uint32_t>(it->second);
  }

 private:
  struct Children {
    uint32_t searches = 0;
    bool built = false;
    bool unusable = false;
    std::unordered_map<std::string_view, uint32_t> first;  // each name's first child
  };

  static bool build(const SpaceView& view, uint64_t folder, const SpaceNode& node,
                    std::unordered_map<std::string_view, uint32_t>& first) {
    first.reserve(node.subfolder_count);
    for (uint64_t c = folder + 1; c < node.subtree_end;) {
      Result<SpaceNode> child = space_node_at(view, c);
      if (!child) return false;
      Result<std::string_view> name = space_name(view, *child);
      if (!name) return false;
      first.emplace(*name, static_cast<uint32_t>(c));
      c = child->subtree_end;
    }
    return true;
  }

  std::unordered_map<uint64_t, Children> by_folder_;
};

// Where matching a path ends: a result, or the folder in which its last component is still to
// be looked up.
struct WalkEnd {
  bool done = true;
  SpaceMatch match;
  uint64_t folder = 0;
  std::string_view last;
};

// The first root that holds the path, then one child folder per component but the last.
Result<WalkEnd> walk_space_path(const SpaceView& view, std::string_view path, ChildMaps* maps) {
  const uint64_t count = view.header.nodes_count;
  std::optional<uint64_t> root;
  std::string_view root_name;
  for (uint64_t r = 0; r < count && !root;) {
    MV_TRY_ASSIGN(const SpaceNode node, space_node_at(view, r));
    MV_TRY_ASSIGN(std::string_view name, space_name(view, node));
    if (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if ((name == "/" && path.starts_with('/')) ||
        (path.starts_with(name) && (path.size() == name.size() || path[name.size()] == '/'))) {
      root = r;
      root_name = name;
    }
    r = node.subtree_end;
  }
  if (!root) return WalkEnd{};
  if (path.size() == root_name.size()) {
    return WalkEnd{true, SpaceMatch{SpaceMatch::Kind::Folder, *root}, 0, {}};
  }
  const bool ends_with_slash = !root_name.empty() && root_name.back() == '/';
  std::string_view rest = path.substr(root_name.size() + (ends_with_slash ? 0 : 1));
  uint64_t current = *root;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    // Stored names are never empty, so "//" or a trailing '/' names nothing.
    if (piece.empty()) return WalkEnd{};
    if (slash == std::string_view::npos) return WalkEnd{false, {}, current, piece};
    MV_TRY_ASSIGN(const SpaceNode node, space_node_at(view, current));
    std::optional<uint32_t> child;
    if (maps != nullptr) {
      MV_TRY_ASSIGN(child, maps->find(view, current, node, piece));
    } else {
      MV_TRY_ASSIGN(child, find_child_folder(view, current, node, piece));
    }
    if (!child) return WalkEnd{};
    current = *child;
    rest.remove_prefix(slash + 1);
  }
}

// The last component in its folder: a child folder first, then a direct file.
Result<SpaceMatch> find_last_piece(const SpaceView& view, uint64_t folder, std::string_view piece) {
  MV_TRY_ASSIGN(const SpaceNode node, space_node_at(view, folder));
  MV_TRY_ASSIGN(const std::optional<uint32_t> child, find_child_folder(view, folder, node, piece));
  if (child) return SpaceMatch{SpaceMatch::Kind::Folder, *child};
  MV_TRY_ASSIGN(const std::optional<uint64_t> file, find_direct_file(view, node, piece));
  return file ? SpaceMatch{SpaceMatch::Kind::File, *file} : SpaceMatch{};
}

struct PendingPiece {
  uint64_t folder;
  std::string_view piece;
  size_t path;  // its index among the paths
};

// The last components of `pieces`, all of one folder, in one pass over its child folders and
// then its files; each takes the first entry of its name. Errors: those of reading an entry,
// which the caller answers by looking each piece up on its own.
Error find_pieces_in_one_pass(const SpaceView& view, std::span<const PendingPiece> pieces,
                              std::vector<SpaceMatch>& results) {
  struct Wanted {
    std::vector<size_t> paths;
    bool found = false;
  };
  std::unordered_map<std::string_view, Wanted> wanted;
  wanted.reserve(pieces.size());
  for (const PendingPiece& p : pieces) wanted[p.piece].paths.push_back(p.path);
  size_t left = wanted.size();
  auto take = [&](std::string_view name, SpaceMatch match) {
    auto it = wanted.find(name);
    if (it == wanted.end() || it->second.found) return;
    it->second.found = true;
    --left;
    for (size_t path : it->second.paths) results[path] = match;
  };
  const uint64_t folder = pieces.front().folder;
  MV_TRY_ASSIGN(const SpaceNode node, space_node_at(view, folder));
  for (uint64_t c = folder + 1; c < node.subtree_end && left > 0;) {
    MV_TRY_ASSIGN(const SpaceNode child, space_node_at(view, c));
    MV_TRY_ASSIGN(const std::string_view name, space_name(view, child));
    take(name, SpaceMatch{SpaceMatch::Kind::Folder, c});
    c = child.subtree_end;
  }
  const uint64_t end = node.first_file + node.direct_file_count;
  for (uint64_t j = node.first_file; j < end && left > 0; ++j) {
    MV_TRY_ASSIGN(const SpaceFile file, space_file_at(view, j));
    MV_TRY_ASSIGN(const std::string_view name, space_name(view, file));
    take(name, SpaceMatch{SpaceMatch::Kind::File, j});
  }
  return Error::None;
}

// The path less its trailing '/', unless it is "/"; only slashes leave it empty.
std::string_view trim_query_path(std::string_view path) {
  if (path == "/") return path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The lossy pass one folder at a time, for sections whose parents disagree with their
// pre-order nesting: each folder's rebuilt path made valid UTF-8 and compared.
Result<std::optional<uint64_t>> lossy_search_each(const SpaceQueryContext& space,
                                                  std::string_view query) {
  ByteBuffer shown(heap());
  for (uint64_t i = 0; i < space.folder_count(); ++i) {
    MV_TRY_ASSIGN(const std::string_view path, space_node_path(space.view, heap(), i));
    shown.clear();
    append_sanitized_utf8(shown, path);
    free_bytes(heap(), path);
    if (shown.error() != Error::None) return shown.error();
    if (shown.view() == query) return std::optional<uint64_t>(i);
  }
  return std::optional<uint64_t>();
}

// The first folder in index order whose rebuilt path, made valid UTF-8, equals `query`. The
// shown form of a path is the shown forms of its names joined by '/', so a pre-order walk that
// leaves every subtree whose shown path is no prefix of the query finds the same folder.
Result<std::optional<uint64_t>> lossy_search(const SpaceQueryContext& space,
                                             std::string_view query) {
  struct Open {
    uint64_t folder;
    uint64_t subtree_end;
    size_t length;  // of its shown path, a prefix of the query
  };
  std::vector<Open> open;
  std::string shown_name;
  for (uint64_t i = 0; i < space.folder_count();) {
    MV_TRY_ASSIGN(const SpaceNode node, space_node_at(space.view, i));
    while (!open.empty() && i >= open.back().subtree_end) open.pop_back();
    const uint32_t nesting_parent =
        open.empty() ? kNoParent : static_cast<uint32_t>(open.back().folder);
    if (node.parent != nesting_parent) return lossy_search_each(space, query);
    MV_TRY_ASSIGN(std::string_view name, space_name(space.view, node));
    if (!is_valid_utf8(name)) {
      shown_name.clear();
      append_sanitized_utf8(shown_name, name);
      name = shown_name;
    }
    const size_t at = open.empty() ? 0 : open.back().length;
    const bool slash = at > 0 && query[at - 1] != '/';
    std::string_view rest = query.substr(at);
    bool prefix = true;
    if (slash) {
      prefix = !rest.empty() && rest.front() == '/';
      if (prefix) rest.remove_prefix(1);
    }
    prefix = prefix && rest.starts_with(name);
    if (!prefix) {
      i = node.subtree_end;
      continue;
    }
    const size_t length = at + (slash ? 1 : 0) + name.size();
    if (length == query.size()) return std::optional<uint64_t>(i);
    open.push_back(Open{i, node.subtree_end, length});
    ++i;
  }
  return std::optional<uint64_t>();
}

Result<SpaceTarget> live_folder(const SpaceQueryContext& space, uint64_t folder) {
  if (folder >= space.folder_count() || folder_removed(space.overlay, folder)) {
    return Error::NotFound;
  }
  return SpaceTarget{static_cast<uint32_t>(folder)};
}

}  // namespace

Result<SpaceMatch> find_space_node(const SpaceView& view, std::string_view path) {
  MV_TRY_ASSIGN(const WalkEnd end, walk_space_path(view, path, nullptr));
  if (end.done) return end.match;
  return find_last_piece(view, end.folder, end.last);
}

Result<std::vector<SpaceMatch>> find_space_nodes(const SpaceView& view,
                                                 std::span<const std::string_view> paths) {
  std::vector<SpaceMatch> results(paths.size());
  std::vector<PendingPiece> pending;
  ChildMaps maps;
  for (size_t i = 0; i < paths.size(); ++i) {
    MV_TRY_ASSIGN(const WalkEnd end, walk_space_path(view, paths[i], &maps));
    if (end.done) {
      results[i] = end.match;
    } else {
      pending.push_back(PendingPiece{end.folder, end.last, i});
    }
  }
  std::sort(pending.begin(), pending.end(),
            [](const PendingPiece& a, const PendingPiece& b) { return a.folder < b.folder; });
  for (size_t g = 0; g < pending.size();) {
    size_t h = g + 1;
    while (h < pending.size() && pending[h].folder == pending[g].folder) ++h;
    const std::span<const PendingPiece> group(pending.data() + g, h - g);
    if (group.size() < kPiecesWorthAPass ||
        find_pieces_in_one_pass(view, group, results) != Error::None) {
      for (const PendingPiece& p : group) {
        MV_TRY_ASSIGN(results[p.path], find_last_piece(view, p.folder, p.piece));
      }
    }
    g = h;
  }
  return results;
}

Result<SpaceTarget> resolve_space_target(const SpaceQueryContext& space,
                                         std::optional<uint32_t> folder,
                                         std::optional<std::string_view> path) {
  if (folder) return live_folder(space, *folder);
  if (path) {
    const std::string_view query = trim_query_path(*path);
    MV_TRY_ASSIGN(const SpaceMatch match, find_space_node(space.view, query));
    if (match.kind == SpaceMatch::Kind::File) return Error::NotFound;
    if (match.kind == SpaceMatch::Kind::Folder) return live_folder(space, match.index);
    // The interface can only send back the shown form of a name that is not valid UTF-8.
    MV_TRY_ASSIGN(const std::optional<uint64_t> shown, lossy_search(space, query));
    if (!shown) return Error::NotFound;
    return live_folder(space, *shown);
  }
  if (space.folder_count() == 0) return SpaceTarget{};
  MV_TRY_ASSIGN(const SpaceNode first, space_node_at(space.view, 0));
  if (first.subtree_end == space.folder_count()) return SpaceTarget{0};
  return SpaceTarget{};
}

Result<std::string_view> space_node_path(const SpaceView& view, Allocator* alloc, uint64_t folder) {
  // Most trees are shallow; deeper ones spill to the heap.
  constexpr size_t kInlineNames = 48;
  std::string_view inline_names[kInlineNames];
  std::vector<std::string_view> more;
  size_t depth = 0;
  size_t bytes = 0;
  const uint64_t count = view.header.nodes_count;
  for (uint64_t i = folder, steps = 0;; ++steps) {
    if (steps > count) return Error::Invalid;  // a parent cycle: only a damaged file has one
    MV_TRY_ASSIGN(const SpaceNode node, space_node_at(view, i));
    MV_TRY_ASSIGN(const std::string_view name, space_name(view, node));
    if (depth < kInlineNames) {
      inline_names[depth] = name;
    } else {
      more.push_back(name);
    }
    ++depth;
    bytes += name.size() + 1;
    if (node.parent == kNoParent) break;
    i = node.parent;
  }
  ByteBuffer path(alloc);
  if (!path.reserve(bytes)) return Error::OutOfMemory;
  for (size_t k = depth; k-- > 0;) {
    MV_TRY(
        path_append_component(path, k < kInlineNames ? inline_names[k] : more[k - kInlineNames]));
  }
  return path.take_exact();
}

Result<std::string_view> space_file_path(const SpaceView& view, Allocator* alloc, uint64_t file) {
  MV_TRY_ASSIGN(const SpaceFile record, space_file_at(view, file));
  MV_TRY_ASSIGN(const std::string_view name, space_name(view, record));
  MV_TRY_ASSIGN(const std::string_view folder, space_node_path(view, alloc, record.folder));
  ByteBuffer path(alloc);
  const bool reserved = path.reserve(folder.size() + 1 + name.size());
  if (reserved) path.append(folder);
  free_bytes(alloc, folder);
  if (!reserved) return Error::OutOfMemory;
  MV_TRY(path_append_component(path, name));
  return path.take_exact();
}

Error path_append_component(ByteBuffer& path, std::string_view name) {
  if (!path.empty() && path.view().back() != '/') path.push_back('/');
  path.append(name);
  return path.error();
}

NodeCounters sum_root_counters(const SpaceQueryContext& space) {
  NodeCounters sum;
  // The roots form a chain: each starts where the previous one's subtree ends.
  for (uint64_t r = 0; r < space.folder_count();) {
    const SpaceNode node = space.view.node(r);
    if (!folder_removed(space.overlay, r)) {
      sum = counters_plus(sum, node_counters_after_removals(space.overlay, r, node));
      sum.dirs = saturating_add(sum.dirs, 1);
    }
    r = node.subtree_end;
  }
  return sum;
}

}  // namespace mv

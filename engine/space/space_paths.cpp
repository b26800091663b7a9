#include "space/space_paths.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "util/utf8.h"

namespace mv {

// Per folder searched during one rebuild: how often, and once that is often, its names.
struct SpaceNameIndex::Impl {
  struct Names {
    uint32_t searches = 0;
    bool built = false;
    bool unusable = false;  // a name outside the blob: search one by one, as without a map
    std::unordered_map<std::string_view, uint32_t> folders;
    std::unordered_map<std::string_view, uint64_t> files;
  };
  std::unordered_map<uint64_t, Names> by_folder;
};

SpaceNameIndex::SpaceNameIndex() : impl(std::make_unique<Impl>()) {}
SpaceNameIndex::~SpaceNameIndex() = default;

namespace {

// A folder gets a map once it has been searched this often and holds this many entries; a map
// costs one pass over the folder's names, a search up to one pass.
constexpr uint32_t kSearchesBeforeMap = 4;
constexpr uint64_t kEntriesWorthAMap = 64;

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

// Fills the maps with the first index of every name; false when a record cannot be read.
bool build_names(const SpaceView& view, uint64_t folder, const SpaceNode& node,
                 SpaceNameIndex::Impl::Names& names) {
  for (uint64_t c = folder + 1; c < node.subtree_end;) {
    Result<SpaceNode> child = space_node_at(view, c);
    if (!child) return false;
    Result<std::string_view> name = space_name(view, *child);
    if (!name) return false;
    names.folders.emplace(*name, static_cast<uint32_t>(c));
    c = child->subtree_end;
  }
  const uint64_t end = node.first_file + node.direct_file_count;
  for (uint64_t j = node.first_file; j < end; ++j) {
    Result<SpaceFile> file = space_file_at(view, j);
    if (!file) return false;
    Result<std::string_view> name = space_name(view, *file);
    if (!name) return false;
    names.files.emplace(*name, j);
  }
  return true;
}

// The names of `folder` when the index has (or now builds) a usable map of them.
SpaceNameIndex::Impl::Names* names_of(SpaceNameIndex* index, const SpaceView& view, uint64_t folder,
                                      const SpaceNode& node) {
  if (index == nullptr) return nullptr;
  SpaceNameIndex::Impl::Names& names = index->impl->by_folder[folder];
  if (!names.built && !names.unusable && ++names.searches >= kSearchesBeforeMap &&
      uint64_t{node.subfolder_count} + node.direct_file_count >= kEntriesWorthAMap) {
    names.built = build_names(view, folder, node, names);
    if (!names.built) {
      names.unusable = true;
      names.folders = {};
      names.files = {};
    }
  }
  return names.built ? &names : nullptr;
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

Result<SpaceMatch> find_space_node(const SpaceView& view, std::string_view path,
                                   SpaceNameIndex* index) {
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
  if (!root) return SpaceMatch{};
  if (path.size() == root_name.size()) return SpaceMatch{SpaceMatch::Kind::Folder, *root};
  const bool ends_with_slash = !root_name.empty() && root_name.back() == '/';
  std::string_view rest = path.substr(root_name.size() + (ends_with_slash ? 0 : 1));

  uint64_t current = *root;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    // Stored names are never empty, so "//" or a trailing '/' names nothing.
    if (piece.empty()) return SpaceMatch{};
    MV_TRY_ASSIGN(const SpaceNode node, space_node_at(view, current));
    SpaceNameIndex::Impl::Names* names = names_of(index, view, current, node);
    std::optional<uint32_t> child;
    if (names != nullptr) {
      auto it = names->folders.find(piece);
      if (it != names->folders.end()) child = it->second;
    } else {
      MV_TRY_ASSIGN(child, find_child_folder(view, current, node, piece));
    }
    if (child) {
      current = *child;
      if (last) return SpaceMatch{SpaceMatch::Kind::Folder, current};
      rest.remove_prefix(slash + 1);
      continue;
    }
    if (!last) return SpaceMatch{};
    std::optional<uint64_t> file;
    if (names != nullptr) {
      auto it = names->files.find(piece);
      if (it != names->files.end()) file = it->second;
    } else {
      MV_TRY_ASSIGN(file, find_direct_file(view, node, piece));
    }
    return file ? SpaceMatch{SpaceMatch::Kind::File, *file} : SpaceMatch{};
  }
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
  MV_TRY_ASSIGN(const std::string_view folder, space_node_path(view, alloc, record.folder));
  MV_TRY_ASSIGN(const std::string_view name, space_name(view, record));
  ByteBuffer path(alloc);
  if (!path.reserve(folder.size() + 1 + name.size())) return Error::OutOfMemory;
  path.append(folder);
  free_bytes(alloc, folder);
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

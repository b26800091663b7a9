#include "query/protected_locations.h"

#include <limits.h>
#include <stdlib.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#include "util/ascii.h"
#include "util/file_util.h"
#include "util/json_writer.h"

namespace mv {
namespace {

// Each protects itself and everything under it.
constexpr std::string_view kProtectedSystemRoots[] = {
    "/System", "/Library", "/Applications", "/private", "/cores", "/usr",
    "/bin",    "/sbin",    "/opt",          "/etc",     "/lib",   "/lib32",
    "/lib64",  "/libx32",  "/boot",         "/var/lib", "/snap",  "/nix",
};

// Relative to the home folder.
constexpr std::string_view kProtectedHomeFolders[] = {"Library", "AppData", ".local/share/flatpak",
                                                      ".var/app"};

// Whole component names.
constexpr std::string_view kVersionControlStores[] = {".git", ".svn", ".hg", ".bzr"};

// Folder-name endings, compared without ASCII case.
constexpr std::string_view kPackageSuffixes[] = {
    ".app",          ".framework",  ".bundle",        ".plugin",
    ".appex",        ".xpc",        ".kext",          ".prefpane",
    ".qlgenerator",  ".mdimporter", ".component",     ".vst",
    ".vst3",         ".aaxplugin",  ".photoslibrary", ".migratedphotolibrary",
    ".photolibrary", ".aplibrary",  ".musiclibrary",  ".tvlibrary",
};

// Searched anywhere in a path; the leading '/' makes each start a component boundary.
constexpr std::string_view kSteamLibraryMarkers[] = {"/steamapps", "/.local/share/Steam", "/.steam",
                                                     "/.var/app/com.valvesoftware.Steam",
                                                     "/Library/Application Support/Steam"};

// What a folder in the home tree may hold that removing the folder would take with it.
constexpr std::string_view kHomeEntries[] = {"Library",
                                             "AppData",
                                             ".local/share/flatpak",
                                             ".var/app",
                                             "steamapps",
                                             ".local/share/Steam",
                                             ".steam",
                                             ".var/app/com.valvesoftware.Steam",
                                             "Library/Application Support/Steam"};

constexpr std::string_view kPrivateTmp = "/private/tmp";
constexpr std::string_view kTempAreas[] = {"/tmp", "/var/tmp"};
// Followed by two non-empty components and a component "T".
constexpr std::string_view kPerUserTempRoot = "/private/var/folders/";

// The shapes the fast paths below rely on.
constexpr bool all_start_with_slash(std::span<const std::string_view> items) {
  for (std::string_view item : items) {
    if (item.size() < 2 || item[0] != '/' || item.back() == '/') return false;
  }
  return true;
}
constexpr bool all_dot_and_one_component(std::span<const std::string_view> items) {
  for (std::string_view item : items) {
    if (item.size() < 2 || item[0] != '.' || item.find_first_of("./", 1) != item.npos) return false;
  }
  return true;
}
// The case-blind suffix match takes its suffixes in lower case.
constexpr bool all_lower_case(std::span<const std::string_view> items) {
  for (std::string_view item : items) {
    for (char c : item) {
      if (c >= 'A' && c <= 'Z') return false;
    }
  }
  return true;
}
static_assert(all_start_with_slash(kProtectedSystemRoots));
static_assert(all_start_with_slash(kSteamLibraryMarkers));
static_assert(all_dot_and_one_component(kPackageSuffixes));
static_assert(all_lower_case(kPackageSuffixes));

constexpr std::string_view kOutOfMemoryMessage = "out of memory";

// The bytes of a path after the home folder and its '/', when the path lies under it.
std::optional<std::string_view> rest_below_home(std::string_view home, std::string_view path) {
  if (!path_is_strictly_under(path, home)) return std::nullopt;
  return path.substr(home == "/" ? 1 : home.size() + 1);
}

// The bytes that follow the leading '/' of the entries. Text with another byte there starts
// with none of them, as most paths (every one in a home folder) do, and skips the table.
constexpr std::array<bool, 256> second_bytes_of(std::span<const std::string_view> entries) {
  std::array<bool, 256> seen{};
  for (std::string_view entry : entries) seen[static_cast<unsigned char>(entry[1])] = true;
  return seen;
}
constexpr std::array<bool, 256> kSystemRootSecondBytes = second_bytes_of(kProtectedSystemRoots);
constexpr std::array<bool, 256> kSteamMarkerSecondBytes = second_bytes_of(kSteamLibraryMarkers);

bool in_system_root(std::string_view path) {
  if (path.size() < 2 || !kSystemRootSecondBytes[static_cast<unsigned char>(path[1])]) {
    return false;
  }
  for (std::string_view root : kProtectedSystemRoots) {
    if (path_is_under(path, root)) return true;
  }
  return false;
}

bool in_protected_home_folder(const ProtectContext& context, std::string_view path) {
  if (!context.home) return false;
  std::optional<std::string_view> rest = rest_below_home(*context.home, path);
  if (!rest) return false;
  for (std::string_view folder : kProtectedHomeFolders) {
    if (path_is_under(*rest, folder)) return true;
  }
  return false;
}

bool in_user_entry(const ProtectContext& context, std::string_view path) {
  for (std::string_view entry : context.user) {
    if (path_is_under(path, entry)) return true;
  }
  return false;
}

bool is_version_control_store(std::string_view component) {
  for (std::string_view store : kVersionControlStores) {
    if (component == store) return true;
  }
  return false;
}

// A component whose last '.' is at `dot` (npos for none). Every suffix is a '.' and letters
// only, so a component can only end in one from its last '.' on, and only in one of that length.
bool is_package_name(std::string_view component, size_t dot) {
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view tail = component.substr(dot);
  for (std::string_view suffix : kPackageSuffixes) {
    if (tail.size() == suffix.size() && ends_with_ignoring_ascii_case(tail, suffix)) return true;
  }
  return false;
}

// A game library marker starting at the '/' that begins `tail`.
bool game_library_at(std::string_view tail) {
  if (tail.size() < 2 || !kSteamMarkerSecondBytes[static_cast<unsigned char>(tail[1])]) {
    return false;
  }
  for (std::string_view marker : kSteamLibraryMarkers) {
    if (tail.starts_with(marker) && (tail.size() == marker.size() || tail[marker.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// The first '/' or '.' at or after `from`, or the path's size. The two differ in their lowest
// bit only, so with that bit set both are one byte value, looked for eight bytes at a time.
size_t next_slash_or_dot(std::string_view path, size_t from) {
  const size_t n = path.size();
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHighBits = 0x8080808080808080;
    for (; from + 8 <= n; from += 8) {
      uint64_t word;
      std::memcpy(&word, path.data() + from, 8);
      const uint64_t x = (word | kOnes) ^ (kOnes * '/');
      // Exact for the lowest zero byte of x, which is the first match.
      const uint64_t zero = (x - kOnes) & ~x & kHighBits;
      if (zero != 0) return from + static_cast<size_t>(std::countr_zero(zero)) / 8;
    }
  }
  for (; from < n; ++from) {
    if ((path[from] | 1) == '/') return from;
  }
  return n;
}

// One pass over the path for the rules that look at its components: a game library marker
// at any '/' (markers may span components), a version-control store on the path, or a
// package folder above its last component (a package itself may go; what lies inside it may
// not). This runs for every copy of every group a plan counts.
bool in_game_library_store_or_package(std::string_view path) {
  std::string_view previous;  // the last non-empty component before the current one
  size_t previous_dot = std::string_view::npos;
  const size_t n = path.size();
  size_t start = 0;
  while (start <= n) {
    size_t end = start;
    size_t dot = std::string_view::npos;
    for (;;) {
      end = next_slash_or_dot(path, end);
      if (end == n || path[end] == '/') break;
      dot = end - start;
      ++end;
    }
    std::string_view component = path.substr(start, end - start);
    if (!component.empty()) {
      if (is_version_control_store(component)) return true;
      if (!previous.empty() && is_package_name(previous, previous_dot)) return true;
      previous = component;
      previous_dot = dot;
    }
    if (end < n && game_library_at(path.substr(end))) return true;
    start = end + 1;
  }
  return false;
}

// The length of the temporary area that holds the path, or none.
std::optional<size_t> temp_area_length(std::string_view path) {
  if (path_is_under(path, kPrivateTmp)) return kPrivateTmp.size();
  for (std::string_view area : kTempAreas) {
    if (path_is_under(path, area)) return area.size();
  }
  if (path.size() > kPerUserTempRoot.size() && path.starts_with(kPerUserTempRoot)) {
    size_t at = kPerUserTempRoot.size();
    for (int part = 0; part < 2; ++part) {
      size_t slash = path.find('/', at);
      if (slash == std::string_view::npos || slash == at) return std::nullopt;
      at = slash + 1;
    }
    size_t slash = path.find('/', at);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (path.substr(at, end - at) == "T") return end;
  }
  return std::nullopt;
}

ProtectStatus out_of_memory() { return {Error::OutOfMemory, kOutOfMemoryMessage}; }

// The clean-up step of a list that could not be completed.
ProtectStatus free_path_list(StringList& list) {
  free_string_list(list);
  return out_of_memory();
}

ProtectStatus free_path_lists(StringList& shown, StringList& match) {
  free_string_list(match);
  return free_path_list(shown);
}

// "<lead>\"<subject>\" is not an absolute path", from `alloc`.
ProtectStatus not_absolute(std::string_view lead, std::string_view subject, Allocator* alloc) {
  ByteBuffer text(alloc);
  text.append(lead);
  text.push_back('"');
  text.append(subject);
  text.push_back('"');
  text.append(" is not an absolute path");
  if (text.error() != Error::None) return out_of_memory();
  Result<std::string_view> message = text.take_exact();
  if (!message) return out_of_memory();
  return {Error::Invalid, *message};
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// resolve_dots_by_text of `path` as a new byte string from `alloc`. Errors: OutOfMemory.
Result<std::string_view> copy_resolved_by_text(Allocator* alloc, std::string_view path) {
  MV_TRY_ASSIGN(std::string_view block, copy_bytes(alloc, path));
  const size_t n = resolve_dots_by_text(path, const_cast<char*>(block.data()));
  if (n == block.size()) return block;
  Result<std::string_view> shorter = copy_bytes(alloc, block.substr(0, n));
  free_bytes(alloc, block);
  return shorter;
}

void write_string_array(JsonWriter& json, std::string_view key,
                        std::span<const std::string_view> items) {
  json.key(key).begin_array();
  for (std::string_view item : items) json.string(item);
  json.end_array();
}

}  // namespace

bool is_protected(const ProtectContext& context, std::string_view path) {
  if (path.empty()) return false;
  bool built_in = in_system_root(path) || in_protected_home_folder(context, path);
  if (built_in && !temp_area_exception(context, path)) return true;
  // User entries have no temp-area exception: the user asked for exactly these.
  return in_user_entry(context, path) || in_game_library_store_or_package(path);
}

bool temp_area_exception(const ProtectContext& context, std::string_view path) {
  if (!context.kind_callback_present || context.kind_callback == nullptr) return false;
  std::optional<size_t> area = temp_area_length(path);
  if (!area) return false;
  size_t first = *area + 1;  // the first byte below the area and its '/'
  if (path.size() <= first) return false;

  // Once a rebuildable folder is seen, deeper folders only have to be real folders: a link
  // on the way down could lead anywhere.
  bool rebuildable_seen = false;
  for (size_t slash = path.find('/', first); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    FolderKind kind =
        context.kind_callback(context.kind_context, path.substr(0, slash), !rebuildable_seen);
    if (kind == FolderKind::rebuildable) {
      rebuildable_seen = true;
    } else if (kind != FolderKind::folder) {
      return false;
    }
  }
  if (rebuildable_seen) return true;
  return context.kind_callback(context.kind_context, path, true) == FolderKind::rebuildable;
}

bool is_or_holds_protected(const ProtectContext& context, std::string_view path) {
  if (is_protected(context, path)) return true;
  // Every trailing '/' goes, so that "/var//" holds /var/lib as "/var" does.
  std::string_view folder = trim_trailing_slashes(path);
  if (folder == "/") return true;
  for (std::string_view root : kProtectedSystemRoots) {
    if (path_is_under(root, folder)) return true;
  }
  if (context.home) {
    if (path_is_under(*context.home, folder)) return true;
    for (std::string_view entry : kHomeEntries) {
      if (path_contains(*context.home, entry, folder)) return true;
    }
  }
  for (std::string_view entry : context.user_held) {
    if (path_is_under(entry, folder)) return true;
  }
  return false;
}

bool path_contains(std::string_view home, std::string_view entry, std::string_view path) {
  std::optional<std::string_view> rest = rest_below_home(home, path);
  if (!rest || rest->empty()) return false;
  // path_is_under drops one trailing '/' of the rest.
  return path_is_under(entry, *rest);
}

bool path_is_canonical(std::string_view path) {
  if (path.size() > kMaxExaminedPathBytes || path.find('\0') != std::string_view::npos) {
    return false;
  }
  char path_z[kMaxExaminedPathBytes + 1];
  std::memcpy(path_z, path.data(), path.size());
  path_z[path.size()] = '\0';
  char resolved[PATH_MAX];
  if (::realpath(path_z, resolved) == nullptr) return false;
  return trim_trailing_slashes(resolved) == trim_trailing_slashes(path);
}

ProtectSettings::ProtectSettings(Allocator* alloc)
    : alloc_(alloc),
      user_protected_(alloc),
      user_protected_match_(alloc),
      user_protected_held_(alloc) {}

ProtectSettings::~ProtectSettings() {
  clear_user_protected();
  if (home_) free_bytes(alloc_, *home_);
}

ProtectContext ProtectSettings::context(FolderKindCache* cache) const {
  ProtectContext context;
  context.home = home_;
  context.user = user_protected_match_;
  context.user_held = user_protected_held_;
  context.kind_context = cache;
  context.kind_callback = [](void* kind_context, std::string_view path, bool classify) {
    return folder_kind_cached(static_cast<FolderKindCache*>(kind_context), path, classify);
  };
  context.kind_callback_present = true;
  return context;
}

ProtectStatus ProtectSettings::apply_protected_locations(std::span<const std::string_view> entries,
                                                         Allocator* message_alloc) {
  for (std::string_view entry : entries) {
    if (!is_absolute(entry)) return not_absolute("protected location ", entry, message_alloc);
  }

  StringList shown(alloc_);
  StringList match(alloc_);
  StringList held(alloc_);
  auto fail = [&] {
    free_string_list(held);
    return free_path_lists(shown, match);
  };
  try {
    shown.reserve(entries.size());
    match.reserve(3 * entries.size());
    held.reserve(2 * entries.size());
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  // With room reserved, push_back below cannot throw.
  for (std::string_view entry : entries) {
    Result<std::string_view> copy = copy_bytes(alloc_, trim_trailing_slashes(entry));
    if (!copy) return fail();
    shown.push_back(*copy);
  }
  for (std::string_view entry : shown) {
    Result<std::string_view> copy = copy_bytes(alloc_, entry);
    if (!copy) return fail();
    match.push_back(*copy);
    Result<std::string_view> by_text = copy_resolved_by_text(alloc_, entry);
    if (!by_text) return fail();
    held.push_back(*by_text);
    Result<std::optional<std::string_view>> canonical = canonicalize_path(alloc_, entry);
    if (!canonical) return fail();
    const std::optional<std::string_view> real = *canonical;  // none: the entry does not resolve
    // "t/link/../x" reads as t/x, where the kernel finds another folder: both are protected,
    // as the folder views already treat t/x.
    const bool by_text_differs = *by_text != entry && (!real || *by_text != *real);
    if (real) {
      if (*real != *by_text) {
        Result<std::string_view> real_copy = copy_bytes(alloc_, *real);
        if (!real_copy) {
          free_bytes(alloc_, *real);
          return fail();
        }
        held.push_back(*real_copy);
      }
      if (*real == entry) {
        free_bytes(alloc_, *real);
      } else {
        match.push_back(*real);
      }
    }
    if (by_text_differs) {
      Result<std::string_view> text_copy = copy_bytes(alloc_, *by_text);
      if (!text_copy) return fail();
      match.push_back(*text_copy);
    }
  }

  clear_user_protected();
  user_protected_ = std::move(shown);
  user_protected_match_ = std::move(match);
  user_protected_held_ = std::move(held);
  return {};
}

ProtectStatus ProtectSettings::apply_home_folder(std::string_view path, Allocator* message_alloc) {
  if (!is_absolute(path)) return not_absolute("home ", path, message_alloc);
  if (install_home_folder(path) != Error::None) return out_of_memory();
  return {};
}

Error ProtectSettings::install_home_folder(std::string_view path) {
  MV_TRY_ASSIGN(std::string_view home, canonical_path_copy(alloc_, trim_trailing_slashes(path)));
  if (home_) free_bytes(alloc_, *home_);
  home_ = home;
  return Error::None;
}

void ProtectSettings::clear_user_protected() {
  free_string_list(user_protected_);
  free_string_list(user_protected_match_);
  free_string_list(user_protected_held_);
}

Result<const char*> ProtectSettings::protected_locations_json(Allocator* arena) const {
  ByteBuffer text(arena);
  ByteBuffer joined(arena);
  JsonWriter json(text);
  json.begin_object();
  write_string_array(json, "system", kProtectedSystemRoots);
  json.key("home").begin_array();
  if (home_) {
    for (std::string_view folder : kProtectedHomeFolders) {
      joined.clear();
      joined.append(*home_);
      if (*home_ != "/") joined.push_back('/');
      joined.append(folder);
      if (joined.error() != Error::None) return Error::OutOfMemory;
      json.string(joined.view());
    }
  }
  json.end_array();
  write_string_array(json, "stores", kVersionControlStores);
  write_string_array(json, "packages", kPackageSuffixes);
  write_string_array(json, "user", user_protected_);
  json.end_object();
  text.push_back('\0');
  if (json.error() != Error::None) return Error::OutOfMemory;
  return static_cast<const char*>(text.release());
}

}  // namespace mv

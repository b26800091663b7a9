#include "webview/trash.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "util/mount_points.h"
#include "util/paths.h"
#include "util/removal.h"
#include "webview/trash_record.h"

namespace mv::webview {
namespace {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct CFree {
  void operator()(char* p) const { std::free(p); }
};

std::string system_reason(int error) { return g_strerror(error); }

}  // namespace

// GIO resolves "." and ".." by text, so a parent with ".." or a link would name something else
// than the caller meant, and "x/.." would trash x's parent.
TextResult<std::string> absolute_trash_path(const std::string& given) {
  if (given.empty()) return failure("invalid path: the path is empty");
  if (given.find('\0') != std::string::npos)
    return failure("invalid path " + quoted(given) + ": it holds a NUL byte");
  const std::optional<std::string_view> entry = trash_entry(given);
  if (!entry) return failure("invalid path " + quoted(given) + ": it ends in \".\" or \"..\"");
  std::string path(*entry);
  if (path[0] != '/') {
    std::unique_ptr<char, CFree> cwd(getcwd(nullptr, 0));
    if (!cwd) {
      int error = errno;
      return failure("cannot resolve " + quoted(given) +
                     ": the working folder is unknown: " + system_reason(error));
    }
    path = std::string(cwd.get()) + "/" + path;
  }
  size_t cut = path.rfind('/');
  std::string leaf = path.substr(cut + 1);
  if (leaf.empty()) return failure("invalid path " + quoted(given) + ": the root folder");
  std::string parent = cut == 0 ? "/" : path.substr(0, cut);
  std::unique_ptr<char, CFree> resolved(realpath(parent.c_str(), nullptr));
  // realpath accepts a file too; a path below a file can name nothing.
  struct stat st;
  int error = 0;
  if (!resolved || stat(resolved.get(), &st) != 0)
    error = errno;
  else if (!S_ISDIR(st.st_mode))
    error = ENOTDIR;
  if (error != 0)
    return failure("cannot resolve the folder of " + quoted(given) + ": " + system_reason(error));
  std::string out = resolved.get();
  if (out != "/") out += '/';
  return out + leaf;
}

std::optional<std::string_view> trash_entry(std::string_view path) {
  path = trim_trailing_slashes(path);
  const size_t cut = path.rfind('/');
  const std::string_view leaf = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (leaf == "." || leaf == "..") return std::nullopt;
  return path;
}

TextResult<void> trash_paths(std::span<const std::string> paths) {
  std::vector<std::string> absolute;
  absolute.reserve(paths.size());
  for (const auto& path : paths) {
    auto made = absolute_trash_path(path);
    if (!made) return failure(made.error());
    absolute.push_back(std::move(made.value()));
  }
  CurrentMounts mounts;  // read again whenever the mounts change
  for (const auto& path : absolute) {
    guard_removal_target(path.c_str());
    struct stat before;
    const bool seen = ::lstat(path.c_str(), &before) == 0;
    // Emptying the Trash would delete a volume moved in with a folder. Callers check before;
    // this is the last moment, after everything they did since.
    if (seen && S_ISDIR(before.st_mode) && mounts.at_or_below(path)) {
      return failure("cannot move " + quoted(path) +
                     " to the Trash: it is, or holds, a mounted file system");
    }
    std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(path.c_str()));
    GError* raw = nullptr;
    // No fallback to a permanent delete: an item the Trash cannot take stays where it is.
    if (g_file_trash(file.get(), nullptr, &raw)) {
      if (!seen) continue;
      // The Trash may have moved the item and dropped its record.
      if (TextResult<void> kept = keep_way_back(path, before); !kept) return kept;
      continue;
    }
    std::unique_ptr<GError, GErrorFree> error(raw);
    return failure("cannot move " + quoted(path) + " to the Trash: " +
                   (error ? error->message : "unknown reason"));
  }
  return {};
}

}  // namespace mv::webview

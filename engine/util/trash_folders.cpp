/*
 * Decides whether a path lies in a desktop Trash and lists the Trash folders a scan could meet.
 * The constructor collects the home Trash folders through add_home_trash, by path and, for those
 * that exist, by device and inode. holds compares text first and then looks for a volume's Trash
 * by name, asking the file system only about the folder above such a name; holds_under_any_name
 * adds the comparison by identity. The members do not change after construction, so a home Trash
 * created later is known by its path alone, while existing reads the mount points afresh at each
 * call.
 */
#include "util/trash_folders.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "util/file_util.h"
#include "util/mount_points.h"
#include "util/paths.h"

namespace mv {
namespace {

constexpr std::string_view kHomeTrashName = "Trash";
constexpr std::string_view kDefaultDataFolder = ".local/share";
constexpr std::string_view kSharedTopTrash = ".Trash";

// An unset, empty or relative value counts as none. The view points into the environment itself,
// so it must be used before that changes.
std::optional<std::string_view> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string_view(value);
}

// A link in the last place is described itself, not its target, so is_folder says no to a link to
// a folder. An automount point there is not triggered.
bool look_up(const std::string& path, struct statx& st) {
  return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                 STATX_TYPE | STATX_INO, &st) == 0;
}

// The folder is where a file system begins, as the Trash tells a volume's top.
bool is_top_of_file_system(std::string_view folder) {
  if (folder == "/") return true;
  // Whatever cannot be looked up counts as a top, here and below, so that a Trash on an
  // unreachable volume is still recognised.
  if (folder.find('\0') != std::string_view::npos) return true;
  const std::string path(folder);
  struct statx st {};
  if (!look_up(path, st)) return true;
  // A bind mount can have the same device as the folder above it, which the comparison of device
  // numbers below would miss.
  if (is_mount_root(st)) return true;
  const size_t cut = path.rfind('/');
  struct statx above {};
  if (!look_up(cut == 0 ? std::string("/") : path.substr(0, cut), above)) return true;
  return st.stx_dev_major != above.stx_dev_major || st.stx_dev_minor != above.stx_dev_minor;
}

bool is_folder(const std::string& path) {
  struct statx st {};
  return look_up(path, st) && S_ISDIR(st.stx_mode);
}

// The mount points at or below a root, each root taken in its canonical form as well.
std::vector<std::string> tops_within(std::span<const std::string> roots) {
  std::vector<std::string> folders;
  for (const std::string& root : roots) {
    folders.emplace_back(trim_trailing_slashes(root));
    char resolved[PATH_MAX];
    // The kernel lists mount points by their real paths, so a root reached through a link matches
    // them only in its resolved form.
    if (root.find('\0') == std::string::npos && ::realpath(root.c_str(), resolved) != nullptr &&
        folders.back() != resolved) {
      folders.emplace_back(resolved);
    }
  }
  std::vector<std::string> tops;
  if (folders.empty()) return tops;
  for (std::string& mount : read_mount_points()) {
    // An empty folder has to be ruled out first, since path_is_under would find every absolute
    // path under it.
    const bool within = std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
      return !f.empty() && path_is_under(mount, f);
    });
    // Mounts stacked on one point each have their own line in mountinfo; the point is kept once.
    if (within && std::find(tops.begin(), tops.end(), mount) == tops.end()) {
      tops.push_back(std::move(mount));
    }
  }
  return tops;
}

}  // namespace

TrashFolders::TrashFolders(std::optional<std::string_view> home)
    : own_top_trash_(".Trash-" + std::to_string(::getuid())) {
  if (std::optional<std::string_view> data = absolute_env("XDG_DATA_HOME")) {
    add_home_trash(*data, "");
  }
  if (std::optional<std::string_view> env_home = absolute_env("HOME")) {
    add_home_trash(*env_home, kDefaultDataFolder);
  }
  if (home && !home->empty() && home->front() == '/') add_home_trash(*home, kDefaultDataFolder);
}

void TrashFolders::add_home_trash(std::string_view data_folder, std::string_view below) {
  // "/home/u/" with ".local/share" becomes "/home/u/.local/share/Trash"; "/data" with nothing
  // below becomes "/data/Trash".
  std::string path(trim_trailing_slashes(data_folder));
  if (path != "/") path += '/';
  if (!below.empty()) {
    path += below;
    path += '/';
  }
  path += kHomeTrashName;
  char resolved[PATH_MAX];
  // holds compares text alone, so both spellings are kept: the resolved one and, at the end, the
  // one given.
  if (path.find('\0') == std::string::npos && ::realpath(path.c_str(), resolved) != nullptr &&
      path != resolved) {
    home_trash_.emplace_back(resolved);
  }
  struct statx st {};
  if (path.find('\0') == std::string::npos && look_up(path, st) && S_ISDIR(st.stx_mode)) {
    const FolderId id{st.stx_dev_major, st.stx_dev_minor, st.stx_ino};
    // $HOME and `home` often name the same folder, whose identity is needed once.
    if (std::find(home_trash_ids_.begin(), home_trash_ids_.end(), id) == home_trash_ids_.end()) {
      home_trash_ids_.push_back(id);
    }
  }
  home_trash_.push_back(std::move(path));
}

bool TrashFolders::holds(std::string_view path) const {
  if (std::any_of(home_trash_.begin(), home_trash_.end(),
                  [&](const std::string& trash) { return path_is_under(path, trash); })) {
    return true;
  }
  // Every component named as a volume's Trash, with the folder that holds it.
  for (size_t start = path.find('/'); start != std::string_view::npos;) {
    // In "/mnt/usb/.Trash-1000/a", `start` stands at 0, 4 and then 8, where the name is
    // ".Trash-1000" and the folder holding it "/mnt/usb". The last name ends at the path's size.
    const size_t end = std::min(path.find('/', start + 1), path.size());
    const std::string_view name = path.substr(start + 1, end - start - 1);
    // The name is compared first, so other components cost no system call.
    if ((name == kSharedTopTrash || name == own_top_trash_) &&
        is_top_of_file_system(start == 0 ? std::string_view("/") : path.substr(0, start))) {
      return true;
    }
    start = end < path.size() ? end : std::string_view::npos;
  }
  return false;
}

bool TrashFolders::holds_under_any_name(std::string_view path) const {
  if (holds(path)) return true;
  // The leading '/' is needed below: it makes sure that rfind finds a place to cut.
  if (home_trash_ids_.empty() || path.empty() || path.front() != '/' ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string prefix(path);
  // Goes from the whole path up to, but not including, "/". A prefix that does not exist is passed
  // over, so a missing entry is still judged by the folders above it.
  while (prefix.size() > 1) {
    struct statx st {};
    if (look_up(prefix, st) && S_ISDIR(st.stx_mode) &&
        std::find(home_trash_ids_.begin(), home_trash_ids_.end(),
                  FolderId{st.stx_dev_major, st.stx_dev_minor, st.stx_ino}) !=
            home_trash_ids_.end()) {
      return true;
    }
    const size_t cut = prefix.rfind('/');
    prefix.resize(cut == 0 ? 1 : cut);
  }
  return false;
}

std::vector<std::string> TrashFolders::existing(std::span<const std::string> roots) const {
  std::vector<std::string> out;
  // The home Trash folders are listed whether or not a root holds them.
  for (const std::string& trash : home_trash_) {
    if (is_folder(trash)) out.push_back(trash);
  }
  for (const std::string& top : tops_within(roots)) {
    // The top "/" already ends in '/', and a second one would give "//.Trash", which no longer
    // matches by text.
    const std::string base = top == "/" ? top : top + '/';
    for (std::string_view name : {kSharedTopTrash, std::string_view(own_top_trash_)}) {
      std::string trash = base + std::string(name);
      if (is_folder(trash)) out.push_back(std::move(trash));
    }
  }
  return out;
}

}  // namespace mv

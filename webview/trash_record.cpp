#include "webview/trash_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "util/mount_points.h"
#include "util/removal.h"
#include "util/unique_fd.h"

namespace mv::webview {
namespace {

constexpr std::string_view kRecordSuffix = ".trashinfo";

// A Trash folder (holding "files" and "info") and the top of the volume whose Trash it is;
// an empty top for the home Trash.
struct TrashFolder {
  std::string folder;
  std::string top;
};

std::optional<struct stat> entry_status(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool same_entry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string parent_of(const std::string& path) {
  const size_t cut = path.rfind('/');
  return cut == 0 || cut == std::string::npos ? "/" : path.substr(0, cut);
}

// Where the Trash may have put a Trash of the volume holding `folder`: the nearest mount root
// above it (a bind mount keeps the device) and the highest folder above it on `device`.
std::vector<std::string> volume_tops(const std::string& folder, dev_t device) {
  std::vector<std::string> tops;
  std::string current = folder;
  std::string highest;
  for (;;) {
    struct statx st;
    if (::statx(AT_FDCWD, current.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_BASIC_STATS, &st) != 0 ||
        makedev(st.stx_dev_major, st.stx_dev_minor) != device) {
      break;
    }
    highest = current;
    if (tops.empty() && is_mount_root(st)) tops.push_back(current);
    if (current == "/") break;
    current = parent_of(current);
  }
  if (!highest.empty() && (tops.empty() || tops.back() != highest)) tops.push_back(highest);
  return tops;
}

// The names the Trash tries for `name`, in turn: the name, then ".2", ".3", ... put before its
// first '.' (or at its end).
std::string numbered(const std::string& name, unsigned n) {
  if (n == 1) return name;
  const size_t dot = std::min(name.find('.'), name.size());
  std::string out = name.substr(0, dot);
  out += '.';
  out += std::to_string(n);
  out += std::string_view(name).substr(dot);
  return out;
}

// The item's name in the Trash folder, found by its identity.
std::optional<std::string> find_in(const TrashFolder& trash, const std::string& name,
                                   const struct stat& before) {
  const std::string files = trash.folder + "/files/";
  const std::optional<struct stat> folder = entry_status(files);
  if (!folder || !S_ISDIR(folder->st_mode) || folder->st_dev != before.st_dev) return std::nullopt;
  const std::string info = trash.folder + "/info/";
  for (unsigned n = 1;; ++n) {
    const std::string candidate = numbered(name, n);
    const std::optional<struct stat> st = entry_status(files + candidate);
    if (st && same_entry(*st, before)) return candidate;
    // A name free in both folders was free for the Trash too, so it took none after it.
    if (!st && !entry_status(info + candidate + std::string(kRecordSuffix))) break;
  }
  // Named some other way: look at every entry of the same inode number.
  UniqueDir dir(::opendir(files.c_str()));
  if (dir.get() == nullptr) return std::nullopt;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_ino != before.st_ino) continue;
    const std::optional<struct stat> st = entry_status(files + entry->d_name);
    if (st && same_entry(*st, before)) return std::string(entry->d_name);
  }
  return std::nullopt;
}

// The record's text: the original path, relative to the top for the Trash of a volume, escaped
// as in a URL, and the local time as the freedesktop.org Trash specification gives them.
std::string record_text(const std::string& path, const TrashFolder& trash) {
  std::string shown = path;
  if (!trash.top.empty()) shown = path.substr(trash.top == "/" ? 1 : trash.top.size() + 1);
  char* escaped = g_uri_escape_string(shown.c_str(), "/", FALSE);
  GDateTime* now = g_date_time_new_now_local();
  char* date = now != nullptr ? g_date_time_format(now, "%Y-%m-%dT%H:%M:%S") : nullptr;
  std::string text = "[Trash Info]\nPath=" + std::string(escaped) + "\nDeletionDate=" +
                     (date != nullptr ? date : "") + "\n";
  g_free(date);
  if (now != nullptr) g_date_time_unref(now);
  g_free(escaped);
  return text;
}

// Writes `text` as the record at `record` through a short temporary name beside it, so that
// the name limit cannot refuse it and a reader never sees half a record. 0 or the error number.
int write_record(const std::string& info_folder, const std::string& record,
                 const std::string& text) {
  std::string temporary = info_folder + ".mvXXXXXX";
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.valid()) return errno;
  int error = 0;
  for (size_t done = 0; error == 0 && done < text.size();) {
    const ssize_t wrote = ::write(file.get(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno != EINTR) error = errno;
    if (wrote > 0) done += static_cast<size_t>(wrote);
  }
  if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  if (file.close_checked() != 0 && error == 0) error = errno;
  if (error == 0 && remove_rename(temporary.c_str(), record.c_str()) != 0) error = errno;
  // The temporary is no record; a failure to remove it leaves only a stray file.
  if (error != 0) (void)remove_unlink(temporary.c_str());
  return error;
}

// Moves the item back to `path` without replacing anything that took its place since.
int put_back(const std::string& trashed, const std::string& path) {
  if (remove_rename_noreplace(trashed.c_str(), path.c_str()) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without the flag: the place is checked first instead.
  if (entry_status(path)) return EEXIST;
  return remove_rename(trashed.c_str(), path.c_str()) == 0 ? 0 : errno;
}

// Makes sure the item found as `found` in `trash` has a record, or puts it back.
TextResult<void> keep_record(const TrashFolder& trash, const std::string& found,
                             const std::string& path) {
  const std::string info_folder = trash.folder + "/info/";
  const std::string record = info_folder + found + std::string(kRecordSuffix);
  const std::optional<struct stat> st = entry_status(record);
  if (st && S_ISREG(st->st_mode) && st->st_size > 0) return {};
  const int error = write_record(info_folder, record, record_text(path, trash));
  if (error == 0) return {};
  const std::string trashed = trash.folder + "/files/" + found;
  const std::string why = "cannot move " + quoted(path) +
                          " to the Trash: its record in the Trash could not be written (" +
                          g_strerror(error) + ")";
  if (const int back = put_back(trashed, path); back != 0) {
    return failure(why + ", and it could not be put back (" + g_strerror(back) +
                   "): it is in the Trash as " + quoted(trashed));
  }
  // The empty record names an item that is no longer there; a failure leaves only that.
  (void)remove_unlink(record.c_str());
  return failure(why + ", so it was put back");
}

}  // namespace

std::string quoted(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  out += '`';
  out += path;
  out += '`';
  return out;
}

TextResult<void> keep_way_back(const std::string& path, const struct stat& before) {
  const std::string name = path.substr(path.rfind('/') + 1);
  // The folder GLib itself names, so that this is the home Trash the item went to.
  const TrashFolder home{std::string(g_get_user_data_dir()) + "/Trash", ""};
  if (std::optional<std::string> found = find_in(home, name, before)) {
    return keep_record(home, *found, path);
  }
  const std::string uid = std::to_string(::getuid());
  for (const std::string& top : volume_tops(parent_of(path), before.st_dev)) {
    const std::string base = top == "/" ? "" : top;
    for (const TrashFolder& trash :
         {TrashFolder{base + "/.Trash/" + uid, top}, TrashFolder{base + "/.Trash-" + uid, top}}) {
      if (std::optional<std::string> found = find_in(trash, name, before)) {
        return keep_record(trash, *found, path);
      }
    }
  }
  // Not found where the Trash keeps items: nothing is known to be wrong with it.
  return {};
}

}  // namespace mv::webview

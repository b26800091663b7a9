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

// The original path as the record in `trash` gives it: relative to the top for the Trash of a
// volume.
std::string recorded_form(const std::string& path, const TrashFolder& trash) {
  if (trash.top.empty()) return path;
  return path.substr(trash.top == "/" ? 1 : trash.top.size() + 1);
}

// The record at `record` is empty or missing (the Trash dropped it), or names `shown`. Another
// hard link of the item, trashed before, has the same identity and its own record.
bool record_may_be_for(const std::string& record, const std::string& shown) {
  const std::optional<struct stat> st = entry_status(record);
  if (!st || (S_ISREG(st->st_mode) && st->st_size == 0)) return true;
  char* text = nullptr;
  gsize size = 0;
  if (!S_ISREG(st->st_mode) || !g_file_get_contents(record.c_str(), &text, &size, nullptr)) {
    return false;
  }
  const std::string_view view(text, size);
  bool names = false;
  for (size_t at = 0; at < view.size();) {
    const size_t end = std::min(view.find('\n', at), view.size());
    const std::string_view line = view.substr(at, end - at);
    if (line.starts_with("Path=")) {
      const std::string value(line.substr(5));
      char* decoded = g_uri_unescape_string(value.c_str(), nullptr);
      names = decoded != nullptr && shown == decoded;
      g_free(decoded);
      break;
    }
    at = end + 1;
  }
  g_free(text);
  return names;
}

// The item's name in the Trash folder, found by its identity and, where the Trash wrote one,
// its record. The Trash folder is on the item's device or on `parent_device`.
std::optional<std::string> find_in(const TrashFolder& trash, const std::string& name,
                                   const std::string& path, const struct stat& before,
                                   dev_t parent_device) {
  const std::string files = trash.folder + "/files/";
  const std::optional<struct stat> folder = entry_status(files);
  if (!folder || !S_ISDIR(folder->st_mode) ||
      (folder->st_dev != before.st_dev && folder->st_dev != parent_device)) {
    return std::nullopt;
  }
  const std::string info = trash.folder + "/info/";
  const std::string shown = recorded_form(path, trash);
  const auto is_item = [&](const std::string& candidate) {
    const std::optional<struct stat> st = entry_status(files + candidate);
    return st && same_entry(*st, before) &&
           record_may_be_for(info + candidate + std::string(kRecordSuffix), shown);
  };
  for (unsigned n = 1;; ++n) {
    const std::string candidate = numbered(name, n);
    if (is_item(candidate)) return candidate;
    // A name free in both folders was free for the Trash too, so it took none after it.
    if (!entry_status(files + candidate) &&
        !entry_status(info + candidate + std::string(kRecordSuffix))) {
      break;
    }
  }
  // Named some other way: look at every entry of the same inode number.
  UniqueDir dir(::opendir(files.c_str()));
  if (dir.get() == nullptr) return std::nullopt;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_ino != before.st_ino) continue;
    if (is_item(entry->d_name)) return std::string(entry->d_name);
  }
  return std::nullopt;
}

// The record's text: the original path, relative to the top for the Trash of a volume, escaped
// as in a URL, and the local time as the freedesktop.org Trash format has them.
std::string record_text(const std::string& path, const TrashFolder& trash) {
  const std::string shown = recorded_form(path, trash);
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
    // Nothing written and no error would never end.
    if (wrote == 0) error = EIO;
    if (wrote > 0) done += static_cast<size_t>(wrote);
  }
  if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  if (file.close_checked() != 0 && error == 0) error = errno;
  if (error == 0 && remove_rename(temporary.c_str(), record.c_str()) != 0) error = errno;
  // The temporary is no record; a failure to remove it leaves only a stray file.
  if (error != 0) {
    (void)remove_unlink(temporary.c_str());
    return error;
  }
  // The rename itself must last too, or a crash could leave the item with no record again.
  UniqueFd folder(::open(info_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || ::fsync(folder.get()) != 0) return errno;
  return 0;
}

#ifdef MORVAST_TEST_HOOKS
bool g_no_rename_noreplace = false;
#endif

int rename_back(const std::string& trashed, const std::string& path) {
#ifdef MORVAST_TEST_HOOKS
  if (g_no_rename_noreplace) return errno = EINVAL, -1;
#endif
  return remove_rename_noreplace(trashed.c_str(), path.c_str());
}

// Moves the item back to `path` without replacing anything that took its place since.
int put_back(const std::string& trashed, const std::string& path) {
  if (rename_back(trashed, path) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without the flag: a second name fails atomically where the place is taken.
  // A folder cannot have one, so it stays where it is.
  const std::optional<struct stat> st = entry_status(trashed);
  if (!st) return errno;
  if (S_ISDIR(st->st_mode)) return EOPNOTSUPP;
  if (::link(trashed.c_str(), path.c_str()) != 0) return errno;
  // The item is back; its second name in the Trash only costs a stray entry.
  (void)remove_unlink(trashed.c_str());
  return 0;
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

#ifdef MORVAST_TEST_HOOKS
void test_set_no_rename_noreplace(bool none) { g_no_rename_noreplace = none; }
#endif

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
  if (std::optional<std::string> found = find_in(home, name, path, before, before.st_dev)) {
    return keep_record(home, *found, path);
  }
  const std::string uid = std::to_string(::getuid());
  const std::string parent = parent_of(path);
  // An item that is a volume of its own (a subvolume) is on another device than its parent:
  // the Trash may have taken the parent's volume.
  const std::optional<struct stat> parent_status = entry_status(parent);
  const dev_t parent_device = parent_status ? parent_status->st_dev : before.st_dev;
  std::vector<std::string> tops = volume_tops(parent, before.st_dev);
  if (parent_device != before.st_dev) {
    for (std::string& top : volume_tops(parent, parent_device)) tops.push_back(std::move(top));
  }
  for (const std::string& top : tops) {
    const std::string base = top == "/" ? "" : top;
    for (const TrashFolder& trash :
         {TrashFolder{base + "/.Trash/" + uid, top}, TrashFolder{base + "/.Trash-" + uid, top}}) {
      if (std::optional<std::string> found = find_in(trash, name, path, before, parent_device)) {
        return keep_record(trash, *found, path);
      }
    }
  }
  // Not found where the Trash keeps items: nothing is known to be wrong with it.
  return {};
}

}  // namespace mv::webview

/*
 * Reads folders and single paths for the file browser and registers the commands that expose this,
 * along with the batch transfers, renaming and folder creation. Names are tested and looked up as
 * raw bytes, and only the text put in an answer is sanitized to UTF-8. A listing goes from readdir
 * through describe to sort_browser_entries, and reports a problem inside its own record, whereas a
 * single path that cannot be read fails the command. Listings and batches run through
 * run_blocking; the one-path commands do their work in the task itself.
 */
#include "commands/browser_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "commands/file_transfers.h"
#include "commands/os_error.h"
#include "shell/engine_bridge.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace mv::commands {
namespace {

using shell::CommandAnswer;
using shell::CommandEnv;
using shell::json_answer;
using webview::failure;

// The reserve is only a first guess: one ill-formed byte grows into the three bytes of U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_sanitized_utf8(out, bytes);
  return out;
}

// The full lower case of valid UTF-8 `name` by the root locale's rules (Final_Sigma included),
// as UTF-8. Names ICU cannot convert keep their own bytes.
std::string lower_case_key(const std::string& name) {
  // The first conversion only measures. With no buffer, ICU reports U_BUFFER_OVERFLOW_ERROR and
  // still sets the length, so that status is expected here, and an empty name simply gives length
  // 0.
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, name.data(), static_cast<int32_t>(name.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return name;
  std::u16string wide(static_cast<size_t>(length), u'\0');
  // ICU functions return at once when handed a failure status, so the overflow left by measuring
  // must be cleared or nothing would be converted.
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), length, nullptr, name.data(), static_cast<int32_t>(name.size()),
                &status);
  if (U_FAILURE(status)) return name;
  // Full case mapping may lengthen the text (U+0130 becomes two code units).
  std::u16string lower(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  // The empty locale string selects the root locale; a null pointer would take the process default
  // and make the order depend on the machine.
  int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                      wide.data(), length, "", &status);
  if (U_FAILURE(status)) return name;
  // Three bytes per UTF-16 unit is enough for any text: a unit on its own needs at most three, and
  // a surrogate pair needs four for its two units.
  std::string out(static_cast<size_t>(lower_length) * 3, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(),
              lower_length, &status);
  if (U_FAILURE(status)) return name;
  out.resize(static_cast<size_t>(out_length));
  return out;
}

// A time before 1970 is clamped to 0, since casting -1 to unsigned would give
// 18446744073709551615.
uint64_t seconds_since_1970(const struct timespec& time) {
  return time.tv_sec < 0 ? 0 : static_cast<uint64_t>(time.tv_sec);
}

// Fills what the entry's own status (a link not followed) says.
void describe(BrowserEntry& entry, const struct stat& st) {
  // The link and folder flags are never both set: a link to a folder has is_dir false and so sorts
  // among the files. A link's size is that of the link itself, not of its target.
  entry.is_symlink = S_ISLNK(st.st_mode);
  entry.is_dir = S_ISDIR(st.st_mode);
  entry.size = static_cast<uint64_t>(st.st_size);
  entry.modified = seconds_since_1970(st.st_mtim);
}

bool is_hidden_name(std::string_view name) { return !name.empty() && name.front() == '.'; }

// The last component that names an entry: trailing '/' and "." components are skipped, and a
// path ending in ".." (or "/" alone) has none.
std::string_view last_normal_component(std::string_view path) {
  // Each pass strips trailing slashes and looks at the last component, dropping it only if it is
  // ".". For "/a/b/./" the first pass sees "." and cuts the path to "/a/b", and the second returns
  // "b". The result is a view into the caller's path and must not outlive it.
  while (!path.empty()) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return {};
    path = path.substr(0, end + 1);
    size_t cut = path.rfind('/');
    std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (name == "..") return {};
    if (name != ".") return name;
    path = cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
  }
  return {};
}

DirectoryListing listing_error(const std::string& path, std::string error) {
  return DirectoryListing{valid_utf8(path), {}, std::move(error)};
}

}  // namespace

// Keys are computed once per entry, not in each comparison, and indices are sorted instead of
// entries so that keys and entries stay aligned. Every index occurs once in the order, so each
// entry is moved out exactly once.
void sort_browser_entries(std::vector<BrowserEntry>& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const BrowserEntry& entry : entries) keys.push_back(lower_case_key(entry.name));
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // When only one of the two is a folder, a goes first exactly if it is that folder; names
    // decide only within the same kind.
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return keys[a] < keys[b];
  });
  std::vector<BrowserEntry> sorted;
  sorted.reserve(entries.size());
  for (size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

DirectoryListing list_directory(const std::string& path, bool include_hidden) {
  // A NUL would cut the path short: the calls would list another folder.
  struct stat st;
  if (path.find('\0') != std::string::npos || stat(path.c_str(), &st) != 0) {
    return listing_error(path, std::string(kFolderMissingText));
  }
  if (!S_ISDIR(st.st_mode)) return listing_error(path, std::string(kNotAFolderText));
  // O_DIRECTORY makes the open fail if the path stopped being a folder after the check above.
  UniqueFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return listing_error(path, os_error_text(errno));
  const int folder_fd = folder.get();
  // On success the stream owns the descriptor and closes it, so the release below prevents a
  // second close. On failure the descriptor is still owned by folder. The plain number stays
  // usable for as long as listing lives.
  UniqueDir listing(fdopendir(folder_fd));
  if (!listing.get()) return listing_error(path, os_error_text(errno));
  folder.release();

  // The separator is added only when missing: "/" stays "/", while "/a" becomes "/a/".
  const std::string prefix = valid_utf8(path.ends_with('/') ? path : path + "/");
  DirectoryListing result{valid_utf8(path), {}, std::nullopt};
  // An entry that cannot be read ends the listing where the system stopped; what was read
  // is shown.
  while (const dirent* raw = readdir(listing.get())) {
    std::string_view name = raw->d_name;
    if (name == "." || name == "..") continue;
    if (!include_hidden && is_hidden_name(name)) continue;
    BrowserEntry entry;
    entry.name = valid_utf8(name);
    entry.path = prefix;
    append_sanitized_utf8(entry.path, name);
    entry.is_hidden = is_hidden_name(name);
    // The status is asked for by the raw name relative to the open folder, because the sanitized
    // entry.path may no longer name this entry.
    struct stat own;
    // An entry whose status cannot be read is still listed, with zeros.
    if (fstatat(folder_fd, raw->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0) describe(entry, own);
    result.entries.push_back(std::move(entry));
  }
  sort_browser_entries(result.entries);
  return result;
}

webview::TextResult<BrowserEntry> get_file_info(const std::string& path) {
  struct stat st;
  if (path.find('\0') != std::string::npos || lstat(path.c_str(), &st) != 0) {
    return failure(std::string(kPathMissingText));
  }
  BrowserEntry entry;
  // For "/" or a path ending in ".." the name is empty, and the entry then counts as not hidden.
  std::string_view name = last_normal_component(path);
  entry.name = valid_utf8(name);
  entry.path = valid_utf8(path);
  entry.is_hidden = is_hidden_name(name);
  describe(entry, st);
  return entry;
}

void register_browser_commands(shell::CommandDispatcher& dispatcher) {
  dispatcher.add_task("list_directory", [](const CommandEnv& env, std::string path,
                                           bool include_hidden) -> CommandAnswer {
    webview::TextResult<DirectoryListing> listed = env.runtime->run_blocking([&] {
      run_blocking_start_hook();
      return list_directory(path, include_hidden);
    });
    // Every problem is the listing's own, a lost worker too.
    if (!listed) return json_answer(DirectoryListing{"", {}, listed.error()});
    return json_answer(*listed);
  });
  dispatcher.add_task("get_file_info", [](const CommandEnv&, std::string path) -> CommandAnswer {
    webview::TextResult<BrowserEntry> info = get_file_info(path);
    if (!info) return failure(info.error());
    return json_answer(*info);
  });
  // Builds the handler both batch commands share around the given transfer. A worker that fails is
  // still answered with a TransferResult, made by stopped_batch, and not as a command failure.
  const auto batch = [](auto run) {
    return [run](const CommandEnv& env, std::vector<TransferPair> pairs) -> CommandAnswer {
      webview::TextResult<TransferResult> done = env.runtime->run_blocking([&] {
        run_blocking_start_hook();
        return run(pairs);
      });
      if (!done) return json_answer(stopped_batch(done.error()));
      return json_answer(*done);
    };
  };
  dispatcher.add_task("batch_copy", batch([](std::span<const TransferPair> p) { return batch_copy(p); }));
  dispatcher.add_task("batch_move", batch([](std::span<const TransferPair> p) { return batch_move(p); }));
  dispatcher.add_task("rename_file", [](const CommandEnv&, std::string source,
                                        std::string destination) -> CommandAnswer {
    webview::TextResult<void> renamed = rename_file(source, destination);
    if (!renamed) return failure(renamed.error());
    // There is nothing to return on success, so the page gets a JSON null.
    return shell::JsonText{"null"};
  });
  dispatcher.add_task("create_directory", [](const CommandEnv&, std::string path) -> CommandAnswer {
    webview::TextResult<void> created = create_directory(path);
    if (!created) return failure(created.error());
    return shell::JsonText{"null"};
  });
}

}  // namespace mv::commands

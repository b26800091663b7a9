#include "commands/scan_commands.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/command_answers.h"
#include "commands/os_error.h"
#include "commands/scan_options.h"
#include "shell/app_config.h"
#include "shell/command_state.h"
#include "shell/engine_bridge.h"
#include "util/lock_file.h"
#include "util/removal.h"
#include "util/unique_fd.h"
#include "util/utf8.h"
#include "webview/paths.h"
#include "webview/record_reader.h"

namespace mv::commands {
namespace {

using shell::CommandAnswer;
using shell::CommandEnv;
using shell::JsonText;
using shell::ResultsState;
using shell::ScanState;
using shell::StoreSlot;
using webview::failure;

constexpr std::string_view kInvalidPathText = "The results file path is not valid UTF-8.";

// The suffix of the lock a running scan holds beside its store file.
constexpr std::string_view kScanLockSuffix = "mvscan";

// The journal locks that earlier versions made beside the two store files, now unused.
constexpr std::array<std::string_view, 2> kOldJournalLocks = {"last.lock", "space.lock"};

// `path` as the engine takes it: valid UTF-8 without a NUL.
TextResult<void> check_results_path(const std::string& path) {
  if (!is_valid_utf8(path)) return failure(std::string(kInvalidPathText));
  return shell::refuse_nul_bytes(path);
}

// What `overview` says of the open `store`, copied out of the handle.
TextResult<std::string> read_overview(MvStoreHandle* store, StoreOverview overview) {
  return shell::engine_text_result(store, overview(store));
}

// A results file opened, with the overview it gives.
struct OpenedStore {
  MvStoreHandle* store;
  std::string overview;
};

// Opens the results file at `path` and reads its overview; a store that cannot give one is
// closed again.
TextResult<OpenedStore> open_with_overview(const std::string& path,
                                           std::optional<std::span<const std::string>> roots,
                                           StoreOverview overview) {
  TextResult<MvStoreHandle*> store = open_results_file(path, roots);
  if (!store) return failure(store.error());
  TextResult<std::string> text = read_overview(*store, overview);
  if (!text) {
    mv_store_close(*store);
    return failure(text.error());
  }
  return OpenedStore{*store, std::move(text).value()};
}

std::string completed_answer(std::string_view overview) {
  std::string answer = R"({"status":"completed","overview":)";
  answer.append(overview).append("}");
  return answer;
}

// Empties running_scan on every way out of the scan that filled it, before the worker lets go
// of its own reference to the context.
class RunningScanClaim {
 public:
  explicit RunningScanClaim(shell::ResultsState& state) : state_(state) {}
  RunningScanClaim(const RunningScanClaim&) = delete;
  RunningScanClaim& operator=(const RunningScanClaim&) = delete;
  ~RunningScanClaim() { shell::clear_running_scan(state_); }

 private:
  shell::ResultsState& state_;
};

// Takes the lock of a scan into `path`, held while the hold lives: another copy of the program
// on the same cache folder would replace the file this scan is about to open and record its
// roots for. Fails with `busy` while another copy holds it. Where no lock can be had (a
// read-only folder, a file system without flock) the scan goes on unguarded, as it would
// without one; the lock is never written. Taken as every lock file is (take_lock_file), so
// that the store's journal locks, taken while it is held, never wait for it.
TextResult<HeldLockFile> lock_scan_file(const std::string& path, std::string_view busy) {
  // A NUL would name another file; the scan's own check refuses such a path next.
  if (path.find('\0') != std::string::npos) return HeldLockFile();
  HeldLockFile lock = take_lock_file(lock_file_path(path, kScanLockSuffix).c_str());
  if (lock.taken() == LockTaken::elsewhere) return failure(std::string(busy));
  return lock;
}

// Opens the completed scan's store, reads its overview and installs it, with the open results
// held throughout: a delete still running on the superseded store holds them, so it ends
// before the new store starts its removal history. A list change meanwhile waits for the slot
// too and reaches the new store after the swap. Answers the overview.
TextResult<std::string> install_completed_scan(ResultsState& state, StoreOverview overview,
                                               const std::string& path,
                                               const ScanOptions& options) {
  TextResult<StoreSlot::Guard> open_results =
      state.open_results.lock_or(std::string(shell::kResultsBrokenText));
  if (!open_results) return failure(open_results.error());

  TextResult<std::string> text = [&]() -> TextResult<std::string> {
    TextResult<OpenedStore> opened =
        open_with_overview(path, std::span<const std::string>(options.paths), overview);
    if (!opened) return failure(opened.error());
    if (TextResult<void> installed = shell::install_results(state, *open_results, opened->store);
        !installed) {
      return failure(installed.error());
    }
    return std::move(opened->overview);
  }();
  // The new store file replaced the one the superseded store was read from, and opening it
  // with roots started a new removal history: the old store must not journal into it.
  if (!text) (**open_results).reset();
  return text;
}

CommandAnswer start_scan(const CommandEnv& env, const ScanOptions& options) {
  TextResult<std::string> path = last_scan_path();
  if (!path) return failure(path.error());
  ScanState& state = env.get<ScanState>();
  return run_blocking_command(env, kScanStoppedText, [&] {
    return run_scan_into_results(state, ScanKind::Duplicates, mv_store_summary, *path, options);
  });
}

CommandAnswer restore_last_scan(const CommandEnv& env) {
  return restore_results(env.get<ScanState>(), mv_store_summary, last_scan_path);
}

}  // namespace

TextResult<std::string> scans_dir() {
  TextResult<std::string> cache = webview::app_cache_folder(shell::kIdentifier);
  if (!cache) return failure(webview::cache_folder_failure(cache.error()));
  std::string folder = std::move(cache).value() + "/scans";
  if (TextResult<void> created = create_folders(folder); !created) return failure(created.error());
  static std::once_flag old_locks;
  std::call_once(old_locks, [&] { remove_old_journal_locks(folder); });
  return folder;
}

void remove_old_journal_locks(const std::string& folder) {
  for (const std::string_view name : kOldJournalLocks) {
    const std::string path = folder + "/" + std::string(name);
    // Read-only and non-blocking: a FIFO or a device at the name must neither wait nor act.
    const UniqueFd lock(
        ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    struct stat found {};
    // Earlier versions made them 0600; one of another mode is not theirs.
    if (!lock.valid() || ::fstat(lock.get(), &found) != 0 || !has_lock_file_shape(found) ||
        (found.st_mode & 07777) != 0600) {
      continue;
    }
    // Locked: a copy of an earlier version is writing its journal under it right now.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != found.st_dev ||
        now.st_ino != found.st_ino) {
      continue;
    }
    // Removed while locked, so no earlier copy's journal write starts under it between the
    // look and the removal. One that cannot go stays unused, which harms nothing.
    (void)remove_unlink(path.c_str());
  }
}

TextResult<void> create_folders(const std::string& folder) {
  std::error_code error;
  // create_directories makes each missing folder with mode 0777, which the umask narrows.
  std::filesystem::create_directories(folder, error);
  if (error) return failure("Could not create " + folder + ": " + os_error_text(error));
  return {};
}

TextResult<std::string> last_scan_path() {
  TextResult<std::string> folder = scans_dir();
  if (!folder) return folder;
  return std::move(folder).value() + "/last.mvs";
}

TextResult<std::string> space_scan_path() {
  TextResult<std::string> folder = scans_dir();
  if (!folder) return folder;
  return std::move(folder).value() + "/space.mvs";
}

CommandAnswer run_scan_into_results(ResultsState& state, ScanKind kind, StoreOverview overview,
                                    const std::string& path, const ScanOptions& options) {
  TextResult<std::unique_ptr<shell::OwnedScanContext>> set_up = set_up_scan(kind, options);
  if (!set_up) return failure(set_up.error());
  const std::shared_ptr<shell::OwnedScanContext> context = std::move(*set_up);

  // Claimed only now, so that options at fault are told even while another scan runs.
  if (TextResult<void> claimed = shell::claim_running_scan(state, context); !claimed) {
    return failure(claimed.error());
  }
  const RunningScanClaim claim(state);
  // Held until the new store is installed: another copy's scan must neither replace the file
  // nor reopen it under its own roots before then.
  TextResult<HeldLockFile> lock = lock_scan_file(path, state.scan_busy_text);
  if (!lock) return failure(lock.error());

  TextResult<ScanEnd> end = scan_to_store_file(context->get(), path);
  if (!end) return failure(end.error());
  if (*end == ScanEnd::Cancelled) return JsonText{std::string(kScanCancelledAnswer)};

  TextResult<std::string> text = install_completed_scan(state, overview, path, options);
  if (!text) return failure(text.error());
  return JsonText{completed_answer(*text)};
}

CommandAnswer restore_results(ResultsState& state, StoreOverview overview,
                              TextResult<std::string> (*store_path)()) {
  // Held from the start, so that no scan can install between the look at the open results and
  // the reopening of the file.
  std::optional<StoreSlot::Guard> open_results = state.open_results.lock();
  if (open_results && **open_results) {
    TextResult<std::string> text = read_overview((**open_results)->get(), overview);
    if (text) return JsonText{std::move(text).value()};
    // The open store cannot say what it holds: reopen the file in its place.
  }

  TextResult<std::string> path = store_path();
  if (!path) return failure(path.error());
  struct stat info {};
  if (stat(path->c_str(), &info) != 0) return JsonText{"null"};

  TextResult<OpenedStore> opened = open_with_overview(*path, std::nullopt, overview);
  if (!opened) return JsonText{"null"};
  if (!open_results) {
    mv_store_close(opened->store);
    return failure(std::string(shell::kResultsBrokenText));
  }
  if (TextResult<void> installed = shell::install_results(state, *open_results, opened->store);
      !installed) {
    return failure(installed.error());
  }
  return JsonText{std::move(opened->overview)};
}

TextResult<ScanEnd> scan_to_store_file(MvScanContext* context, const std::string& path) {
  if (TextResult<void> checked = check_results_path(path); !checked) {
    return failure(checked.error());
  }
  switch (mv_scan_to_store(context, path.c_str())) {
    case 0:
      return ScanEnd::Completed;
    case 2:
      return ScanEnd::Cancelled;
    case 3:
      return failure("This scan mode cannot save its results.");
    default:
      return failure("Could not complete the scan.");
  }
}

TextResult<MvStoreHandle*> open_results_file(const std::string& path,
                                             std::optional<std::span<const std::string>> roots) {
  if (TextResult<void> checked = check_results_path(path); !checked) {
    return failure(checked.error());
  }
  // The writer escapes a NUL inside a root, so the text itself never holds one.
  std::optional<std::string> roots_json;
  if (roots) {
    roots_json = shell::to_json_text(std::vector<std::string>(roots->begin(), roots->end()));
  }
  MvStoreHandle* store = mv_store_open(path.c_str(), roots_json ? roots_json->c_str() : nullptr);
  if (!store) return failure("Could not read the results in " + path + ".");
  return store;
}

void register_scan_commands(shell::CommandDispatcher& dispatcher) {
  dispatcher.add_task("start_scan", [](const CommandEnv& env, ScanOptions options) {
    return start_scan(env, options);
  });
  dispatcher.add_task("restore_last_scan",
                      [](const CommandEnv& env) { return restore_last_scan(env); });
}

}  // namespace mv::commands

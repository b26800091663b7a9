// Another copy of the program on the same cache folder, as a second window is: a forked child
// with command states of its own that runs one scan into a store file and holds it in one
// engine call (the scan itself, or the opening of the new store) until the test lets it
// complete or kills it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "commands/scan_commands.h"
#include "commands/scan_options.h"
#include "fake_engine/fake_engine.h"
#include "tests/child_copy.h"
#include "shell/command_state.h"

namespace mv::test {

class ScanInOtherCopy {
 public:
  // What the child's scan says once it runs, of the lock file it holds beside the store.
  static constexpr const char* kRunningLocked = "running, its lock closed for started programs";

  // Starts the child's scan of `kind` (duplicates or disk space) into the store file at `path`,
  // held in the engine call `hold_in`.
  ScanInOtherCopy(commands::ScanKind kind, const std::string& path,
                  const char* hold_in = "mv_scan_to_store")
      : child_([&](int to_parent, int from_parent) {
          run_child(kind, path, hold_in, to_parent, from_parent);
        }) {}

  // Waits until the child's scan reaches `hold_in` and answers what it said then (kRunningLocked), or
  // "(ended)" when the child ended first.
  std::string wait_running() { return child_.line(); }

  // Lets the scan complete and answers the child's answer: "ok <json>" or "failed <text>".
  std::string finish() { return child_.finish(); }

  // Ends the child as kill -9 does, in the middle of its scan.
  void kill() { child_.kill(); }

 private:
  [[noreturn]] static void run_child(commands::ScanKind kind, const std::string& path,
                                     const char* hold_in, int status, int go) {
    // The parent's script and hooks are not this copy's.
    fake_engine::reset();
    fake_engine::set_store_open(
        {{{"mv_store_summary", R"({"copy":2})"}, {"mv_space_overview", R"({"copy":2})"}}});
    fake_engine::set_hook(hold_in, [status, go] {
      ChildCopy::say(status, "running, " + lock_state());
      ChildCopy::wait_for_parent(go);  // then the scan ends
    });
    std::unique_ptr<shell::ResultsState> state;
    if (kind == commands::ScanKind::DiskSpace) {
      state = std::make_unique<shell::SpaceState>(std::vector<std::string>{});
    } else {
      state = std::make_unique<shell::ScanState>();
    }
    commands::ScanOptions options;
    options.paths = {"/other"};
    const shell::CommandAnswer answer = commands::run_scan_into_results(
        *state, kind,
        kind == commands::ScanKind::DiskSpace ? mv_space_overview : mv_store_summary, path,
        options);
    ChildCopy::say(status, answer ? "ok " + answer->text : "failed " + answer.error());
    ::_exit(0);
  }

  // Whether this process holds a scan's lock file open, and closed for programs it starts.
  static std::string lock_state() {
    DIR* fds = ::opendir("/proc/self/fd");
    std::string state = "no lock open";
    while (dirent* entry = fds ? ::readdir(fds) : nullptr) {
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n <= 0 || !std::string_view(target, static_cast<size_t>(n)).ends_with(".mvscan")) {
        continue;
      }
      const bool closed = (::fcntl(std::atoi(entry->d_name), F_GETFD) & FD_CLOEXEC) != 0;
      state = closed ? "its lock closed for started programs" : "its lock left to started programs";
    }
    if (fds) ::closedir(fds);
    return state;
  }

  ChildCopy child_;
};

}  // namespace mv::test

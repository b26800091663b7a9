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
#include "shell/command_state.h"

namespace mv::test {

class ScanInOtherCopy {
 public:
  // What the child's scan says once it runs, of the lock file it holds beside the store.
  static constexpr const char* kRunningLocked = "running, its lock closed for started programs";

  // Starts the child's scan of `kind` (duplicates or disk space) into the store file at `path`,
  // held in the engine call `hold_in`.
  ScanInOtherCopy(commands::ScanKind kind, const std::string& path,
                  const char* hold_in = "mv_scan_to_store") {
    int status[2], go[2];
    EXPECT_EQ(::pipe2(status, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(60);  // a hang fails the test instead of stalling the run
      ::close(status[0]);
      ::close(go[1]);
      run_child(kind, path, hold_in, status[1], go[0]);
    }
    ::close(status[1]);
    ::close(go[0]);
    from_child_ = status[0];
    to_child_ = go[1];
  }
  ~ScanInOtherCopy() {
    if (pid_ > 0) kill();
    if (from_child_ >= 0) ::close(from_child_);
    if (to_child_ >= 0) ::close(to_child_);
  }
  ScanInOtherCopy(const ScanInOtherCopy&) = delete;
  ScanInOtherCopy& operator=(const ScanInOtherCopy&) = delete;

  // Waits until the child's scan reaches `hold_in` and answers what it said then (kRunningLocked), or
  // "(ended)" when the child ended first.
  std::string wait_running() { return line(); }

  // Lets the scan complete and answers the child's answer: "ok <json>" or "failed <text>".
  std::string finish() {
    ::close(to_child_);
    to_child_ = -1;
    std::string answer = line();
    reap();
    return answer;
  }

  // Ends the child as kill -9 does, in the middle of its scan.
  void kill() {
    ::kill(pid_, SIGKILL);
    reap();
  }

 private:
  [[noreturn]] static void run_child(commands::ScanKind kind, const std::string& path,
                                     const char* hold_in, int status, int go) {
    // The parent's script and hooks are not this copy's.
    fake_engine::reset();
    fake_engine::set_store_open(
        {{{"mv_store_summary", R"({"copy":2})"}, {"mv_space_overview", R"({"copy":2})"}}});
    fake_engine::set_hook(hold_in, [status, go] {
      say(status, "running, " + lock_state());
      char byte;
      (void)!::read(go, &byte, 1);  // the parent's close, or its death, lets the scan end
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
    say(status, answer ? "ok " + answer->text : "failed " + answer.error());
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

  static void say(int fd, const std::string& text) {
    const std::string out = text + "\n";
    (void)!::write(fd, out.data(), out.size());
  }

  std::string line() {
    std::string text;
    char c;
    while (::read(from_child_, &c, 1) == 1 && c != '\n') text.push_back(c);
    return text.empty() ? "(ended)" : text;
  }

  void reap() {
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
};

}  // namespace mv::test

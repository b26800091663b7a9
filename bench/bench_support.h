// What the benchmarks share: clocks, the peak memory, and where a benchmark keeps what it
// writes: the path given on its command line, kept afterwards, or a fresh name in $TMPDIR (or
// /tmp), removed at the end.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "store/side_files.h"

inline double now_ms(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Wall milliseconds of one run of the program `args` (looked up on PATH) with its output to
// /dev/null; -1 when it could not run or did not exit with 0.
inline double time_program(std::vector<std::string> args) {
  extern char** environ;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const double wall = now_ms(CLOCK_MONOTONIC);
  pid_t pid = 0;
  int status = 0;
  const bool ran = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                   ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return ran ? now_ms(CLOCK_MONOTONIC) - wall : -1;
}

// The most memory the process has held so far.
inline long peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// The middle of `repeats` runs of `run` by wall time, after one to warm up. `run` answers a
// record with a `wall_ms`.
template <class Run>
auto median_after_warm_up(int repeats, Run run) {
  run();
  std::vector<decltype(run())> runs;
  for (int i = 0; i < repeats; ++i) runs.push_back(run());
  std::sort(runs.begin(), runs.end(),
            [](const auto& a, const auto& b) { return a.wall_ms < b.wall_ms; });
  return runs[runs.size() / 2];
}

struct ScratchPath {
  std::string path;
  bool remove_after = false;
};

// `given` may be null; the fresh name is "<name>.<pid><suffix>".
inline ScratchPath scratch_path(const char* given, std::string_view name,
                                std::string_view suffix = "") {
  if (given != nullptr) return {given, false};
  const char* tmp = std::getenv("TMPDIR");
  std::string path = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  ((path += '/') += name) += '.';
  (path += std::to_string(::getpid())) += suffix;
  return {path, true};
}

// Has query_bench (at `query_bench`) write its store to `store` unless a file is there; false,
// said on stderr as `bench`'s, when it could not.
inline bool ensure_query_store(const std::string& store, const char* query_bench,
                               const char* bench) {
  struct stat st {};
  if (::stat(store.c_str(), &st) == 0) return true;
  // query_bench writes its store and times its selections; only the store is needed here.
  const std::string command = std::string(query_bench) + " '" + store + "' >/dev/null";
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "%s: could not write %s\n", bench, store.c_str());
  return false;
}

// Removes a scratch store named "<stem>.mvs" and the side files the engine keeps beside it.
inline void remove_scratch_store(const std::string& store) {
  ::unlink(store.c_str());
  const std::string stem = store.substr(0, store.size() - 3);
  for (std::string_view side : {mv::kRootsSuffix, mv::kRemovedSuffix}) {
    ::unlink((stem + std::string(side)).c_str());
  }
}

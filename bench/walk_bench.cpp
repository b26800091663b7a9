// Times the folder walk of a tree (make one with bench/make_tree.py) with 1, 2, 4 and 8
// threads against `find TREE -type f -printf '%s\n'` on the same tree, all in one run, after
// one warm-up pass of each so the page cache is warm. Prints the median of the repeats.
//
//   walk_bench TREE [REPEATS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "scan/hard_links.h"
#include "scan/walker.h"

// Sets the engine's walk, hard-link pass included, beside find in one table. The walk runs inside
// this process and is charged by the process clock; find is a child given this environment, so its
// CPU time comes from wait4. median_of repeats either timer, and main divides the eight-thread
// wall time by find's.
extern char** environ;

namespace {

struct Timing {
  double wall_ms;
  double cpu_ms;
  uint64_t files;
};

Timing time_walk(const std::string& tree, uint32_t threads) {
  const double wall = now_ms(CLOCK_MONOTONIC);
  // This clock adds up all threads of the process, so the CPU time can exceed the wall time.
  const double cpu = now_ms(CLOCK_PROCESS_CPUTIME_ID);
  mv::WalkConfig cfg;
  cfg.threads = threads;
  cfg.min_size = 1;
  cfg.include_hidden = true;
  cfg.same_volume = true;
  cfg.collapse_hard_links = true;
  if (mv::walk_root(cfg, tree) != mv::Error::None ||
      mv::dedupe_hard_links(cfg) != mv::Error::None) {
    std::fprintf(stderr, "walk of %s failed\n", tree.c_str());
    std::exit(1);
  }
  // Copied out before walk_deinit releases the walk's state; that release is still timed, as the
  // clocks are read after it.
  const uint64_t files = cfg.files_counted;
  mv::walk_deinit(cfg);
  return {now_ms(CLOCK_MONOTONIC) - wall, now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu, files};
}

Timing time_find(const std::string& tree) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = tree;
  const char* argv[] = {"find", path.c_str(), "-type", "f", "-printf", "%s\n", nullptr};
  const double wall = now_ms(CLOCK_MONOTONIC);
  pid_t pid;
  if (posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "cannot run find\n");
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  // Reports the usage of this one child, so earlier find runs are not added in.
  wait4(pid, &status, 0, &usage);
  posix_spawn_file_actions_destroy(&actions);
  // Seconds and microseconds both become milliseconds: 1 s and 250000 us give 1000 + 250 = 1250.
  const double cpu = usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
                     usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
  return {now_ms(CLOCK_MONOTONIC) - wall, cpu, 0};
}

// Needs at least one repeat, since an empty list has no middle element; main clamps the count to
// 1.
template <class F>
Timing median_of(int repeats, F run) {
  std::vector<Timing> runs;
  for (int i = 0; i < repeats; ++i) runs.push_back(run());
  std::sort(runs.begin(), runs.end(),
            [](const Timing& a, const Timing& b) { return a.wall_ms < b.wall_ms; });
  // One whole run, chosen by wall time, so its CPU time is not a median of its own. Of 7 runs it
  // is the fourth, of 4 the third.
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TREE [REPEATS]\n", argv[0]);
    return 2;
  }
  const std::string tree = argv[1];
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

  time_find(tree);  // warm the page cache and the dentry cache
  time_walk(tree, 8);

  const Timing find = median_of(repeats, [&] { return time_find(tree); });
  std::printf("%-12s %10s %10s %10s\n", "", "wall ms", "cpu ms", "files");
  std::printf("%-12s %10.1f %10.1f %10s\n", "find", find.wall_ms, find.cpu_ms, "-");
  double eight = 0;
  for (uint32_t threads : {1u, 2u, 4u, 8u}) {
    const Timing t = median_of(repeats, [&] { return time_walk(tree, threads); });
    std::printf("walk %-7u %10.1f %10.1f %10llu\n", threads, t.wall_ms, t.cpu_ms,
                static_cast<unsigned long long>(t.files));
    if (threads == 8) eight = t.wall_ms;
  }
  std::printf("8 threads / find: %.2f\n", eight / find.wall_ms);
  return 0;
}

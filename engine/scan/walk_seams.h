// The calls through which the walker reaches the file system where tests must stand in: a hung
// mount or a failing disk cannot be made on demand, and Linux cannot store a link text of
// 4096 bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace mv {

struct WalkSyscalls {
  // The root probe (AT_FDCWD and the root's path) and every folder: by its name relative to
  // its parent, or by its path.
  int (*openat)(int dir_fd, const char* path, int flags);
  // Listing a folder: fills `buffer` with linux_dirent64 records, 0 at the end, -1 on failure.
  ssize_t (*getdents)(int dir_fd, void* buffer, size_t size);
  ssize_t (*readlinkat)(int dir_fd, const char* name, char* buf, size_t size);
  // The clock of the watchdog that gives up on hung opens: a test moves it by hand, so that
  // no bound it checks hangs on the scheduler.
  uint64_t (*now_ns)();
};

// The calls in use; the C library's unless a test replaced them.
const WalkSyscalls& walk_syscalls();

#ifdef MORVAST_TEST_HOOKS
// Replaces the calls (null: back to the C library's). Only between walks.
void test_set_walk_syscalls(const WalkSyscalls* calls);
// Walk and probe states still alive, also those that abandoned threads hold.
int64_t test_live_walk_states();
// How many folder descriptors a walk may hold for subfolders (negative: from the process
// limit, as outside tests). Only between walks.
void test_set_held_folder_limit(int64_t limit);
#endif

}  // namespace mv

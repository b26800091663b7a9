// The calls through which the installers write files, make folders and hand the password on:
// a full disk, a failing fsync or a child that closed its input cannot be made on demand, and
// tests run as root. Renames and removals go through the removal layer instead.
#pragma once

#include <sys/types.h>

namespace mv::updater {

struct InstallSyscalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* bytes, size_t length);
  int (*fsync)(int fd);
  int (*fchmod)(int fd, mode_t mode);
  int (*mkdir)(const char* path, mode_t mode);
};

// The calls in use; the C library's unless a test replaced them.
const InstallSyscalls& install_syscalls();

#ifdef MORVAST_TEST_HOOKS
// Replaces the calls (null: back to the C library's). Only between installs.
void test_set_install_syscalls(const InstallSyscalls* calls);
#endif

}  // namespace mv::updater

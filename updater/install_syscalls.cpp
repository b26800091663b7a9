/*
 * Keeps one table of system calls behind a pointer that starts at the C library's.
 */
#include "updater/install_syscalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::updater {

namespace {

// The C library's open is variadic, so only a wrapper fits the table's three-argument pointer.
int open_file(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

constexpr InstallSyscalls kLibc{open_file, ::write, ::fsync, ::fchmod, ::mkdir};

const InstallSyscalls* g_calls = &kLibc;

}  // namespace

const InstallSyscalls& install_syscalls() { return *g_calls; }

#ifdef MORVAST_TEST_HOOKS
void test_set_install_syscalls(const InstallSyscalls* calls) {
  g_calls = calls != nullptr ? calls : &kLibc;
}
#endif

}  // namespace mv::updater

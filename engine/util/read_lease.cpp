#include "util/read_lease.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace mv {
namespace {

// A write open of a leased file sends its holder SIGIO, which would end the program: an editor
// opening a file while it is being removed must not. A handler that does nothing, rather than
// SIG_IGN, which every program started from here would inherit; one already set stays.
void make_lease_breaks_harmless() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction now {};
    if (sigaction(SIGIO, nullptr, &now) != 0) return;
    if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) return;
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = SA_RESTART;
    sigaction(SIGIO, &quiet, nullptr);
  });
}

// A read lease on the open file `fd`, its break signalled to this thread alone: the thread
// that holds it is the one to look, and no other thread's call is cut short by it.
int lease(int fd) {
  make_lease_breaks_harmless();
  if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno;
  const struct f_owner_ex owner = {F_OWNER_TID, gettid()};
  // Failing leaves the break to the whole process, where the handler above takes it.
  (void)fcntl(fd, F_SETOWN_EX, &owner);
  return 0;
}

}  // namespace

bool open_for_writing(int fd) {
  if (const int error = lease(fd)) return error == EAGAIN;
  fcntl(fd, F_SETLEASE, F_UNLCK);
  return false;
}

int take_read_lease(int folder, const char* name, UniqueFd& leased) {
  // Non-blocking: a write lease of another program answers at once instead of waiting for it.
  UniqueFd fd(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return errno == EWOULDBLOCK ? EAGAIN : errno;
  if (const int error = lease(fd.get())) return error;
  leased = std::move(fd);
  return 0;
}

bool lease_broken(int leased) { return fcntl(leased, F_GETLEASE) != F_RDLCK; }

}  // namespace mv

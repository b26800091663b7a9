/*
 * Gives tests an environment variable that is put back when its scope ends, and a wait that drives
 * GLib's default main context until a condition holds or the time is up.
 */
#include "app_test_support.h"

#include <glib.h>

#include <cstdlib>

namespace mv::test {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied at once, because the setenv or unsetenv below may invalidate the text getenv points to.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

bool run_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Non-blocking, so that work finished on another thread is noticed within a millisecond.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

}  // namespace mv::test

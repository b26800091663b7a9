#include "util/home_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace mv {

std::optional<std::string_view> home_dir() {
  // getpwuid's static record could be overwritten by another thread; the reentrant form
  // fills a buffer of this thread's own.
  thread_local std::string home;
  thread_local std::vector<char> buffer;
  try {
    if (buffer.empty()) {
      const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
      buffer.resize(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    }
    for (;;) {
      passwd entry;
      passwd* found = nullptr;
      const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
      if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        home = found->pw_dir;
        return std::string_view(home);
      }
      break;
    }
  } catch (const std::bad_alloc&) {
    // Fall back to the environment, which needs no memory.
  }
  const char* env = std::getenv("HOME");
  if (env != nullptr) return std::string_view(env);
  return std::nullopt;
}

}  // namespace mv

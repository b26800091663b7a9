#include "util/removal.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#ifdef MORVAST_TEST_HOOKS
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "util/paths.h"
#endif

namespace mv {
namespace {

int rename_noreplace(const char* from, const char* to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

}  // namespace

#ifdef MORVAST_TEST_HOOKS
namespace {

// "." and ".." resolved by name alone, repeated '/' collapsed; `path` is absolute.
std::string lexical_normal(std::string_view path) {
  std::string out(path.size() + 1, '\0');
  out.resize(resolve_dots_by_text(path, out.data()));
  return out;
}

std::string working_folder() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// The folder open as `dirfd`, as the kernel names it; empty when it cannot be told.
std::string folder_of_fd(int dirfd) {
  if (dirfd == AT_FDCWD) return working_folder();
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(dirfd);
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The canonical form of the longest part of `path` that exists, with the rest joined by name.
std::string resolve_folder(const std::string& path) {
  std::string head = path;
  while (!head.empty()) {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf)) return lexical_normal(std::string(buf) + path.substr(head.size()));
    size_t cut = head.rfind('/');
    if (cut == std::string::npos) break;
    head.resize(cut);
  }
  return lexical_normal(path);
}

// What the call would act on: the canonical parent joined with the last name.
std::string removal_target(std::string absolute) {
  absolute.resize(trim_trailing_slashes(absolute).size());
  size_t cut = absolute.rfind('/');
  std::string name = absolute.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return resolve_folder(absolute);
  std::string parent = resolve_folder(cut == 0 ? "/" : absolute.substr(0, cut));
  return (parent == "/" ? "" : parent) + "/" + name;
}

[[noreturn]] void refuse(const char* given, const std::string& target) {
  fprintf(stderr, "morvast: removal outside the test sandbox: %s (%s)\n", given, target.c_str());
  abort();
}

// A relative `path` is taken from the folder open as `dirfd`, as the *at calls do.
void check_in_sandbox(int dirfd, const char* path) {
  const char* sandbox_env = getenv("MV_TEST_SANDBOX");
  // An empty path names nothing; the call itself refuses it, as in release builds.
  if (!sandbox_env || !*sandbox_env || !path || !*path) return;
  int saved_errno = errno;
  std::string sandbox = resolve_folder(lexical_normal(sandbox_env));
  std::string absolute = path;
  if (path[0] != '/') {
    std::string base = folder_of_fd(dirfd);
    if (base.empty()) refuse(path, "unknown folder");
    absolute = base + "/" + path;
  }
  std::string target = removal_target(absolute);
  if (!path_is_strictly_under(target, sandbox)) refuse(path, target);
  errno = saved_errno;
}

}  // namespace

int remove_unlink(const char* path) {
  check_in_sandbox(AT_FDCWD, path);
  return unlink(path);
}

int remove_unlinkat(int dirfd, const char* name, int flags) {
  check_in_sandbox(dirfd, name);
  return unlinkat(dirfd, name, flags);
}

int remove_rmdir(const char* path) {
  check_in_sandbox(AT_FDCWD, path);
  return rmdir(path);
}

int remove_rename(const char* from, const char* to) {
  check_in_sandbox(AT_FDCWD, from);
  check_in_sandbox(AT_FDCWD, to);
  return rename(from, to);
}

int remove_rename_noreplace(const char* from, const char* to) {
  check_in_sandbox(AT_FDCWD, from);
  check_in_sandbox(AT_FDCWD, to);
  return rename_noreplace(from, to);
}

void guard_removal_target(const char* path) { check_in_sandbox(AT_FDCWD, path); }

#else

int remove_unlink(const char* path) { return unlink(path); }
int remove_unlinkat(int dirfd, const char* name, int flags) { return unlinkat(dirfd, name, flags); }
int remove_rmdir(const char* path) { return rmdir(path); }
int remove_rename(const char* from, const char* to) { return rename(from, to); }
int remove_rename_noreplace(const char* from, const char* to) { return rename_noreplace(from, to); }
void guard_removal_target(const char*) {}

#endif

}  // namespace mv

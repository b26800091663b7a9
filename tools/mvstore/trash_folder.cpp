/*
 * Moves paths one by one into a single folder by renaming them, with a numbered suffix where the
 * name is taken. A path that has already gone counts as done. The first rename that fails ends the
 * run, and the paths moved before it stay moved.
 */
#include "trash_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/removal.h"

namespace mv::tools {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself, so a dangling symlink still counts as a name that is taken.
  return ::lstat(path.c_str(), &st) == 0;
}

int failure(char* error, size_t capacity, const char* path, int code) {
  if (error != nullptr && capacity > 1) {
    std::snprintf(error, capacity, "%s: %s", path, std::strerror(code));
  }
  return -1;
}

}  // namespace

int rename_into_folder(void* folder, const char* const* paths, size_t count, char* error,
                       size_t capacity) {
  const std::string base(static_cast<const char*>(folder));
  for (size_t i = 0; i < count; ++i) {
    struct stat st {};
    // Gone already: the engine asks about such a path only to learn that it went.
    if (::lstat(paths[i], &st) != 0 && errno == ENOENT) continue;
    const char* slash = std::strrchr(paths[i], '/');
    const std::string name = slash != nullptr ? slash + 1 : paths[i];
    std::string target = base + "/" + name;
    for (unsigned n = 1; exists(target); ++n) target = base + "/" + name + "." + std::to_string(n);
    if (remove_rename(paths[i], target.c_str()) != 0) {
      return failure(error, capacity, paths[i], errno);
    }
  }
  return 0;
}

}  // namespace mv::tools

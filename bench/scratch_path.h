// Where a benchmark keeps what it writes: the path given on its command line, kept afterwards,
// or a fresh name in $TMPDIR (or /tmp), removed at the end.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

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

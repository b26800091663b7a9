// What the tests of the file commands share: paths written as JSON, canonical paths, the
// failures of an answer one per line, and the check that only the named items changed.
#pragma once

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/deletion_harness.h"
#include "webview/record_reader.h"

namespace mv::test {

inline std::string json(const std::string& text) { return shell::to_json_text(text); }

inline std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// "{path}: {message}" for each failure of a TransferResult or an ActionResult.
template <class Result>
std::string failures(const Result& result) {
  std::string out;
  for (const auto& [path, message] : result.failed) out += path + ": " + message + "\n";
  return out;
}

// Entries at or under `fixture` that changed, though not at or under one of `named`.
inline std::string changed_outside(const Manifest& before, const std::string& fixture,
                                   const std::vector<std::string>& named) {
  return untouched_violations(before, take_manifest(fixture), {fixture}, named);
}

}  // namespace mv::test

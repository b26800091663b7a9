// Fixtures for the tests of the web-view layer and of the application above it. Every such
// test binary also links the engine's test support, whose sandbox is made before main() runs:
// HOME, XDG_DATA_HOME, XDG_CACHE_HOME, TMPDIR and MV_TEST_SANDBOX point into a mkdtemp folder
// before any test, and so before GLib reads any of them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "tests/test_support.h"

namespace mv::test {

// The sandbox's own Trash folder ($XDG_DATA_HOME/Trash).
std::string trash_dir();

// One item of that Trash.
struct Trashed {
  std::string name;  // in Trash/files
  std::string info;  // the whole .trashinfo text
};

// The Trash entry whose recorded original path, percent-decoded, is `original`.
std::optional<Trashed> find_trashed(const std::string& original);

// Iterates the default main context until `done()` holds; false when `timeout` passed first.
bool run_main_loop_until(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace mv::test

/*
 * Lets tests look inside the Trash and wait for work that answers through the main loop. The
 * lookup goes from record to item: it matches the original path in the info folder, then takes the
 * item's name from the record's file name. The wait runs pending callbacks on the calling thread.
 */
#include "webview_test_support.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace mv::test {

std::string trash_dir() { return std::string(std::getenv("XDG_DATA_HOME")) + "/Trash"; }

std::optional<Trashed> find_trashed(const std::string& original) {
  // With an error code, a missing info folder gives an empty range, hence no match, instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(trash_dir() + "/info", ec)) {
    std::string info = read_file(entry.path());
    size_t at = info.find("\nPath=");
    if (at == std::string::npos) continue;
    size_t end = info.find('\n', at + 1);
    // For "[Trash Info]\nPath=/a%20b\n", `at` is 12 and `end` is 24, which leaves the 6 characters
    // "/a%20b".
    std::string raw = info.substr(at + 6, end - at - 6);
    char* decoded = g_uri_unescape_string(raw.c_str(), nullptr);
    bool match = decoded != nullptr && original == decoded;
    g_free(decoded);
    if (!match) continue;
    std::string name = entry.path().filename().string();
    name.resize(name.size() - std::string_view(".trashinfo").size());
    return Trashed{name, info};
  }
  return std::nullopt;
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

#include "commands/trash_callback.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/trash.h"

namespace mv::commands {
namespace {

// The framed text cut to the buffer, NUL-terminated; a cut may fall inside a multi-byte
// character. Allocates nothing, so it also serves when memory ran out.
void write_framed(std::string_view reason, char* buffer, size_t capacity) noexcept {
  if (buffer == nullptr || capacity < 2) return;
  size_t n = std::min(capacity - 1, kTrashFailureFrame.size());
  std::memcpy(buffer, kTrashFailureFrame.data(), n);
  size_t m = std::min(capacity - 1 - n, reason.size());
  std::memcpy(buffer + n, reason.data(), m);
  buffer[n + m] = '\0';
}

int fail(std::string_view reason, char* buffer, size_t capacity) {
  write_framed(reason, buffer, capacity);
  return -1;
}

int trash_given(const char* const* paths, size_t count, char* buffer, size_t capacity) {
  if (count > 0 && paths == nullptr) return fail("no paths were given", buffer, capacity);
  std::vector<std::string> owned;
  owned.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (paths[i] == nullptr) return fail("a path is missing", buffer, capacity);
    owned.emplace_back(paths[i]);
  }
  // The entry the Trash would move is looked at, not the text given: "file/" names the file
  // without reaching it (ENOTDIR). A name ending in "." or ".." goes on to be refused.
  const std::optional<std::string_view> entry =
      count == 1 ? webview::trash_entry(owned[0]) : std::nullopt;
  if (entry && !entry->empty()) {
    struct stat st;
    if (lstat(std::string(*entry).c_str(), &st) != 0) {
      int error = errno;
      // Only a path that is certainly gone counts as moved; the engine journals and hides it.
      if (error == ENOENT || error == ENOTDIR) return 0;
      return fail("cannot read the status of `" + owned[0] + "`: " + g_strerror(error), buffer,
                  capacity);
    }
  }
  auto moved = webview::trash_paths(owned);
  if (moved) return 0;
  return fail(moved.error(), buffer, capacity);
}

}  // namespace

extern "C" int trash_callback(void*, const char* const* paths, size_t count, char* error_buffer,
                              size_t error_capacity) {
  // Engine threads call this through a C pointer: nothing may unwind out of it.
  try {
    return trash_given(paths, count, error_buffer, error_capacity);
  } catch (const std::bad_alloc&) {
    write_framed("out of memory", error_buffer, error_capacity);
  } catch (...) {
    write_framed("an internal error", error_buffer, error_capacity);
  }
  return -1;
}

}  // namespace mv::commands

#include "commands/trash_callback.h"

#include <algorithm>
#include <cstring>

namespace mv::commands {

// Placeholder until the Trash layer lands: refuses every call, so nothing counts as moved.
extern "C" int trash_callback(void*, const char* const*, size_t, char* error_buffer,
                              size_t error_capacity) {
  static constexpr char kText[] = "Error during a `trash` operation: not available";
  if (error_buffer != nullptr && error_capacity >= 2) {
    size_t n = std::min(error_capacity - 1, sizeof kText - 1);
    std::memcpy(error_buffer, kText, n);
    error_buffer[n] = '\0';
  }
  return -1;
}

}  // namespace mv::commands

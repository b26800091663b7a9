#include "commands/os_error.h"

#include <string.h>

namespace mv::commands {

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r answers a pointer, which need not be the buffer.
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace mv::commands

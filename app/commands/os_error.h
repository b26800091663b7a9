// The one form in which the user sees an operating-system failure: the system's message for
// the error number, then " (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace mv::commands {

std::string os_error_text(int error_number);

inline std::string os_error_text(const std::error_code& error) {
  return os_error_text(error.value());
}

}  // namespace mv::commands

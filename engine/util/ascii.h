// ASCII letter case for names the engine matches without regard to case: only A-Z change,
// every other byte (UTF-8 included) stays as it is.
#pragma once

#include <string_view>

namespace mv {

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `text` ends with `lower_suffix`, which is given in lower case.
inline bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  const char* tail = text.data() + (text.size() - lower_suffix.size());
  for (size_t i = 0; i < lower_suffix.size(); ++i) {
    if (ascii_lower(tail[i]) != lower_suffix[i]) return false;
  }
  return true;
}

}  // namespace mv

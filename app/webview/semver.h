// Semantic versions: MAJOR.MINOR.PATCH with optional pre-release and build parts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "webview/text_result.h"

namespace mv::webview {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre_release;  // without the "-"
  std::string build;        // without the "+"

  bool operator==(const SemVer&) const = default;
};

// Parses the whole text; numbers without leading zeros, identifiers of [0-9A-Za-z-].
TextResult<SemVer> parse_semver(std::string_view text);

}  // namespace mv::webview

// Semantic versions: MAJOR.MINOR.PATCH with optional pre-release and build parts.
#pragma once

#include <compare>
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

// major.minor.patch, then "-pre" and "+build" when present: what parse_semver reads back.
std::string semver_text(const SemVer& v);

// Precedence as semantic versioning orders it, then the build metadata as the last tie-breaker
// (numeric identifiers by value, more leading zeros above, below alphanumeric ones), so that
// only identical versions are equal.
std::strong_ordering semver_order(const SemVer& a, const SemVer& b);

}  // namespace mv::webview

/*
 * Cuts a version text from its end: parse_semver takes off the build part, then the pre-release
 * part, and reads the rest as three numbers. valid_identifiers checks the two suffixes and
 * parse_number the numbers. The first piece that fails makes the whole text a failure that quotes
 * it.
 */
#include "webview/semver.h"

#include <charconv>

namespace mv::webview {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool parse_number(std::string_view s, uint64_t& out) {
  // "0" passes and "01" does not. A value beyond 64 bits, such as 18446744073709551616, makes
  // from_chars report an error instead of wrapping.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Dot-separated, non-empty identifiers; pre-release numbers may not have leading zeros.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  while (true) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // Refuses "a..b", and also "a.", whose last round sees an empty rest.
    if (id.empty()) return false;
    for (char c : id) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (numeric_without_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0')
      return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

TextResult<SemVer> parse_semver(std::string_view text) {
  auto refuse = [&] {
    std::string why = "`";
    why += text;
    why += "` is not a semantic version";
    return failure(std::move(why));
  };
  SemVer v;
  std::string_view rest = text;
  // The build part goes first because it may hold a '-': "1.0.0+a-b" has no pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = rest.substr(plus + 1);
    if (!valid_identifiers(v.build, false)) return refuse();
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = rest.substr(dash + 1);
    if (!valid_identifiers(v.pre_release, true)) return refuse();
    rest = rest.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return refuse();
    if (!parse_number(rest.substr(0, dot), *parts[i])) return refuse();
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return v;
}

}  // namespace mv::webview

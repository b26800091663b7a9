/*
 * Parses, prints and orders semantic versions. parse_semver cuts the text from its end, first the
 * build part, then the pre-release, then the three numbers, and returns a version only when each
 * piece passes its check. semver_order goes the other way, from the major number down to the build
 * part, and stops at the first difference. Both identifier lists share one comparison, which
 * counts on the non-empty identifiers that parsing lets through.
 */
#include "webview/semver.h"

#include <algorithm>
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

// "0" passes and "01" does not. A number above 18446744073709551615 is refused through from_chars'
// range error instead of wrapping.
bool parse_number(std::string_view s, uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Dot-separated, non-empty identifiers; pre-release numbers may not have leading zeros.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  while (true) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return false;
    for (char c : id) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (numeric_without_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0')
      return false;
    // The end is tested only after the identifier, so the trailing dot of "rc." causes one more
    // round, which finds an empty identifier and refuses it.
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less
               : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Numbers of any length by value: fewer significant digits is smaller, then digit by digit.
// Equal values rank by their leading zeros, which only build identifiers may carry.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // A text of zeros has no other digit, so the position is capped at its size and the value part
  // is empty. "10" ranks above "9" by length, and "007" above "7" by 2 leading zeros against 0.
  const size_t za = std::min(a.find_first_not_of('0'), a.size());
  const size_t zb = std::min(b.find_first_not_of('0'), b.size());
  std::string_view va = a.substr(za), vb = b.substr(zb);
  if (auto c = va.size() <=> vb.size(); c != 0) return c;
  if (auto c = compare_bytes(va, vb); c != 0) return c;
  return za <=> zb;
}

// Dot-separated identifier lists: numeric below alphanumeric, and a list that another starts
// with ranks below it.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const size_t da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    const bool na = is_digits(ia), nb = is_digits(ib);
    std::strong_ordering c = na && nb ? compare_numeric(ia, ib)
                             : na     ? std::strong_ordering::less
                             : nb     ? std::strong_ordering::greater
                                      : compare_bytes(ia, ib);
    if (c != 0) return c;
    a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
  }
  // All shared identifiers were equal, so the list with something left is the greater: "alpha"
  // ranks below "alpha.1".
  return !a.empty() <=> !b.empty();
}

}  // namespace

// Major 1, minor 2, patch 3 with "rc.1" and "5" gives "1.2.3-rc.1+5".
std::string semver_text(const SemVer& v) {
  std::string text = std::to_string(v.major) + '.' + std::to_string(v.minor) + '.' +
                     std::to_string(v.patch);
  if (!v.pre_release.empty()) (text += '-') += v.pre_release;
  if (!v.build.empty()) (text += '+') += v.build;
  return text;
}

std::strong_ordering semver_order(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    // This case cannot be left to compare_identifiers, which ranks an empty list lowest and would
    // put 1.0.0 below 1.0.0-rc.1.
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  // Here the empty list does rank lowest: 1.0.0 comes before 1.0.0+1.
  return compare_identifiers(a.build, b.build);
}

TextResult<SemVer> parse_semver(std::string_view text) {
  auto refuse = [&] {
    std::string why = "`";
    why += text;
    why += "` is not a semantic version";
    return failure(std::move(why));
  };
  SemVer v;
  std::string_view rest = text;
  // The build part must go first, since it may contain a dash: in "1.0.0+a-b" the dash belongs to
  // the build and starts no pre-release.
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

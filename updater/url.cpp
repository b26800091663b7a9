/*
 * Parses an absolute URL into normalised parts, rebuilds its text from them, and decodes
 * form-encoded queries. parse_url cleans the input, takes the scheme off the front, cuts the
 * fragment and query off the end, and reads the authority and path from what is left; each step
 * relies on the remainder of the one before. A host goes through parse_host to the IPv4 or IPv6
 * reader or stays a name. Url::serialise writes href_ from the stored parts, so it must run after
 * a change to them. Failures come back as fixed messages.
 */
#include "updater/url.h"

#include <array>
#include <cstdio>

namespace mv::updater {
namespace {

// Callers receive these texts as the error, and the tests compare them word for word.
constexpr const char* kRelative = "relative URL without a base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadPort = "invalid port number";
constexpr const char* kBadIpv4 = "invalid IPv4 address";
constexpr const char* kBadIpv6 = "invalid IPv6 address";
constexpr const char* kBadDomainChar = "invalid domain character";
constexpr const char* kIdna = "international domain names are not supported";

using webview::failure;
using webview::TextResult;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed is_hex. Setting bit 0x20 folds the case: 'B' becomes 'b', which
// gives 1 + 10 = 11.
int hex_value(char c) {
  return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
// Changes ASCII letters only and does not depend on the locale, unlike std::tolower.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// The percent-encode sets; each includes the ones before it.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The first test catches control characters, DEL and all bytes from 0x80 up, which is why c must
// be unsigned. '%' is in none of the sets, so text that is already escaped is not escaped twice.
// The backtick is escaped in fragments and paths but not in queries.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      // The range from '[' to '^' covers '[', '\', ']' and '^'.
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      // Room for '%', two digits and the terminator. A negative char would print as more than two
      // digits and be cut off, hence the unsigned copy above.
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    } else {
      out += ch;
    }
  }
}

// The result may hold any byte, a NUL or a delimiter included, so checks on forbidden characters
// must come after decoding.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hexadecimal escape is copied as it stands. Decoding is a single pass:
    // "%2525" gives "%25", not "%".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Being listed here changes more than the port: backslashes count as slashes, the host is read as
// a domain or IP address, and an empty path becomes "/".
constexpr std::array<std::pair<std::string_view, int>, 6> kSpecial{{
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// The default port of a special scheme (-1 for file), or nothing for other schemes.
std::optional<int> special_port(std::string_view scheme) {
  for (const auto& [name, port] : kSpecial) {
    if (name == scheme) return port;
  }
  return std::nullopt;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// '%' is refused only here. A domain has been percent-decoded by now, so a '%' left in it is a
// literal one, while an opaque host keeps its escapes.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// One IPv4 number: decimal, 0x hexadecimal or 0 octal; false when it is none of them.
bool ipv4_number(std::string_view s, uint64_t& out) {
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // "0x" with no digits after it is accepted and counts as 0.
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    // A lone "0" is too short for this branch and is read as decimal. "09" does come here and is
    // refused, as 9 is no octal digit.
    base = 8;
    s.remove_prefix(1);
  }
  out = 0;
  for (char c : s) {
    const bool ok = base == 16 ? is_hex(c) : base == 8 ? (c >= '0' && c <= '7') : is_digit(c);
    if (!ok) return false;
    out = out * base + (base == 16 ? hex_value(c) : c - '0');
    if (out > 0xFFFFFFFFull) out = 0x100000000ull;  // stays "too large" without overflow
  }
  return true;
}

// Yields at least one part, even for empty text, so parts.back() needs no check. The parts are
// views into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Whether the Standard reads the host as an IPv4 address: its last label is a number.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  // One trailing dot is ignored, so "127.0.0.1." still counts as an address.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Any run of digits is enough, even one that parse_ipv4 will refuse: "09" makes the host an
  // invalid address, not a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  uint64_t ignored;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         ipv4_number(last, ignored);
}

TextResult<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure(kBadIpv4);
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    uint64_t n;
    if (part.empty() || !ipv4_number(part, n)) return failure(kBadIpv4);
    numbers.push_back(n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return failure(kBadIpv4);
  }
  // The last number fills all the bytes the others leave. "0x7f.1" has two numbers, so the last
  // may go up to 2^24 - 1, and the sum is 127 * 2^24 + 1, that is 127.0.0.1. With a single number
  // the limit is 2^32.
  const uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return failure(kBadIpv4);
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(address >> 24),
                unsigned(address >> 16 & 255), unsigned(address >> 8 & 255),
                unsigned(address & 255));
  return std::string(text);
}

// Reads the text between the brackets into eight 16-bit pieces and writes them back in shortest
// form. piece is the next one to fill, and compress remembers the index just after a "::".
TextResult<std::string> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t i = 0;
  const size_t n = input.size();
  if (i < n && input[i] == ':') {
    if (i + 1 >= n || input[i + 1] != ':') return failure(kBadIpv6);
    i += 2;
    compress = ++piece;
  }
  while (i < n) {
    if (piece == 8) return failure(kBadIpv6);
    if (input[i] == ':') {
      if (compress) return failure(kBadIpv6);
      ++i;
      // "::" itself takes up one zero piece, so it stands for at least one. A second "::" is
      // refused above, as the split between the two would be ambiguous.
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && i < n && is_hex(input[i])) {
      value = value * 16 + hex_value(input[i]);
      ++i;
      ++length;
    }
    if (i < n && input[i] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return failure(kBadIpv6);
      // The digits just read as hexadecimal are the first decimal number, so step back and read
      // them again. Two free pieces are needed for the four numbers.
      i -= length;
      if (piece > 6) return failure(kBadIpv6);
      size_t numbers_seen = 0;
      while (i < n) {
        std::optional<uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[i] == '.' && numbers_seen < 4) {
            ++i;
          } else {
            return failure(kBadIpv6);
          }
        }
        if (i >= n || !is_digit(input[i])) return failure(kBadIpv6);
        while (i < n && is_digit(input[i])) {
          const uint32_t digit = input[i] - '0';
          if (!ipv4_piece) {
            // A number that starts with 0 may have no further digit, so "01" is refused while "0"
            // passes.
            ipv4_piece = digit;
          } else if (*ipv4_piece == 0) {
            return failure(kBadIpv6);
          } else {
            ipv4_piece = *ipv4_piece * 10 + digit;
          }
          if (*ipv4_piece > 255) return failure(kBadIpv6);
          ++i;
        }
        // Two decimal numbers share one piece: 192.168 gives 192 * 256 + 168 = 0xc0a8.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return failure(kBadIpv6);
      break;
    }
    if (i < n && input[i] == ':') {
      ++i;
      // A single colon at the end has no piece after it. In "1::" the second colon is still to
      // come, so that form passes.
      if (i >= n) return failure(kBadIpv6);
    } else if (i < n) {
      return failure(kBadIpv6);
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Move the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "1::2" piece is 3 and compress is 2, so one swap takes the 2 from index 2 to index 7.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return failure(kBadIpv6);
  }
  // The longest run of two or more zero pieces is written as "::".
  size_t best_start = 8, best_length = 1;
  for (size_t s = 0; s < 8;) {
    size_t e = s;
    while (e < 8 && address[e] == 0) ++e;
    // Strictly longer, so the first of two equal runs wins: 1:0:0:2:0:0:3:0 is written
    // 1::2:0:0:3:0. Starting at length 1 leaves a lone zero as "0".
    if (e - s > best_length) {
      best_start = s;
      best_length = e - s;
    }
    s = e == s ? s + 1 : e;
  }
  std::string out = "[";
  for (size_t p = 0; p < 8; ++p) {
    if (p == best_start) {
      // Unless the run starts the address, the piece before it has already written one colon.
      out += p == 0 ? "::" : ":";
      p += best_length - 1;
      continue;
    }
    char text[8];
    std::snprintf(text, sizeof text, "%x", address[p]);
    out += text;
    if (p != 7) out += ':';
  }
  return out + "]";
}

// Brackets mean IPv6 for any scheme. Otherwise only special schemes get decoding, lower case and
// the IPv4 reading.
TextResult<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input[0] == '[') {
    if (input.back() != ']') return failure(kBadIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    // An opaque host: kept as written, C0 controls and non-ASCII percent-encoded.
    for (char c : input) {
      if (forbidden_host(static_cast<unsigned char>(c))) return failure(kBadDomainChar);
    }
    std::string out;
    append_encoded(out, input, EncodeSet::C0);
    return out;
  }
  // Decode before checking, so that an escaped byte meets the same rules as a plain one: "a%25b"
  // becomes "a%b" and is refused. Labels such as "xn--bcher-kva" are plain ASCII and pass
  // unchanged.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return failure(kIdna);
    c = lower(c);
  }
  if (domain.empty()) return failure(kEmptyHost);
  for (char c : domain) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return failure(kBadDomainChar);
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Matches "..", and the forms with one or both dots written as %2e in either case, so an escaped
// dot cannot slip past the path resolution.
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) return s[0] == '.' ? (s.substr(1) == "%2e" || s.substr(1) == "%2E")
                                        : (s[3] == '.' && (s.substr(0, 3) == "%2e" ||
                                                           s.substr(0, 3) == "%2E"));
  return s.size() == 6 && (s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e') &&
         (s[3] == '%' && s[4] == '2' && (s[5] | 0x20) == 'e');
}

// A path of segments, each percent-encoded, with "." and ".." resolved.
std::string parse_path(std::string_view input, bool special) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    size_t end = start;
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
    const std::string_view segment = input.substr(start, end - start);
    const bool last = end >= input.size();
    if (is_double_dot(segment)) {
      // At the root there is nothing to remove, and the extra ".." is dropped.
      if (!segments.empty()) segments.pop_back();
      // A final ".." or "." leaves an empty segment, which keeps the trailing slash: "/b/."
      // becomes "/b/". The list is thus never empty at the end, and the path starts with '/'.
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, segment, EncodeSet::Path);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }
  std::string path;
  for (const std::string& s : segments) (path += '/') += s;
  return path;
}

}  // namespace

// The text is stored without encoding, so it must be encoded already; a '#' in it would read as
// the start of the fragment in href. No value removes the '?', while an empty string keeps it.
void Url::set_query(std::optional<std::string> query) {
  query_ = std::move(query);
  serialise();
}

void Url::serialise() {
  href_ = scheme_ + ':';
  if (host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) (href_ += ':') += password_;
      href_ += '@';
    }
    href_ += *host_;
    if (port_) (href_ += ':') += std::to_string(*port_);
  } else if (path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    href_ += "/.";  // keeps a path starting with an empty segment from reading as a host
  }
  href_ += path_;
  if (query_) (href_ += '?') += *query_;
  if (fragment_) (href_ += '#') += *fragment_;
}

// The URL must be absolute, as there is no base to resolve against. The views into input are valid
// only inside this call, so each part is copied into url.
TextResult<Url> parse_url(std::string_view raw) {
  // Surrounding C0 controls and spaces go, and tabs and line breaks anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view rest = input;

  Url url;
  size_t colon = 0;
  if (rest.empty() || !is_alpha(rest[0])) return failure(kRelative);
  while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) ||
                                 rest[colon] == '+' || rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  if (colon >= rest.size() || rest[colon] != ':') return failure(kRelative);
  for (char c : rest.substr(0, colon)) url.scheme_ += lower(c);
  rest.remove_prefix(colon + 1);
  const std::optional<int> default_port = special_port(url.scheme_);
  const bool special = default_port.has_value();
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // The fragment and the query end the URL, whatever comes before them.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_.emplace();
    append_encoded(*url.fragment_, rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  if (size_t mark = rest.find('?'); mark != std::string_view::npos) {
    url.query_.emplace();
    append_encoded(*url.query_, rest.substr(mark + 1),
                   special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, mark);
  }

  const bool has_authority = special ? url.scheme_ != "file" || (rest.size() >= 2 &&
                                                                 is_slash(rest[0]) &&
                                                                 is_slash(rest[1]))
                                     : rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
  if (has_authority) {
    // Special schemes take any run of slashes before the authority; file takes exactly two.
    if (url.scheme_ == "file") {
      rest.remove_prefix(2);
    } else if (special) {
      while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    if (url.scheme_ != "file") {
      // The last '@' ends the user information and the first ':' splits it, so "user:p@ss@h" gives
      // the password "p%40ss" and the host "h".
      if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const size_t split_at = userinfo.find(':');
        append_encoded(url.username_, userinfo.substr(0, split_at), EncodeSet::Userinfo);
        if (split_at != std::string_view::npos) {
          append_encoded(url.password_, userinfo.substr(split_at + 1), EncodeSet::Userinfo);
        }
        authority.remove_prefix(at + 1);
      }
      // The port follows the last ':' outside brackets.
      size_t port_colon = std::string_view::npos;
      // Colons inside brackets belong to an IPv6 address: in "[::1]:8080" the scan passes over
      // them and stops at the one before 8080.
      bool in_brackets = false;
      for (size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
          port_colon = i;
          break;
        }
      }
      if (port_colon != std::string_view::npos) {
        const std::string_view port = authority.substr(port_colon + 1);
        authority = authority.substr(0, port_colon);
        if (!port.empty()) {
          uint32_t value = 0;
          for (char c : port) {
            if (!is_digit(c)) return failure(kBadPort);
            value = value * 10 + static_cast<uint32_t>(c - '0');
            // Checked after each digit, so value cannot overflow however long the port text is.
            if (value > 65535) return failure(kBadPort);
          }
          if (!default_port || static_cast<int>(value) != *default_port) {
            url.port_ = static_cast<uint16_t>(value);
          }
        }
      }
      if (authority.empty() && special) return failure(kEmptyHost);
      // Other schemes may have an empty host, but not together with a port or credentials.
      if (authority.empty() && (url.port_ || !url.username_.empty() || !url.password_.empty())) {
        return failure(kEmptyHost);
      }
    }
    if (authority.empty()) {
      url.host_ = std::string();
    } else {
      auto host = parse_host(authority, special);
      if (!host) return failure(host.error());
      url.host_ = url.scheme_ == "file" && *host == "localhost" ? std::string() : *host;
    }
  }

  if (url.scheme_ == "file" && !url.host_) url.host_ = std::string();  // file URLs always have one

  if (special || has_authority || (!rest.empty() && rest[0] == '/')) {
    if (rest.empty() && !special) {
      url.path_.clear();  // "other://h" has no path at all
    } else {
      // parse_path puts a '/' before each segment, so the leading one is taken off here. Only one
      // goes: "//a" keeps its empty first segment.
      if (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
      url.path_ = parse_path(rest, special);
    }
  } else {
    // An opaque path, as of "mailto:" or "data:".
    append_encoded(url.path_, rest, EncodeSet::C0);
  }
  url.serialise();
  return url;
}

// Pairs keep their order and their duplicates. A piece without '=' is a name with an empty value,
// and only the first '=' splits, so "a=b=c" gives the value "b=c".
std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view piece : split(query, '&')) {
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    // '+' must become a space before decoding, otherwise an escaped plus, %2B, would be turned
    // into a space as well.
    for (char& c : name) c = c == '+' ? ' ' : c;
    for (char& c : value) c = c == '+' ? ' ' : c;
    pairs.emplace_back(percent_decode(name), percent_decode(value));
  }
  return pairs;
}

}  // namespace mv::updater

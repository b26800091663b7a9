// Absolute URLs parsed and written back as the URL Standard does: lower-cased hosts, IPv4 and
// IPv6 forms, dot segments resolved, default ports left out, and the path, query, fragment and
// user-info percent-encode sets (so braces in a path are encoded while braces in a query stay).
// Non-ASCII bytes in those parts are percent-encoded as they are (UTF-8). A host that needs
// the Standard's international domain mapping is refused; one in its ASCII "xn--" form passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webview/text_result.h"

namespace mv::updater {

class Url {
 public:
  // The whole URL as the Standard serialises it.
  const std::string& href() const { return href_; }
  // Lower case, without the ':'.
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host (an IPv6 address in brackets), or nothing.
  const std::optional<std::string>& host() const { return host_; }
  // Only when given and not the scheme's default.
  std::optional<uint16_t> port() const { return port_; }
  // The serialised path: "/a/b", or an opaque path such as "a@b" of "mailto:a@b".
  const std::string& path() const { return path_; }
  // Without the '?' or '#'.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // Replaces the query (already percent-encoded) and the serialisation with it.
  void set_query(std::optional<std::string> query);

 private:
  friend webview::TextResult<Url> parse_url(std::string_view input);
  void serialise();

  std::string href_, scheme_, username_, password_, path_;
  std::optional<std::string> host_, query_, fragment_;
  std::optional<uint16_t> port_;
};

// Parses an absolute URL. Failures: "relative URL without a base", "empty host",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "international domain names are not supported".
webview::TextResult<Url> parse_url(std::string_view input);

// The name and value pairs of an application/x-www-form-urlencoded text ('+' is a space,
// percent-escapes decoded, empty pieces skipped).
std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view query);

}  // namespace mv::updater

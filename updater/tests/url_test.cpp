/*
 * Table-driven checks of parse_url and form_urlencoded_pairs. One table pairs inputs with the
 * exact normalised href, a second pairs inputs with the exact error text, and the other tests look
 * at the accessors and at form decoding. Comparing href covers parsing and serialising together,
 * since that text is rebuilt from the parsed parts. A changed message or encode set therefore
 * shows up here.
 */
#include "updater/url.h"

#include <gtest/gtest.h>

namespace mv::updater {
namespace {

// Braces are escaped in a path but kept in a query, so {{target}} turns into %7B%7Btarget%7D%7D
// before the '?' and stays as written after it; code that looks for placeholders in an href meets
// both forms. The %7b row keeps its lower case because an escape already present is not touched.
TEST(Url, SerialisesAsTheStandardDoes) {
  const struct {
    const char* input;
    const char* href;
  } cases[] = {
      {"https://updates.example.com/updates/lw/morvast/{{target}}-{{arch}}-{{bundle_type}}/"
       "{{current_version}}",
       "https://updates.example.com/updates/lw/morvast/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D-"
       "%7B%7Bbundle_type%7D%7D/%7B%7Bcurrent_version%7D%7D"},
      {"https://h/p?v={{current_version}}&t={{target}}",
       "https://h/p?v={{current_version}}&t={{target}}"},
      {"HTTPS://Example.COM:443/a/./b/../c", "https://example.com/a/c"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://h/a/%2e%2E/b/.", "http://h/b/"},
      {"http://h//a", "http://h//a"},
      {"https:\\\\h\\a\\b", "https://h/a/b"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.0.0.1.:9/x", "http://127.0.0.1:9/x"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
      {"https://h/\xc3\xa4?q=\xc3\xa4#\xc3\xa4", "https://h/%C3%A4?q=%C3%A4#%C3%A4"},
      {"https://h/a b?c d'#e f`", "https://h/a%20b?c%20d%27#e%20f%60"},
      {"other://h/?'", "other://h/?'"},
      {"https://h/%7b", "https://h/%7b"},
      {"https://user:p@ss@h/", "https://user:p%40ss@h/"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
      {"  https://h/a\tb\n ", "https://h/ab"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"file://localhost/etc", "file:///etc"},
      {"mailto:a@b", "mailto:a@b"},
      {"other://h/a/../b", "other://h/b"},
      {"other:/a/..//b", "other:/.//b"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    // An input that fails to parse ends the whole test, because the next line needs a value. A
    // wrong href is only an EXPECT, so the remaining rows still run.
    ASSERT_TRUE(url.ok()) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

// The message depends on which check is reached first. 1.2.3.4.5 and 09.1 end in a numeric label,
// so they are read as IPv4 and fail there instead of passing as names.
TEST(Url, RefusesWhatTheStandardRefuses) {
  const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {"updates/x", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"1http://h/", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://u@/", "empty host"},
      {"https://h:65536/", "invalid port number"},
      {"https://h:8a/", "invalid port number"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://09.1/", "invalid IPv4 address"},
      {"http://[1:2]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"https://b\xc3\xbc" "cher.example/", "international domain names are not supported"},
      {"https://b%C3%BCcher.example/", "international domain names are not supported"},
      {"https://a<b/", "invalid domain character"},
      {"https://a%25b/", "invalid domain character"},
      {"other://a b/", "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_FALSE(url.ok()) << c.input << " gave " << url->href();
    EXPECT_EQ(url.error(), c.error) << c.input;
  }
}

TEST(Url, GivesItsParts) {
  auto url = parse_url("https://u:pw@Updates.Example:8443/a%20b/c?x=1&y#frag");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "u");
  EXPECT_EQ(url->password(), "pw");
  EXPECT_EQ(url->host(), "updates.example");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a%20b/c");
  EXPECT_EQ(url->query(), "x=1&y");
  EXPECT_EQ(url->fragment(), "frag");
  // Setting the query rebuilds href at once, and the fragment stays behind the new query.
  url->set_query("x=1&y&channel=stable");
  EXPECT_EQ(url->href(), "https://u:pw@updates.example:8443/a%20b/c?x=1&y&channel=stable#frag");

  auto plain = parse_url("https://h");
  ASSERT_TRUE(plain.ok());
  // A missing port is reported as nothing, not as 443.
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->query(), std::nullopt);
  EXPECT_EQ(plain->path(), "/");
}

TEST(Url, DecodesFormQueries) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // %74 is 't', and the empty piece between the two '&' yields no pair.
  EXPECT_EQ(form_urlencoded_pairs("Channel=be%74a&&a=1+2"),
            (Pairs{{"Channel", "beta"}, {"a", "1 2"}}));
  // An empty name or a missing '=' still gives a pair, and malformed escapes pass through
  // unchanged.
  EXPECT_EQ(form_urlencoded_pairs("=x&y&%zz=%4"), (Pairs{{"", "x"}, {"y", ""}, {"%zz", "%4"}}));
  EXPECT_EQ(form_urlencoded_pairs(""), Pairs{});
}

}  // namespace
}  // namespace mv::updater

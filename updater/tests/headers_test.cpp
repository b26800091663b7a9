#include "updater/headers.h"

#include <gtest/gtest.h>

namespace mv::updater {
namespace {

TEST(HeaderMap, NamesIgnoreCaseAndOrderIsKept) {
  HeaderMap headers;
  headers.append("Accept", "application/json");
  headers.append("X-Trace", "1");
  headers.append("x-trace", "2");
  headers.append("User-Agent", "lw-updater/0.1.0");
  EXPECT_EQ(*headers.get("ACCEPT"), "application/json");
  EXPECT_EQ(headers.get_all("X-TRACE"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(headers.get("Missing"), nullptr);

  headers.insert("X-TRACE", "3");
  std::vector<std::string> order;
  for (const auto& [name, value] : headers) order.push_back(name + "=" + value);
  EXPECT_EQ(order, (std::vector<std::string>{"Accept=application/json", "X-Trace=3",
                                             "User-Agent=lw-updater/0.1.0"}));
  headers.remove("accept");
  EXPECT_FALSE(headers.contains("Accept"));
  EXPECT_EQ(headers.size(), 2u);
}

TEST(HeaderMap, ValidatesNamesAndValues) {
  for (const char* name : {"Accept", "x-a_b.c~1", "!#$%&'*+-.^_`|~"}) {
    EXPECT_TRUE(is_valid_header_name(name)) << name;
  }
  for (const char* name : {"", "a b", "a:b", "\xc3\xa4", "a\"", "(a)", "a/b"}) {
    EXPECT_FALSE(is_valid_header_name(name)) << name;
  }
  for (const char* value : {"", "text/html; q=0.9", "a\tb", "caf\xc3\xa9"}) {
    EXPECT_TRUE(is_valid_header_value(value)) << value;
  }
  for (const char* value : {"a\nb", "a\rb", "\x7f", "\x01"}) {
    EXPECT_FALSE(is_valid_header_value(value)) << value;
  }
}

}  // namespace
}  // namespace mv::updater

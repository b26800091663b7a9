/*
 * Checks that version text is parsed, ordered and written back consistently. The parsing table
 * calls parse_semver directly because it needs the refusals too; the ordering and writing tests
 * use a helper that turns a refusal into a test failure. Ordering compares all pairs of an
 * ascending list, so both directions and equality are covered.
 */
#include "webview/semver.h"

#include <gtest/gtest.h>

namespace {

using mv::webview::SemVer;

TEST(SemVer, ParsesOnlyWholeVersions) {
  // `v` counts only where `ok` is true. Leading zeros are refused in "01.0.4" and "1.0.4-01" but
  // kept in build metadata ("007"); twenty nines do not fit in 64 bits.
  const struct {
    const char* text;
    bool ok;
    SemVer v;
  } cases[] = {
      {"1.0.4", true, {1, 0, 4, "", ""}},
      {"0.0.0", true, {0, 0, 0, "", ""}},
      {"10.20.30-rc.1+build.5", true, {10, 20, 30, "rc.1", "build.5"}},
      {"1.2.3-alpha-1", true, {1, 2, 3, "alpha-1", ""}},
      {"1.2.3+007", true, {1, 2, 3, "", "007"}},
      {"1.0", false, {}},
      {"1.0.4.5", false, {}},
      {"01.0.4", false, {}},
      {"1.0.4-", false, {}},
      {"1.0.4-01", false, {}},
      {"1.0.4-a..b", false, {}},
      {"v1.0.4", false, {}},
      {" 1.0.4", false, {}},
      {"1.0.x", false, {}},
      {"99999999999999999999.0.0", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto r = mv::webview::parse_semver(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.v) << c.text;
    }
  }
}

}  // namespace

namespace {

SemVer parsed(const char* text) {
  auto r = mv::webview::parse_semver(text);
  // EXPECT, as ASSERT needs a function that returns void; the default value lets the test go on.
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : SemVer{};
}

TEST(SemVer, OrdersByPrecedenceThenBuildMetadata) {
  // Each version ranks strictly below the next.
  const char* chain[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+1", "1.0.0+01", "1.0.0+9", "1.0.0+a",
      "1.0.0+a.1", "1.0.4-rc.1", "1.0.4", "1.0.4+build.7", "1.0.5-beta.1", "1.0.10", "1.1.0",
      "2.0.0", "18446744073709551615.0.0",
  };
  const size_t n = std::size(chain);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      const auto order = mv::webview::semver_order(parsed(chain[i]), parsed(chain[j]));
      // The indexes compare to a std::strong_ordering as well: for i = 7 and j = 8, "1.0.0" must
      // rank below "1.0.0+1".
      EXPECT_EQ(order, i <=> j) << chain[i] << " vs " << chain[j];
    }
  }
  // Both numbers are past 64 bits. Twenty digits rank below twenty-one, though as plain text "9"
  // sorts after "1".
  EXPECT_EQ(mv::webview::semver_order(parsed("1.0.0-x.99999999999999999999"),
                                      parsed("1.0.0-x.100000000000000000000")),
            std::strong_ordering::less);
}

TEST(SemVer, WritesTheTextItReads) {
  for (const char* text : {"1.0.4", "0.0.0", "10.20.30-rc.1+build.5", "1.2.3+007", "1.2.3-a-1"}) {
    EXPECT_EQ(mv::webview::semver_text(parsed(text)), text);
  }
  auto r = mv::webview::parse_semver("v1.0.4");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "`v1.0.4` is not a semantic version");
}

}  // namespace

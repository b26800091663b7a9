/*
 * Runs a table of texts through parse_semver and checks the verdict and, for accepted texts, the
 * five parsed parts. Several refused rows are valid but for one extra character, so a parser that
 * stops at a good prefix fails.
 */
#include "webview/semver.h"

#include <gtest/gtest.h>

namespace {

using mv::webview::SemVer;

TEST(SemVer, ParsesOnlyWholeVersions) {
  const struct {
    const char* text;
    bool ok;
    // Compared only when ok is true; refused rows leave it empty.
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

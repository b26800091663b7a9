/*
 * Tests for RFC 3339 date-times. Two of them run tables of texts through parse_rfc3339: accepted
 * ones are compared by their Unix seconds and then printed again by format_rfc3339, refused ones
 * must give one fixed complaint. The last test orders parsed instants that were written with
 * different offsets.
 */
#include "updater/rfc3339.h"

#include <gtest/gtest.h>

namespace mv::updater {
namespace {

TEST(Rfc3339, FormatsBackAsWritten) {
  // `formatted` differs from `text` where the spelling is normalised: a lower-case t or a space
  // becomes T, z and -00:00 become Z, .1000 loses its trailing zeros and a tenth fraction digit is
  // dropped.
  const struct {
    const char* text;
    const char* formatted;
    int64_t unix_seconds;
  } cases[] = {
      {"1985-04-12T23:20:50.52Z", "1985-04-12T23:20:50.52Z", 482196050},
      {"1996-12-19T16:39:57-08:00", "1996-12-19T16:39:57-08:00", 851042397},
      {"1990-12-31T23:59:59-00:00", "1990-12-31T23:59:59Z", 662687999},
      {"2026-03-01T00:00:00.000000001+05:30", "2026-03-01T00:00:00.000000001+05:30",
       1772303400},
      {"2024-02-29t12:00:00.1000z", "2024-02-29T12:00:00.1Z", 1709208000},
      {"2024-01-01 00:00:00.1234567891Z", "2024-01-01T00:00:00.123456789Z", 1704067200},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z", -1},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed->unix_seconds, c.unix_seconds) << c.text;
    EXPECT_EQ(format_rfc3339(*parsed), c.formatted);
  }
}

TEST(Rfc3339, RefusesTextsThatAreNotDateTimes) {
  for (const char* text :
       {"2026-01-01T00:00:00", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
        "2026-04-31T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T00:60:00Z",
        "2026-01-01T00:00:60Z", "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00+0100",
        "2026-01-01T00:00:00+24:00", "2026-01-01T00:00:00Z ", "2026-1-01T00:00:00Z",
        "2026-01-01", "", "2026-01-01X00:00:00Z", "+2026-01-01T00:00:00Z"}) {
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), "input is not an RFC 3339 date-time");
  }
}

TEST(Rfc3339, ComparesInstantsAcrossOffsets) {
  // In UTC both a and b are 10:00:00, c is half a second later, and d, 06:00:01 plus four hours,
  // is 10:00:01.
  auto a = parse_rfc3339("2026-05-01T12:00:00+02:00");
  auto b = parse_rfc3339("2026-05-01T10:00:00Z");
  auto c = parse_rfc3339("2026-05-01T10:00:00.5Z");
  auto d = parse_rfc3339("2026-05-01T06:00:01-04:00");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
  EXPECT_TRUE(*a == *b);
  EXPECT_TRUE(*b < *c);
  EXPECT_TRUE(*c < *d);
  EXPECT_TRUE(*d > *a);
}

}  // namespace
}  // namespace mv::updater

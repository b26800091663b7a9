#include "util/format.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>

namespace mv {
namespace {

TEST(FormatHumanSize, Table) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1152, "1.13 KB"},  // 1.125: half up from the decimal text, not from the double
      {1536, "1.50 KB"},
      {10239, "10.00 KB"},      // 9.999... carries into the units
      {1048575, "1024.00 KB"},  // rounds up while the unit stays KB
      {1048576, "1.00 MB"},
      {1073741824, "1.00 GB"},
      {1099511627776, "1.00 TB"},
      {1125899906842624, "1024.00 TB"},  // nothing above TB
      {std::numeric_limits<uint64_t>::max(), "16777216.00 TB"},
  };
  for (const auto& c : cases) {
    char buffer[kHumanSizeBufferBytes];
    EXPECT_EQ(format_human_size(c.bytes, buffer), c.text) << c.bytes;
  }
}

TEST(FormatIsoUtc, Table) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-5, "1970-01-01T00:00:00Z"},
      {std::numeric_limits<int64_t>::min(), "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:01Z"},
      {94694399, "1972-12-31T23:59:59Z"},   // last second of a leap year
      {951782400, "2000-02-29T00:00:00Z"},  // leap day of a year divisible by 400
      {1700000000, "2023-11-14T22:13:20Z"},
      {4107456000, "2100-02-28T00:00:00Z"},
      {4107456000 + 86400, "2100-03-01T00:00:00Z"},  // 2100 is no leap year
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {3155633032780799, "99999999-12-31T23:59:59Z"},  // fills the 24-byte buffer exactly
      {3155633032780800, "1970-01-01T00:00:00Z"},      // a ninth year digit does not fit
      {std::numeric_limits<int64_t>::max(), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    char buffer[kIsoUtcBufferBytes];
    EXPECT_EQ(format_iso_utc(c.seconds, buffer), c.text) << c.seconds;
  }
}

TEST(FormatDigestHex, LowerCaseHighNibbleFirst) {
  uint8_t digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i * 8 + 7);
  char buffer[kDigestHexChars];
  EXPECT_EQ(format_digest_hex(digest, buffer),
            "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

TEST(ParseDigestHex, TakesExactly64DigitsOfEitherCase) {
  const std::string lower = "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff";
  std::string mixed = lower;
  for (size_t i = 0; i < mixed.size(); i += 3) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  for (const std::string& hex : {lower, mixed}) {
    uint8_t digest[32] = {};
    ASSERT_TRUE(parse_digest_hex(hex, digest)) << hex;
    char buffer[kDigestHexChars];
    EXPECT_EQ(format_digest_hex(digest, buffer), lower);
  }
  for (const std::string& bad : {lower.substr(1), lower + "0", std::string("g").append(lower, 1),
                                 lower.substr(0, 63) + " ", std::string()}) {
    uint8_t digest[32];
    EXPECT_FALSE(parse_digest_hex(bad, digest)) << bad;
  }
}

}  // namespace
}  // namespace mv

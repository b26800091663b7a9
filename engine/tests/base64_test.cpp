/*
 * Checks that bytes and Base64 text convert both ways and that text no encoder would write is
 * refused. The round trips show that decoding adds to what the output string already holds, the
 * refusals that a failed decode leaves it as it was. The last test asks base64_check which rule a
 * text breaks, and where.
 */
#include "util/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace mv {
namespace {

std::string encode(std::string_view bytes) {
  std::string out;
  base64_append_encoded(bytes, out);
  return out;
}

TEST(Base64, EncodesAndDecodesTheStandardForm) {
  const struct {
    // Bytes with a zero inside need an explicit length, since a string_view made from a plain
    // literal ends at its first zero.
    std::string_view bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"/tmp/f/a", "L3RtcC9mL2E="},
      {std::string_view("\xff\xfe\0\x80?", 5), "//4AgD8="},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.bytes), c.text);
    std::string decoded = "kept:";
    ASSERT_EQ(base64_append_decoded(c.text, decoded), Error::None) << c.text;
    EXPECT_EQ(decoded, "kept:" + std::string(c.bytes)) << c.text;
  }

  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // Steps of 37 give lengths 0, 37, 74 and on to 222, which leave 0, 1 and 2 bytes over from whole
  // triples in turn, so no padding, two '=' and one '=' are each met.
  for (size_t len = 0; len <= all.size(); len += 37) {
    std::string back;
    ASSERT_EQ(base64_append_decoded(encode(all.substr(0, len)), back), Error::None);
    EXPECT_EQ(back, all.substr(0, len));
  }
}

TEST(Base64, RefusesWhatAnEncoderWouldNotWrite) {
  const char* cases[] = {
      "YQ=",       // bad length
      "YQ",        // padding left out
      "Y",         // bad length
      "Y===",      // three '='
      "====",      // padding only
      "YQ==YQ==",  // padding before the end
      "Y=Q=",      // padding inside the last quantum
      "YR==",      // bits past the last byte are not zero
      "YWJ=",      // the same, with two bytes
      "YQ-_",      // the URL-safe alphabet
      "YW J",      // a space
      "YWJ\n",     // a line break
      "YWJ\xc3",   // a byte outside ASCII
  };
  for (const char* text : cases) {
    std::string out = "kept";
    EXPECT_EQ(base64_append_decoded(text, out), Error::InvalidBase64) << text;
    EXPECT_EQ(out, "kept") << text;
  }
}

TEST(Base64, NamesTheFirstRuleBroken) {
  const struct {
    std::string_view text;
    Base64Fault fault;
    uint8_t symbol;
    // The index of the symbol at fault; for a length fault, the number of symbols before the
    // padding, 5 in YWJjZ===; for a padding fault, 0.
    size_t offset;
  } cases[] = {
      {"YQ*=", Base64Fault::InvalidSymbol, '*', 2},
      {"YQ=*", Base64Fault::InvalidSymbol, '*', 3},
      {"YQ==YQ==", Base64Fault::InvalidSymbol, '=', 2},
      {"Y=Q=", Base64Fault::InvalidSymbol, '=', 1},
      {std::string_view("YW\0J", 4), Base64Fault::InvalidSymbol, 0, 2},
      {"YR==", Base64Fault::InvalidLastSymbol, 'R', 1},
      {"YWJ=", Base64Fault::InvalidLastSymbol, 'J', 2},
      {"Y", Base64Fault::InvalidLength, 0, 1},
      {"YWJjZ===", Base64Fault::InvalidLength, 0, 5},
      {"YQ", Base64Fault::InvalidPadding, 0, 0},
      {"YQ=", Base64Fault::InvalidPadding, 0, 0},
      {"YQ===", Base64Fault::InvalidPadding, 0, 0},
      {"YWJj=", Base64Fault::InvalidPadding, 0, 0},
      {"====", Base64Fault::InvalidPadding, 0, 0},
  };
  // An '=' is itself at fault when an alphabet symbol follows it, as in Y=Q=, but in YQ=* the '*'
  // is named.
  for (const auto& c : cases) {
    const Base64Check check = base64_check(c.text);
    EXPECT_EQ(check.fault, c.fault) << c.text;
    EXPECT_EQ(check.symbol, c.symbol) << c.text;
    EXPECT_EQ(check.offset, c.offset) << c.text;
  }
  EXPECT_EQ(base64_check("YWI=").decoded_length, 2u);
  EXPECT_EQ(base64_check("").fault, Base64Fault::None);
}

}  // namespace
}  // namespace mv

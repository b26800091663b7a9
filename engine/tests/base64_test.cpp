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

}  // namespace
}  // namespace mv

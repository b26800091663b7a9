#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "counting_resource.h"
#include "util/file_util.h"

namespace mv {
namespace {

using test::CountingResource;

const std::string kFffd = "\xEF\xBF\xBD";

struct Case {
  std::string input;
  std::string expected;
};

// Inputs that must come back unchanged, as the same bytes without a copy.
const std::string kValid[] = {
    "",
    std::string(16, 'a'),
    std::string(32, 'b'),
    std::string(15, 'c') + "\xC3\xA9",      // two-byte sequence across the first 16-byte block
    std::string(16, 'd') + "\xE2\x82\xAC",  // three bytes after a whole ASCII block
    "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",    // U+1F600 and U+10FFFF
    "\xED\x9F\xBF\xEE\x80\x80",             // either side of the surrogates
    "caf\xC3\xA9/\x7F",
};

// Ill-formed input: each maximal subpart becomes one U+FFFD.
const Case kRepairs[] = {
    {"\xFF", kFffd},
    {"\x80", kFffd},
    {"\xE2\x82", kFffd},                      // truncated at the end: one for both bytes
    {"\xE2\x41", kFffd + "A"},                // the byte that does not fit starts afresh
    {"\xF0\x80", kFffd + kFffd},              // 0x80 is not allowed after F0
    {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // encoded surrogate
    {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
    {"\xC0\xAF", kFffd + kFffd},                          // overlong
    {"\xE0\x9F\x80", kFffd + kFffd + kFffd},              // overlong three-byte form
    {"\xF1\x80\x80", kFffd},                              // four-byte sequence cut after three
    {"\xC3\x28", kFffd + "("},
    {std::string(16, 'x') + "\xFE" + "y", std::string(16, 'x') + kFffd + "y"},
    {std::string(15, 'x') + "\xE2\x82", std::string(15, 'x') + kFffd},
    {"a\xF5\xC3\xA9\xE2\x82\xACz\xC2", "a" + kFffd + "\xC3\xA9\xE2\x82\xACz" + kFffd},
};

TEST(SanitizeUtf8, WellFormedInputIsReturnedWithoutACopy) {
  for (const std::string& input : kValid) {
    CountingResource alloc;
    Result<std::string_view> out = sanitize_utf8(&alloc, input);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->data(), input.data()) << input;
    EXPECT_EQ(out->size(), input.size());
    EXPECT_EQ(alloc.allocations(), 0u) << input;
    EXPECT_TRUE(is_valid_utf8(input));
  }
}

TEST(SanitizeUtf8, RepairsEachMaximalSubpart) {
  for (const Case& c : kRepairs) {
    const std::string before = c.input;
    CountingResource alloc;
    Result<std::string_view> out = sanitize_utf8(&alloc, c.input);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.expected) << testing::PrintToString(c.input);
    EXPECT_EQ(c.input, before);
    EXPECT_FALSE(is_valid_utf8(c.input));
    free_bytes(&alloc, *out);  // the resource checks the block is freed with its exact size
  }
}

TEST(SanitizeUtf8, AppendVariantWritesTheSameBytes) {
  for (const Case& c : kRepairs) {
    std::string out = "prefix:";
    append_sanitized_utf8(out, c.input);
    EXPECT_EQ(out, "prefix:" + c.expected) << testing::PrintToString(c.input);
  }
}

TEST(SanitizeUtf8, OutOfMemoryDuringRepair) {
  CountingResource alloc(0);
  Result<std::string_view> out = sanitize_utf8(&alloc, "ok\xFF");
  EXPECT_EQ(out.error(), Error::OutOfMemory);
  EXPECT_EQ(alloc.outstanding(), 0u);
}

}  // namespace
}  // namespace mv

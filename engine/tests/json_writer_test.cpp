/*
 * Checks a streaming JSON writer by comparing its output byte for byte, in minified and indented
 * layout. Calls chain and append to a ByteBuffer supplied by the caller, while the writer places
 * commas, line breaks and indentation itself. Failures do not interrupt a chain; they are kept in
 * the writer and read through error() at the end. The later tests cover a failing allocator, the
 * nesting limit and output that outlives its buffer.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "counting_resource.h"
#include "util/arena.h"

namespace mv {
namespace {

using test::CountingResource;

TEST(JsonWriter, MinifiedValuesAndCommas) {
  ByteBuffer buffer;
  JsonWriter w(buffer);
  uint8_t digest[32];
  std::memset(digest, 0xA5, sizeof digest);
  w.begin_object();
  w.key("max").u64(std::numeric_limits<uint64_t>::max());
  w.key("min").i64(std::numeric_limits<int64_t>::min());
  w.key("zero").u64(0);
  w.key("flags").begin_array().boolean(true).boolean(false).null().end_array();
  // NaN and infinity have no JSON form and come out as null. Whole doubles carry no fraction, so
  // -3 stays -3.
  w.key("ratio")
      .begin_array()
      .f64(0.5)
      .f64(1e21)
      .f64(-3)
      .f64(std::nan(""))
      .f64(INFINITY)
      .end_array();
  w.key("empty").begin_array().end_array(EmptyArray::TwoLines);  // layouts only matter indented
  // raw_json copies its text as it is, without quotes or escapes, so the caller must pass valid
  // JSON.
  w.key("nested").begin_object().key("raw").raw_json("{\"x\":[1]}").end_object();
  w.key("objects")
      .begin_array()
      .begin_object()
      .end_object()
      .begin_inline_object()
      .key("a")
      .u64(1)
      .end_object()
      .end_array();
  w.key("hash").digest_hex(digest);
  // 1152 / 1024 is exactly 1.125, so this also fixes how a tie is rounded: up, to 1.13.
  w.key("size").human_size(1152);
  w.key("time").iso_utc(1700000000);
  w.end_object();
  EXPECT_EQ(w.error(), Error::None);
  // Zero means each begin call was matched by an end call.
  EXPECT_EQ(w.depth(), 0u);
  EXPECT_EQ(buffer.view(),
            "{\"max\":18446744073709551615,\"min\":-9223372036854775808,\"zero\":0,"
            "\"flags\":[true,false,null],\"ratio\":[0.5,1e+21,-3,null,null],\"empty\":[],"
            "\"nested\":{\"raw\":{\"x\":[1]}},\"objects\":[{},{\"a\":1}],"
            "\"hash\":\"a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5\","
            "\"size\":\"1.13 KB\",\"time\":\"2023-11-14T22:13:20Z\"}");
}

TEST(JsonWriter, StringEscapes) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The two outputs differ only where the bytes are not valid UTF-8. In the row with C3 28, C3
  // lacks its continuation byte and alone is replaced; 28 is an ordinary parenthesis and stays.
  // Control bytes below 0x20 are escaped, but 0x7f passes through.
  const struct {
    std::string bytes;
    std::string sanitized;  // string()
    std::string raw;        // raw_string()
  } cases[] = {
      {"plain/path", "\"plain/path\"", "\"plain/path\""},
      {"q\"b\\", "\"q\\\"b\\\\\"", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f\x00\x7f", 4), "\"\\u0001\\u001f\\u0000\x7f\"",
       "\"\\u0001\\u001f\\u0000\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"bad\xC3\x28\n", "\"bad" + fffd + "(\\n\"", "\"bad\xC3(\\n\""},  // raw keeps the bytes
      {"\xFF\"", "\"" + fffd + "\\\"\"", "\"\xFF\\\"\""},
      {"", "\"\"", "\"\""},
  };
  for (const auto& c : cases) {
    ByteBuffer sanitized, raw;
    JsonWriter(sanitized).string(c.bytes);
    JsonWriter(raw).raw_string(c.bytes);
    EXPECT_EQ(sanitized.view(), c.sanitized) << testing::PrintToString(c.bytes);
    EXPECT_EQ(raw.view(), c.raw) << testing::PrintToString(c.bytes);
    // Held in two pieces, cut anywhere, the bytes make the same one string.
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      // The cuts include both ends, so an empty head and an empty tail are covered, as well as a
      // cut between the two bytes of an accented letter.
      const std::string head = c.bytes.substr(0, cut), tail = c.bytes.substr(cut);
      ByteBuffer pieces;
      JsonWriter(pieces).raw_string(head, tail);
      EXPECT_EQ(pieces.view(), c.raw) << testing::PrintToString(c.bytes) << " cut " << cut;
    }
  }

  ByteBuffer key;
  // Keys take the same path as string(): the bad byte is replaced and the tab escaped.
  JsonWriter(key).begin_object().key("k\xFF\t").u64(1).end_object();
  EXPECT_EQ(key.view(), "{\"k" + fffd + "\\t\":1}");
}

// The shapes the indented reports are made of: nested members, arrays of objects, each form of
// an empty array, one-line objects, and a side object continued by its caller.
TEST(JsonWriter, IndentedLayout) {
  ByteBuffer buffer;
  JsonWriter w(buffer, JsonLayout::Indented);
  w.begin_object();
  w.key("report_type").string("duplicates");
  w.key("summary").begin_object().key("files").u64(2).key("bytes_human").human_size(0).end_object();
  w.key("groups").begin_array();
  w.begin_object().key("count").u64(2).key("files").begin_array();
  // raw_string still escapes the quote; raw refers only to leaving invalid UTF-8 alone.
  w.begin_object().key("path").raw_string("/a\"b").key("mtime").iso_utc(0).end_object();
  w.end_array().end_object();
  w.end_array();
  // An empty array can close on the next line, after a blank line, or, by default, as [] on the
  // same line.
  w.key("none").begin_array().end_array(EmptyArray::TwoLines);
  w.key("blank").begin_array().end_array(EmptyArray::BlankLine);
  w.key("sets").begin_array().end_array();
  w.key("dirs").begin_array();
  // The one-line form carries over to the array inside, which prints as [ 1, 2 ].
  w.begin_inline_object()
      .key("path")
      .string("/x")
      .key("only")
      .begin_array()
      .u64(1)
      .u64(2)
      .end_array()
      .end_object();
  w.begin_inline_object().key("path").string("/y").end_object();
  w.end_array();
  // The first member after the inline objects must go back to line breaks and indentation.
  w.key("a").begin_object().key("only").begin_array().end_array().end_object();
  w.key("b").begin_object().key("only").begin_array().string("p").end_array().end_object();
  // Closing the root also ends the output with a newline when indented; the minified form has
  // none.
  w.end_object();
  EXPECT_EQ(w.error(), Error::None);
  EXPECT_EQ(buffer.view(),
            "{\n"
            "  \"report_type\": \"duplicates\",\n"
            "  \"summary\": {\n"
            "    \"files\": 2,\n"
            "    \"bytes_human\": \"0 B\"\n"
            "  },\n"
            "  \"groups\": [\n"
            "    {\n"
            "      \"count\": 2,\n"
            "      \"files\": [\n"
            "        {\n"
            "          \"path\": \"/a\\\"b\",\n"
            "          \"mtime\": \"1970-01-01T00:00:00Z\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"none\": [\n"
            "  ],\n"
            "  \"blank\": [\n"
            "\n"
            "  ],\n"
            "  \"sets\": [],\n"
            "  \"dirs\": [\n"
            "    { \"path\": \"/x\", \"only\": [ 1, 2 ] },\n"
            "    { \"path\": \"/y\" }\n"
            "  ],\n"
            "  \"a\": {\n"
            "    \"only\": []\n"
            "  },\n"
            "  \"b\": {\n"
            "    \"only\": [\n"
            "      \"p\"\n"
            "    ]\n"
            "  }\n"
            "}\n");
}

TEST(JsonWriter, OutOfMemoryStopsWriting) {
  CountingResource alloc(1);  // the first block only
  // Declared after alloc so that it is destroyed first, while its memory resource still exists.
  ByteBuffer buffer(&alloc);
  JsonWriter w(buffer);
  w.begin_array();
  // About 43 KB in total. The calls after the failure must be harmless, and the closing end_array
  // must not clear the error.
  for (int i = 0; i < 1000; ++i) w.string("a string that soon fills the first block");
  w.end_array();
  EXPECT_EQ(w.error(), Error::OutOfMemory);
}

TEST(JsonWriter, NestingDeeperThanTheLimit) {
  ByteBuffer buffer;
  JsonWriter w(buffer);
  // The limit is inclusive: kMaxDepth open arrays are fine and one more is refused.
  for (size_t i = 0; i < JsonWriter::kMaxDepth; ++i) w.begin_array();
  EXPECT_EQ(w.error(), Error::None);
  w.begin_array();
  EXPECT_EQ(w.error(), Error::DepthTooLarge);
}

TEST(JsonWriter, AnswerStaysInTheArenaAfterRelease) {
  Arena arena;
  const char* answer;
  {
    ByteBuffer buffer(&arena);
    // Far more than the 12 bytes needed, so the writes below fit without growing the buffer.
    buffer.reserve(4096);
    JsonWriter(buffer).begin_object().key("ok").boolean(true).end_object();
    // The writer adds no terminator, so it has to go in before release() for the result to work as
    // a C string.
    buffer.push_back('\0');
    // After this the buffer's destructor must leave the bytes alone; they live as long as the
    // arena, which is declared outside the block.
    answer = buffer.release();
  }
  EXPECT_STREQ(answer, "{\"ok\":true}");
}

}  // namespace
}  // namespace mv

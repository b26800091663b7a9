/*
 * Drives a JSON reader over literal texts and checks both the values it stores and the error it
 * reports. Most tests pass text to read() with a callback, which gets the root value and hands it
 * to read_fields with a table tying keys to variables. The shared Request covers the ordinary
 * cases, while tests of optional leniencies build a Reader with the matching option and a smaller
 * table. One reader often serves several texts in a row, so a refused text must leave it usable.
 * The last test skips very deep nesting on a thread with a small stack, which a recursive skip
 * would overrun.
 */
#include "util/json_reader.h"

#include <pthread.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace mv::json {
namespace {

// The values double as indexes into kSortNames, so both lists must keep the same order. The tag
// "size" sits at index 1 and therefore reads as Sort::Size.
enum class Sort : uint8_t { Savings, Size, Count };
constexpr std::string_view kSortNames[] = {"savings", "size", "count"};

struct Inner {
  // Not optional, so a JSON null here is refused with UnexpectedToken.
  std::string_view text;
  std::optional<std::string_view> under;
};

// Serves as the callback for both a plain Inner and an optional one. Neither key is required, so
// an empty object is accepted and leaves both members as they were.
Error read_inner(Value& v, Inner& in) {
  return read_fields(v, {field("text", in.text), field("under", in.under)});
}

// A record with one field of every kind a request uses.
struct Request {
  // The only field marked required in read_request; leaving it out gives MissingField.
  uint64_t offset = 0;
  // Starts at a value other than zero, so a missing key can be told from one that was read as 0.
  int64_t now = -1;
  uint8_t depth = 1;
  bool flag = false;
  Sort sort = Sort::Savings;
  // Starts engaged so that a null in the text has something visible to clear.
  std::optional<Sort> order = Sort::Count;
  std::vector<std::string_view> paths;
  Inner inner;
  std::optional<Inner> bulk;
};

// The callback writes straight into r through references held by the table, so r must outlive the
// call. The result of read_fields becomes the callback's result, and read() can still fail
// afterwards, as it does for text that follows the closing brace.
Error read_request(Reader& reader, std::string_view text, Request& r) {
  return reader.read(text, [&](Value& root) {
    return read_fields(root, {
                                 field("offset", r.offset, kRequired),
                                 field("now", r.now),
                                 field("depth", r.depth),
                                 field("flag", r.flag),
                                 field("sort", r.sort, kSortNames),
                                 field("order", r.order, kSortNames),
                                 field("paths", r.paths),
                                 field("inner", r.inner, read_inner),
                                 field("bulk", r.bulk, read_inner),
                             });
  });
}

// Comparing names instead of enum values makes a failed check print readable text.
std::string name(Error e) { return std::string(error_name(e)); }

TEST(JsonReader, ReadsEveryFieldKindInAnyOrderAndSkipsUnknownKeys) {
  Reader reader;
  Request r;
  // The required offset comes last, so its absence can only be judged once the whole object has
  // been read. The unknown key x holds arrays, objects and numbers that must be stepped over to
  // reach paths. Blanks before and after the root are accepted.
  ASSERT_EQ(read_request(reader,
                         " {\"bulk\":null, \"x\":[{\"a\":[1,{\"b\":null}]},\"s\",-2.5e-3,true],"
                         "\"paths\":[\"/a\",\"\"], \"sort\":\"count\", \"order\":null,"
                         "\"flag\":true, \"now\":-7,"
                         "\"inner\":{\"under\":\"/u\",\"text\":\"t\\\"\\u00e9\\n\"},"
                         "\"d\\u0065pth\":3, \"offset\":18446744073709551615}\n\t ",
                         r),
            Error::None);
  // This is the largest uint64_t. A detour through double would round it up to 2^64, so the digits
  // have to be read as an integer.
  EXPECT_EQ(r.offset, 18446744073709551615u);
  EXPECT_EQ(r.now, -7);
  EXPECT_EQ(r.depth, 3);  // the key was written with an escape
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.sort, Sort::Count);
  // The null replaced the default Sort::Count with an empty optional.
  EXPECT_FALSE(r.order.has_value());
  EXPECT_EQ(r.paths, (std::vector<std::string_view>{"/a", ""}));
  EXPECT_EQ(r.inner.text, "t\"\xc3\xa9\n");
  EXPECT_EQ(r.inner.under, "/u");
  EXPECT_FALSE(r.bulk.has_value());

  // A fresh Request with the same reader: keys absent from the second text must show the
  // initializers, not values from the first.
  Request d;
  ASSERT_EQ(read_request(reader, "{\"offset\":0,\"bulk\":{},\"order\":\"size\"}", d), Error::None);
  EXPECT_EQ(d.order, Sort::Size);
  EXPECT_EQ(d.now, -1);  // missing keys keep their defaults
  EXPECT_EQ(d.sort, Sort::Savings);
  ASSERT_TRUE(d.bulk.has_value());  // an empty object is not the same as null
  EXPECT_FALSE(d.bulk->under.has_value());
}

TEST(JsonReader, RefusesEachWayARequestCanBeWrong) {
  // The overflow rows sit one past each limit: 2^64 for offset, 2^63 for now and 256 for depth. A
  // negative number for an unsigned field also counts as Overflow, while 20.0 is InvalidNumber
  // because integers are strict by default. A leading zero as in 01 is a SyntaxError, since JSON
  // has no such number.
  const struct {
    const char* text;
    Error error;
    // The key to blame, innermost first: a null inside inner names text, not inner. A repeated key
    // is named even when it is unknown, like zz. It is empty when the root or the text as a whole
    // is at fault, and also for bad syntax inside a skipped value.
    const char* field;
  } cases[] = {
      {"{\"offset\":18446744073709551616}", Error::Overflow, "offset"},
      {"{\"offset\":-1}", Error::Overflow, "offset"},
      {"{\"offset\":20.5}", Error::InvalidNumber, "offset"},
      {"{\"offset\":20.0}", Error::InvalidNumber, "offset"},
      {"{\"offset\":2e1}", Error::InvalidNumber, "offset"},
      {"{\"offset\":\"20\"}", Error::UnexpectedToken, "offset"},
      {"{\"offset\":null}", Error::UnexpectedToken, "offset"},
      {"{\"offset\":01}", Error::SyntaxError, "offset"},
      {"{\"offset\":0,\"now\":9223372036854775808}", Error::Overflow, "now"},
      {"{\"offset\":0,\"depth\":256}", Error::Overflow, "depth"},
      {"{\"offset\":0,\"flag\":1}", Error::UnexpectedToken, "flag"},
      {"{\"offset\":0,\"flag\":tru}", Error::SyntaxError, "flag"},
      {"{\"offset\":0,\"sort\":\"Size\"}", Error::InvalidEnumTag, "sort"},
      {"{\"offset\":0,\"sort\":1}", Error::UnexpectedToken, "sort"},
      {"{\"offset\":0,\"paths\":[\"a\",1]}", Error::UnexpectedToken, "paths"},
      {"{\"offset\":0,\"paths\":null}", Error::UnexpectedToken, "paths"},
      {"{\"offset\":0,\"inner\":null}", Error::UnexpectedToken, "inner"},
      {"{\"offset\":0,\"inner\":{\"text\":null}}", Error::UnexpectedToken, "text"},
      {"{\"offset\":0,\"inner\":{\"under\":\"/a\",\"under\":\"/a\"}}", Error::DuplicateField,
       "under"},
      {"{\"offset\":0,\"offset\":0}", Error::DuplicateField, "offset"},
      {"{\"offset\":0,\"zz\":1,\"zz\":1}", Error::DuplicateField, "zz"},
      {"{\"now\":1}", Error::MissingField, "offset"},
      {"{\"offset\":0} x", Error::SyntaxError, ""},
      {"{\"offset\":0}}", Error::SyntaxError, ""},
      {"{\"offset\":0}{}", Error::SyntaxError, ""},
      {"[{\"offset\":0}]", Error::UnexpectedToken, ""},
      {"\"offset\"", Error::UnexpectedToken, ""},
      {"", Error::UnexpectedEndOfInput, ""},
      {" \n", Error::UnexpectedEndOfInput, ""},
      {"{\"offset\":0", Error::UnexpectedEndOfInput, ""},
      {"{\"offset\":0,\"zz\":[[1]", Error::UnexpectedEndOfInput, ""},
      {"{\"offset\":0,\"zz\":\"ab", Error::UnexpectedEndOfInput, ""},
      // Skipped values must still be JSON.
      {"{\"offset\":0,\"zz\":[1 2]}", Error::SyntaxError, ""},
      {"{\"offset\":0,\"zz\":[1}}", Error::SyntaxError, ""},
      {"{\"offset\":0,\"zz\":{\"a\" 1}}", Error::SyntaxError, ""},
      {"{\"offset\":0,\"zz\":[1,]}", Error::SyntaxError, ""},
      {"{\"offset\":0,\"zz\":01}", Error::SyntaxError, ""},
      {"{\"offset\":0,\"zz\":\"a\\qb\"}", Error::SyntaxError, ""},
      {"{\"offset\":0,\"zz\":\"a\x01\"}", Error::SyntaxError, ""},
      {"{\"offset\":0,\"zz\":\"\\ud800\"}", Error::SyntaxError, ""},
      {"{\"offset\":0,\"zz\":\"\xff\"}", Error::InvalidUtf8, ""},
  };
  // Shared by the whole table, so the reported field must be reset between reads. The row with
  // trailing x expects an empty name right after a row that blamed offset.
  Reader reader;
  for (const auto& c : cases) {
    Request r;
    EXPECT_EQ(name(read_request(reader, c.text, r)), name(c.error)) << c.text;
    EXPECT_EQ(reader.fault_field(), c.field) << c.text;
  }
}

TEST(JsonReader, LenientFormsOnlyWhenTheEntryAsksForThem) {
  // What counts is the value, not the spelling: 1.5E+1 is 15 and 100e-2 is 1, but 1e-1 is not
  // whole and is refused. Exponents too long for an integer type must still give the right answer,
  // 0 for a zero mantissa and Overflow for 1. Quoted numbers follow the same rules, with no
  // blanks, hex or empty text.
  const struct {
    const char* value;
    Error error;
    // Compared only in rows that succeed; the zeros in the others are fillers.
    uint64_t expected;
  } cases[] = {
      {"20.0", Error::None, 20},
      {"2e1", Error::None, 20},
      {"1.5E+1", Error::None, 15},
      {"100e-2", Error::None, 1},
      {"0.0e-99999999999999999999", Error::None, 0},
      {"-0.0", Error::None, 0},
      {"18446744073709551615.000", Error::None, 18446744073709551615u},
      {"1.8446744073709551615e19", Error::None, 18446744073709551615u},
      {"\"20\"", Error::None, 20},
      {"\"2e1\"", Error::None, 20},
      {"1.8446744073709551616e19", Error::Overflow, 0},
      {"1e20", Error::Overflow, 0},
      {"1e99999999999999999999", Error::Overflow, 0},
      {"-1.0", Error::Overflow, 0},
      {"\"-1\"", Error::Overflow, 0},
      {"20.5", Error::InvalidNumber, 0},
      {"1e-1", Error::InvalidNumber, 0},
      {"\"20.5\"", Error::InvalidNumber, 0},
      {"\" 20\"", Error::InvalidNumber, 0},
      {"\"0x14\"", Error::InvalidNumber, 0},
      {"\"\"", Error::InvalidNumber, 0},
      {"true", Error::UnexpectedToken, 0},
  };
  Reader lenient({.lenient_integers = true});
  Reader strict;
  for (const auto& c : cases) {
    const std::string text = std::string("{\"n\":") + c.value + "}";
    uint64_t n = 0;
    // Both readers store through this one reference to n.
    auto read = [&](Value& root) { return read_fields(root, {field("n", n)}); };
    EXPECT_EQ(name(lenient.read(text, read)), name(c.error)) << text;
    if (c.error == Error::None) {
      EXPECT_EQ(n, c.expected) << text;
      // Each form accepted above must be refused by default. This runs after n has been checked
      // because the strict read shares the same variable.
      EXPECT_NE(strict.read(text, read), Error::None) << text;
    }
  }

  // The magnitude of INT64_MIN is one more than INT64_MAX, so reading the digits as a positive
  // int64_t and then negating would overflow.
  int64_t now = 0;
  EXPECT_EQ(lenient.read("{\"now\":\"-9223372036854775808\"}",
                         [&](Value& root) { return read_fields(root, {field("now", now)}); }),
            Error::None);
  EXPECT_EQ(now, INT64_MIN);
}

TEST(JsonReader, EnumerationsTakeTheirNumberWhenAllowed) {
  // A number is an index into the names, so 3 is the first one out of range. Negative and
  // oversized numbers give InvalidEnumTag here, where an integer field would give Overflow.
  const struct {
    const char* value;
    Error error;
    Sort expected;
  } cases[] = {
      {"\"size\"", Error::None, Sort::Size},
      {"1", Error::None, Sort::Size},
      {"\"2\"", Error::None, Sort::Count},
      {"2.0", Error::None, Sort::Count},
      {"3", Error::InvalidEnumTag, Sort::Savings},
      {"\"3\"", Error::InvalidEnumTag, Sort::Savings},
      {"-1", Error::InvalidEnumTag, Sort::Savings},
      {"18446744073709551616", Error::InvalidEnumTag, Sort::Savings},
      {"\"Size\"", Error::InvalidEnumTag, Sort::Savings},
      {"null", Error::UnexpectedToken, Sort::Savings},
  };
  Reader reader({.lenient_integers = true, .enum_numbers = true});
  for (const auto& c : cases) {
    const std::string text = std::string("{\"by\":") + c.value + "}";
    Sort by = Sort::Savings;
    EXPECT_EQ(
        name(reader.read(
            text, [&](Value& root) { return read_fields(root, {field("by", by, kSortNames)}); })),
        name(c.error))
        << text;
    // Checked for refused rows too: a failed read must leave the variable at its starting value.
    EXPECT_EQ(by, c.expected) << text;
  }
}

TEST(JsonReader, ByteArraysStandInForStringsWhenAllowed) {
  Reader reader({.byte_array_strings = true});
  std::vector<std::string_view> roots;
  auto read = [&](Value& root) {
    // Each read appends, and a refused element leaves its blank view behind, so the list has to be
    // emptied first.
    roots.clear();
    // emplace_back adds an empty view and get() fills it through the returned reference. That
    // reference is used before the next element can make the vector grow and move its contents.
    return root.for_each_element([&](Value& e) { return e.get(roots.emplace_back()); });
  };
  ASSERT_EQ(reader.read("[\"/a\",[47,98,255,0],[]]", read), Error::None);
  // The bytes 47, 98, 255 and 0 become /b, ff and NUL with no UTF-8 check. The length 4 is spelled
  // out because a plain literal would end at the NUL.
  EXPECT_EQ(roots, (std::vector<std::string_view>{"/a", std::string_view("/b\xff\0", 4), ""}));
  EXPECT_EQ(reader.read("[[256]]", read), Error::Overflow);
  EXPECT_EQ(reader.read("[[\"a\"]]", read), Error::UnexpectedToken);
  EXPECT_EQ(reader.read("[\"/a\"] ,", read), Error::SyntaxError);

  Reader plain;
  EXPECT_EQ(plain.read("[[47]]", read), Error::UnexpectedToken);
}

TEST(JsonReader, NeverReadsPastTheGivenText) {
  // The bytes beyond each shortened view are exactly those that would complete the object, so
  // reading too far would show up as success.
  const std::string buffer = "{\"offset\":12}";
  Reader reader;
  Request r;
  // The view ends inside the number: the digit and brace after it are not part of the text.
  EXPECT_EQ(read_request(reader, std::string_view(buffer).substr(0, 11), r),
            Error::UnexpectedEndOfInput);
  EXPECT_EQ(read_request(reader, std::string_view(buffer).substr(0, 12), r),
            Error::UnexpectedEndOfInput);
  ASSERT_EQ(read_request(reader, buffer, r), Error::None);
  EXPECT_EQ(r.offset, 12u);
}

std::string nested_array(size_t depth) {
  // Depth 2 gives {"offset":5,"deep":[[]]}.
  return "{\"offset\":5,\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

std::string nested_object(size_t depth) {
  // Depth 1 gives {"deep":{"k":null},"offset":6}. With offset after the deep value, the skip must
  // stop at exactly the right brace for it to be read.
  std::string s = "{\"deep\":";
  for (size_t i = 0; i < depth; ++i) s += "{\"k\":";
  s += "null" + std::string(depth, '}') + ",\"offset\":6}";
  return s;
}

// Runs `fn` on a thread whose stack is far too small for a recursive skip.
template <class F>
void on_small_stack(F fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // For 100000 levels this leaves under three bytes of stack per level, far less than a call
  // frame.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer pthreads wants; fn
  // travels as the void pointer argument.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* f) -> void* {
                  (*static_cast<F*>(f))();
                  return nullptr;
                },
                &fn),
            0);
  // Waiting here keeps fn and what it captured by reference alive while the thread runs, and makes
  // its results visible to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JsonReader, SkipsDeeplyNestedValuesWithoutRecursion) {
  const std::string arrays = nested_array(100000);
  const std::string objects = nested_object(100000);
  const std::string cut = "{\"deep\":" + std::string(100000, '[');
  // Starting from an error that no check below expects means a thread that never ran fails the
  // test.
  Error arrays_error = Error::Invalid, objects_error = Error::Invalid, cut_error = Error::Invalid;
  uint64_t arrays_offset = 0, objects_offset = 0;
  on_small_stack([&] {
    Reader reader;
    Request r;
    arrays_error = read_request(reader, arrays, r);
    arrays_offset = r.offset;
    objects_error = read_request(reader, objects, r);
    objects_offset = r.offset;
    cut_error = read_request(reader, cut, r);
  });
  EXPECT_EQ(name(arrays_error), name(Error::None));
  EXPECT_EQ(arrays_offset, 5u);
  EXPECT_EQ(name(objects_error), name(Error::None));
  EXPECT_EQ(objects_offset, 6u);
  EXPECT_EQ(name(cut_error), name(Error::UnexpectedEndOfInput));

  Reader reader;
  Request r;
  // The limit is inclusive and counts the skipped value's own levels, not the root object around
  // it.
  EXPECT_EQ(read_request(reader, nested_array(kMaxSkipDepth), r), Error::None);
  EXPECT_EQ(read_request(reader, nested_array(kMaxSkipDepth + 1), r), Error::DepthTooLarge);
}

}  // namespace
}  // namespace mv::json

// Reading command records from JSON, the complaint of each way a record can be wrong, and
// writing them back with every default.
#include "webview/record_reader.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

enum class Sort { Savings, Size, Count };

// No member is required, so an empty object or an empty array reads as a complete Filters made of
// these defaults.
struct Filters {
  std::string text;
  uint64_t min_bytes = 0;
  bool redundant_only = false;
  std::optional<std::string> under;
};

// Shaped like the page's queries: required fields around a defaulted one, a nullable record,
// a list.
struct Query {
  uint64_t offset = 0;
  uint32_t limit = 0;
  Filters filters;
  Sort sort = Sort::Savings;
  // Null and an empty object differ here: null leaves it unset, while {} sets it to a Filters
  // holding the defaults.
  std::optional<Filters> bulk;
  std::vector<std::string> excluded;
};

}  // namespace

namespace mv::shell {

// The complaints quote this name, not the C++ one: "expected enum GroupSort". The values stand in
// the order of the enumerators, and the "unknown variant" complaint lists them in that same order.
template <>
struct EnumNames<Sort> {
  static constexpr std::string_view name = "GroupSort";
  static constexpr std::array<std::string_view, 3> values{"savings", "size", "count"};
};

// The order of the fields matters twice: it is the order in which they are written, and the
// position each has in the array form. So ["t",5,true,"/u"] fills text, min_bytes, redundant_only
// and under.
template <>
struct Record<Filters> {
  static constexpr std::string_view name = "Filters";
  static constexpr auto fields = std::tuple{
      field("text", &Filters::text), field("min_bytes", &Filters::min_bytes),
      field("redundant_only", &Filters::redundant_only), field("under", &Filters::under)};
};

// The last required field, sort, is the fourth, so an array needs at least four elements and may
// leave out bulk and excluded. The object form may also leave out filters, which is not marked
// required.
template <>
struct Record<Query> {
  static constexpr std::string_view name = "Query";
  static constexpr auto fields = std::tuple{field("offset", &Query::offset, kRequired),
                                            field("limit", &Query::limit, kRequired),
                                            field("filters", &Query::filters),
                                            field("sort", &Query::sort, kRequired),
                                            field("bulk", &Query::bulk),
                                            field("excluded", &Query::excluded)};
};

// A record holding a map of records and a member kept as parsed, both left out of objects at
// will but held by every array.
struct Entry {
  std::string url;
  std::optional<std::string> note;
};

// Both members may be missing from an object. The first is read into typed entries, while the
// second stays a JSON value with its own members, order and number spelling.
struct Feed {
  std::optional<std::map<std::string, Entry>> entries;
  std::optional<mv::shell::JsonValue> extra;
};

// kPositional separates the two forms: {"url":"u"} is accepted without a note, but the array
// ["u1"] is refused because it has to hold both elements.
template <>
struct Record<Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = std::tuple{field("url", &Entry::url, kRequired),
                                            field("note", &Entry::note, kPositional)};
};

template <>
struct Record<Feed> {
  static constexpr std::string_view name = "Feed";
  static constexpr auto fields = std::tuple{field("entries", &Feed::entries, kPositional),
                                            field("extra", &Feed::extra, kPositional)};
};

}  // namespace mv::shell

namespace {

using mv::shell::read_json_text;
using mv::shell::to_json_text;

// The text a Filters with nothing set is written as. It spells out each field, including the null,
// because the writer omits none.
constexpr const char* kDefaultFilters =
    R"({"text":"","min_bytes":0,"redundant_only":false,"under":null})";

// Puts the default filters between two pieces of expected output, for the cases whose input leaves
// them out or empty.
std::string with_defaults(const std::string& head, const std::string& tail) {
  return head + kDefaultFilters + tail;
}

// Reads each text and compares what the writer makes of it. The output has the order of the field
// table whatever order the input had, so a single string checks the values, the defaults and the
// order together.
TEST(RecordReader, ReadsBothFormsAndWritesEveryFieldInOrder) {
  const struct {
    const char* json;
    std::string written;
  } cases[] = {
      {R"({"offset":0,"limit":50,"sort":"size"})",
       with_defaults(R"({"offset":0,"limit":50,"filters":)",
                     R"(,"sort":"size","bulk":null,"excluded":[]})")},
      // Unknown keys skipped whatever they hold; an empty bulk object is a selection with
      // default filters, not null; the enumeration's object form.
      {R"( {"extra":[1,{"x":2}],"sort":{"count":null},"limit":4294967295,
            "offset":18446744073709551615,"bulk":{},"extra":0} )",
       with_defaults(R"({"offset":18446744073709551615,"limit":4294967295,"filters":)",
                     R"(,"sort":"count","bulk":)") +
           kDefaultFilters + R"(,"excluded":[]})"},
      {R"({"offset":1,"limit":2,"sort":"savings","filters":{"under":null,"text":"a\"b\u00e9"},
           "excluded":["x","y"],"bulk":null})",
       R"({"offset":1,"limit":2,"filters":{"text":"a\"bé","min_bytes":0,"redundant_only":false,)"
       R"("under":null},"sort":"savings","bulk":null,"excluded":["x","y"]})"},
      // The array form needs the fields up to the last required one; the rest default.
      {R"([3,4,["t",5,true,"/u"],"size"])",
       R"({"offset":3,"limit":4,"filters":{"text":"t","min_bytes":5,"redundant_only":true,)"
       R"("under":"/u"},"sort":"size","bulk":null,"excluded":[]})"},
      {R"([3,4,[],"count",null,["z"]])",
       with_defaults(R"({"offset":3,"limit":4,"filters":)",
                     R"(,"sort":"count","bulk":null,"excluded":["z"]})")},
  };
  for (const auto& c : cases) {
    auto query = read_json_text<Query>(c.json);
    // Stops here on a failed read, since the next line dereferences the result.
    ASSERT_TRUE(query.ok()) << c.json << ": " << query.error();
    EXPECT_EQ(to_json_text(*query), c.written) << c.json;
  }
}

// Each text is expected to give one exact sentence, so a change of wording in the reader shows up
// here. For [1,2,{}] the complaint names all 6 fields, although four elements would be enough:
// sort, the fourth, is the one that is lacking.
TEST(RecordReader, ComplainsAboutTheFirstValueItCannotRead) {
  // Holds the three required fields and ends in a comma, so that the member appended to it is the
  // only fault. That is also why appending another sort is reported as a duplicate.
  const std::string head = R"({"offset":1,"limit":2,"sort":"size",)";
  const struct {
    std::string json;
    const char* complaint;
  } cases[] = {
      {R"({"limit":2,"sort":"size"})", "missing field `offset`"},
      {R"({"offset":1,"limit":2})", "missing field `sort`"},
      {R"({"offset":1,"offset":2,"limit":2,"sort":"size"})", "duplicate field `offset`"},
      {head + R"("bulk":{"text":"a","text":"b"}})", "duplicate field `text`"},
      {R"({"offset":1,"limit":2,"sort":"Size"})",
       "unknown variant `Size`, expected one of `savings`, `size`, `count`"},
      {head + R"("sort":"size"})", "duplicate field `sort`"},
      {R"({"offset":1,"limit":2,"sort":{"sizes":null}})",
       "unknown variant `sizes`, expected one of `savings`, `size`, `count`"},
      {R"({"offset":1,"limit":2,"sort":{"size":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"offset":1,"limit":2,"sort":{}})", "invalid value: map, expected map with a single key"},
      {R"({"offset":1,"limit":2,"sort":3})", "invalid type: integer `3`, expected enum GroupSort"},
      {R"({"offset":"1","limit":2,"sort":"size"})", R"(invalid type: string "1", expected u64)"},
      // Exact integers only: a fraction, however whole, is the wrong type; a number past 64
      // bits cannot be an integer either.
      {R"({"offset":1.5,"limit":2,"sort":"size"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"offset":2e0,"limit":2,"sort":"size"})",
       "invalid type: floating point `2e0`, expected u64"},
      {R"({"offset":18446744073709551616,"limit":2,"sort":"size"})",
       "invalid type: floating point `18446744073709551616`, expected u64"},
      {R"({"offset":-1,"limit":2,"sort":"size"})", "invalid value: integer `-1`, expected u64"},
      {R"({"offset":1,"limit":4294967296,"sort":"size"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"offset":null,"limit":2,"sort":"size"})", "invalid type: null, expected u64"},
      // A field with a default is not nullable; the nullable one is.
      {head + R"("filters":{"text":null}})", "invalid type: null, expected a string"},
      {head + R"("filters":{"under":7}})", "invalid type: integer `7`, expected a string"},
      {head + R"("filters":{"min_bytes":true}})", "invalid type: boolean `true`, expected u64"},
      {head + R"("excluded":null})", "invalid type: null, expected a sequence"},
      {head + R"("excluded":["a",{}]})", "invalid type: map, expected a string"},
      {head + R"("filters":"all"})", R"(invalid type: string "all", expected struct Filters)"},
      {head + R"("filters":[1]})", "invalid type: integer `1`, expected a string"},
      {head + R"("filters":["",0,false,null,"x"]})",
       "invalid length 5, expected fewer elements in array"},
      {R"("q")", R"(invalid type: string "q", expected struct Query)"},
      {"[[1]]", "invalid type: sequence, expected u64"},
      {"[1,2,{}]", "invalid length 3, expected struct Query with 6 elements"},
      {"[]", "invalid length 0, expected struct Query with 6 elements"},
      {R"([1,2,{},"size",null,[],7])", "invalid length 7, expected fewer elements in array"},
      // Elements are read before the length is judged.
      {R"([1,"x"])", R"(invalid type: string "x", expected u32)"},
  };
  for (const auto& c : cases) {
    auto query = read_json_text<Query>(c.json);
    ASSERT_FALSE(query.ok()) << c.json;
    EXPECT_EQ(query.error(), c.complaint) << c.json;
  }
}

// The 8-bit and the signed widths keep the same exactness, each at its own bounds.
TEST(RecordReader, ReadsSmallAndSignedIntegersWithinTheirBounds) {
  // Two tables of one shape: the first is read as uint8_t, the second as int64_t. The value is an
  // int64_t in both, which is wide enough for either range.
  const struct {
    const char* json;
    std::optional<int64_t> value;  // none: refused with `complaint`
    const char* complaint;
  } small[] = {
      {"0", 0, ""},
      {"255", 255, ""},
      {"256", std::nullopt, "invalid value: integer `256`, expected u8"},
      {"-1", std::nullopt, "invalid value: integer `-1`, expected u8"},
      {"1.0", std::nullopt, "invalid type: floating point `1.0`, expected u8"},
  }, wide[] = {
      {"-5", -5, ""},
      {"-0", 0, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775809", std::nullopt,
       "invalid type: floating point `-9223372036854775809`, expected i64"},
      {"\"5\"", std::nullopt, "invalid type: string \"5\", expected i64"},
      {"null", std::nullopt, "invalid type: null, expected i64"},
  };
  // In this table the accepted texts are already in the writer's form, so they must come back
  // unchanged.
  for (const auto& c : small) {
    auto read = read_json_text<uint8_t>(c.json);
    ASSERT_EQ(read.ok(), c.value.has_value()) << c.json;
    if (read) {
      EXPECT_EQ(*read, *c.value) << c.json;
      EXPECT_EQ(to_json_text(*read), c.json);
    } else {
      EXPECT_EQ(read.error(), c.complaint) << c.json;
    }
  }
  // The two values just outside the signed range fail differently. 9223372036854775808 still fits
  // an unsigned 64-bit integer, so it is an integer with an invalid value. -9223372036854775809
  // fits neither 64-bit type, so it is reported as floating point and as the wrong type.
  for (const auto& c : wide) {
    auto read = read_json_text<int64_t>(c.json);
    ASSERT_EQ(read.ok(), c.value.has_value()) << c.json;
    if (read) {
      EXPECT_EQ(*read, *c.value) << c.json;
      // Compared with the number's own text and not with the input, because "-0" reads as 0 and is
      // written back as "0".
      EXPECT_EQ(to_json_text(*read), std::to_string(*c.value));
    } else {
      EXPECT_EQ(read.error(), c.complaint) << c.json;
    }
  }
}

// A pair of paths is exactly two texts: neither another length nor an object with two members.
TEST(RecordReader, ReadsAFixedLengthArrayExactly) {
  using Pairs = std::vector<std::array<std::string, 2>>;
  // The outer list may have any length; only the inner arrays are fixed at two.
  auto pairs = read_json_text<Pairs>(R"([["/a","/b"],["c","d"]])");
  ASSERT_TRUE(pairs.ok()) << pairs.error();
  EXPECT_EQ(to_json_text(*pairs), R"([["/a","/b"],["c","d"]])");
  // The object with keys "0" and "1" has two members and still fails, since the kind of value is
  // judged and not just the count. In the last case the length is right and the complaint comes
  // from the element itself.
  const struct {
    const char* json;
    const char* complaint;
  } cases[] = {
      {R"([["/a"]])", "invalid length 1, expected a tuple of size 2"},
      {R"([["/a","/b","/c"]])", "invalid length 3, expected a tuple of size 2"},
      {R"([{"0":"/a","1":"/b"}])", "invalid type: map, expected a tuple of size 2"},
      {R"(["/a"])", R"(invalid type: string "/a", expected a tuple of size 2)"},
      {R"([["/a",2]])", "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = read_json_text<Pairs>(c.json);
    ASSERT_FALSE(read.ok()) << c.json;
    EXPECT_EQ(read.error(), c.complaint) << c.json;
  }
}

TEST(RecordReader, RefusesTextThatIsNotOneJsonValue) {
  // Covers blank input, values cut short, text after a complete value, and malformed numbers,
  // literals and escapes. "1],[2" would turn into two well-formed arrays if brackets were put
  // around it, so it checks that the text is judged as it stands.
  for (const char* text : {"", "  ", "{\"offset\":1,", "{\"a\":1} x", "1 2", "[1] [2]", "01", "1.",
                           "nul", "{\"a\":1,}", "\"\\x\"", "1],[2"}) {
    auto parsed = mv::shell::parse_json(text);
    ASSERT_FALSE(parsed.ok()) << text;
    // Only asks for some message, so the parser's wording for these faults is left open.
    EXPECT_FALSE(parsed.error().empty()) << text;
  }
  // White space on either side of the single value is allowed, and the value need not be an object
  // or an array.
  for (const char* text : {" 5 ", "\"s\"", "null", "[]", "\t{}\n"}) {
    EXPECT_TRUE(mv::shell::parse_json(text).ok()) << text;
  }
}

// Pins the limit from both sides: 1024 levels are read and 1025 are refused. Objects and arrays
// count alike, so one object around 1023 arrays is exactly at the limit.
TEST(RecordReader, RefusesNestingPastItsDepthLimit) {
  // Builds arrays inside one another, the innermost empty: nested(2) is "[[]]".
  const auto nested = [](size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  EXPECT_TRUE(mv::shell::parse_json(nested(1024)).ok());
  EXPECT_TRUE(mv::shell::parse_json("{\"a\":" + nested(1023) + "}").ok());
  // One level too many and a huge excess must end in the same ordinary error.
  for (size_t levels : {size_t{1025}, size_t{100000}}) {
    auto parsed = mv::shell::parse_json(nested(levels));
    ASSERT_FALSE(parsed.ok()) << levels;
    EXPECT_EQ(parsed.error(), simdjson::error_message(simdjson::DEPTH_ERROR)) << levels;
  }
  // The object adds a level to the 1024 arrays, which makes 1025.
  auto objects = mv::shell::parse_json("{\"a\":" + nested(1024) + "}");
  ASSERT_FALSE(objects.ok());
  EXPECT_EQ(objects.error(), simdjson::error_message(simdjson::DEPTH_ERROR));
}

TEST(RecordReader, ReadsMapsAndKeepsRawMembersAsParsed) {
  using mv::shell::Feed;
  // The key "b" comes twice in both members to show the difference: the typed map keeps one entry
  // for it, the raw value keeps both. Entry "a" uses the array form inside an object, so the two
  // forms may be mixed.
  auto feed = read_json_text<Feed>(
      R"({"entries":{"b":{"url":"u2"},"a":["u1","n"],"b":{"url":"u3"}},)"
      R"("extra":{"k":1.50,"k":"\u00e9\n","z":[true,null]}})");
  ASSERT_TRUE(feed.ok()) << feed.error();
  // Checked before the lookups below: three members were given, but only two distinct keys.
  ASSERT_EQ(feed->entries->size(), 2u);
  EXPECT_EQ(feed->entries->at("a").note, "n");
  EXPECT_EQ(feed->entries->at("b").url, "u3");  // the later of a repeated key
  // Members in their order with the repeat, the number as written, the string decoded and
  // written back with the writer's escapes.
  EXPECT_EQ(feed->extra->keys, (std::vector<std::string>{"k", "k", "z"}));
  // Keys and items run in parallel, so index 1 is the second "k", the one holding the string.
  EXPECT_EQ(feed->extra->items[1].text, "\xc3\xa9\n");
  EXPECT_EQ(to_json_text(*feed->extra), "{\"k\":1.50,\"k\":\"\xc3\xa9\\n\",\"z\":[true,null]}");
  // The map is written in key order, "a" before "b", although the input began with "b". The note
  // that "b" lacked is written as null.
  EXPECT_EQ(to_json_text(*feed),
            R"({"entries":{"a":{"url":"u1","note":"n"},"b":{"url":"u3","note":null}},)"
            R"("extra":{"k":1.50,"k":"é\n","z":[true,null]}})");

  // The array form is refused when too short or too long, and the object form when the required
  // url is absent.
  const struct {
    const char* json;
    const char* complaint;
  } faults[] = {
      {R"(["u1"])", "invalid length 1, expected struct Entry with 2 elements"},
      {R"(["u1",null,3])", "invalid length 3, expected fewer elements in array"},
      {R"({"note":"n"})", "missing field `url`"},
  };
  for (const auto& f : faults) {
    auto entry = read_json_text<mv::shell::Entry>(f.json);
    ASSERT_FALSE(entry.ok()) << f.json;
    EXPECT_EQ(entry.error(), f.complaint) << f.json;
  }
  // The counterpart of the first fault: the same missing note is no error in an object.
  EXPECT_TRUE(read_json_text<mv::shell::Entry>(R"({"url":"u"})").ok());
  // Even an empty array is not taken for an empty map.
  auto not_a_map = read_json_text<Feed>(R"({"entries":[]})");
  ASSERT_FALSE(not_a_map.ok());
  EXPECT_EQ(not_a_map.error(), "invalid type: sequence, expected a map");
}

}  // namespace

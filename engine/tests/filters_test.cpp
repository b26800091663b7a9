/*
 * Checks the way of a query's filters from JSON text to a yes or no for a row. parse_filters fills
 * a Filters from the parsed root, prepare_filters trims and lower-cases its text once, and the
 * matching functions work with that prepared form. Their tests set the prepared values by hand, so
 * the text they give must already be in lower case. Parsed strings are views into the reader,
 * which therefore has to outlive the filters.
 */
#include "query/filters.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/arena.h"
#include "util/json_reader.h"

namespace mv {
namespace {

using Opt = std::optional<std::string_view>;

// The strings of the result view `reader`.
Result<Filters> read_filters(std::string_view json, json::Reader&& reader = json::Reader()) {
  Filters filters;
  const Error error =
      reader.read(json, [&](json::Value& root) { return parse_filters(root, filters); });
  if (error != Error::None) return error;
  return filters;
}

TEST(ParseFilters, ReadsEveryKeyAndLeavesNullOptionalsAbsent) {
  // Named here, and not left to the default argument, because f views strings held by this reader,
  // such as the unescaped a"b. std::move just lets the reference bind: read_filters works on this
  // very object.
  json::Reader reader;
  Result<Filters> f = read_filters(
      R"({"ext":null,"text":"a\"b","min_bytes":18446744073709551615,"under":"","name":"n",
          "redundant_only":true,"other":[{"x":[1,{"y":null}]}]})",
      std::move(reader));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->text, "a\"b");
  // The full 64 bits are accepted; one more is an Overflow in the next test. The unknown key
  // "other" is skipped with everything nested in it.
  EXPECT_EQ(f->min_bytes, UINT64_MAX);
  EXPECT_EQ(f->under, Opt(""));  // empty is a condition, unlike absent
  EXPECT_EQ(f->name, Opt("n"));
  EXPECT_EQ(f->ext, std::nullopt);
  EXPECT_TRUE(f->redundant_only);

  Result<Filters> defaults = read_filters("{}");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->text, "");
  EXPECT_EQ(defaults->min_bytes, 0u);
  EXPECT_FALSE(defaults->under || defaults->name || defaults->ext || defaults->redundant_only);
}

TEST(ParseFilters, RefusesWrongValues) {
  // Null is fine for an optional such as ext, but not for text or redundant_only. A number outside
  // the unsigned 64-bit range is Overflow on either side, a fraction is InvalidNumber, and a
  // repeated key is refused even when it is unknown.
  const struct {
    const char* json;
    Error error;
  } cases[] = {
      {"null", Error::UnexpectedToken},
      {"[]", Error::UnexpectedToken},
      {R"({"text":null})", Error::UnexpectedToken},
      {R"({"redundant_only":1})", Error::UnexpectedToken},
      {R"({"redundant_only":null})", Error::UnexpectedToken},
      {R"({"under":5})", Error::UnexpectedToken},
      {R"({"min_bytes":18446744073709551616})", Error::Overflow},
      {R"({"min_bytes":-1})", Error::Overflow},
      {R"({"min_bytes":20.5})", Error::InvalidNumber},
      {R"({"name":"a","name":"a"})", Error::DuplicateField},
      {R"({"x":1,"x":2})", Error::DuplicateField},
  };
  for (const auto& c : cases) EXPECT_EQ(read_filters(c.json).error(), c.error) << c.json;
}

TEST(PrepareFilters, TrimsBlanksAndLowerCasesAsciiOnly) {
  const struct {
    std::string text;
    std::string prepared;
  } cases[] = {
      {"  PHOTO\t", "photo"},
      {"\r\n A b \n", "a b"},
      {" \t\r\n", ""},
      {"\vX\f", "\vx\f"},  // vertical tab and form feed are not trimmed
      {"\xC3\x84Z\xFF", "\xC3\x84z\xFF"},
  };
  Arena arena;
  for (const auto& c : cases) {
    Filters f;
    f.text = c.text;
    f.under = "/U";
    Result<PreparedFilters> p = prepare_filters(f, &arena);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->text, c.prepared) << c.text;
    // Only the text is lower-cased: a folder keeps its capitals, since `under` is matched with its
    // case.
    EXPECT_EQ(p->under, Opt("/U"));
  }
}

TEST(PathContainsText, FoldsThePathsAsciiCase) {
  const std::string long_path = std::string(40, 'x') + "/PhOtO";
  // Several rows differ from their text just in bit 0x20, as 'A' and 'a' do: '_' is 0x5F and DEL
  // 0x7F, '@' is 0x40 and '`' 0x60, and the last bytes of the two accented letters are 0x84 and
  // 0xA4. Folding by that bit alone would match them, so it must apply to A to Z only.
  const struct {
    std::string path;
    std::string text;  // prepared
    bool found;
  } cases[] = {
      {"/home/u/My Photos/a.jpg", "photo", true},
      {"/PHOTO", "photo", true},
      {"/phot", "photo", false},
      {"photo", "photo", true},
      {long_path, "photo", true},
      {long_path, "photos", false},
      {"/1234567PHOTO", "photo", true},  // a match starting at the eighth byte
      {"/12345678PHOTO", "photo", true},
      {"/a/_b", "_b", true},
      {"/a/\x7f"
       "B",
       "_b", false},         // DEL is not '_' with the case bit
      {"/A/@", "`", false},  // '`' is not '@' folded
      {"/x/\xC3\x84", "\xC3\xA4", false},
      {"anything", "", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_contains_text(c.path, c.text), c.found) << c.path << " / " << c.text;
  }
}

TEST(PathMatchesFilters, UnderNameAndExtension) {
  // `under` takes in the folder itself and what lies below it, ending at a '/', so "/home/a" does
  // not reach "/home/ab". `name` is compared with its case, `ext` carries its dot and ignores
  // ASCII case, and an empty ext asks for names without an extension.
  const struct {
    Opt under, name, ext;
    const char* path;
    bool matches;
  } cases[] = {
      {"/home/a", {}, {}, "/home/a/x", true},
      {"/home/a", {}, {}, "/home/a", true},
      {"/home/a", {}, {}, "/home/ab/x", false},
      {"/home/a/", {}, {}, "/home/a/x", true},
      {"/home/a/", {}, {}, "/home/ab/x", false},
      {"/home/a//", {}, {}, "/home/a/x", false},  // only one trailing '/' is dropped
      {"/", {}, {}, "/anything", true},
      {"/", {}, {}, "relative", false},
      {"", {}, {}, "/x", true},
      {"", {}, {}, "x", false},
      {{}, "a.txt", {}, "/d/a.txt", true},
      {{}, "a.txt", {}, "/d/A.txt", false},
      {{}, "a.txt", {}, "a.txt", true},
      {{}, "d", {}, "/d/a.txt", false},
      {{}, {}, ".jpg", "/p/x.JPG", true},
      {{}, {}, ".JPG", "/p/x.jpg", true},
      {{}, {}, ".jpg", "/p/x.jpg.gz", false},
      {{}, {}, ".gz", "/p/x.jpg.gz", true},
      {{}, {}, "jpg", "/p/x.jpg", false},
      {{}, {}, ".jpg", "/p.jpg/x", false},  // only the last component has an extension
      {{}, {}, "", "/p/Makefile", true},
      {{}, {}, "", "/p/.bashrc", true},
      {{}, {}, "", "/p/notes.", true},
      {{}, {}, "", "/p/x.jpg", false},
      {{}, {}, ".", "/p/notes.", false},
      {"/p", "x.jpg", ".jpg", "/p/x.jpg", true},
      {"/q", "x.jpg", ".jpg", "/p/x.jpg", false},  // every condition that is set must hold
      // A path that is not UTF-8 also matches as it was shown, with U+FFFD; its bytes still do.
      {"/r/caf\uFFFD", {}, {}, "/r/caf\xE9/a.jpg", true},
      {"/r/caf\xE9", {}, {}, "/r/caf\xE9/a.jpg", true},
      {"/r/caf\uFFFD", {}, {}, "/r/caf\uFFFD/a.jpg", true},
      {"/r/caf\uFFFD", {}, {}, "/r/cafe/a.jpg", false},
      {"/r/caf\uFFFD", {}, {}, "/r/caf\xE9\xE9/a.jpg", false},  // two bad bytes: two U+FFFD
      {"/r/caf", {}, {}, "/r/caf\xE9/a.jpg", false},
      {{}, "\uFFFD.jpg", {}, "/r/\xFF.jpg", true},
      {{}, "\uFFFD.jpg", {}, "/r/\xFF/x.jpg", false},
      {{}, {}, ".\uFFFD", "/r/x.\xFF", true},
  };
  for (const auto& c : cases) {
    PreparedFilters f;
    f.under = c.under;
    f.name = c.name;
    f.ext = c.ext;
    // An absent condition prints as "-", so a failure message tells it from an empty one.
    EXPECT_EQ(path_matches_filters(f, c.path), c.matches)
        << c.path << " under=" << c.under.value_or("-") << " name=" << c.name.value_or("-")
        << " ext=" << c.ext.value_or("-");
  }
}

TEST(RowRule, SizeFigureThenSomePathForEachCondition) {
  const std::vector<std::string_view> paths = {"/a/Holiday/1.png", "/b/2.jpg"};
  // Gives the path of a row's element; here the elements are the paths themselves.
  auto same = [](std::string_view p) { return p; };
  PreparedFilters f;
  f.text = "holiday";
  f.ext = ".jpg";
  f.min_bytes = 10;
  // The text and the extension hold on different paths: the row still passes.
  EXPECT_TRUE(row_passes_filters(f, 10, paths, same));
  // 9 is below the min_bytes of 10, so the row fails although its paths meet the other conditions.
  EXPECT_FALSE(row_passes_filters(f, 9, paths, same));
  f.ext = ".gif";
  EXPECT_FALSE(row_passes_filters(f, 10, paths, same));
  // With the extension condition gone, the text alone can refuse the row.
  f.ext.reset();
  f.text = "zzz";
  EXPECT_FALSE(row_passes_filters(f, 10, paths, same));
  // A row without paths passes when no condition is set; a matching path is needed just for
  // conditions that are.
  EXPECT_TRUE(row_passes_filters(PreparedFilters{}, 0, std::vector<std::string_view>{}, same));

  const std::vector<std::string_view> shown = {"/r/Caf\xE9/a.jpg"};
  // ext is still absent and the size still suffices, so the text decides. The single byte E9 is
  // matched as one U+FFFD; the search for two in a row further down finds nothing.
  for (const char* text : {"caf\uFFFD/", "caf"}) {
    f.text = text;
    EXPECT_TRUE(row_passes_filters(f, 10, shown, same)) << text;
  }
  f.text = "caf\uFFFD\uFFFD";
  EXPECT_FALSE(row_passes_filters(f, 10, shown, same));
}

}  // namespace
}  // namespace mv

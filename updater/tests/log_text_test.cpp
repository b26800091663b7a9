// Quoting outside text into the log: the cut counts the bytes the log writes after escaping,
// and one budget bounds every quote of a check.
#include "updater/log_text.h"

#include <gtest/gtest.h>

namespace mv::updater {
namespace {

TEST(LogText, CutCountsTheEscapedBytes) {
  const struct {
    const char* name;
    std::string text;
    size_t limit;
    std::string quoted;
  } cases[] = {
      {"fits whole", "a\x7f" "b", 6, "a\x7f" "b"},
      {"a DEL costs four", std::string(10, '\x7f'), 8, "\x7f\x7f…"},
      {"a line feed costs two", "ab\ncd", 3, "ab…"},
      {"a C1 code stays whole", "x\xc2\x85y", 6, "x…"},
      {"a C1 code fits", "x\xc2\x85y", 7, "x\xc2\x85…"},
      {"a character stays whole", "é\x7f", 1, "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_for_log(c.text, c.limit), c.quoted) << c.name;
    EXPECT_LE(escaped_for_log(c.quoted).size(), c.limit + std::string("…").size()) << c.name;
  }
}

TEST(LogText, EscapesControlCodesVisibly) {
  EXPECT_EQ(escaped_for_log("a\n\r\t\x01\x7f\xc2\x85\xc2\xa0é"),
            "a\\n\\r\\t\\x01\\x7F\\u0085\xc2\xa0é");
}

// A server's text must not break a line where a viewer would, nor reorder what the line shows.
TEST(LogText, EscapesLineSeparatorsAndDirectionControls) {
  const struct {
    const char* utf8;
    const char* shown;
  } cases[] = {
      {"\u2028", "\\u2028"}, {"\u2029", "\\u2029"}, {"\u202A", "\\u202A"},
      {"\u202B", "\\u202B"}, {"\u202C", "\\u202C"}, {"\u202D", "\\u202D"},
      {"\u202E", "\\u202E"}, {"\u2066", "\\u2066"}, {"\u2067", "\\u2067"},
      {"\u2068", "\\u2068"}, {"\u2069", "\\u2069"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped_for_log(std::string("1.2.0") + c.utf8 + "[x]"),
              std::string("1.2.0") + c.shown + "[x]")
        << c.shown;
    // The escape counts whole in a cut, and the character is never split.
    EXPECT_EQ(quoted_for_log(std::string("ab") + c.utf8, 7), "ab…") << c.shown;
    EXPECT_EQ(quoted_for_log(std::string("ab") + c.utf8, 8), std::string("ab") + c.utf8)
        << c.shown;
  }
  // Neighbours of those ranges, and a cut-off sequence at the end, are written as they are.
  for (const char* kept : {"\u2027", "\u202F", "\u2065", "\u206A", "\xe2\x80"}) {
    EXPECT_EQ(escaped_for_log(kept), kept);
  }
}

// The page counts characters as it shows them, never cuts one, and also escapes the direction
// marks, which the log keeps as they are.
TEST(LogText, ThePageCountsShownCharacters) {
  const struct {
    std::string text;
    size_t limit;
    std::string shown;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {"\U0001D11E\U0001D11E\U0001D11E", 3, "\U0001D11E\U0001D11E\U0001D11E"},
      {"\U0001D11E\U0001D11E\U0001D11E\U0001D11E", 3, "\U0001D11E\U0001D11E…"},
      {"a\u202Eb", 8, "a\\u202Eb"},
      {"a\u202Eb", 7, "a…"},
      {"\u200E\u200F\u061C\n", 20, "\\u200E\\u200F\\u061C\\n"},
      {"a\xff\xe2\x80" "b", 4, "a\uFFFD\uFFFD" "b"},  // each ill-formed part one U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(shown_for_page(c.text, c.limit), c.shown) << c.shown;
  EXPECT_EQ(escaped_for_log("\u200E\u200F\u061C"), "\u200E\u200F\u061C");
}

// Release notes keep their line feeds and tabs, each one character of the limit, and a CRLF
// reads as its one line feed, never cut apart; any other carriage return and the rest are
// escaped as elsewhere on the page.
TEST(LogText, NotesKeepTheirLineFeedsAndTabs) {
  const struct {
    std::string text;
    size_t limit;
    std::string shown;
  } cases[] = {
      {"a\nb\tc", 5, "a\nb\tc"},
      {"a\nb\tcd", 5, "a\nb\t…"},
      {"a\r\nb\r\n", 4, "a\nb\n"},
      {"a\r\nb", 2, "a…"},
      {"a\rb\r", 10, "a\\rb\\r"},
      {"a\r\r\nb", 10, "a\\r\nb"},
      {"a\n\rb", 10, "a\n\\rb"},
      {"\u202E\u200F\u2028\x01", 30, "\\u202E\\u200F\\u2028\\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_notes_for_page(c.text, c.limit), c.shown) << c.shown;
  EXPECT_EQ(shown_for_page("a\nb\tc", 10), "a\\nb\\tc");
  EXPECT_EQ(shown_for_page("a\r\nb", 10), "a\\r\\nb");  // only the notes are laid out as lines
}

// The quotes of one check share the budget: once it is spent, a quote is the ellipsis alone,
// however small the text.
TEST(LogText, ABudgetIsSharedByEveryQuote) {
  LogQuoteBudget quotes(10);
  EXPECT_EQ(quotes.quote("\x7f\x7f", 100), "\x7f\x7f");  // 8 of 10
  EXPECT_EQ(quotes.quote("abc", 100), "ab…");
  EXPECT_EQ(quotes.quote("a", 100), "…");
  EXPECT_EQ(quotes.quote("", 100), "");

  LogQuoteBudget limited;
  EXPECT_EQ(limited.quote(std::string(kLogQuoteBudget, 'a'), 5), "aaaaa…");
}

}  // namespace
}  // namespace mv::updater

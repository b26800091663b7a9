// Log records and page texts that repeat what a server, a manifest or a sidecar said. Such
// text is unsigned or at least not ours, so every record quoting it goes through here: no
// answer can make one record, or the records of one check or download, large enough to push
// the earlier ones out of the log and its set-aside files; and no answer can pass on the page
// for the program's own words or fill its window.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mv::updater {

// What one record may quote, and what one check or one download may quote across all its
// records. Both count the bytes the log writes, after escaped_for_log: a control byte written
// as "\x7F" costs four.
constexpr size_t kLogQuoteBytes = 4 << 10;
constexpr size_t kLogQuoteBudget = 8 << 10;

// `message` as the log writes it. A line feed or another control code from outside must not
// start what reads as a record of its own, or steer a terminal that shows the log, so each
// becomes a visible escape: \n, \r, \t, else \xHH; C1 codes (UTF-8 C2 80 to C2 9F) become
// \u00HH. So do the line and paragraph separators U+2028 and U+2029, which viewers break
// lines at, and the bidirectional controls U+202A to U+202E and U+2066 to U+2069, which make
// a line show in another order than it reads: each becomes \u20HH.
std::string escaped_for_log(std::string_view message);

// `text` whole when its escaped form fits `limit` bytes; else cut at a character's start so
// that the escaped part kept fits, and ended with "…".
std::string quoted_for_log(std::string_view text, size_t limit = kLogQuoteBytes);

// What one check or one download may still quote. Not thread-safe: it belongs to the one
// task that runs the check or the download.
class LogQuoteBudget {
 public:
  explicit LogQuoteBudget(size_t bytes = kLogQuoteBudget) : left_(bytes) {}

  // quoted_for_log within the smaller of `limit` and what is left, which shrinks by the
  // escaped size of the part kept.
  std::string quote(std::string_view text, size_t limit = kLogQuoteBytes);

 private:
  size_t left_;
};

// What the page may show of one value from a server's answer (a key id, a version, a channel),
// and of a text that is a reader's or the server's whole (a JSON failure, a message). Both
// count characters as the page shows them, after escaped_for_page, the "…" of a cut included.
constexpr size_t kShownFieldChars = 120;
constexpr size_t kShownTextChars = 300;
// What the page may show of a release's notes, counted the same way.
constexpr size_t kShownNotesChars = 10000;

// `text` as the page shows it: made well-formed UTF-8 (each ill-formed part one U+FFFD, as the
// answer's JSON would have it) and escaped as escaped_for_log escapes, and also the direction
// marks U+200E, U+200F and U+061C (as \u200E, \u200F, \u061C), by which the page would order
// the characters around them.
std::string escaped_for_page(std::string_view text);

// escaped_for_page of `text` when that has at most `limit` characters; else of the characters
// that fit, cut at a character's start, with "…" after them.
std::string shown_for_page(std::string_view text, size_t limit);

// shown_for_page for release notes: their line feeds and tabs stay as they are, each one
// character, since the page lays the notes out as lines, and a carriage return right before a
// line feed goes into that one line feed; any other carriage return and the rest are escaped
// as there.
std::string shown_notes_for_page(std::string_view text, size_t limit = kShownNotesChars);

// How an error's text writes the payloads it carries: as given (text(), which the log quotes),
// or as the page shows them (shown()).
struct PayloadForm {
  bool for_page = false;

  // The program's own: a path, the system's words, the running version.
  std::string ours(std::string_view text) const;
  // One value of the server's answer, at most kShownFieldChars on the page.
  std::string field(std::string_view text) const;
  // A reader's or the server's whole text, at most kShownTextChars on the page.
  std::string whole(std::string_view text) const;
};

}  // namespace mv::updater

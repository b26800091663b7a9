// Log records that repeat what a server, a manifest or a sidecar said. Such text is unsigned
// or at least not ours, so every record quoting it goes through here: no answer can make one
// record, or the records of one check or download, large enough to push the earlier ones out
// of the log and its set-aside files.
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

}  // namespace mv::updater

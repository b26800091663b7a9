// RFC 3339 date-times with their offset: parsing, comparing instants, and writing them back.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "webview/text_result.h"

namespace mv::updater {

struct DateTime {
  int64_t unix_seconds = 0;  // the instant, in UTC
  uint32_t nanos = 0;        // below one second
  int32_t offset_minutes = 0;  // the offset it is written in; -00:00 reads as 0

  // By the instant alone: the same moment written in two offsets is equal.
  friend std::weak_ordering operator<=>(const DateTime& a, const DateTime& b) {
    if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
  friend bool operator==(const DateTime& a, const DateTime& b) { return (a <=> b) == 0; }
};

// The whole text as date "T" time with fractions to the nanosecond (further digits are
// dropped) and "Z" or ±hh:mm. Fails with one message for every fault.
webview::TextResult<DateTime> parse_rfc3339(std::string_view text);

// In the date-time's own offset: "Z" for a zero one, else ±hh:mm; a fraction only when not
// zero, without trailing zeros.
std::string format_rfc3339(const DateTime& time);

}  // namespace mv::updater

/*
 * Converts between RFC 3339 text and a DateTime, which holds a UTC instant plus the offset it was
 * written in. Parsing walks the text once with a shared position, checks the ranges, and turns the
 * local date and time into seconds through days_from_civil. Formatting goes the other way through
 * civil_from_days, after adding the offset back. The two day-count functions must stay exact
 * inverses, or a parsed date would be written back as another one.
 */
#include "updater/rfc3339.h"

#include <cstdio>

namespace mv::updater {
namespace {

constexpr const char* kNotRfc3339 = "input is not an RFC 3339 date-time";

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: y = -1
  // gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365. On the last day of an era, doe
  // 146096 gives (146096 - 100 + 4 - 1) / 365 = 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 and 11 are January and February, for which the year is raised
  // by one below.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // m must be 1 to 12, as it indexes the table; parse_rfc3339 tests the month first in the same
  // condition.
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly `count` digits at `at`.
bool read_digits(std::string_view text, size_t& at, size_t count, unsigned& out) {
  // The subtraction is unsigned and relies on at never exceeding the size; the readers advance it
  // only past characters they have found.
  if (text.size() - at < count) return false;
  out = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  at += count;
  return true;
}

bool read_char(std::string_view text, size_t& at, char expected) {
  if (at >= text.size() || text[at] != expected) return false;
  ++at;
  return true;
}

}  // namespace

webview::TextResult<DateTime> parse_rfc3339(std::string_view text) {
  const auto refuse = [] { return webview::failure(kNotRfc3339); };
  size_t at = 0;
  unsigned year, month, day, hour, minute, second;
  if (!read_digits(text, at, 4, year) || !read_char(text, at, '-') ||
      !read_digits(text, at, 2, month) || !read_char(text, at, '-') ||
      !read_digits(text, at, 2, day)) {
    return refuse();
  }
  // RFC 3339 allows a lower-case "t" and, as the date-time separator, a space.
  if (at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) {
    return refuse();
  }
  ++at;
  if (!read_digits(text, at, 2, hour) || !read_char(text, at, ':') ||
      !read_digits(text, at, 2, minute) || !read_char(text, at, ':') ||
      !read_digits(text, at, 2, second)) {
    return refuse();
  }
  // A second of 60 is refused, so a leap second does not parse.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return refuse();
  }
  uint32_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the ninth are counted but dropped, which keeps nanos below one second and
      // within 32 bits. The padding below scales short fractions: ".5" gives 5, then 500000000.
      if (digits < 9) nanos = nanos * 10 + static_cast<uint32_t>(text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return refuse();
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const bool negative = text[at] == '-';
    ++at;
    unsigned oh, om;
    if (!read_digits(text, at, 2, oh) || !read_char(text, at, ':') ||
        !read_digits(text, at, 2, om) || oh > 23 || om > 59) {
      return refuse();
    }
    offset = static_cast<int32_t>(oh * 60 + om) * (negative ? -1 : 1);
  } else {
    return refuse();
  }
  if (at != text.size()) return refuse();
  DateTime time;
  // The fields are local time, so the offset is subtracted: 00:30 at +01:00 is 23:30 UTC on the
  // day before.
  time.unix_seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                      second - int64_t{offset} * 60;
  time.nanos = nanos;
  time.offset_minutes = offset;
  return time;
}

std::string format_rfc3339(const DateTime& time) {
  const int64_t local = time.unix_seconds + int64_t{time.offset_minutes} * 60;
  int64_t days = local / 86400;
  int64_t in_day = local % 86400;
  // Before 1970 the remainder is negative, so a day is borrowed: local = -1 becomes day -1 and
  // second 86399, which is 1969-12-31T23:59:59.
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02u",
                        static_cast<long long>(year), month, day,
                        static_cast<unsigned>(in_day / 3600),
                        static_cast<unsigned>(in_day / 60 % 60), static_cast<unsigned>(in_day % 60));
  std::string text(buffer, static_cast<size_t>(n));
  if (time.nanos != 0) {
    std::snprintf(buffer, sizeof buffer, ".%09u", time.nanos);
    std::string fraction(buffer);
    // nanos is not zero here, so a digit always remains after the point: ".500000000" becomes
    // ".5".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += fraction;
  }
  if (time.offset_minutes == 0) {
    text += 'Z';
  } else {
    // The sign is written separately, because dividing -90 directly would give a negative hour and
    // a negative minute; this way it reads "-01:30".
    const int32_t magnitude = time.offset_minutes < 0 ? -time.offset_minutes : time.offset_minutes;
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", time.offset_minutes < 0 ? '-' : '+',
                  magnitude / 60, magnitude % 60);
    text += buffer;
  }
  return text;
}

}  // namespace mv::updater

/*
 * Formats sizes, times and digests as text in buffers the caller provides, parses digests back,
 * and converts seconds to milliseconds without overflow. Nothing allocates or keeps state. The
 * returned views point into the caller's buffer, carry no terminating NUL and last only until that
 * buffer is reused.
 */
#include "util/format.h"

#include <limits>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace mv {
namespace {

constexpr std::string_view kUnits[] = {"B", "KB", "MB", "GB", "TB"};
constexpr std::string_view kEpochText = "1970-01-01T00:00:00Z";

// Writes `value` as exactly `width` decimal digits, zero-padded.
char* put_digits(char* at, uint64_t value, int width) {
  // Filled from the right; digits beyond the width are dropped, so the caller must choose a width
  // that fits. Value 7 at width 2 gives "07".
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

int decimal_width(uint64_t value) {
  int width = 1;
  while (value >= 10) {
    value /= 10;
    ++width;
  }
  return width;
}

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 (not negative) to a date, in constant time: count in 400-year eras
// of 146097 days with years starting on 1 March, so the leap day ends each year.
CivilDate civil_from_days(int64_t days) {
  // For day 0, z is 719468, era 4 and day_of_era 135080. That gives year_of_era 369 and
  // day_of_year 306, then shifted month 10 and day 1, which is 1 January 1970.
  const int64_t z = days + 719468;  // days since 0000-03-01
  const int64_t era = z / 146097;
  const int64_t day_of_era = z - era * 146097;
  // The terms take out the leap days so that dividing by 365 gives the year. The last one matters
  // only on the final day of an era: 146096 would otherwise give year 400 instead of 399.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // From March on, month lengths repeat every five months with 153 days in total, which this
  // integer formula follows without a table.
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March
  const unsigned day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const unsigned month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string_view format_human_size(uint64_t bytes, char (&buffer)[kHumanSizeBufferBytes]) {
  char* const end = buffer + kHumanSizeBufferBytes;
  char* at = buffer;
  size_t unit = 0;
  if (bytes < 1024) {
    at = std::to_chars(at, end, bytes).ptr;
  } else {
    double value = static_cast<double>(bytes) * 0x1p-10;
    unit = 1;
    // The unit stops at TB, so larger sizes just get more digits. Scaling by a power of two adds
    // no rounding error.
    while (value >= 1024.0 && unit < 4) {
      value *= 0x1p-10;
      ++unit;
    }
    // Round the shortest text that reads back as `value`, not the binary value: 1.125 must
    // give 1.13, where printf's rounding of the double would give 1.12.
    char digits[kHumanSizeBufferBytes];
    char* digits_end =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed).ptr;
    std::string_view text(digits, static_cast<size_t>(digits_end - digits));
    // A whole number such as 1 has no point; its fraction is then empty and digit() reads zeros.
    size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    auto digit = [&](size_t i) -> uint64_t {
      return i < fraction.size() ? uint64_t(fraction[i] - '0') : 0;
    };
    uint64_t units = 0;  // value below 2^25, so its hundredths fit easily
    std::from_chars(whole.data(), whole.data() + whole.size(), units);
    // Counting in hundredths lets rounding carry into the whole part: 2047 bytes is 1.9990234375
    // KB, so 199 becomes 200 and prints "2.00 KB".
    uint64_t hundredths = units * 100 + digit(0) * 10 + digit(1);
    if (digit(2) >= 5) ++hundredths;
    at = std::to_chars(at, end, hundredths / 100).ptr;
    *at++ = '.';
    at = put_digits(at, hundredths % 100, 2);
  }
  *at++ = ' ';
  std::memcpy(at, kUnits[unit].data(), kUnits[unit].size());
  at += kUnits[unit].size();
  return std::string_view(buffer, static_cast<size_t>(at - buffer));
}

std::string_view format_iso_utc(int64_t seconds, char (&buffer)[kIsoUtcBufferBytes]) {
  // Times before 1970 are shown as the epoch, which also keeps civil_from_days within its
  // non-negative range.
  if (seconds < 1) seconds = 0;
  const CivilDate date = civil_from_days(seconds / 86400);
  const int64_t second_of_day = seconds % 86400;
  // Years from 10000 on take more than four digits. put_digits checks no bounds, so the length is
  // tested before anything is written.
  const int year_width = std::max(4, decimal_width(static_cast<uint64_t>(date.year)));
  // Year, then "-MM-DDTHH:MM:SSZ" (16 bytes).
  if (static_cast<size_t>(year_width) + 16 > kIsoUtcBufferBytes) {
    std::memcpy(buffer, kEpochText.data(), kEpochText.size());
    return std::string_view(buffer, kEpochText.size());
  }
  char* at = put_digits(buffer, static_cast<uint64_t>(date.year), year_width);
  *at++ = '-';
  at = put_digits(at, date.month, 2);
  *at++ = '-';
  at = put_digits(at, date.day, 2);
  *at++ = 'T';
  at = put_digits(at, static_cast<uint64_t>(second_of_day / 3600), 2);
  *at++ = ':';
  at = put_digits(at, static_cast<uint64_t>(second_of_day / 60 % 60), 2);
  *at++ = ':';
  at = put_digits(at, static_cast<uint64_t>(second_of_day % 60), 2);
  *at++ = 'Z';
  return std::string_view(buffer, static_cast<size_t>(at - buffer));
}

std::string_view format_digest_hex(const uint8_t* digest, char (&buffer)[kDigestHexChars]) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < kDigestHexChars / 2; ++i) {
    buffer[2 * i] = kHex[digest[i] >> 4];
    buffer[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return std::string_view(buffer, kDigestHexChars);
}

bool parse_digest_hex(std::string_view hex, uint8_t* out) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // A wrong length leaves `out` untouched, but a bad character further on leaves the bytes before
  // it written; use `out` only after true.
  if (hex.size() != kDigestHexChars) return false;
  for (size_t i = 0; i < kDigestHexChars / 2; ++i) {
    const int high = digit(hex[2 * i]);
    const int low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

int64_t seconds_to_ms(int64_t seconds) {
  int64_t ms = 0;
  // The builtin returns true on overflow, and the result then saturates by sign: 9223372036854775
  // seconds still converts, one more gives the maximum.
  if (!__builtin_mul_overflow(seconds, int64_t{1000}, &ms)) return ms;
  return seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace mv

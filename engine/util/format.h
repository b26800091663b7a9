// Short texts for reports and exports, written into caller-provided fixed buffers: they never
// allocate and never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mv {

inline constexpr size_t kHumanSizeBufferBytes = 64;
inline constexpr size_t kIsoUtcBufferBytes = 24;
inline constexpr size_t kDigestHexChars = 64;

// "1023 B", "1.13 KB", ... "16777216.00 TB": powers of 1024, two decimals rounded half up
// from the shortest decimal form of the value. The text lives in `buffer` (no NUL).
std::string_view format_human_size(uint64_t bytes, char (&buffer)[kHumanSizeBufferBytes]);

// "YYYY-MM-DDTHH:MM:SSZ" in the proleptic Gregorian calendar. Times before 1 s past the epoch
// give the epoch; a year beyond eight digits gives the fixed text "1970-01-01T00:00:00Z".
// The text lives in `buffer` (no NUL).
std::string_view format_iso_utc(int64_t seconds, char (&buffer)[kIsoUtcBufferBytes]);

// A 32-byte digest as 64 lower-case hex digits, high nibble first (no NUL).
std::string_view format_digest_hex(const uint8_t* digest, char (&buffer)[kDigestHexChars]);

// The 32 bytes that `hex` spells in 64 hex digits of either case, high nibble first; false
// (and `out` unspecified) for any other text.
bool parse_digest_hex(std::string_view hex, uint8_t* out);

// A time in seconds as the milliseconds answers give, saturating at the limits of a signed
// 64-bit integer.
int64_t seconds_to_ms(int64_t seconds);

}  // namespace mv

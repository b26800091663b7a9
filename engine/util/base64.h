// Standard base64 (the RFC 4648 alphabet with '=' padding), how paths that must survive byte
// for byte travel inside JSON. Decoding is strict: a text that an encoder would not have
// written is refused, so one path has exactly one spelling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace mv {

constexpr size_t base64_encoded_length(size_t byte_count) { return (byte_count + 2) / 3 * 4; }

// Writes exactly base64_encoded_length(bytes.size()) characters to `out`.
void base64_encode(std::string_view bytes, char* out);

// Which rule a text breaks, for callers that tell the user more than "not base64".
enum class Base64Fault : uint8_t {
  None,
  InvalidSymbol,      // a byte outside the alphabet, or '=' where a symbol belongs
  InvalidLastSymbol,  // the last symbol carries bits past the last byte
  InvalidLength,      // one symbol too many or too few for a whole byte
  InvalidPadding,     // the '=' padding is missing, short or too long
};

struct Base64Check {
  Base64Fault fault = Base64Fault::None;
  uint8_t symbol = 0;  // the offending byte, for the two symbol faults
  size_t offset = 0;   // its offset; for InvalidLength, the number of symbols before the padding
  size_t decoded_length = 0;  // when there is no fault
};

// Checks `text` against every rule of the strict form in one pass, and reports the first rule
// broken (reading left to right) or the number of bytes it decodes to.
Base64Check base64_check(std::string_view text);

// The number of bytes `text` decodes to, or InvalidBase64 when base64_check finds a fault.
Result<size_t> base64_decoded_length(std::string_view text);

// Decodes `text` into `out`, which has room for base64_decoded_length(text) bytes. Fails with
// InvalidBase64 when base64_check finds a fault, before anything is written.
Error base64_decode(std::string_view text, char* out);

// Appends the encoding of `bytes` to a string (std::string, std::pmr::string).
template <class String>
void base64_append_encoded(std::string_view bytes, String& out) {
  const size_t at = out.size();
  out.resize(at + base64_encoded_length(bytes.size()));
  base64_encode(bytes, out.data() + at);
}

// Decodes a text that base64_check accepted.
void base64_decode_checked(std::string_view text, char* out);

// Appends the bytes `text` decodes to; on failure `out` is left as it was.
template <class String>
Error base64_append_decoded(std::string_view text, String& out) {
  MV_TRY_ASSIGN(size_t length, base64_decoded_length(text));
  const size_t at = out.size();
  out.resize(at + length);
  base64_decode_checked(text, out.data() + at);
  return Error::None;
}

}  // namespace mv

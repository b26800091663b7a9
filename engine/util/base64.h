// Standard base64 (the RFC 4648 alphabet with '=' padding), how paths that must survive byte
// for byte travel inside JSON. Decoding is strict: a text that an encoder would not have
// written is refused, so one path has exactly one spelling.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/result.h"

namespace mv {

constexpr size_t base64_encoded_length(size_t byte_count) { return (byte_count + 2) / 3 * 4; }

// Writes exactly base64_encoded_length(bytes.size()) characters to `out`.
void base64_encode(std::string_view bytes, char* out);

// The number of bytes `text` decodes to, or InvalidBase64 when its length is not a multiple
// of 4 or its padding is misplaced. Characters are checked by base64_decode.
Result<size_t> base64_decoded_length(std::string_view text);

// Decodes `text` into `out`, which has room for base64_decoded_length(text) bytes. Fails with
// InvalidBase64 for a bad length, a character outside the alphabet, '=' anywhere but at the
// end, or padding bits that are not zero; `out` may then hold a partial result.
Error base64_decode(std::string_view text, char* out);

// Appends the encoding of `bytes` to a string (std::string, std::pmr::string).
template <class String>
void base64_append_encoded(std::string_view bytes, String& out) {
  const size_t at = out.size();
  out.resize(at + base64_encoded_length(bytes.size()));
  base64_encode(bytes, out.data() + at);
}

// Appends the bytes `text` decodes to; on failure `out` is left as it was.
template <class String>
Error base64_append_decoded(std::string_view text, String& out) {
  MV_TRY_ASSIGN(size_t length, base64_decoded_length(text));
  const size_t at = out.size();
  out.resize(at + length);
  if (Error e = base64_decode(text, out.data() + at); e != Error::None) {
    out.resize(at);
    return e;
  }
  return Error::None;
}

}  // namespace mv

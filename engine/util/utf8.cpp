#include "util/utf8.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace mv {
namespace {

bool block_is_ascii(const unsigned char* p) {
  uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return ((a | b) & 0x8080808080808080ULL) == 0;
}

// Length (2 to 4) of the well-formed sequence that starts with the non-ASCII byte p[0], or 0
// when it is ill-formed; *subpart is then the length of its maximal subpart (1 to 3). A
// sequence cut off by the end of the input is ill-formed.
size_t sequence_at(const unsigned char* p, size_t n, size_t* subpart) {
  const unsigned char lead = p[0];
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    *subpart = 1;  // 0x80-0xC1 and 0xF5-0xFF never start a sequence
    return 0;
  }
  if (n < 2 || p[1] < low || p[1] > high) {
    *subpart = 1;
    return 0;
  }
  for (size_t i = 2; i < length; ++i) {
    if (i >= n || (p[i] & 0xC0) != 0x80) {
      *subpart = i;
      return 0;
    }
  }
  return length;
}

}  // namespace

Utf8Run utf8_next_run(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (n - i >= 16 && block_is_ascii(p + i)) i += 16;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t subpart = 0;
    size_t length = sequence_at(p + i, n - i, &subpart);
    if (length == 0) return {i, subpart};
    i += length;
  }
  return {n, 0};
}

Result<std::string_view> sanitize_utf8(Allocator* alloc, std::string_view bytes) {
  if (is_valid_utf8(bytes)) return bytes;

  // Size the copy exactly up front: one allocation, and the caller can free it by its length.
  size_t length = 0;
  for_each_utf8_piece(
      bytes, [&](std::string_view run) { length += run.size(); },
      [&] { length += kReplacementCharacter.size(); });

  char* out;
  try {
    out = static_cast<char*>(alloc->allocate(length, 1));
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  size_t at = 0;
  auto put = [&](std::string_view piece) {
    std::memcpy(out + at, piece.data(), piece.size());
    at += piece.size();
  };
  for_each_utf8_piece(bytes, put, [&] { put(kReplacementCharacter); });
  return std::string_view(out, length);
}

}  // namespace mv

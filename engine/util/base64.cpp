#include "util/base64.h"

#include <array>
#include <cstdint>

namespace mv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> table{};
  for (auto& t : table) t = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

// Number of '=' at the end of a text of a valid length: 0, 1 or 2.
size_t padding_of(std::string_view text) {
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return pad;
}

}  // namespace

void base64_encode(std::string_view bytes, char* out) {
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (n - i == 2) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = '=';
  }
}

Result<size_t> base64_decoded_length(std::string_view text) {
  if (text.size() % 4 != 0) return Error::InvalidBase64;
  return text.size() / 4 * 3 - padding_of(text);
}

Error base64_decode(std::string_view text, char* out) {
  if (text.size() % 4 != 0) return Error::InvalidBase64;
  const size_t pad = padding_of(text);
  const size_t data_chars = text.size() - pad;
  uint32_t acc = 0;
  for (size_t i = 0; i < data_chars; ++i) {
    const uint8_t d = kDecode[static_cast<uint8_t>(text[i])];
    if (d == kInvalid) return Error::InvalidBase64;  // '=' inside the text lands here too
    acc = acc << 6 | d;
    if (i % 4 == 3) {
      *out++ = static_cast<char>(acc >> 16);
      *out++ = static_cast<char>(acc >> 8);
      *out++ = static_cast<char>(acc);
      acc = 0;
    }
  }
  // The last quantum: 2 characters give one byte, 3 give two; the bits past them must be zero.
  switch (data_chars % 4) {
    case 0:
      return Error::None;
    case 2:
      if (acc & 0xF) return Error::InvalidBase64;
      *out = static_cast<char>(acc >> 4);
      return Error::None;
    case 3:
      if (acc & 0x3) return Error::InvalidBase64;
      *out++ = static_cast<char>(acc >> 10);
      *out = static_cast<char>(acc >> 2);
      return Error::None;
    default:
      return Error::InvalidBase64;  // unreachable: at most two '=' follow a whole length
  }
}

}  // namespace mv

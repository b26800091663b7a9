/*
 * Converts bytes to padded base64 text and back through two tables, the decoding one derived from
 * the alphabet at compile time. Decoding has two stages: base64_check reads the whole text and
 * writes nothing, then base64_decode_checked writes bytes without testing any symbol, so it must
 * only be given text that passed. base64_decode runs both in that order.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace mv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Symbol values stop at 63, so 0xFF cannot be mistaken for one.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> table{};
  for (auto& t : table) t = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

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
  // One byte left over fills a symbol and the top two bits of the next, whose other four stay
  // zero: "M" (0x4D) becomes "TQ==".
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

Base64Check base64_check(std::string_view text) {
  Base64Check check;
  auto fail = [&](Base64Fault fault, uint8_t symbol, size_t offset) {
    check.fault = fault;
    check.symbol = symbol;
    check.offset = offset;
    return check;
  };
  // While this still equals text.size(), no '=' has been seen.
  size_t symbols = text.size();  // before the first '='
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (byte == '=') {
      if (symbols == text.size()) symbols = i;
      continue;
    }
    if (kDecode[byte] == kInvalid) return fail(Base64Fault::InvalidSymbol, byte, i);
    // A symbol after padding: the first '=' stood where a symbol belongs.
    if (symbols != text.size()) return fail(Base64Fault::InvalidSymbol, '=', symbols);
  }
  const size_t tail = symbols % 4;
  // A lone symbol carries 6 bits, too few for a byte, whatever padding follows.
  if (tail == 1) return fail(Base64Fault::InvalidLength, 0, symbols);
  // The outer % 4 asks for no padding after whole quanta. "TQ=" fails: two symbols need two '='
  // and it has one.
  if (text.size() - symbols != (4 - tail) % 4) return fail(Base64Fault::InvalidPadding, 0, 0);
  // 2 symbols of the last quantum give one byte, 3 give two; the bits past them must be zero.
  if (tail != 0) {
    // For example, "TR==" is refused: R is 17, and 17 & 0xF leaves 1, while "TQ==" passes with Q =
    // 16.
    const auto last = static_cast<uint8_t>(text[symbols - 1]);
    const uint8_t stray = tail == 2 ? 0xF : 0x3;
    if (kDecode[last] & stray) return fail(Base64Fault::InvalidLastSymbol, last, symbols - 1);
  }
  // "TWE=" has three symbols: 0 whole quanta plus 3 - 1 gives 2 bytes.
  check.decoded_length = symbols / 4 * 3 + (tail == 0 ? 0 : tail - 1);
  return check;
}

Result<size_t> base64_decoded_length(std::string_view text) {
  const Base64Check check = base64_check(text);
  if (check.fault != Base64Fault::None) return Error::InvalidBase64;
  return check.decoded_length;
}

void base64_decode_checked(std::string_view text, char* out) {
  uint32_t acc = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    acc = acc << 6 | kDecode[static_cast<uint8_t>(text[i])];
    if (i % 4 == 3) {
      *out++ = static_cast<char>(acc >> 16);
      *out++ = static_cast<char>(acc >> 8);
      *out++ = static_cast<char>(acc);
      acc = 0;
    }
  }
  // Two symbols leave 12 bits in acc and three leave 18; the shifts drop the 4 or 2 zero bits at
  // the end. For "TQ==", acc is 19 * 64 + 16 = 1232, and 1232 >> 4 is 77, 'M'.
  if (i % 4 == 2) {
    *out = static_cast<char>(acc >> 4);
  } else if (i % 4 == 3) {
    *out++ = static_cast<char>(acc >> 10);
    *out = static_cast<char>(acc >> 2);
  }
}

Error base64_decode(std::string_view text, char* out) {
  if (base64_check(text).fault != Base64Fault::None) return Error::InvalidBase64;
  base64_decode_checked(text, out);
  return Error::None;
}

}  // namespace mv

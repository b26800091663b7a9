/*
 * Folds a byte string into 64 bits by multiplying words to 128 bits and xoring the halves. Inputs
 * up to 16 bytes fill the two final words directly; longer ones first run through the state, and
 * their last 16 bytes fill those words.
 */
#include "util/wyhash.h"

namespace mv {
namespace {

constexpr uint64_t kP0 = 0xa0761d6478bd642full;
constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;
constexpr uint64_t kP3 = 0x589965cc75374cc3ull;

struct Product {
  uint64_t low;
  uint64_t high;
};

Product multiply(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return Product{static_cast<uint64_t>(r), static_cast<uint64_t>(r >> 64)};
}

uint64_t mix(uint64_t a, uint64_t b) {
  const Product p = multiply(a, b);
  return p.low ^ p.high;
}

// Little-endian reads, whatever the machine's byte order.
uint64_t r4(const unsigned char* p) {
  return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
}
uint64_t r8(const unsigned char* p) { return r4(p) | r4(p + 4) << 32; }

}  // namespace

uint64_t wyhash(std::string_view bytes) {
  constexpr uint64_t seed = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint64_t n = bytes.size();
  uint64_t s = seed ^ mix(seed ^ kP0, kP1);
  uint64_t a = 0;
  uint64_t b = 0;
  if (n <= 16) {
    if (n >= 4) {
      // Four 4-byte reads, overlapping below 16, cover every byte: n = 8 gives q = 4 and offsets
      // 0, 4, 4, 0; n = 16 gives q = 8 and offsets 0, 8, 12, 4.
      const uint64_t q = (n >> 3) << 2;
      a = (r4(p) << 32) | r4(p + q);
      b = (r4(p + n - 4) << 32) | r4(p + n - 4 - q);
    } else if (n > 0) {
      a = (uint64_t{p[0]} << 16) | (uint64_t{p[n >> 1]} << 8) | p[n - 1];
    }
  } else {
    uint64_t i = 0;
    if (n > 48) {
      uint64_t t1 = s;
      uint64_t t2 = s;
      do {
        s = mix(r8(p + i) ^ kP1, r8(p + i + 8) ^ s);
        t1 = mix(r8(p + i + 16) ^ kP2, r8(p + i + 24) ^ t1);
        t2 = mix(r8(p + i + 32) ^ kP3, r8(p + i + 40) ^ t2);
        i += 48;
      } while (i + 48 < n);
      s ^= t1 ^ t2;
    }
    while (n - i > 16) {
      s = mix(r8(p + i) ^ kP1, r8(p + i + 8) ^ s);
      i += 16;
    }
    // May reread mixed bytes: n = 17 starts at offset 1.
    a = r8(p + n - 16);
    b = r8(p + n - 8);
  }
  a ^= kP1;
  b ^= s;
  const Product ab = multiply(a, b);
  // Mixing in n separates inputs with equal words, such as "x" and "xx".
  return mix(ab.low ^ kP0 ^ n, ab.high ^ kP1);
}

}  // namespace mv

#include "updater/curve_point.h"

#include <array>

namespace mv::updater {
namespace {

// An element of the field of p = 2^255 - 19, four little-endian 64-bit limbs, kept below p.
using Fe = std::array<uint64_t, 4>;
using u128 = unsigned __int128;

constexpr Fe kP = {0xffffffffffffffedull, ~0ull, ~0ull, 0x7fffffffffffffffull};
constexpr Fe kPMinus2 = {0xffffffffffffffebull, ~0ull, ~0ull, 0x7fffffffffffffffull};
constexpr Fe kHalfPMinus1 = {0xfffffffffffffff6ull, ~0ull, ~0ull, 0x3fffffffffffffffull};
constexpr Fe kOne = {1, 0, 0, 0};

bool at_least(const Fe& a, const Fe& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

Fe sub_raw(const Fe& a, const Fe& b) {
  Fe r;
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return r;
}

// Any value below 2^256 (at most 2p + 37) to below p.
Fe reduce(Fe a) {
  while (at_least(a, kP)) a = sub_raw(a, kP);
  return a;
}

// Both below p < 2^255, so the sum has no carry out.
Fe add_raw(const Fe& a, const Fe& b) {
  Fe r;
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    carry += static_cast<u128>(a[i]) + b[i];
    r[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  return r;
}

Fe add(const Fe& a, const Fe& b) { return reduce(add_raw(a, b)); }

Fe sub(const Fe& a, const Fe& b) {
  return at_least(a, b) ? sub_raw(a, b) : sub_raw(add_raw(a, kP), b);
}

Fe mul(const Fe& a, const Fe& b) {
  uint64_t t[8] = {};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      carry += static_cast<u128>(a[i]) * b[j] + t[i + j];
      t[i + j] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
    t[i + 4] = static_cast<uint64_t>(carry);
  }
  // 2^256 = 38 (mod p): fold the high half into the low one, then the small carry left over.
  Fe r;
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    carry += static_cast<u128>(t[i + 4]) * 38 + t[i];
    r[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  while (carry != 0) {
    u128 fold = carry * 38;
    carry = 0;
    for (int i = 0; i < 4; ++i) {
      fold += r[i];
      r[i] = static_cast<uint64_t>(fold);
      fold >>= 64;
    }
    carry = fold;
  }
  return reduce(r);
}

Fe power(const Fe& base, const Fe& exponent) {
  Fe result = kOne;
  for (int bit = 255; bit >= 0; --bit) {
    result = mul(result, result);
    if ((exponent[bit / 64] >> (bit % 64)) & 1) result = mul(result, base);
  }
  return result;
}

Fe small(uint64_t n) { return {n, 0, 0, 0}; }

}  // namespace

bool is_ed25519_point(std::span<const uint8_t, 32> encoded) {
  Fe y{};
  for (int i = 0; i < 32; ++i) y[i / 8] |= static_cast<uint64_t>(encoded[i]) << (8 * (i % 8));
  const bool negative = (y[3] >> 63) != 0;
  y[3] &= 0x7fffffffffffffffull;
  y = reduce(y);

  // d = -121665 / 121666
  const Fe d = mul(sub(Fe{}, small(121665)), power(small(121666), kPMinus2));
  const Fe yy = mul(y, y);
  const Fe u = sub(yy, kOne);
  const Fe v = add(mul(d, yy), kOne);  // never 0: -1/d is not a square
  const Fe xx = mul(u, power(v, kPMinus2));
  if (xx == Fe{}) return !negative;
  // Euler's criterion: a non-zero square raised to (p - 1) / 2 is 1.
  return power(xx, kHalfPMinus1) == kOne;
}

}  // namespace mv::updater

// Whether 32 bytes decode as a point of the Ed25519 curve at all. libsodium's verification
// refuses keys that are not points together with small-order ones, and its point check also
// refuses points outside the prime-order subgroup; the sidecar check tells a key that is no
// point apart from one that merely cannot verify, so it asks this first.
#pragma once

#include <cstdint>
#include <span>

namespace mv::updater {

// The encoding's y (sign bit cleared, taken mod p) gives x^2 = (y^2 - 1) / (d y^2 + 1) a
// square root, and x is not 0 while the sign bit asks for the negative root.
bool is_ed25519_point(std::span<const uint8_t, 32> encoded);

}  // namespace mv::updater

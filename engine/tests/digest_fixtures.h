// Small helpers shared by the digest tests: deterministic content and hexadecimal digests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "scan/scan_records.h"
#include "test_support.h"

namespace mv::test {

// `n` pseudo-random bytes, the same for the same seed.
inline std::string random_text(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Lower-case hexadecimal, as b3sum and sha256sum print digests.
inline std::string hex(const uint8_t* digest) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < kDigestBytes; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

struct Island {
  uint64_t offset;
  size_t length;
};

// A sparse file of `size` bytes whose only data are the islands, each of random bytes.
inline void make_sparse_with_islands(const std::string& path, uint64_t size,
                                     const std::vector<Island>& islands) {
  make_sparse_file(path, size);
  for (const Island& island : islands) {
    write_at(path, island.offset, random_text(island.length, island.offset));
  }
}

// Runs `change` on a writable descriptor of the file open read-only at `fd`, as another
// program writing it meanwhile would. Through /proc/thread-self, which on a hashing thread
// finds descriptors that /proc/self was seen not to.
inline void change_open_file(int fd, const std::function<void(int)>& change) {
  const std::string own = "/proc/thread-self/fd/" + std::to_string(fd);
  const int w = ::open(own.c_str(), O_WRONLY | O_CLOEXEC);
  if (w < 0) throw std::runtime_error("cannot reopen " + own + " for writing");
  change(w);
  ::close(w);
}

}  // namespace mv::test

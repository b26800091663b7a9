// The subtree hasher and the segment merge against the library's own sequential hasher.
#include "scan/blake3_subtree.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blake3.h"

namespace mv {
namespace {

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = rng();
    std::memcpy(&out[i], &w, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(rng());
  return out;
}

std::string reference_digest(const uint8_t* data, size_t n) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data, n);
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string to_string(const uint8_t* digest) {
  return std::string(reinterpret_cast<const char*>(digest), kBlake3OutBytes);
}

// Feeds [data, data + n) in pieces: fixed `piece` bytes, or random sizes when piece is 0.
void feed(Blake3Hasher& h, const uint8_t* data, size_t n, size_t piece, std::mt19937_64& rng) {
  size_t done = 0;
  while (done < n) {
    size_t take = piece ? piece : 1 + rng() % 5000;
    take = std::min(take, n - done);
    h.update(data + done, take);
    done += take;
  }
}

// Digest of `data` hashed as segments of `segment_bytes`, each by its own hasher.
std::string segmented_digest(const std::vector<uint8_t>& data, uint64_t segment_bytes,
                             size_t piece, std::mt19937_64& rng) {
  const uint64_t k = segment_count(data.size(), segment_bytes);
  std::vector<ChainingValue> first;
  Blake3Hasher last;
  for (uint64_t s = 0; s < k; ++s) {
    Blake3Hasher h = Blake3Hasher::for_segment(s, segment_bytes);
    uint64_t begin = s * segment_bytes;
    uint64_t end = std::min<uint64_t>(data.size(), begin + segment_bytes);
    feed(h, data.data() + begin, end - begin, piece, rng);
    if (s + 1 < k) {
      first.push_back(h.chaining_value());
    } else {
      last = h;
    }
  }
  uint8_t out[kBlake3OutBytes];
  blake3_merge_segments(first, last, out);
  return to_string(out);
}

TEST(Blake3Hasher, PlainDigestMatchesLibraryForEveryFeedPattern) {
  const size_t lengths[] = {0,    1,    63,    64,    65,    1023,  1024,   1025,     2047, 2048,
                            2049, 3072, 4097,  16384, 65535, 65536, 65537,  131072,   200003,
                            (1u << 20) + 7};
  const size_t pieces[] = {0, 1, 64, 1000, 1024, 65536, 1u << 30};
  std::mt19937_64 rng(7);
  for (size_t n : lengths) {
    auto data = random_bytes(n, n);
    const std::string want = reference_digest(data.data(), n);
    for (size_t piece : pieces) {
      if (piece == 1 && n > 70000) continue;  // byte by byte is slow and adds nothing there
      Blake3Hasher h;
      feed(h, data.data(), n, piece, rng);
      uint8_t out[kBlake3OutBytes];
      h.finalize(out);
      EXPECT_EQ(to_string(out), want) << "length " << n << " piece " << piece;
    }
  }
}

TEST(Blake3Merge, SegmentsMergeToPlainDigestForOneToSixSegments) {
  // Small segment sizes keep the inputs small while each segment stays a whole subtree.
  const uint64_t segment_sizes[] = {1024, 2048, 4096, 32768, 131072};
  std::mt19937_64 rng(42);
  for (uint64_t seg : segment_sizes) {
    for (uint64_t k = 1; k <= 6; ++k) {
      // Lengths that end exactly on, just after and anywhere inside the last segment.
      std::vector<uint64_t> lengths = {(k - 1) * seg + 1, k * seg};
      if (k == 1) lengths.push_back(0);
      for (int r = 0; r < 4; ++r) lengths.push_back((k - 1) * seg + 1 + rng() % seg);
      for (uint64_t n : lengths) {
        auto data = random_bytes(n, n ^ seg);
        ASSERT_EQ(segment_count(n, seg), std::max<uint64_t>(k, 1)) << n;
        const std::string want = reference_digest(data.data(), data.size());
        for (size_t piece : {size_t{0}, size_t{65536}}) {
          EXPECT_EQ(segmented_digest(data, seg, piece, rng), want)
              << "segment " << seg << " length " << n << " piece " << piece;
        }
      }
    }
  }
}

TEST(Blake3Merge, RealSegmentSize) {
  // Two whole 64 MiB segments and a short third one, fed in the engine's 64 KiB reads.
  auto data = random_bytes(2 * kSegmentBytes + 3, 1);
  std::mt19937_64 rng(1);
  EXPECT_EQ(segmented_digest(data, kSegmentBytes, 65536, rng),
            reference_digest(data.data(), data.size()));
}

}  // namespace
}  // namespace mv

// BLAKE3 that can start anywhere in the tree. A large file is cut into segments that threads
// hash at the same time; each segment is one whole subtree of the file's BLAKE3 tree, so its
// chaining values merge into exactly the standard digest of the whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mv {

inline constexpr size_t kBlake3OutBytes = 32;
inline constexpr uint64_t kBlake3ChunkBytes = 1024;
// One segment of the parallel hashers: a subtree of 65,536 chunks.
inline constexpr uint64_t kSegmentBytes = uint64_t{64} << 20;

struct ChainingValue {
  uint8_t bytes[kBlake3OutBytes] = {};
};

// The number of segments of a file of `size` bytes: size / segment_bytes rounded up, and 1 for
// an empty file.
uint64_t segment_count(uint64_t size, uint64_t segment_bytes = kSegmentBytes);

// An incremental BLAKE3 hasher (standard unkeyed mode) over one subtree. The default one
// starts at chunk 0 and gives the plain digest. A plain value: copying it copies the state.
class Blake3Hasher {
 public:
  Blake3Hasher() : Blake3Hasher(0) {}
  // A subtree whose first chunk is `first_chunk`. That counter must be a multiple of the
  // subtree's chunk count, and the subtree must be fed at most that many chunks.
  explicit Blake3Hasher(uint64_t first_chunk);
  // Segment `segment` of a file cut into segments of `segment_bytes`, which must be a power of
  // two times 1024 (tests use small ones; the engine uses kSegmentBytes).
  static Blake3Hasher for_segment(uint64_t segment, uint64_t segment_bytes = kSegmentBytes);

  void update(const void* data, size_t length);

  // Everything fed, finalised as the root of its own tree: the standard digest for a hasher
  // that starts at chunk 0. For a later segment it is only good for comparing two files'
  // segments at the same place.
  void finalize(uint8_t out[kBlake3OutBytes]) const;

  // The non-root chaining value of everything fed. Only a complete segment's value merges
  // into a correct root.
  ChainingValue chaining_value() const;

 private:
  friend void blake3_merge_segments(std::span<const ChainingValue>, const Blake3Hasher&,
                                    uint8_t*);
  // Deep enough for the largest tree BLAKE3 allows (2^64 bytes), as the library's hasher.
  static constexpr size_t kMaxStack = 55;

  size_t chunk_length() const { return size_t{blocks_done_} * 64 + block_length_; }
  void chunk_update(const uint8_t* input, size_t length);
  void start_chunk(uint64_t counter);
  void push(const uint8_t cv[kBlake3OutBytes], uint64_t chunks_before);
  void merge_stack(uint64_t chunks_done);

  uint64_t first_chunk_;
  uint64_t chunk_counter_;  // absolute counter of the chunk being filled
  uint32_t chunk_cv_[8];
  uint8_t block_[64];
  uint8_t block_length_ = 0;
  uint8_t blocks_done_ = 0;
  uint8_t stack_length_ = 0;
  // Chaining values of complete subtrees of this hasher, largest first, merged lazily: an
  // entry is merged only once more input shows it cannot be the root.
  uint8_t stack_[kMaxStack][kBlake3OutBytes];
};

// The standard root digest of a file whose first segments have the chaining values `first`
// (in order) and whose last segment ended in the state `last`. With no first segments it is
// last.finalize(). The last segment must hold at least one byte unless it is the only one.
void blake3_merge_segments(std::span<const ChainingValue> first, const Blake3Hasher& last,
                           uint8_t out[kBlake3OutBytes]);

}  // namespace mv

#include "scan/blake3_subtree.h"

#include <immintrin.h>  // before the C header below, so that it is not read inside extern "C"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

extern "C" {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "blake3_impl.h"
#pragma GCC diagnostic pop
}

namespace mv {
namespace {

static_assert(std::endian::native == std::endian::little,
              "chaining values are stored as little-endian words by memcpy");

constexpr size_t kBlockBytes = BLAKE3_BLOCK_LEN;
constexpr size_t kBlocksPerChunk = kBlake3ChunkBytes / kBlockBytes;
// Whole subtrees are hashed at most this many chunks at a time: one read of 64 KiB, which is
// wide enough for every SIMD degree the library has.
constexpr size_t kMaxBatchChunks = 64;

// A node whose compression is still to be done: its output is either a chaining value or,
// with the ROOT flag, the digest.
struct Node {
  uint32_t cv[8];
  uint8_t block[kBlockBytes];
  uint8_t block_length;
  uint64_t counter;
  uint8_t flags;

  void chaining_value(uint8_t out[kBlake3OutBytes]) const {
    uint32_t words[8];
    std::memcpy(words, cv, sizeof words);
    blake3_compress_in_place(words, block, block_length, counter, flags);
    std::memcpy(out, words, kBlake3OutBytes);
  }

  void root(uint8_t out[kBlake3OutBytes]) const {
    uint8_t wide[64];
    // The root's counter is the output block number, 0 for the first 32 bytes.
    blake3_compress_xof(cv, block, block_length, 0, flags | ROOT, wide);
    std::memcpy(out, wide, kBlake3OutBytes);
  }
};

Node parent_node(const uint8_t left[kBlake3OutBytes], const uint8_t right[kBlake3OutBytes]) {
  Node node;
  std::memcpy(node.cv, IV, sizeof node.cv);
  std::memcpy(node.block, left, kBlake3OutBytes);
  std::memcpy(node.block + kBlake3OutBytes, right, kBlake3OutBytes);
  node.block_length = kBlockBytes;
  node.counter = 0;
  node.flags = PARENT;
  return node;
}

// A chunk's last node: its buffered final block with the chunk-end flag.
Node chunk_node(const uint32_t cv[8], const uint8_t block[kBlockBytes], uint8_t block_length,
                uint8_t blocks_done, uint64_t counter) {
  Node node;
  std::memcpy(node.cv, cv, sizeof node.cv);
  std::memcpy(node.block, block, sizeof node.block);
  node.block_length = block_length;
  node.counter = counter;
  node.flags = static_cast<uint8_t>((blocks_done == 0 ? CHUNK_START : 0) | CHUNK_END);
  return node;
}

// Hashes `chunks` whole chunks (a power of two, at least 2, at most kMaxBatchChunks) that
// start at chunk `counter`, and writes the chaining values of the subtree's two halves. The
// top node itself is left to the caller, since it may turn out to be the root.
void subtree_halves(const uint8_t* input, size_t chunks, uint64_t counter,
                    uint8_t out[2 * kBlake3OutBytes]) {
  const uint8_t* inputs[kMaxBatchChunks] = {};
  alignas(64) uint8_t level_a[kMaxBatchChunks * kBlake3OutBytes];
  alignas(64) uint8_t level_b[kMaxBatchChunks / 2 * kBlake3OutBytes];
  for (size_t i = 0; i < chunks; ++i) inputs[i] = input + i * kBlake3ChunkBytes;
  blake3_hash_many(inputs, chunks, kBlocksPerChunk, IV, counter, true, 0, CHUNK_START, CHUNK_END,
                   level_a);
  uint8_t* current = level_a;
  uint8_t* next = level_b;
  for (size_t n = chunks; n > 2; n /= 2) {
    for (size_t i = 0; i < n / 2; ++i) inputs[i] = current + 2 * i * kBlake3OutBytes;
    blake3_hash_many(inputs, n / 2, 1, IV, 0, false, PARENT, 0, 0, next);
    std::swap(current, next);
  }
  std::memcpy(out, current, 2 * kBlake3OutBytes);
}

// Merges the top entries of a chaining-value stack until one is left per set bit of
// `subtrees_done`, the number of equal leaf subtrees (chunks or segments) pushed so far.
void merge_down(uint8_t (*stack)[kBlake3OutBytes], size_t& count, uint64_t subtrees_done) {
  const size_t keep = static_cast<size_t>(std::popcount(subtrees_done));
  while (count > keep) {
    parent_node(stack[count - 2], stack[count - 1]).chaining_value(stack[count - 2]);
    --count;
  }
}

}  // namespace

uint64_t segment_count(uint64_t size, uint64_t segment_bytes) {
  if (size == 0) return 1;
  return size / segment_bytes + (size % segment_bytes != 0 ? 1 : 0);
}

Blake3Hasher::Blake3Hasher(uint64_t first_chunk) : first_chunk_(first_chunk) {
  start_chunk(first_chunk);
}

Blake3Hasher Blake3Hasher::for_segment(uint64_t segment, uint64_t segment_bytes) {
  assert(segment_bytes >= kBlake3ChunkBytes && std::has_single_bit(segment_bytes));
  return Blake3Hasher(segment * (segment_bytes / kBlake3ChunkBytes));
}

void Blake3Hasher::start_chunk(uint64_t counter) {
  chunk_counter_ = counter;
  std::memcpy(chunk_cv_, IV, sizeof chunk_cv_);
  std::memset(block_, 0, sizeof block_);
  block_length_ = 0;
  blocks_done_ = 0;
}

// Feeds bytes of the current chunk; the chunk must have room for them. The last block stays
// buffered because only the chunk's end decides its flags.
void Blake3Hasher::chunk_update(const uint8_t* input, size_t length) {
  auto start_flag = [this] { return static_cast<uint8_t>(blocks_done_ == 0 ? CHUNK_START : 0); };
  if (block_length_ > 0) {
    size_t take = std::min(kBlockBytes - block_length_, length);
    std::memcpy(block_ + block_length_, input, take);
    block_length_ += static_cast<uint8_t>(take);
    input += take;
    length -= take;
    if (length == 0) return;
    blake3_compress_in_place(chunk_cv_, block_, kBlockBytes, chunk_counter_, start_flag());
    ++blocks_done_;
    block_length_ = 0;
    std::memset(block_, 0, sizeof block_);
  }
  while (length > kBlockBytes) {
    blake3_compress_in_place(chunk_cv_, input, kBlockBytes, chunk_counter_, start_flag());
    ++blocks_done_;
    input += kBlockBytes;
    length -= kBlockBytes;
  }
  std::memcpy(block_, input, length);
  block_length_ = static_cast<uint8_t>(length);
}

// Leaves one entry per complete subtree that `chunks_done` chunks make.
void Blake3Hasher::merge_stack(uint64_t chunks_done) {
  size_t count = stack_length_;
  merge_down(stack_, count, chunks_done);
  stack_length_ = static_cast<uint8_t>(count);
}

void Blake3Hasher::push(const uint8_t cv[kBlake3OutBytes], uint64_t chunks_before) {
  merge_stack(chunks_before);
  std::memcpy(stack_[stack_length_], cv, kBlake3OutBytes);
  ++stack_length_;
}

void Blake3Hasher::update(const void* data, size_t length) {
  auto* input = static_cast<const uint8_t*>(data);
  if (length == 0) return;
  if (chunk_length() > 0) {
    size_t take = std::min<size_t>(kBlake3ChunkBytes - chunk_length(), length);
    chunk_update(input, take);
    input += take;
    length -= take;
    if (length == 0) return;
    // More input follows, so this chunk is not the root.
    uint8_t cv[kBlake3OutBytes];
    chunk_node(chunk_cv_, block_, block_length_, blocks_done_, chunk_counter_).chaining_value(cv);
    push(cv, chunk_counter_ - first_chunk_);
    start_chunk(chunk_counter_ + 1);
  }
  // Whole chunks go through the SIMD path as the largest subtree that both fits the input and
  // lines up with what was hashed before. Nothing that may be the root gets compressed: a
  // subtree leaves its two halves on the stack, and a short tail stays in the chunk state.
  while (length > kBlake3ChunkBytes) {
    const uint64_t done = chunk_counter_ - first_chunk_;
    uint64_t chunks =
        std::min<uint64_t>(std::bit_floor(length / kBlake3ChunkBytes), kMaxBatchChunks);
    while (((chunks - 1) & done) != 0) chunks /= 2;
    if (chunks == 1) {
      uint8_t cv[kBlake3OutBytes];
      blake3_hash_many(&input, 1, kBlocksPerChunk, IV, chunk_counter_, true, 0, CHUNK_START,
                       CHUNK_END, cv);
      push(cv, done);
    } else {
      uint8_t halves[2 * kBlake3OutBytes];
      subtree_halves(input, chunks, chunk_counter_, halves);
      push(halves, done);
      push(halves + kBlake3OutBytes, done + chunks / 2);
    }
    chunk_counter_ += chunks;
    input += chunks * kBlake3ChunkBytes;
    length -= chunks * kBlake3ChunkBytes;
  }
  if (length > 0) {
    chunk_update(input, length);
    merge_stack(chunk_counter_ - first_chunk_);
  }
}

namespace {

// The last node of the tree whose stack is `stack` (largest subtree first) and whose current
// chunk is `chunk`: the roll-up along the right edge, every node but the returned one
// compressed as a non-root parent.
Node right_edge(const uint8_t (*stack)[kBlake3OutBytes], size_t count, const Node& chunk,
                bool chunk_has_bytes) {
  Node node;
  size_t remaining;
  if (chunk_has_bytes || count < 2) {
    node = chunk;
    remaining = count;
  } else {
    // An update that ended on a subtree boundary left that subtree's two halves on top.
    node = parent_node(stack[count - 2], stack[count - 1]);
    remaining = count - 2;
  }
  while (remaining > 0) {
    --remaining;
    uint8_t cv[kBlake3OutBytes];
    node.chaining_value(cv);
    node = parent_node(stack[remaining], cv);
  }
  return node;
}

}  // namespace

void Blake3Hasher::finalize(uint8_t out[kBlake3OutBytes]) const {
  Node chunk = chunk_node(chunk_cv_, block_, block_length_, blocks_done_, chunk_counter_);
  right_edge(stack_, stack_length_, chunk, chunk_length() > 0).root(out);
}

ChainingValue Blake3Hasher::chaining_value() const {
  Node chunk = chunk_node(chunk_cv_, block_, block_length_, blocks_done_, chunk_counter_);
  ChainingValue value;
  right_edge(stack_, stack_length_, chunk, chunk_length() > 0).chaining_value(value.bytes);
  return value;
}

void blake3_merge_segments(std::span<const ChainingValue> first, const Blake3Hasher& last,
                           uint8_t out[kBlake3OutBytes]) {
  // The segments before the last are whole subtrees of equal size: merged lazily as chunks
  // are, they leave one entry per set bit of their count. The last segment's own stack and
  // chunk then sit on top, exactly where a sequential hasher would have them.
  uint8_t stack[2 * Blake3Hasher::kMaxStack][kBlake3OutBytes];
  size_t count = 0;
  for (size_t i = 0; i < first.size(); ++i) {
    merge_down(stack, count, i);
    std::memcpy(stack[count++], first[i].bytes, kBlake3OutBytes);
  }
  merge_down(stack, count, first.size());
  assert(first.empty() || last.chunk_length() > 0 || last.stack_length_ > 0);
  std::memcpy(stack[count], last.stack_, size_t{last.stack_length_} * kBlake3OutBytes);
  count += last.stack_length_;
  Node chunk = chunk_node(last.chunk_cv_, last.block_, last.block_length_, last.blocks_done_,
                          last.chunk_counter_);
  // A last segment that ended on a subtree boundary has its two halves on top of the stack.
  bool chunk_has_bytes = last.chunk_length() > 0 || last.stack_length_ == 0;
  right_edge(stack, count, chunk, chunk_has_bytes).root(out);
}

}  // namespace mv

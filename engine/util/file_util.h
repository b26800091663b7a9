// Byte strings owned through an Allocator, a growable byte buffer, and whole small files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/arena.h"
#include "util/result.h"

namespace mv {

// Byte strings returned by engine services are blocks of exactly their length (alignment 1)
// from the Allocator given to the service; an empty one owns nothing.
Result<std::string_view> copy_bytes(Allocator* alloc, std::string_view bytes);
void free_bytes(Allocator* alloc, std::string_view bytes);

// Bytes appended to one block from an Allocator that doubles as it fills. A failed growth
// makes error() OutOfMemory until clear(); what the buffer holds after that is incomplete and
// must be discarded. Never throws.
class ByteBuffer {
 public:
  explicit ByteBuffer(Allocator* alloc = heap()) noexcept : alloc_(alloc) {}
  ~ByteBuffer() { free_block(); }
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Makes room for `capacity` bytes in all; false when the block cannot grow.
  bool reserve(size_t capacity);

  void append(std::string_view bytes) {
    if (bytes.size() <= capacity_ - size_) {
      if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
      size_ += bytes.size();
    } else {
      append_slow(bytes);
    }
  }
  void push_back(char c) {
    if (size_ < capacity_) {
      data_[size_++] = c;
    } else {
      append_slow(std::string_view(&c, 1));
    }
  }
  void append_repeated(char c, size_t count);

  // Empties the buffer and forgets a failed growth; the block stays for reuse.
  void clear() {
    size_ = 0;
    error_ = Error::None;
  }

  std::string_view view() const { return std::string_view(data_, size_); }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  Error error() const { return error_; }

  // The content as a byte string of exactly its length from the allocator (free it with
  // free_bytes); the buffer is left empty. OutOfMemory keeps the content.
  Result<std::string_view> take_exact();

  // Gives up the block without freeing it and leaves the buffer empty. Meant for buffers on
  // an Arena, whose reset frees the block.
  char* release();

 private:
  void append_slow(std::string_view bytes);
  bool grow(size_t extra);
  void free_block();

  Allocator* alloc_;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  Error error_ = Error::None;
};

// The whole content of the file at `path`, as a byte string from `alloc`: CannotOpenFile,
// ReadFailed, FileTooLarge (more than `limit` bytes; exactly `limit` is fine) or OutOfMemory.
// Anything but a regular file (a folder, a FIFO, a device) is ReadFailed, without blocking.
// An empty file gives an empty result without an allocation. Reads at most limit + 16 KiB.
Result<std::string_view> read_file_limited(Allocator* alloc, const char* path, uint64_t limit);

}  // namespace mv

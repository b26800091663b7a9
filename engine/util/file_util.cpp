/*
 * Copies byte strings, grows buffers and reads whole files, with all memory for the results taken
 * from a caller's Allocator. Failure to allocate becomes Error::OutOfMemory instead of an
 * exception. ByteBuffer keeps the first failure in error_, so a caller can append many times and
 * check once before it takes the content. read_file_limited follows that path: reserve, append
 * chunk by chunk, check, then take_exact.
 */
#include "util/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "util/unique_fd.h"

namespace mv {
namespace {

constexpr size_t kReadChunkBytes = 16384;
constexpr size_t kMinBufferBytes = 64;

// The one place where std::bad_alloc is turned into a null pointer; the noexcept moves and the
// error codes of the callers rely on no such exception passing it.
char* allocate_bytes(Allocator* alloc, size_t size) {
  try {
    return static_cast<char*>(alloc->allocate(size, 1));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

Result<std::string_view> copy_bytes(Allocator* alloc, std::string_view bytes) {
  if (bytes.empty()) return std::string_view();
  char* copy = allocate_bytes(alloc, bytes.size());
  if (copy == nullptr) return Error::OutOfMemory;
  std::memcpy(copy, bytes.data(), bytes.size());
  return std::string_view(copy, bytes.size());
}

void free_bytes(Allocator* alloc, std::string_view bytes) {
  // The length of the view is handed back as the block size, so pass the whole string as it was
  // returned, never a part of it.
  if (!bytes.empty()) alloc->deallocate(const_cast<char*>(bytes.data()), bytes.size(), 1);
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : alloc_(other.alloc_),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      error_(std::exchange(other.error_, Error::None)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    // The old block must go back to the allocator it came from, so it is freed before alloc_ is
    // replaced.
    free_block();
    alloc_ = other.alloc_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    error_ = std::exchange(other.error_, Error::None);
  }
  return *this;
}

void ByteBuffer::free_block() {
  if (data_ != nullptr) alloc_->deallocate(data_, capacity_, 1);
  data_ = nullptr;
  capacity_ = 0;
  size_ = 0;
}

bool ByteBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) return true;
  // grow counts from size_, not from capacity_. With size 10 and capacity 64, reserve(100) asks
  // for 90 more and ends with 128, the doubled capacity.
  return grow(capacity - size_);
}

bool ByteBuffer::grow(size_t extra) {
  // A failure sticks: no later growth is tried until clear(), though small appends that still fit
  // are written.
  if (error_ != Error::None) return false;
  if (extra > SIZE_MAX - size_) {
    error_ = Error::OutOfMemory;
    return false;
  }
  size_t needed = size_ + extra;
  // Doubling saturates instead of wrapping round to a small number.
  size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
  size_t capacity = std::max({needed, doubled, kMinBufferBytes});
  char* block = allocate_bytes(alloc_, capacity);
  if (block == nullptr) {
    error_ = Error::OutOfMemory;
    return false;
  }
  if (size_ != 0) std::memcpy(block, data_, size_);
  if (data_ != nullptr) alloc_->deallocate(data_, capacity_, 1);
  data_ = block;
  capacity_ = capacity;
  return true;
}

void ByteBuffer::append_slow(std::string_view bytes) {
  // The bytes must not lie in this buffer, because grow frees the old block before they are
  // copied.
  if (!grow(bytes.size())) return;
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void ByteBuffer::append_repeated(char c, size_t count) {
  if (count > capacity_ - size_ && !grow(count)) return;
  std::memset(data_ + size_, c, count);
  size_ += count;
}

Result<std::string_view> ByteBuffer::take_exact() {
  // An empty string owns nothing, so a block that was only reserved is freed here.
  if (size_ == 0) {
    free_block();
    return std::string_view();
  }
  // free_bytes returns a block by its string's length, so spare capacity has to be cut off by a
  // copy. This does not look at error_; check it first.
  if (size_ != capacity_) {
    char* exact = allocate_bytes(alloc_, size_);
    if (exact == nullptr) return Error::OutOfMemory;
    std::memcpy(exact, data_, size_);
    alloc_->deallocate(data_, capacity_, 1);
    data_ = exact;
    capacity_ = size_;
  }
  // release() sets size_ to zero, so the length is saved before the call.
  size_t size = size_;
  return std::string_view(release(), size);
}

char* ByteBuffer::release() {
  char* block = std::exchange(data_, nullptr);
  size_ = 0;
  capacity_ = 0;
  return block;
}

Result<std::string_view> read_file_limited(Allocator* alloc, const char* path, uint64_t limit) {
  // Non-blocking, so that a FIFO planted at the path cannot hold the call; only a regular file
  // is read (O_NONBLOCK changes nothing for one).
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return Error::CannotOpenFile;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error::ReadFailed;

  // Reading into a scratch chunk first keeps an empty file free of any allocation.
  char chunk[kReadChunkBytes];
  ByteBuffer content(alloc);
  // Room for the size the file has now, so that a large file is neither copied as the buffer
  // grows nor once more to its exact length.
  if (st.st_size > 0 && !content.reserve(std::min<uint64_t>(st.st_size, limit))) {
    return Error::OutOfMemory;
  }
  // The size from fstat is only a hint; reading goes on to the end of the file, so one that grew
  // meanwhile is still read whole or refused.
  for (;;) {
    ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::ReadFailed;
    }
    if (got == 0) break;
    content.append(std::string_view(chunk, static_cast<size_t>(got)));
    if (content.error() != Error::None) return content.error();
    // Checked after each chunk, which bounds the excess to one chunk.
    if (content.size() > limit) return Error::FileTooLarge;
  }
  return content.take_exact();
}

}  // namespace mv

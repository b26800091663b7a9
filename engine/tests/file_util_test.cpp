/*
 * Checks reading a whole file under a size limit, and the growing byte buffer that hands its text
 * over. Each test passes in a CountingResource, which counts blocks and can refuse them after a
 * set number, so blocks left over, needless ones and failed ones all show. Open descriptors are
 * counted before and after the reads for the same reason.
 */
#include "util/file_util.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "counting_resource.h"
#include "test_support.h"

namespace mv {
namespace {

using test::CountingResource;
using test::TempDir;

using test::open_fd_count;

// The period of 23 does not divide the chunk size: 16384 % 23 is 8, so a second chunk starts at
// 'i', not 'a', and a chunk lost, doubled or misplaced changes the text.
std::string pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

TEST(ReadFileLimited, ContentAndLimits) {
  TempDir dir;
  const struct {
    size_t size;
    uint64_t limit;
    Error error;
  } cases[] = {
      {10, 10, Error::None},  // exactly the limit is accepted
      {11, 10, Error::FileTooLarge},
      {0, 0, Error::None},
      {16384, 16384, Error::None},    // one whole chunk
      {40000, 1 << 20, Error::None},  // several chunks, result shrunk to its length
      {40000, 39999, Error::FileTooLarge},
  };
  for (const auto& c : cases) {
    const std::string path = dir / (std::to_string(c.size) + "_" + std::to_string(c.limit));
    const std::string content = pattern(c.size);
    test::write_file(path, content);
    CountingResource alloc;
    const size_t fds = open_fd_count();
    Result<std::string_view> got = read_file_limited(&alloc, path.c_str(), c.limit);
    EXPECT_EQ(open_fd_count(), fds) << "file left open";
    EXPECT_EQ(got.error(), c.error) << c.size << " bytes, limit " << c.limit;
    if (got.ok()) {
      EXPECT_EQ(*got, content);
      free_bytes(&alloc, *got);  // the resource checks the exact length
    }
    // An empty file has to succeed without taking a block.
    if (c.size == 0) {
      EXPECT_EQ(alloc.allocations(), 0u);
    }
  }
}

TEST(ReadFileLimited, Failures) {
  TempDir dir;
  test::write_file(dir / "small", "abc");
  CountingResource alloc;
  const size_t fds = open_fd_count();
  EXPECT_EQ(read_file_limited(&alloc, (dir / "missing").c_str(), 100).error(),
            Error::CannotOpenFile);
  EXPECT_EQ(read_file_limited(&alloc, dir.path().c_str(), 100).error(),
            Error::ReadFailed);  // a folder
  // A FIFO nobody writes to would block a plain open and read for good.
  test::make_fifo(dir / "fifo");
  EXPECT_EQ(read_file_limited(&alloc, (dir / "fifo").c_str(), 100).error(), Error::ReadFailed);
  // A limit of 0 refuses the very first block.
  CountingResource no_memory(0);
  EXPECT_EQ(read_file_limited(&no_memory, (dir / "small").c_str(), 100).error(),
            Error::OutOfMemory);
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(ByteBuffer, GrowsKeepsBytesAndHandsThemOverExactly) {
  CountingResource alloc;
  ByteBuffer buffer(&alloc);
  std::string expected;
  // 1000 rounds of 11 bytes and the 5 blanks make 11005 bytes, so the buffer has to grow with
  // content in it.
  for (int i = 0; i < 1000; ++i) {
    buffer.append("0123456789");
    buffer.push_back('|');
    expected += "0123456789|";
  }
  buffer.append_repeated(' ', 5);
  expected += "     ";
  EXPECT_EQ(buffer.view(), expected);
  EXPECT_EQ(buffer.error(), Error::None);

  Result<std::string_view> taken = buffer.take_exact();
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(*taken, expected);
  EXPECT_TRUE(buffer.empty());
  // One block is left after the handover, the one `taken` points to; freeing it is now the
  // caller's task.
  EXPECT_EQ(alloc.outstanding(), 1u);
  free_bytes(&alloc, *taken);
}

TEST(ByteBuffer, FailedGrowthIsStickyUntilClear) {
  CountingResource alloc(1);  // the first block only
  ByteBuffer buffer(&alloc);
  // Spends the one block allowed, so the 100 bytes appended next need a second one and fail.
  ASSERT_TRUE(buffer.reserve(64));
  buffer.append(std::string(100, 'x'));
  EXPECT_EQ(buffer.error(), Error::OutOfMemory);
  buffer.append_repeated('y', 100);
  EXPECT_EQ(buffer.error(), Error::OutOfMemory);
  buffer.clear();
  EXPECT_EQ(buffer.error(), Error::None);
  // Goes into the block kept through clear(), as a new one would be refused.
  buffer.append("fits");
  EXPECT_EQ(buffer.view(), "fits");
}

}  // namespace
}  // namespace mv

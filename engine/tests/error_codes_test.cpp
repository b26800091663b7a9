/*
 * Pins the numeric error codes to their names, so that renumbering or renaming one fails a test.
 * Codes 1 to 11 and 131 to 152 are checked one by one against literal numbers, while 12 to 130 is
 * the range that errno values must map into. Together with 0 for no error, this accounts for all
 * 153 entries.
 */
#include "util/error_codes.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace mv {
namespace {

TEST(ErrorCodes, EngineCodesHaveTheirNames) {
  const struct {
    uint16_t code;
    const char* name;
  } cases[] = {
      {1, "PathTooLong"},
      {2, "CannotOpenFile"},
      {3, "StatFailed"},
      {4, "NotRegularFile"},
      {5, "Cancelled"},
      {6, "ReadFailed"},
      {7, "Overflow"},
      {8, "WriteFailed"},
      {9, "Invalid"},
      {10, "OutOfRange"},
      {11, "OutOfMemory"},
      {131, "FileTooLarge"},
      {132, "CannotCreateFile"},
      {133, "RenameFailed"},
      {134, "NotFound"},
      {135, "NotADirectory"},
      {136, "ThreadQuotaExceeded"},
      {137, "CannotOpenDirectory"},
      {138, "Unsupported"},
      {139, "DivisionByZero"},
      {140, "SizeTooSmall"},
      {141, "Abandoned"},
      {142, "CannotOpenStore"},
      {143, "StoreIsInvalid"},
      {144, "BadRootsJson"},
      {145, "MapFailed"},
      {146, "InvalidPadding"},
      {147, "MemoryMappingNotSupported"},
      {148, "MappingAlreadyExists"},
      {149, "TooManyEntries"},
      {150, "TooManyFolders"},
      {151, "TooManyFiles"},
      {152, "StringTooLong"},
  };
  // Casting the plain number keeps the check independent of how the enumerators are spelled.
  for (const auto& c : cases) EXPECT_EQ(error_name(static_cast<Error>(c.code)), c.name) << c.code;
}

TEST(ErrorCodes, TableShape) {
  EXPECT_EQ(kErrorCodeCount, 153);
  EXPECT_EQ(error_name(Error::None), "");
  // 153 is the first value past the table, whose last code is 152.
  EXPECT_EQ(error_name(static_cast<Error>(153)), "Unknown");
  for (uint16_t code = 1; code < kErrorCodeCount; ++code) {
    EXPECT_FALSE(error_name(static_cast<Error>(code)).empty()) << code;
  }
}

TEST(ErrorCodes, ErrnoValuesLandInThePlatformRange) {
  // Zero and the numbers Linux assigns to no error must also land in 12 to 130, and not on a
  // reserved entry.
  for (int errnum = 0; errnum < 200; ++errnum) {
    auto code = static_cast<uint16_t>(error_from_errno(errnum));
    EXPECT_GE(code, 12) << errnum;
    EXPECT_LE(code, 130) << errnum;
    EXPECT_NE(error_name(static_cast<Error>(code)), "Reserved") << errnum;
  }
  EXPECT_EQ(error_from_errno(ENOENT), Error::FileNotFound);
  EXPECT_EQ(error_from_errno(EACCES), Error::AccessDenied);
}

}  // namespace
}  // namespace mv

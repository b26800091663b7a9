// The engine's one numbering of error conditions. Every fallible engine function returns
// Error::None or one of these codes; the C interface turns the code into a status, a null
// answer or a handle's last-error text.
#pragma once

#include <cstdint>
#include <string_view>

namespace mv {

enum class [[nodiscard]] Error : uint16_t {
  None = 0,
  // The engine's core conditions.
  PathTooLong = 1,
  CannotOpenFile = 2,
  StatFailed = 3,
  NotRegularFile = 4,
  Cancelled = 5,
  ReadFailed = 6,
  Overflow = 7,
  WriteFailed = 8,
  Invalid = 9,
  OutOfRange = 10,
  OutOfMemory = 11,

  // 12 to 130: conditions of the platform layer and standard routines, only passed on and named.
  EndOfStream = 12,
  InvalidUtf8 = 13,
  Utf8ExpectedContinuation = 14,
  Utf8OverlongEncoding = 15,
  Utf8EncodesSurrogateHalf = 16,
  Utf8CodepointTooLarge = 17,
  Utf8InvalidStartByte = 18,
  TruncatedInput = 19,
  // The JSON request reader.
  UnexpectedToken = 20,
  SyntaxError = 21,
  UnexpectedEndOfInput = 22,
  DuplicateField = 23,
  UnknownField = 24,
  MissingField = 25,
  InvalidEnumTag = 26,
  InvalidNumber = 27,
  InvalidCharacter = 28,
  ValueTooLong = 29,
  BufferUnderrun = 30,
  DepthTooLarge = 31,
  InvalidBase64 = 32,
  // The operating-system layer (errno values, see error_from_errno).
  AccessDenied = 40,
  PermissionDenied = 41,
  FileNotFound = 42,
  NotDir = 43,
  IsDir = 44,
  NoSpaceLeft = 45,
  SystemResources = 46,
  Unexpected = 47,
  FileBusy = 48,
  DeviceBusy = 49,
  PathAlreadyExists = 50,
  NameTooLong = 51,
  SymLinkLoop = 52,
  ProcessFdQuotaExceeded = 53,
  SystemFdQuotaExceeded = 54,
  NoDevice = 55,
  InputOutput = 56,
  DiskQuota = 57,
  FileTooBig = 58,
  BrokenPipe = 59,
  WouldBlock = 60,
  DirNotEmpty = 61,
  ReadOnlyFileSystem = 62,
  RenameAcrossMountPoints = 63,
  LinkQuotaExceeded = 64,
  InvalidHandle = 65,
  BadPathName = 66,
  NotSupported = 67,
  Interrupted = 68,
  InvalidArgument = 69,
  Timeout = 70,
  ProcessNotFound = 71,
  ConnectionRefused = 72,
  ConnectionResetByPeer = 73,
  NetworkUnreachable = 74,
  // 75 to 130 are reserved for further platform conditions.

  // Further engine conditions.
  FileTooLarge = 131,
  CannotCreateFile = 132,
  RenameFailed = 133,
  NotFound = 134,
  NotADirectory = 135,
  ThreadQuotaExceeded = 136,
  CannotOpenDirectory = 137,
  Unsupported = 138,
  DivisionByZero = 139,
  SizeTooSmall = 140,
  Abandoned = 141,
  CannotOpenStore = 142,
  StoreIsInvalid = 143,
  BadRootsJson = 144,
  MapFailed = 145,
  InvalidPadding = 146,
  MemoryMappingNotSupported = 147,
  MappingAlreadyExists = 148,
  TooManyEntries = 149,
  TooManyFolders = 150,
  TooManyFiles = 151,
  StringTooLong = 152,
};

inline constexpr uint16_t kErrorCodeCount = 153;

// The name of a code as the last-error text shows it; empty for None, "Reserved" for an
// unassigned code of the platform range, "Unknown" for a value past the table.
std::string_view error_name(Error code);

// Maps an errno value onto the platform range (12..130).
Error error_from_errno(int errnum);

}  // namespace mv

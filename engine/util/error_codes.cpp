/*
 * Turns error codes into fixed names and errno values into codes, through two independent lookups
 * that keep no state beyond a constant table. A failed system call's errno goes through
 * error_from_errno to a code, and error_name later turns that code into text. The table is indexed
 * by the numeric value of the code, so the position of each string must equal its number in the
 * enum. A new code therefore needs its name at that index and kErrorCodeCount raised with it:
 * surplus names do not compile, while a short list leaves empty names at the end.
 */
#include "util/error_codes.h"

#include <cerrno>

namespace mv {
namespace {

// Index = code. The names are what a last-error text shows when no better message exists.
constexpr std::string_view kErrorNames[kErrorCodeCount] = {
    "",  // 0
    "PathTooLong",  // 1
    "CannotOpenFile",  // 2
    "StatFailed",  // 3
    "NotRegularFile",  // 4
    "Cancelled",  // 5
    "ReadFailed",  // 6
    "Overflow",  // 7
    "WriteFailed",  // 8
    "Invalid",  // 9
    "OutOfRange",  // 10
    "OutOfMemory",  // 11
    "EndOfStream",  // 12
    "InvalidUtf8",  // 13
    "Utf8ExpectedContinuation",  // 14
    "Utf8OverlongEncoding",  // 15
    "Utf8EncodesSurrogateHalf",  // 16
    "Utf8CodepointTooLarge",  // 17
    "Utf8InvalidStartByte",  // 18
    "TruncatedInput",  // 19
    "UnexpectedToken",  // 20
    "SyntaxError",  // 21
    "UnexpectedEndOfInput",  // 22
    "DuplicateField",  // 23
    "UnknownField",  // 24
    "MissingField",  // 25
    "InvalidEnumTag",  // 26
    "InvalidNumber",  // 27
    "InvalidCharacter",  // 28
    "ValueTooLong",  // 29
    "BufferUnderrun",  // 30
    "DepthTooLarge",  // 31
    "InvalidBase64",  // 32
    "Reserved",  // 33
    "Reserved",  // 34
    "Reserved",  // 35
    "Reserved",  // 36
    "Reserved",  // 37
    "Reserved",  // 38
    "Reserved",  // 39
    "AccessDenied",  // 40
    "PermissionDenied",  // 41
    "FileNotFound",  // 42
    "NotDir",  // 43
    "IsDir",  // 44
    "NoSpaceLeft",  // 45
    "SystemResources",  // 46
    "Unexpected",  // 47
    "FileBusy",  // 48
    "DeviceBusy",  // 49
    "PathAlreadyExists",  // 50
    "NameTooLong",  // 51
    "SymLinkLoop",  // 52
    "ProcessFdQuotaExceeded",  // 53
    "SystemFdQuotaExceeded",  // 54
    "NoDevice",  // 55
    "InputOutput",  // 56
    "DiskQuota",  // 57
    "FileTooBig",  // 58
    "BrokenPipe",  // 59
    "WouldBlock",  // 60
    "DirNotEmpty",  // 61
    "ReadOnlyFileSystem",  // 62
    "RenameAcrossMountPoints",  // 63
    "LinkQuotaExceeded",  // 64
    "InvalidHandle",  // 65
    "BadPathName",  // 66
    "NotSupported",  // 67
    "Interrupted",  // 68
    "InvalidArgument",  // 69
    "Timeout",  // 70
    "ProcessNotFound",  // 71
    "ConnectionRefused",  // 72
    "ConnectionResetByPeer",  // 73
    "NetworkUnreachable",  // 74
    "Reserved",  // 75
    "Reserved",  // 76
    "Reserved",  // 77
    "Reserved",  // 78
    "Reserved",  // 79
    "Reserved",  // 80
    "Reserved",  // 81
    "Reserved",  // 82
    "Reserved",  // 83
    "Reserved",  // 84
    "Reserved",  // 85
    "Reserved",  // 86
    "Reserved",  // 87
    "Reserved",  // 88
    "Reserved",  // 89
    "Reserved",  // 90
    "Reserved",  // 91
    "Reserved",  // 92
    "Reserved",  // 93
    "Reserved",  // 94
    "Reserved",  // 95
    "Reserved",  // 96
    "Reserved",  // 97
    "Reserved",  // 98
    "Reserved",  // 99
    "Reserved",  // 100
    "Reserved",  // 101
    "Reserved",  // 102
    "Reserved",  // 103
    "Reserved",  // 104
    "Reserved",  // 105
    "Reserved",  // 106
    "Reserved",  // 107
    "Reserved",  // 108
    "Reserved",  // 109
    "Reserved",  // 110
    "Reserved",  // 111
    "Reserved",  // 112
    "Reserved",  // 113
    "Reserved",  // 114
    "Reserved",  // 115
    "Reserved",  // 116
    "Reserved",  // 117
    "Reserved",  // 118
    "Reserved",  // 119
    "Reserved",  // 120
    "Reserved",  // 121
    "Reserved",  // 122
    "Reserved",  // 123
    "Reserved",  // 124
    "Reserved",  // 125
    "Reserved",  // 126
    "Reserved",  // 127
    "Reserved",  // 128
    "Reserved",  // 129
    "Reserved",  // 130
    "FileTooLarge",  // 131
    "CannotCreateFile",  // 132
    "RenameFailed",  // 133
    "NotFound",  // 134
    "NotADirectory",  // 135
    "ThreadQuotaExceeded",  // 136
    "CannotOpenDirectory",  // 137
    "Unsupported",  // 138
    "DivisionByZero",  // 139
    "SizeTooSmall",  // 140
    "Abandoned",  // 141
    "CannotOpenStore",  // 142
    "StoreIsInvalid",  // 143
    "BadRootsJson",  // 144
    "MapFailed",  // 145
    "InvalidPadding",  // 146
    "MemoryMappingNotSupported",  // 147
    "MappingAlreadyExists",  // 148
    "TooManyEntries",  // 149
    "TooManyFolders",  // 150
    "TooManyFiles",  // 151
    "StringTooLong",  // 152
};

}  // namespace

// The result views a string literal, so it stays valid for the whole program and nobody frees it.
// For example, code 42 gives "FileNotFound" and 152, the last index, gives "StringTooLong".
std::string_view error_name(Error code) {
  auto index = static_cast<uint16_t>(code);
  // An Error can hold any 16-bit value through a cast, so the index is checked before the table is
  // read; 153 is the first value answered here.
  if (index >= kErrorCodeCount) return "Unknown";
  return kErrorNames[index];
}

// Callers should pass errno as saved right after the failing call, since a later library call may
// overwrite it. The mapping loses detail: several errno values share a code, so the original
// number cannot be recovered from the result.
Error error_from_errno(int errnum) {
  switch (errnum) {
    // Zero means that no errno was set, yet the caller is reporting a failure, so the answer is
    // Unexpected and not None, which would read as success.
    case 0: return Error::Unexpected;
    case EACCES: return Error::AccessDenied;
    case EPERM: return Error::PermissionDenied;
    case ENOENT: return Error::FileNotFound;
    // This gives NotDir (43), not the engine's own NotADirectory (135); a caller testing for one
    // does not match the other. ENOENT likewise gives FileNotFound and not NotFound.
    case ENOTDIR: return Error::NotDir;
    case EISDIR: return Error::IsDir;
    case ENOSPC: return Error::NoSpaceLeft;
    // Memory or buffer shortage reported by the kernel becomes SystemResources (46). OutOfMemory
    // (11) never comes from this function, so a check for that code alone misses ENOMEM.
    case ENOMEM:
    case ENOBUFS: return Error::SystemResources;
    case ETXTBSY: return Error::FileBusy;
    case EBUSY: return Error::DeviceBusy;
    case EEXIST: return Error::PathAlreadyExists;
    case ENAMETOOLONG: return Error::NameTooLong;
    case ELOOP: return Error::SymLinkLoop;
    // EMFILE is the limit of this process and ENFILE that of the whole system; separate codes let
    // a caller tell whether closing its own descriptors can help.
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case ENODEV:
    case ENXIO: return Error::NoDevice;
    case EIO: return Error::InputOutput;
    case EDQUOT: return Error::DiskQuota;
    // Distinct from FileTooLarge (131), which read_file_limited returns when content exceeds the
    // caller's limit.
    case EFBIG: return Error::FileTooBig;
    case EPIPE: return Error::BrokenPipe;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both and a separate
    // label would not compile.
    case EAGAIN: return Error::WouldBlock;
    case ENOTEMPTY: return Error::DirNotEmpty;
    case EROFS: return Error::ReadOnlyFileSystem;
    case EXDEV: return Error::RenameAcrossMountPoints;
    case EMLINK: return Error::LinkQuotaExceeded;
    case EBADF: return Error::InvalidHandle;
    case EILSEQ: return Error::BadPathName;
    // ENOTSUP equals EOPNOTSUPP on Linux and is covered here too.
    case EOPNOTSUPP: return Error::NotSupported;
    case EINTR: return Error::Interrupted;
    case EINVAL: return Error::InvalidArgument;
    case ETIMEDOUT: return Error::Timeout;
    case ESRCH: return Error::ProcessNotFound;
    case ECONNREFUSED: return Error::ConnectionRefused;
    case ECONNRESET: return Error::ConnectionResetByPeer;
    case ENETUNREACH: return Error::NetworkUnreachable;
    // Any errno not listed shares Unexpected with zero, so no input to this function yields
    // Error::None.
    default: return Error::Unexpected;
  }
}

}  // namespace mv

// Reading a folder's files beside the files at their places in a copy of the folder, to tell
// whether each pair holds the same bytes now. The Trash of a folder does this for the files
// the scan never compared, so that emptying the Trash cannot lose a last copy of them.
//
// Both sides are opened below the two folders' own descriptors, never through a link and
// never on another mount, and each must still be the file its walk saw: same identity, size
// and times before the first byte is read and after the last.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "scan/file_info.h"
#include "util/error_codes.h"

namespace mv {

// A file and the file at its place in the copy, as their walks found them.
struct CopyPair {
  std::string_view below;  // the path below both folders
  FileStamp file;
  FileStamp copy;  // of the same size as `file`: sizes are compared before anything is read
};

enum class CopyOutcome : uint8_t {
  same = 0,
  different,   // the bytes differ
  changed,     // either side is no longer the file its walk saw, or changed while read
  unreadable,  // either side could not be opened or read
};

// Compares every pair, on up to `threads` engine threads (1: the calling thread alone), into
// `out` (one outcome per pair). `cancelled` is polled between reads of at most 1 MiB; once
// it answers true the call ends with Cancelled and `out` means nothing. Errors: Cancelled,
// OutOfMemory.
Error compare_copies(int folder_fd, int copy_fd, std::span<const CopyPair> pairs,
                     std::span<CopyOutcome> out, uint32_t threads,
                     const std::function<bool()>& cancelled);

#ifdef MORVAST_TEST_HOOKS
// Called before each read of a comparison, on the thread that reads; null removes it.
void test_set_before_copy_read(void (*hook)());
#endif

}  // namespace mv

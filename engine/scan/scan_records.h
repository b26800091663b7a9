// The walker's records: what a scan knows about each file, skipped entry, folder and link.
// Every path is a view whose bytes live in a worker arena of the walk; whoever keeps records
// keeps those arenas alive.
#pragma once

#include <cstdint>
#include <string_view>

#include "scan/file_info.h"
#include "scan/split_path.h"

namespace mv {

inline constexpr size_t kDigestBytes = 32;

// Where the walk found a file on disk.
struct FileIdentity {
  uint64_t inode = 0;
  uint64_t device = 0;
  uint64_t clone_identity = 0;
  uint32_t link_count = 0;
  uint32_t link_representative = 0;  // index in files of the record standing for this inode
};
static_assert(sizeof(FileIdentity) == kDigestBytes);

inline constexpr uint64_t kMaxRecordAllocated = (uint64_t{1} << 56) - 1;

// A scan holds one per file, so it is kept to 80 bytes: the flags share a word with the
// allocated bytes, and the digest shares its room with the identity.
struct FileRecord {
  SplitPath path;  // the folder's bytes, shared by its files, and the file's own name
  uint64_t size = 0;
  int64_t mtime = 0;
  // The walk, the hard-link pass, the space scans and the folder comparison read the
  // identity. A duplicate scan writes digests over it once the walk is done, and keeps aside
  // a copy where it is still read (ScanRun::identities).
  union {
    FileIdentity identity{};
    uint8_t digest[kDigestBytes];
  };
  uint64_t allocated : 56 = 0;  // as FileInfo::allocated, at most kMaxRecordAllocated
  bool is_extra_link : 1 = false;
  bool clone_skip : 1 = false;
  bool has_digest : 1 = false;
  // The quick digest, held in `digest` from the quick pass until the full pass is planned;
  // has_digest stays false meanwhile.
  bool has_quick_digest : 1 = false;
  bool dataless : 1 = false;
};
static_assert(sizeof(FileRecord) == 80);

enum class SkipReason : uint8_t {
  Unreadable = 0,
  Denied = 1,
  Privacy = 2,
  Partial = 3,
  OtherVolume = 4,
  AppLibrary = 5,
  Credentials = 6,
  Excluded = 7,
};

// "unreadable", "denied", ... as the results report them.
std::string_view skip_reason_name(SkipReason reason);

struct SkipRecord {
  std::string_view path;
  SkipReason reason = SkipReason::Unreadable;
  bool is_folder = false;
  // A read failure of the entry itself: not a link that led nowhere, not a folder reached a
  // second time. What the walk could not read there may differ from anything it did read.
  bool unread = false;
};

struct IncompleteDirRecord {
  std::string_view path;  // parent of the skipped folder
  bool by_rule = false;   // skipped by a rule rather than a read failure
};

struct FolderTally {
  std::string_view path;
  uint32_t skipped_entries = 0;
  bool had_error = false;
};

struct LinkRecord {
  std::string_view path;
  std::string_view target;  // the link text, at most 4095 bytes
};

}  // namespace mv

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

// Ordered to leave no padding but the few bytes that round it to 128: a scan holds one per file.
struct FileRecord {
  SplitPath path;  // the folder's bytes, shared by its files, and the file's own name
  uint64_t size = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  int64_t mtime = 0;
  uint64_t allocated = 0;
  uint64_t clone_identity = 0;
  uint32_t link_representative = 0;  // index in files of the record standing for this inode
  uint32_t clone_of = 0;
  uint32_t link_count = 0;
  bool is_extra_link = false;
  bool clone_skip = false;
  bool has_digest = false;
  // The quick digest, held in `digest` from the quick pass until the full pass is planned;
  // has_digest stays false meanwhile.
  bool has_quick_digest = false;
  bool dataless = false;
  uint8_t digest[kDigestBytes] = {};
};
static_assert(sizeof(FileRecord) == 128);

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

// The disk-space section of a results store file ("MVSPACE1"): its byte layout, its writer and
// the check that turns a mapped section into the SpaceView every disk-space query reads.
//
// All integers are little-endian; offsets count from the section's first byte, name offsets
// from the blob's. In order: the header, the SpaceNode table (folders in pre-order), the
// SpaceFile table (each folder's files together, folders in pre-order), the largest-files
// index (u64 file indices), the SkippedEntryRecord table (version 2), and the blob: folder
// names, file names, the mount path, skipped names. Every table starts at a multiple of 8.
#pragma once

#include <cstdint>
#include <span>

#include "space/space_model.h"
#include "store/store_format.h"
#include "store/store_writer.h"
#include "util/result.h"

namespace mv {

inline constexpr char kSpaceMagic[8] = {'M', 'V', 'S', 'P', 'A', 'C', 'E', '1'};
inline constexpr uint32_t kSpaceVersion = 2;  // what the writer writes
inline constexpr uint32_t kSpaceHeaderSize = 336;
inline constexpr uint32_t kSpaceVersion1 = 1;  // still read: no skipped entries
inline constexpr uint32_t kSpaceHeaderSizeV1 = 256;

// SpaceNode flags, and SpaceFile flags.
inline constexpr uint32_t kNodeUnreadableHere = 1u << 0;
inline constexpr uint32_t kNodeIncomplete = 1u << 1;
inline constexpr uint32_t kNodeHoldsOtherVolume = 1u << 2;
inline constexpr uint8_t kFileDataless = 1u << 0;
inline constexpr uint8_t kFileHardLinked = 1u << 1;

struct SpaceSectionHeader {
  char magic[8];
  uint32_t version;
  uint32_t header_size;
  uint64_t nodes_offset;
  uint64_t nodes_count;
  uint64_t files_offset;
  uint64_t files_count;
  uint64_t index_offset;
  uint64_t index_count;
  uint64_t blob_offset;
  uint64_t blob_length;
  // The totals block, bytes 80 to 255.
  uint64_t files;
  uint64_t dirs;
  uint64_t bytes;
  uint64_t logical;
  uint64_t dataless_files;
  uint64_t dataless_logical;
  uint64_t hard_links;
  uint64_t excluded;
  uint64_t errors;
  uint64_t incomplete_dirs;
  uint64_t volume_total;
  uint64_t volume_free;
  uint64_t volume_available;
  uint64_t mount_path_offset;
  uint32_t mount_path_length;
  uint32_t reserved;
  uint64_t files_by_type[kFileTypeCount];
  // Version 2 only.
  uint64_t skipped_offset;
  uint64_t skipped_count;
  uint64_t skip_counts[kSkipReasonCount];
};
static_assert(sizeof(SpaceSectionHeader) == kSpaceHeaderSize);
static_assert(offsetof(SpaceSectionHeader, files) == 80);
static_assert(offsetof(SpaceSectionHeader, skipped_offset) == kSpaceHeaderSizeV1);

struct SpaceNode {
  uint64_t name_offset;
  uint64_t first_file;
  NodeCounters counters;
  uint32_t name_length;
  uint32_t parent;  // kNoParent for a root
  uint32_t subtree_end;
  uint32_t subfolder_count;
  uint32_t direct_file_count;
  uint32_t left_out;
  uint32_t flags;
  uint32_t reserved;
};
static_assert(sizeof(SpaceNode) == 144);
static_assert(offsetof(SpaceNode, name_length) == 112);

struct SpaceFile {
  uint64_t name_offset;
  uint64_t bytes;
  uint64_t logical;
  int64_t mtime;
  uint32_t folder;
  uint16_t name_length;
  uint8_t type;
  uint8_t flags;
};
static_assert(sizeof(SpaceFile) == 40);

struct SkippedEntryRecord {
  uint64_t name_offset;
  uint32_t name_length;  // 0: the entry stands for its folder
  uint32_t folder;
  uint8_t reason;
  uint8_t is_dir;
  uint8_t reserved[6];
};
static_assert(sizeof(SkippedEntryRecord) == 24);

// The checked view of a section inside the mapping; owns nothing. `header` is the stored
// header, with a version 1 section's skipped table (0, 0) and skip counts 0. All zero when
// the store has no section.
struct SpaceView {
  const uint8_t* section = nullptr;
  uint64_t length = 0;
  SpaceSectionHeader header{};

  SpaceNode node(uint64_t i) const {
    return load_record<SpaceNode>(section + header.nodes_offset + i * sizeof(SpaceNode));
  }
  SpaceFile file(uint64_t i) const {
    return load_record<SpaceFile>(section + header.files_offset + i * sizeof(SpaceFile));
  }
};

// Pads the writer to 8 and writes the model's section; answers where it lies in the file
// (offset, length in bytes). Errors: WriteFailed, StringTooLong (a node, mount or skipped name
// above 4294967295 bytes, a file name above 65535).
Result<SectionRef> write_space_section(StoreWriter& writer, const SpaceModel& model);

// Checks the `length` bytes at `section` (versions 1 and 2), reading nothing outside them.
// Errors: Invalid, or OutOfRange for a skipped entry whose folder is not a folder.
Result<SpaceView> check_space_section(const uint8_t* section, uint64_t length);

}  // namespace mv

// The byte layout of a results store file, shared by its writer and every reader. A store is
// written once and then only mapped read-only; readers take records straight out of the
// mapping, so every offset and size here is part of the file format.
//
// All integers are little-endian. The file is, in this order: the header, the record sections
// (groups, members, sets, set members, overlaps, only-here paths), the blob of path bytes,
// and optionally the disk-space section. Every section starts at a multiple of 8, zero bytes
// filling any gap; as the header and every record are multiples of 8, only the disk-space
// section can follow padding. The file ends with the blob or the disk-space section.
//
// Paths live once each in the blob, raw bytes as the walk produced them, without terminator
// or separator; a record names its path by (offset into the blob, length). The blob holds the
// member paths (groups in order, members in order), then the set folder paths, the overlap
// folder paths (side a, side b) and the only-here paths (side a's list, side b's), so offsets
// rise through the records of each kind and across kinds in that order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace mv {

static_assert(std::endian::native == std::endian::little,
              "store records are the in-memory structs, which must be little-endian");

inline constexpr char kStoreMagic[8] = {'M', 'V', 'S', 'T', 'O', 'R', 'E', '1'};
inline constexpr uint32_t kStoreVersion = 2;       // what the writer writes
inline constexpr uint32_t kStoreHeaderSize = 320;  // of version 2
inline constexpr uint32_t kStoreVersion1 = 1;      // still read
inline constexpr uint32_t kStoreHeaderSizeV1 = 256;
inline constexpr uint64_t kStoreSectionAlign = 8;

// Header flags; other bits are 0.
inline constexpr uint64_t kStoreHasDirectories = uint64_t{1} << 0;  // folder analysis present
inline constexpr uint64_t kStoreSha256Digests = uint64_t{1} << 1;   // else BLAKE3

// The header's section references, in file order.
enum class StoreSection : uint32_t {
  groups = 0,
  members = 1,
  sets = 2,
  set_members = 3,
  overlaps = 4,
  only_paths = 5,
  blob = 6,   // count is a length in bytes
  space = 7,  // count is a length in bytes; (0, 0) when the store has no disk-space section
};
inline constexpr size_t kStoreSectionCount = 8;

// An empty record section still has its offset: where it would start.
struct SectionRef {
  uint64_t offset = 0;  // from the start of the file
  uint64_t count = 0;   // records, or bytes for the blob and the disk-space section
};

struct StoreHeader {
  char magic[8];
  uint32_t version;
  uint32_t header_size;
  uint64_t flags;
  uint64_t file_size;
  int64_t generated_at;  // seconds since the epoch, UTC, when writing started
  // Copied from the scan's counters, in their order.
  uint64_t files_scanned;
  uint64_t bytes_scanned;
  uint64_t duplicate_groups;
  uint64_t duplicate_files;
  uint64_t space_savings;
  uint64_t scan_time_ns;
  uint64_t excluded_entries;
  uint64_t overlapping_roots;
  uint64_t failed_paths;                    // roots whose walk failed
  uint64_t dirs_analyzed;                   // 0 without folder analysis
  uint64_t dirs_incomplete;                 // 0 without folder analysis
  SectionRef sections[kStoreSectionCount];  // indexed by StoreSection
  // Version 2 only; a version 1 header ends before them.
  uint64_t dataless_skipped;
  uint64_t dataless_bytes;
  uint64_t clone_hash_skips;
  uint8_t reserved[40];

  SectionRef& section(StoreSection s) { return sections[static_cast<size_t>(s)]; }
  const SectionRef& section(StoreSection s) const { return sections[static_cast<size_t>(s)]; }
};

struct DuplicateGroupRecord {
  uint8_t digest[32];
  uint64_t size;          // of each member
  uint64_t first_member;  // index of the group's first GroupMemberRecord
  uint32_t member_count;
  uint32_t clone_extras;  // member_count minus the group's distinct copies
};

// The members of a group are the member_count records from its first_member; groups own
// consecutive runs in group order.
struct GroupMemberRecord {
  uint64_t path_offset;  // into the blob
  int64_t mtime;
  uint32_t path_len;
  uint32_t clone_id;  // 0 = none; members with one non-zero value share storage
};

struct IdenticalSetRecord {
  uint8_t digest[32];     // the folder digest shared by the set
  uint64_t file_count;    // of one folder
  uint64_t bytes;         // of one folder
  uint64_t first_member;  // index of the set's first SetMemberRecord
  uint32_t member_count;
  uint32_t reserved;
};

struct SetMemberRecord {
  uint64_t path_offset;
  int64_t newest_mtime;
  uint64_t skipped_entries;
  uint32_t path_len;
  uint32_t reserved;
};

struct OverlapSide {
  uint64_t path_offset;
  uint64_t files;
  uint64_t bytes;
  int64_t newest_mtime;
  uint64_t skipped_entries;
  uint64_t identical_copies;
  uint64_t shared_files;
  uint64_t shared_bytes;
  uint64_t only_count;  // entries present only on this side
  uint64_t only_first;  // index of this side's first OnlyPathRecord
  uint32_t path_len;
  uint32_t only_listed;  // OnlyPathRecords of this side; may be fewer than only_count
  uint32_t complete;     // 1 when the folder was read completely
  uint32_t reserved;
};

// Relation codes of an overlap record, and their names in answers.
inline constexpr uint32_t kRelationOverlap = 3;  // the highest valid code
inline constexpr std::string_view kOverlapRelationNames[] = {"same_content", "a_in_b", "b_in_a",
                                                             "overlap"};

struct OverlapRecord {
  uint32_t relation;
  uint32_t reserved;
  OverlapSide a;
  OverlapSide b;  // its only_first is a's only_first plus a's only_listed
};

struct OnlyPathRecord {
  uint64_t path_offset;
  uint32_t path_len;
  uint32_t reserved;
};

#define MV_STORE_FIELD(type, field, at) \
  static_assert(offsetof(type, field) == (at), #type "." #field " moved")
static_assert(sizeof(StoreHeader) == kStoreHeaderSize);
MV_STORE_FIELD(StoreHeader, version, 8);
MV_STORE_FIELD(StoreHeader, flags, 16);
MV_STORE_FIELD(StoreHeader, generated_at, 32);
MV_STORE_FIELD(StoreHeader, files_scanned, 40);
MV_STORE_FIELD(StoreHeader, overlapping_roots, 96);
MV_STORE_FIELD(StoreHeader, failed_paths, 104);
MV_STORE_FIELD(StoreHeader, dirs_incomplete, 120);
MV_STORE_FIELD(StoreHeader, sections, 128);
MV_STORE_FIELD(StoreHeader, dataless_skipped, kStoreHeaderSizeV1);
MV_STORE_FIELD(StoreHeader, reserved, 280);
static_assert(sizeof(SectionRef) == 16);
static_assert(sizeof(DuplicateGroupRecord) == 56);
MV_STORE_FIELD(DuplicateGroupRecord, size, 32);
MV_STORE_FIELD(DuplicateGroupRecord, member_count, 48);
static_assert(sizeof(GroupMemberRecord) == 24);
MV_STORE_FIELD(GroupMemberRecord, path_len, 16);
static_assert(sizeof(IdenticalSetRecord) == 64);
MV_STORE_FIELD(IdenticalSetRecord, member_count, 56);
static_assert(sizeof(SetMemberRecord) == 32);
MV_STORE_FIELD(SetMemberRecord, path_len, 24);
static_assert(sizeof(OverlapSide) == 96);
MV_STORE_FIELD(OverlapSide, only_first, 72);
MV_STORE_FIELD(OverlapSide, path_len, 80);
MV_STORE_FIELD(OverlapSide, complete, 88);
static_assert(sizeof(OverlapRecord) == 200);
MV_STORE_FIELD(OverlapRecord, a, 8);
MV_STORE_FIELD(OverlapRecord, b, 104);
static_assert(sizeof(OnlyPathRecord) == 16);
#undef MV_STORE_FIELD

// A record copied out of the mapping; records are plain bytes, so a copy is always defined,
// whatever the alignment of `at`.
template <class Record>
Record load_record(const void* at) {
  Record record;
  std::memcpy(&record, at, sizeof record);
  return record;
}

}  // namespace mv

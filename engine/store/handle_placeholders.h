// Stand-ins for the pieces of a store handle whose own code is still being written: the
// disk-space view with its removal overlay. Each keeps the shape and the lifetime the handle
// relies on, so that replacing it with the real type changes the handle's fields and nothing
// else. Their names differ from the real types' so that both can never meet in one program.
#pragma once

#include <cstdint>

#include "util/result.h"

namespace mv {

// PLACEHOLDER for the checked view of a disk-space section; all zero when the store has none.
// It points into the mapping and owns nothing. Offsets count from `section`; name offsets from
// the blob.
struct PendingSpaceView {
  const uint8_t* section = nullptr;
  uint64_t length = 0;
  uint64_t nodes_offset = 0;
  uint64_t nodes_count = 0;
  uint64_t blob_offset = 0;
  uint64_t blob_length = 0;
};

// What the roots of a disk-space store are read from: each 144-byte folder record's name
// (offset into the blob, length) and the index one past its subtree.
inline constexpr uint64_t kSpaceNodeBytes = 144;
inline constexpr uint64_t kSpaceNodeNameOffsetAt = 0;
inline constexpr uint64_t kSpaceNodeNameLengthAt = 112;
inline constexpr uint64_t kSpaceNodeSubtreeEndAt = 120;

// PLACEHOLDER for the disk-space check: until the disk-space code brings its own, a store that
// has a disk-space section is refused.
inline Result<PendingSpaceView> pending_check_space_section(const uint8_t* /*section*/,
                                                            uint64_t /*length*/) {
  return Error::Invalid;
}

// PLACEHOLDER for the disk-space removal overlay: created never built, rebuilt by the
// disk-space queries whenever the removed-path set's version differs.
struct PendingRemovalOverlay {
  uint64_t version = ~uint64_t{0};
};

}  // namespace mv

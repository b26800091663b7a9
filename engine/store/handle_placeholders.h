// Stand-ins for the pieces of a store handle whose own code is still being written: the
// protect settings with the folder-kind cache, and the disk-space view with its removal
// overlay. Each keeps the shape and the lifetime the handle relies on, so that replacing it
// with the real type changes the handle's fields and nothing else. Their names differ from the
// real types' so that both can never meet in one program.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/arena.h"
#include "util/file_util.h"
#include "util/paths.h"
#include "util/result.h"

namespace mv {

// PLACEHOLDER for the protect settings: the home folder and the user's two protected lists,
// owned through `alloc`.
class PendingProtectSettings {
 public:
  explicit PendingProtectSettings(Allocator* alloc = heap())
      : alloc_(alloc), user_protected_(alloc), user_protected_match_(alloc) {}
  ~PendingProtectSettings() {
    free_bytes(alloc_, home_.value_or(std::string_view()));
    clear_user_protected();
  }
  PendingProtectSettings(const PendingProtectSettings&) = delete;
  PendingProtectSettings& operator=(const PendingProtectSettings&) = delete;

  std::optional<std::string_view> home() const { return home_; }

  // `path` less its trailing '/', made canonical when it resolves. OutOfMemory keeps the old.
  Error install_home_folder(std::string_view path) {
    MV_TRY_ASSIGN(std::string_view copy, canonical_path_copy(alloc_, trim_trailing_slashes(path)));
    free_bytes(alloc_, home_.value_or(std::string_view()));
    home_ = copy;
    return Error::None;
  }

  void clear_user_protected() {
    free_string_list(user_protected_);
    free_string_list(user_protected_match_);
  }

 private:
  Allocator* alloc_;
  std::optional<std::string_view> home_;
  StringList user_protected_;
  StringList user_protected_match_;
};

// PLACEHOLDER for the per-call cache of folder kinds: emptied at the start of every call.
class PendingFolderKindCache {
 public:
  explicit PendingFolderKindCache(bool enabled = true) : enabled_(enabled) {}
  void clear() {}
  bool enabled() const { return enabled_; }

 private:
  bool enabled_;
};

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

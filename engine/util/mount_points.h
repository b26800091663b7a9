// The mount points of this process's mount namespace as they are now, from
// /proc/self/mountinfo. A volume mounted below a folder since the scan would move with the
// folder into the Trash, and emptying the Trash would then delete the volume's files.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.h"

namespace mv {

// The mount point (fifth field) of every line of a mountinfo text, its octal escapes ("\040"
// for a space) decoded. Lines with fewer fields are skipped.
std::vector<std::string> parse_mount_points(std::string_view mountinfo);

// The mount points of this process now: parse_mount_points of its mountinfo, empty when that
// cannot be read.
std::vector<std::string> read_mount_points();

// The entry statx described is the root of a mounted volume (a kernel that does not say
// counts as no).
inline bool is_mount_root(const struct statx& st) {
  return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

#ifdef MORVAST_TEST_HOOKS
// Called each time the mount list has been read, before it is looked at.
void test_set_after_mountinfo_read(void (*hook)());
#endif

// The mount list of one job, read on first use and read again whenever the kernel reports a
// change to it (poll on the open mountinfo file), so that a volume mounted while a long job
// runs is seen at the next folder it hands to the Trash. One thread uses it at a time.
class CurrentMounts {
 public:
  CurrentMounts() = default;
  CurrentMounts(const CurrentMounts&) = delete;
  CurrentMounts& operator=(const CurrentMounts&) = delete;

  // A mount point lies at or below `folder` now. True as well when the list cannot be read: a
  // folder then cannot be shown to hold no volume.
  bool at_or_below(std::string_view folder);

 private:
  void refresh();

  UniqueFd file_;
  std::optional<std::vector<std::string>> mounts_;  // none: unreadable
  bool stale_ = false;  // changed while last read: read again at the next question
};

}  // namespace mv

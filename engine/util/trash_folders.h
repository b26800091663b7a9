// Where the desktop Trash keeps what it was given: the home Trash ($XDG_DATA_HOME/Trash,
// ~/.local/share/Trash by default) and, at the top of any file system, ".Trash" (a folder per
// user inside) and ".Trash-" followed by this user's id. What lies there is gone already for
// the user: trashing it again frees nothing, and trashing its "info" folder loses the records
// that let earlier items be put back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

class TrashFolders {
 public:
  // The home Trash of $XDG_DATA_HOME when it is absolute, and the default one of $HOME (when
  // absolute) and of `home` (the engine's home folder), each in its canonical form as well
  // when that differs.
  explicit TrashFolders(std::optional<std::string_view> home);

  // The path is one of the Trash folders or lies in one. A ".Trash" or own ".Trash-" folder
  // counts when the folder holding it is the top of a file system: "/", a mount point, or a
  // folder of another device than its parent (also when that cannot be looked up, as the
  // Trash may be on a volume that is out of reach).
  bool holds(std::string_view path) const;

  // holds, or a folder of the path is a home Trash seen through another mount of its file
  // system (a bind mount, a second mount of the volume), by device and inode: a stat per
  // folder of the path, for the copies a deletion leans on.
  bool holds_under_any_name(std::string_view path) const;

  // The Trash folders there are now that a scan of `roots` could enter: the home ones, and
  // ".Trash" and this user's ".Trash-" folder at every mount point at or below a root. Other
  // mounts are never looked at (an automount or a dead network volume would stall the scan).
  std::vector<std::string> existing(std::span<const std::string> roots) const;

 private:
  struct FolderId {
    uint32_t dev_major, dev_minor;
    uint64_t ino;
    bool operator==(const FolderId&) const = default;
  };

  void add_home_trash(std::string_view data_folder, std::string_view below);

  std::vector<std::string> home_trash_;
  std::vector<FolderId> home_trash_ids_;  // of the home Trash folders that exist
  std::string own_top_trash_;             // ".Trash-" + uid
};

}  // namespace mv

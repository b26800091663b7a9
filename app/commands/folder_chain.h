// The open folders from the top of a tree walk down to the folder being worked on, holding a
// bounded number of descriptors however deep the walk goes. Folders far above the current one
// are closed and opened again when the walk comes back to them, each checked to be the folder
// it was, so a tree thousands of levels deep needs no more descriptors than a shallow one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.h"

namespace mv::commands {

// An entry of a file system told apart from every other one.
struct InodeId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const InodeId&) const = default;
};

// The open `fd` is the entry `id`.
bool is_inode(int fd, InodeId id);

class FolderChain {
 public:
  // Folders held open below the top, which stays open for the whole walk.
  static constexpr size_t kOpenBelowTop = 16;
  // What reach() answers when another folder now has the name of one it had to open again.
  static constexpr int kReplaced = -1;

  FolderChain(UniqueFd top, InodeId id);

  // Makes `child`, the open folder `name` of the current folder (reached through a link when
  // `through_link`), the current folder.
  void enter(UniqueFd child, std::string name, bool through_link, InodeId id);
  // Back to the folder above the current one; never called at the top.
  void leave();
  // 0 when current_fd() is usable, else an error number or kReplaced.
  int reach();
  int current_fd() const { return levels_.back().fd.get(); }
  bool at_top() const { return levels_.size() == 1; }
  const std::string& current_name() const { return levels_.back().name; }
  InodeId current_id() const { return levels_.back().id; }
  // `top_path` joined with the names from the top down to the current folder, then `leaf`.
  std::string path_of(const std::string& top_path, std::string_view leaf) const;

 private:
  struct Level {
    std::string name;
    bool through_link = false;
    InodeId id;
    UniqueFd fd;
  };
  void close_excess();

  std::vector<Level> levels_;
  // Levels from here to the current one hold descriptors (and the top always does).
  size_t lowest_open_ = 1;
};

}  // namespace mv::commands

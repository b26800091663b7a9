/*
 * Keeps the path of a tree walk as a stack of levels, each with a name, an inode identity and a
 * descriptor that may be closed. Entering a folder closes the shallowest open ones beyond the
 * limit; leaving one tries to regain its parent through "..". Where that fails, reach() reopens
 * the path from the top, so it must answer 0 after leave() before current_fd() is used.
 */
#include "commands/folder_chain.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace mv::commands {

bool is_inode(int fd, InodeId id) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

FolderChain::FolderChain(UniqueFd top, InodeId id) {
  levels_.push_back(Level{{}, false, id, std::move(top)});
}

void FolderChain::enter(UniqueFd child, std::string name, bool through_link, InodeId id) {
  levels_.push_back(Level{std::move(name), through_link, id, std::move(child)});
  close_excess();
}

// With 17 folders below the top, level 1 loses its descriptor and lowest_open_ becomes 2; its name
// and id stay for reopening.
void FolderChain::close_excess() {
  while (levels_.size() - lowest_open_ > kOpenBelowTop) levels_[lowest_open_++].fd.reset();
}

void FolderChain::leave() {
  const size_t parent = levels_.size() - 2;
  // A folder already closed above is one step away through "..", unless the current one was
  // reached through a link or has moved: the check tells.
  if (parent > 0 && parent < lowest_open_ && levels_.back().fd.valid()) {
    UniqueFd up(openat(levels_.back().fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (up.valid() && is_inode(up.get(), levels_[parent].id)) {
      levels_[parent].fd = std::move(up);
      lowest_open_ = parent;
    }
  }
  levels_.pop_back();
  // After a failed reach() lowest_open_ equals the old size, which the pop leaves one too high.
  if (lowest_open_ > levels_.size()) lowest_open_ = levels_.size();
}

int FolderChain::reach() {
  const size_t current = levels_.size() - 1;
  if (current == 0 || current >= lowest_open_) return 0;
  // Nothing between the top and here is open: walk down again by name, keeping the last few.
  const size_t first_kept = current + 1 > kOpenBelowTop ? current + 1 - kOpenBelowTop : 1;
  for (size_t i = 1; i <= current; ++i) {
    Level& level = levels_[i];
    // A folder entered directly that has since become a link fails to open here instead of being
    // followed.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (level.through_link ? 0 : O_NOFOLLOW);
    UniqueFd fd(openat(levels_[i - 1].fd.get(), level.name.c_str(), flags));
    const int failed = !fd.valid() ? errno : is_inode(fd.get(), level.id) ? 0 : kReplaced;
    if (failed != 0) {
      // Leaves only the top open, matching lowest_open_, so a later reach() starts afresh.
      for (size_t j = 1; j < i; ++j) levels_[j].fd.reset();
      lowest_open_ = levels_.size();
      return failed;
    }
    level.fd = std::move(fd);
    // Closed only now, as openat needed it; with current at 20, levels 5 to 20 stay open.
    if (i - 1 >= 1 && i - 1 < first_kept) levels_[i - 1].fd.reset();
  }
  lowest_open_ = first_kept;
  return 0;
}

std::string FolderChain::path_of(const std::string& top_path, std::string_view leaf) const {
  std::string out = top_path;
  auto add = [&out](std::string_view name) {
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
  };
  for (size_t i = 1; i < levels_.size(); ++i) add(levels_[i].name);
  if (!leaf.empty()) add(leaf);
  return out;
}

}  // namespace mv::commands

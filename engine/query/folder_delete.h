// Removing whole folders that the scan found identical to others, for mv_delete_folders:
// moved to the Trash, which refuses protected folders, folders that hold a mount point now and
// what is not a real folder, and needs a surviving copy, nothing of which went since the scan,
// holding an untouched copy of every file of the folder, as the results' records and one
// status read per file tell, or, for a file they do not vouch for, a read of its bytes beside
// those of the file at its place in the copy (emptying the Trash must never lose a last copy);
// or deleted for
// good, which needs a surviving copy that still holds every file of it unchanged and a tree
// that this account may empty. A deletion for good that its Trash would refuse too gives the
// Trash's reason.
//
// Permanent deletion removes nothing the comparison did not see: a folder that is, or holds, a
// mount point, or holds a link, a special file or anything the walk could not read, is
// refused, and the tree is emptied through descriptors that never leave the folder's mount.
// The walk that vets the folder for its comparison records every entry's name and stamp, and
// the emptying takes only entries still found so, and no file that something has open for
// writing or mapped writable: whatever is new or changed stays, with the folders that hold it,
// and the folder is then skipped as changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace mv {

// One folder of the request, in the request's order. Views into the request's reader.
struct FolderDelete {
  std::string_view path;
  std::vector<std::string_view> keepers;  // surviving copies, in the order they are tried
  uint64_t bytes = 0;                     // added to freed_bytes when the folder goes
};

// This account may empty the folder open as `folder_fd`: it may write in and search it and
// every real folder below it. A folder below that does not open gives false; one that cannot
// be listed is left to the removal to report.
bool tree_is_removable(int folder_fd);

// Every entry below the folder open as `folder_fd` could be listed and examined and is a
// regular file or a real folder of the folder's own mount: nothing a comparison of regular
// files would not have seen.
bool tree_is_plain(int folder_fd);
// The regular files below a folder, by a walk that reads no content.
struct PlainTree {
  uint64_t files = 0;
  uint64_t bytes = 0;
};
// The same test; the regular files below the folder when it holds, else none.
std::optional<PlainTree> plain_tree(int folder_fd);

// Empties the folder open as `folder_fd`, leaving the folder itself: links are removed, never
// followed, and no folder of another mount is entered (EXDEV). 0, or the error number of the
// first operation that failed; what went before it stays removed.
int remove_tree(int folder_fd);

#ifdef MORVAST_TEST_HOOKS
// Called after each entry a permanent folder deletion removes, with the count removed so far
// in that folder; null removes it.
void test_set_while_emptying(void (*hook)(uint64_t removed));
// Called before each removal of a permanent folder deletion's emptying, with the count removed
// so far in that folder: a non-zero answer fails that removal with that error number, as the
// system would. Null removes it.
void test_set_removal_error(int (*hook)(uint64_t removed));
#endif

}  // namespace mv

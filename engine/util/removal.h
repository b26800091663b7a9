// The one layer through which the engine and the app remove or rename away directory
// entries. Each function does what the C library call of the same name does and returns its
// result, with errno as the call left it.
//
// In test builds, when MV_TEST_SANDBOX names a folder, every call first checks by path that
// its target lies inside that folder (the target's parent resolved to its canonical form,
// joined with the last name, so neither ".." nor a link in the parent can escape), and
// otherwise prints the target and aborts: a test must never remove anything outside its
// sandbox, however wrong the code under test is. Release builds make no check.
#pragma once

namespace mv {

int remove_unlink(const char* path);
// `name` is taken relative to the folder open as `dirfd` (or the working folder for
// AT_FDCWD), as unlinkat does; `flags` may hold AT_REMOVEDIR.
int remove_unlinkat(int dirfd, const char* name, int flags);
int remove_rmdir(const char* path);
// Both `from`, which is removed away, and `to`, which may be replaced, are checked.
int remove_rename(const char* from, const char* to);
// renameat2 with RENAME_NOREPLACE: fails with EEXIST when `to` exists, and with EINVAL where
// the file system cannot honour the flag. Both paths are checked as remove_rename checks them.
int remove_rename_noreplace(const char* from, const char* to);

// The same check for a removal made by other means (the desktop Trash moves items itself):
// aborts in test builds when `path` lies outside the sandbox; does nothing in release builds.
void guard_removal_target(const char* path);

}  // namespace mv

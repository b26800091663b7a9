// Lock files of the program's own. Each is named after the file it guards, in the form of the
// temporaries, "<folder>/.<name>.<suffix>", so that no user would choose the name; and an
// entry found at that name is only ever written into when it has the shape of one this program
// made, so that a user's file, a hard link or a device there is never damaged.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "util/unique_fd.h"

namespace mv {

// The lock file of `guarded` with `suffix`: its folder, '/', '.', its file name, '.', `suffix`.
// Throws std::bad_alloc.
std::string lock_file_path(std::string_view guarded, std::string_view suffix);

// A descriptor to flock the lock file at `path` (NUL-terminated) with; invalid when none can
// be had (a missing or read-only folder, an entry that is not a regular file). A missing file
// is created 0600 and opened for writing. An existing one is opened for writing only when it
// has_lock_file_shape, else read-only: it can still be locked, never written.
UniqueFd open_lock_file(const char* path);

// The shape of a lock file this program made: a regular file of this user's, mode 0600, with
// one link and at most the 8 bytes of a mark.
bool has_lock_file_shape(const struct stat& st);

// Whether the lock file open as `fd` may take a mark: open for writing and, looked at now, of
// the shape above (a link made to it since it was opened makes it someone else's file too).
bool may_write_lock_file(int fd);

}  // namespace mv

// Read leases, the one way to tell that something is still at work on a file before it is
// removed: writes through a shared mapping touch none of a file's times, so no stamp shows
// them. The kernel grants a read lease only while no descriptor has the file open for writing
// and no shared writable mapping of it exists, and breaks it when something opens the file for
// writing later. Every lease taken here first makes a broken lease's signal harmless to the
// program; it goes to the thread that took the lease, the one that looks.
#pragma once

#include "util/unique_fd.h"

namespace mv {

// Whether something has the open file `fd` open for writing, or a shared writable mapping of
// it, now; false where the kernel cannot tell (no lease support, another owner's file).
bool open_for_writing(int fd);

// The regular file `name` of `folder` (a link is not followed), opened read-only without
// blocking and given a read lease, held until `leased` closes. Answers 0, EAGAIN while
// something has the file open for writing or mapped writable (or holds a write lease of its
// own), or the error number of the open or the lease (`leased` is then left closed).
int take_read_lease(int folder, const char* name, UniqueFd& leased);

// A write open has begun to break the lease on `leased`: something is about to write the file.
bool lease_broken(int leased);

}  // namespace mv

// Moving disk-space items to the Trash (mv_space_trash): each chosen folder or file is mapped
// back to the scan, re-checked against the disk, the protected locations, the Trash itself and
// the volumes mounted now, and handed in batches to the caller's Trash; what went is
// journalled, so every later disk-space query shows the scan without it. A delete job of the
// handle (query/delete_job.h): it shares the busy flag, the cancel flag and the progress
// counters with the duplicates' delete jobs.
//
// The checks and the Trash both work by path, so an item swapped between its check and its
// handing over goes to the Trash in its place; the Trash keeps it recoverable.
#pragma once

#include <cstdint>

namespace mv {

inline constexpr uint64_t kSpaceTrashMaxItems = 10000;

#ifdef MORVAST_TEST_HOOKS
// Called after each item of the second pass with the item's index in the request; null
// removes it. Lets a test cancel at a chosen item.
void test_set_after_trash_item(void (*hook)(uint64_t item));
#endif

}  // namespace mv

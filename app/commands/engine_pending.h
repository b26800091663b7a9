// Engine entries that the command layer uses before their families join engine/mv.h: the
// delete job's progress and cancel. Each declaration
// leaves this header when engine/mv.h gains it; until then only code that the tests link
// against the fake engine calls them.
#pragma once

#include <stdint.h>

#include "mv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One reading of a handle's delete or trash job. */
typedef struct DeleteProgress {
  uint8_t running; /* 1 while a job runs on the handle */
  uint64_t done;
  uint64_t total;
} DeleteProgress;

/* Fills `out` from the handle's job counters; does nothing when either pointer is null. Safe
 * from any thread while a job runs. */
void mv_delete_progress(MvStoreHandle* store, DeleteProgress* out);
/* Asks the handle's job to stop after the item in hand; a null handle does nothing. */
void mv_cancel_delete(MvStoreHandle* store);

#ifdef __cplusplus
}
#endif

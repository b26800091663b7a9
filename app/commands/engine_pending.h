// Engine entries that the command layer uses before their families join engine/mv.h: the two
// run entries and the queries of an open store.
// Each declaration leaves this header when engine/mv.h gains it; until then only code that the
// tests link against the fake engine calls them.
#pragma once

#include "mv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Scan runs */

/* Runs the context's scan (mode 0 or 2) on the calling thread and writes its store to `path`:
 * 0 completed, 1 failed, 2 cancelled, 3 a mode that cannot be stored. */
int32_t mv_scan_to_store(MvScanContext* ctx, const char* path);
/* Runs the context's scan (mode 0 or 1) and answers its JSON report, owned by the context and
 * valid until the next run on it or its freeing; null on failure, with no text. */
const char* mv_run_json(MvScanContext* ctx);

/* Queries of an open store
 *
 * Each takes a NUL-terminated JSON request and answers NUL-terminated UTF-8 JSON owned by the
 * handle, valid until the next call on it; null on failure with the reason in the last-error
 * text. */
const char* mv_get_groups(MvStoreHandle* store, const char* request);
const char* mv_get_facets(MvStoreHandle* store, const char* request);
const char* mv_get_identical_sets(MvStoreHandle* store, const char* request);
const char* mv_get_overlaps(MvStoreHandle* store, const char* request);
const char* mv_bulk_plan(MvStoreHandle* store, const char* request);
const char* mv_bulk_summary(MvStoreHandle* store, const char* request);
/* The folders of the identical set `index`, valid until the next call on the handle. */
const char* mv_get_set_members(MvStoreHandle* store, uint64_t index);

#ifdef __cplusplus
}
#endif

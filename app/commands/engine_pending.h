// Engine entries that the command layer uses before their families join engine/mv.h: the
// folder queries of an open store.
// Each declaration leaves this header when engine/mv.h gains it; until then only code that the
// tests link against the fake engine calls them.
#pragma once

#include "mv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Queries of an open store
 *
 * Each takes a NUL-terminated JSON request and answers NUL-terminated UTF-8 JSON owned by the
 * handle, valid until the next call on it; null on failure with the reason in the last-error
 * text. */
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

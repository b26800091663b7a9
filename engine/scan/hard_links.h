// The pass after the last root of a scan: one representative FileRecord per file object, the
// folder tallies completed with the subfolders the walk skipped, and the scan's file counts.
#pragma once

#include "scan/walker.h"
#include "util/error_codes.h"

namespace mv {

// Runs once per WalkConfig (later calls return None and change nothing). With
// collapse_hard_links, records of one (device, inode) collapse onto the one with the smallest
// path, whatever their link count, since a bind mount shows one file under two paths with a
// link count of 1: with record_details the others are marked as extra links of it, else they
// are removed; with parallel_post_walk a large list is collapsed on
// several threads, with the same outcome. Returns None, TooManyFiles (4294967295 records or
// more) or OutOfMemory (then the counts are not set).
Error dedupe_hard_links(WalkConfig& config);

}  // namespace mv

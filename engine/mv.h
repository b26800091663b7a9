/* morvast engine: the one public C interface.
 *
 * Conventions: every function takes plain pointers, integers and NUL-terminated texts.
 * Objects are opaque and freed by the function made for them. A text returned by the engine
 * is owned by the engine; each declaration says how long it stays valid.
 * This header compiles as C11 and as C++. */
#ifndef MORVAST_MV_H
#define MORVAST_MV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Scan context
 *
 * One context describes one scan: created by mv_options_new, filled by the setters and add
 * functions on the thread that owns it, run, and freed by mv_options_free only after any run
 * on it has returned. Every function accepts a null context and then does nothing (the add
 * functions return -1). Flag arguments are read as their lowest bit. Texts passed in are
 * NUL-terminated and copied; the caller keeps them. */
typedef struct MvScanContext MvScanContext;

/* A new context with its defaults (minimum size 1, no maximum, hidden entries walked, threads
 * chosen by the engine, same volume, application libraries skipped, mode 0); null when memory
 * is exhausted. */
MvScanContext* mv_options_new(void);
/* Frees the context and everything it owns, its last report text included. */
void mv_options_free(MvScanContext* ctx);

void mv_options_set_min_size(MvScanContext* ctx, uint64_t bytes);
void mv_options_set_max_size(MvScanContext* ctx, uint64_t bytes); /* 0: no maximum */
void mv_options_set_threads(MvScanContext* ctx, uint32_t threads); /* 0: automatic */
void mv_options_set_include_hidden(MvScanContext* ctx, uint8_t on);
void mv_options_set_follow_symlinks(MvScanContext* ctx, uint8_t on);
void mv_options_set_use_sha256(MvScanContext* ctx, uint8_t on);
void mv_options_set_same_volume(MvScanContext* ctx, uint8_t on);
void mv_options_set_skip_app_libraries(MvScanContext* ctx, uint8_t on);
void mv_options_set_analyze_dirs(MvScanContext* ctx, uint8_t on);
void mv_options_set_use_default_excludes(MvScanContext* ctx, uint8_t on);
void mv_options_set_skip_credentials(MvScanContext* ctx, uint8_t on);
/* 0 duplicates, 1 folder compare of the first two roots, 2 disk space; 3 and above are
 * ignored. */
void mv_options_set_mode(MvScanContext* ctx, uint32_t mode);

/* Appends a root with its trailing '/' removed ("/" stays "/"); 0, or -1 for a null context
 * or text or when memory is exhausted. */
int32_t mv_options_add_root(MvScanContext* ctx, const char* path);
/* Appends a file or folder name never to scan; -1 when it is empty or holds a '/'. */
int32_t mv_options_add_never_scan_name(MvScanContext* ctx, const char* name);
/* Appends an absolute path never to scan, trailing '/' removed; -1 when it is then empty,
 * relative or "/". */
int32_t mv_options_add_never_scan_path(MvScanContext* ctx, const char* path);

/* Requests that the running (or next) run stop. Safe from any thread while a run is under
 * way. */
void mv_options_cancel(MvScanContext* ctx);

/* The credential and secret names the skip-credentials switch skips, as a compact JSON array.
 * Static text: valid for the life of the process; never changed or freed by the caller. */
const char* mv_credential_excludes(void);
/* The engine version, "0.1.0". Static text, valid for the life of the process. */
const char* mv_version(void);

/* rename(from, to) and unlink(path) of the C library: 0, or -1 on any failure (also for a
 * null text) with errno as the call left it. No state is kept and no reason recorded. */
int32_t mv_rename_path(const char* from, const char* to);
int32_t mv_unlink_path(const char* path);

/* Scan progress
 *
 * Read from any thread while a run on the context is under way; the readers never block the
 * run. */

/* One progress reading, filled by mv_progress_read. Counters are read one by one while the
 * workers keep writing them, so they need not belong to the same instant. */
typedef struct ProgressReading {
  uint32_t phase;    /* 0 idle, 1 walking, 2 size grouping, 3 quick hash, 4 full hash,
                        5 grouping and folder analysis, 6 writing the results file, 7 done */
  uint32_t reserved; /* always 0 */
  uint64_t files_found;
  uint64_t done;
  uint64_t total;
  uint64_t bytes_done;
  uint64_t bytes_total;
  uint64_t stalled_ms; /* since the oldest item still in flight began; 0 when none is */
} ProgressReading;

/* Fills `out`; does nothing when either pointer is null. */
void mv_progress_read(const MvScanContext* ctx, ProgressReading* out);
/* Copies the end of the path of the oldest item in flight, min(its length, 1024, capacity)
 * bytes with no terminating NUL, into `buffer`, and returns the count: 0 when nothing is in
 * flight, when the context or buffer is null, or when no stable copy could be taken.
 * `truncated` (may be null) is set to whether the path holds more bytes than were copied. */
uint64_t mv_progress_current_path(const MvScanContext* ctx, uint8_t* buffer, uint64_t capacity,
                                  bool* truncated);

/* Scan runs
 *
 * Each runs the whole scan of the context's mode on the calling thread and returns when it is
 * over; meanwhile other threads may read its progress and cancel it. A cancel requested
 * before the call stops the run at its first check; every run clears the cancel flag when it
 * ends, whatever its outcome. Neither entry leaves a reason for a failure anywhere, but for a
 * refused store path (mv_store_path_refusal). */

/* Runs a duplicates scan (mode 0) or a disk-space scan (mode 2, stored with its folder-size
 * model) and writes it into the results store file at `path` through a temporary file of its
 * own, which replaces an earlier store only once complete. Returns 0 when the store is in
 * place, 1 on failure (null context or path, out of memory, a scan or write error), 2 when
 * cancelled, 3 for a folder-compare context (no store form; the context is not touched), 4
 * when the results could not be kept right beside the store (mv_store_path_refusal says why):
 * before the walk, its file name is too long for the names of the files kept beside it, or the
 * name of its removed-item journal ("<stem>.removed.json") holds a file that is not this
 * program's or is another user's, or both of the journal's lock files are unusable and one is
 * another user's; or during the scan, a file not this program's came to the journal's name.
 * After 1, 2 or 4 an earlier store at `path`, and its side files, are as they were. */
int mv_scan_to_store(MvScanContext* ctx, const char* path);

/* Runs the scan of the context's mode and answers its report as indented JSON text: the
 * duplicates report for mode 0, the comparison of the first two roots for mode 1. Paths are
 * copied byte for byte, so the text is not UTF-8 where a path is not. The text is owned by the
 * context and valid until the next mv_run_json call on it or mv_options_free; the caller never
 * frees it. Null, with no reason, for a null context, mode 2, mode 1 with fewer than two roots,
 * a failed or cancelled run, or when memory is exhausted. */
const char* mv_run_json(MvScanContext* ctx);

/* Content digests */

/* Writes the 32-byte digest of the content of the file at `path` to `out` and returns 0:
 * BLAKE3, or SHA-256 when bit 0 of `flags` is set. Holes of sparse files count as the zero
 * bytes they read as. Returns -1 and leaves `out` untouched when `path` or `out` is null, the
 * path is 4096 bytes or longer, or the file cannot be opened, is not a regular file (a FIFO,
 * a device or a folder is refused without blocking) or cannot be read. A final symbolic link
 * is followed. Returns no text. */
int32_t mv_hash_file(const char* path, int32_t flags, uint8_t* out);

/* Store handle
 *
 * An open results store file. Calls on one handle never overlap; close it only when no call
 * on it runs. A handle's last-error text is replaced by every failing call and kept by
 * successful ones. */
typedef struct MvStoreHandle MvStoreHandle;

/* Opens the store at `path`. `roots_json` (a JSON array of root paths, or null) is given right
 * after the scan: the roots are made canonical and recorded beside the store, and the store's
 * removed-item journal starts empty, unless the journal there names this very store (another
 * copy of the program opened it first and recorded removals). Without it the recorded roots
 * and journal are read back. A file at the journal's name that is not this program's, or that
 * is another user's and cannot be read, is left as it is and refuses the open; one at the roots
 * file's name is left as it is, and the roots are then not recorded, or derived from the store.
 * A store whose file name is too long for the files kept beside it opens asking for a rescan:
 * no removal can be kept for it.
 * Null, with no message, when the store cannot be opened or is not a valid store file; null
 * with mv_store_path_refusal set when it was refused. Nothing beside the store is written
 * then. */
MvStoreHandle* mv_store_open(const char* path, const char* roots_json);
/* Why the calling thread's last mv_store_open or mv_scan_to_store refused the store's path: a
 * text naming the file in the way (its path copied byte for byte, so not UTF-8 where the path is
 * not), "<path> belongs to another user: remove it, or scan again as that user", or "the
 * results' name is too long: at most N bytes". Null when that call refused nothing. Owned by
 * the engine and valid on the calling thread until its next call of either entry. */
const char* mv_store_path_refusal(void);
/* Frees the handle and everything it owns; null does nothing. */
void mv_store_close(MvStoreHandle* store);
/* The store summary as minified JSON, valid until the next call on the handle; null with the
 * reason in the last-error text (a null handle gives null). */
const char* mv_store_summary(MvStoreHandle* store);
/* The last-error text, owned by the handle and valid until a later failing call replaces it
 * or the handle is closed; null when no call has failed or the handle is null. */
const char* mv_last_error(const MvStoreHandle* store);

/* Export */

/* Writes the store's duplicate groups to the file at `path` (created or truncated, mode 0600)
 * as `format`: "json", "csv" or "html", matched exactly. Copies removed since the scan are
 * left out and groups with fewer than two copies left are dropped; the totals are the scan's.
 * Paths are made valid UTF-8; file names are written as they are, also those beginning with
 * "=", "+", "-" or "@". Returns 0, or -1 with the reason in the last-error text (a null
 * argument gives -1 and no text). After a failure the file holds what was written so far. */
int32_t mv_export_duplicates(MvStoreHandle* store, const char* format, const char* path);

/* Queries
 *
 * Queries over an open store handle. A request is NUL-terminated JSON: keys in any order,
 * keys an entry does not read skipped, a key given twice refused. A text answer is minified
 * UTF-8 JSON owned by the handle and valid until the next call on it. A failure answers null
 * (or -1) with the reason in the last-error text; a null handle or request fails without one. */

/* The protected locations: {"system":[...],"home":[...],"stores":[...],"packages":[...],
 * "user":[...]}, "user" being the list last set; valid until the next call on the handle. */
const char* mv_protected_locations(MvStoreHandle* store);
/* Replaces the user's protected locations with `json`, a JSON array of absolute paths: 0, or -1
 * with the lists in use unchanged and the reason in the last-error text. Returns no text. */
int32_t mv_set_protected_locations(MvStoreHandle* store, const char* json);
/* Replaces the home folder that protection uses with the absolute `path`: 0, or -1 with the
 * old home folder kept and the reason in the last-error text. The two names are one function.
 * Returns no text. */
int32_t set_home_folder(MvStoreHandle* store, const char* path);
int32_t mv_set_home_folder(MvStoreHandle* store, const char* path);

/* Group query */

/* One page of the duplicate groups for `request`, a JSON object with the optional keys "sort"
 * ("savings", "size" or "count"), "limit" (50; above 200 counts as 200), "offset", "filters",
 * "keep" (the keep rules) and "bulk" (a second filter set, or null):
 * {"rows":[...],"total":N,"offset":N}, each row {"hash","count","size","savings","files",
 * "mtimes","keeper","locked","targets","clones","bulk"} with at most 50 copies listed. Valid
 * until the next call on the handle; null with the reason in the last-error text ("group query
 * is not valid JSON" when the request cannot be read). */
const char* mv_get_groups(MvStoreHandle* store, const char* request);

/* Deletion
 *
 * Delete and trash jobs on a store handle. A job runs on the thread that called its entry,
 * one job per handle at a time; while it runs, mv_cancel_delete and mv_delete_progress (and
 * only they) may be called on the same handle from any other thread. A job answers its report
 * as minified JSON: {"deleted","freed_bytes","skipped_changed","failed_count","failed" (the
 * first 20 [path, reason] pairs),"cancelled","needs_rescan"}. When another user's file beside
 * the store (a lock file or the journal) kept the removals from being journaled, the last pair
 * names it: [path, "<path> belongs to another user: remove it, or scan again as that user"]. */

/* Filled by mv_delete_progress. The fields are read one by one and need not belong to the
 * same instant. */
typedef struct DeleteProgress {
  uint8_t running; /* 1 while a job runs on the handle */
  uint64_t done;   /* items the running (or last) job has handled */
  uint64_t total;  /* items of that job */
} DeleteProgress;

/* The caller's Trash: moves each of the `count` NUL-terminated paths (a folder with everything
 * in it) to the Trash and returns 0 when every one of them went. Any other value is a failure,
 * and a reason may be written into `error` (`capacity` bytes; the engine passes 512 with the
 * first byte 0 and reads up to the first NUL). `context` is the one given to the entry. */
typedef int (*TrashCallback)(void* context, const char* const* paths, size_t count, char* error,
                             size_t capacity);

/* Asks the running job, or when none runs the next one, to stop before its next item. */
void mv_cancel_delete(MvStoreHandle* store);
/* Fills `out`; does nothing when either pointer is null. */
void mv_delete_progress(MvStoreHandle* store, DeleteProgress* out);
/* {"count": paths removed since the scan, "needs_rescan": B}, valid until the next call on the
 * handle; null with "out of memory" in the last-error text. A null handle gives null. */
const char* mv_removed_status(MvStoreHandle* store);
/* Moves folders to the Trash (mode 1, through `trash`, each only while its surviving copies
 * hold an untouched copy of every file in it, as the results' records and one status read per
 * file tell) or deletes them for good (mode 0, each only after it compared equal to one of
 * them); a copy something was removed from since the scan never counts. `request` is a JSON array of
 * {"path", "keepers" (array of paths), "bytes"} objects. Returns the report, valid until the
 * next call on the handle, or null with the reason in the last-error text ("unknown delete
 * mode", "A delete is already running", "folder list is not valid JSON", "no Trash callback
 * was provided", "out of memory"). A null handle or request gives null with no text. */
const char* mv_delete_folders(MvStoreHandle* store, const char* request, int mode,
                              TrashCallback trash, void* context);

/* Identical folder sets and overlapping folders
 *
 * Folders removed since the scan, or that something was removed from, are left out; a store
 * without folder analysis answers no rows. The request of both paged entries is {"sort":
 * "reclaim"|"size"|"count", "limit" (50, at most 200 rows), "offset", "filters"}. */

/* {"rows":[set rows],"total":N,"offset":as sent}; a set row lists at most 8 of its folders.
 * Valid until the next call on the handle; null with "set query is not valid JSON" for an
 * unreadable request. */
const char* mv_get_identical_sets(MvStoreHandle* store, const char* request);
/* The folder objects of every live folder of the set at `index` (as "index" of a set row), as
 * a JSON array valid until the next call on the handle. An index at or past the number of sets
 * gives null with "scan results file is corrupted"; a null handle gives null without a text. */
const char* mv_get_set_members(MvStoreHandle* store, uint64_t index);
/* {"rows":[pair rows],"total":N,"offset":as sent}, pairs in stored order; the sort is ignored.
 * Valid until the next call on the handle; null with "overlap query is not valid JSON" for an
 * unreadable request. */
const char* mv_get_overlaps(MvStoreHandle* store, const char* request);

/* Facets */

/* For each key of a path facet, the rows that have a path with it and what they reclaim:
 * {"base": the base folder or null, "facets": [{"key","count","bytes"}] by bytes, then count,
 * descending, "total": number of keys}. The request is {"kind": "groups"|"sets"|"overlaps",
 * "by": "location"|"name"|"type", "limit" (50, at most 100 written), "filters"}. Valid until
 * the next call on the handle; null with "facet query is not valid JSON" for an unreadable
 * request. */
const char* mv_get_facets(MvStoreHandle* store, const char* request);

/* Bulk plan and summary: what deleting duplicates by rule would do; neither changes anything. */

/* {"groups","files","bytes","locked","untouched","from":{"base","facets","total"}} for
 * `request` {"filters" (required), "excluded" (paths taken out by hand), "keep" (the keep
 * rules), "under" (base folder of "from"), "limit" (20, at most 100 "from" rows)}. Valid until
 * the next call on the handle; null with "plan query is not valid JSON (it needs "filters")"
 * for an unreadable request or one without filters. */
const char* mv_bulk_plan(MvStoreHandle* store, const char* request);
/* {"groups","files","bytes"} of the groups that the filters object `request` selects, with the
 * default keep rules. Valid until the next call on the handle; null with "filters are not
 * valid JSON" for an unreadable request. */
const char* mv_bulk_summary(MvStoreHandle* store, const char* request);

/* Duplicate deletion */

/* Deletes for good (use_trash 0) or moves to the Trash (use_trash 1, through `trash`) the
 * duplicate copies chosen in `request`: {"rule": {"filters", "keep" (the keep rules),
 * "excluded" (paths never deleted by the rule)} or null, "extra": [paths deleted besides]}.
 * A copy goes only while another copy of its group is still there unchanged and the copy
 * itself is still the scanned file, outside every protected location and reached without
 * links; deleting for good compares content, the Trash size and modification time. Returns
 * the report, valid until the next call on the handle, or null with the reason in the
 * last-error text ("unknown delete mode", "A delete is already running", "selection is not
 * valid JSON", "no Trash callback was provided", "scan results file is corrupted", "out of
 * memory"). A null handle or request gives null with no text. */
const char* mv_delete_duplicates(MvStoreHandle* store, const char* request, int use_trash,
                                 TrashCallback trash, void* context);

/* Disk-space queries
 *
 * Over an open store of a disk-space scan. Each shows the scan minus what was moved to the
 * Trash or deleted since. A request is a NUL-terminated JSON object: keys in any order, unknown
 * keys skipped, a key given twice refused; integers also as 20.0, 2e1 or "20", and named values
 * also as their number in table order. "node" is a folder id (decides alone when given), "path"
 * an absolute folder path; with neither, a one-root scan means its root and any other the whole
 * scan. The answer is minified UTF-8 JSON owned by the handle, valid until the next call on it;
 * null with the reason in the last-error text: "these results are not a disk-space scan", "that
 * folder is not in these results (or was removed)", "scan results file is corrupted", "out of
 * memory", or the entry's own text for a request it cannot read. A null handle or request
 * answers null without a text. */

/* {"roots","generated_at" (ms),"scan_time_ns","volume":{"mount","total","free","available"},
 * "files","dirs","bytes","logical","dataless_files" (after removals),"dataless_logical",
 * "hard_links","excluded","errors","incomplete_dirs" (as scanned),"removed_count",
 * "removed_bytes","skipped":{"recorded", a count per skip reason},"types":[{"type","bytes",
 * "files"}]}. Takes no request. */
const char* mv_space_overview(MvStoreHandle* store);
/* The folder's contents: {"node","types","trail","by","groups":[{"key","bytes","files",
 * "items","rest"}]} for {"node","path","by" ("folder" | "type" | "size"),"limit" (150, at most
 * 500 listed),"offset","per_group" (40, at most 200),"nested_limit" (16, at most 60),"depth" (1
 * to 3),"group"}. Listed folders carry "children" only while the answer's nesting budget
 * lasts. Unreadable request: "disk-space query is not valid JSON". */
const char* mv_space_children(MvStoreHandle* store, const char* request);
/* The largest files or folders: {"kind","items"} for {"node","path","kind" ("files" |
 * "folders"),"type" (a file type, files only),"limit" (100, at most 200)}. Unreadable request:
 * "largest-items query is not valid JSON". */
const char* mv_space_largest(MvStoreHandle* store, const char* request);
/* Clean-up suggestions: {"stale_days","stale_min_bytes","kinds":[{"key","count","bytes",
 * "items"}]} for the kinds "build_output", "caches", "partial_downloads", "stale_large_files",
 * for {"node","path","now" (seconds; the clock when absent),"limit" (50, at most 200 per kind),
 * "stale_days" (365; 0 turns stale files off),"stale_min_bytes" (104857600)}. Folders holding a
 * cache tag are examined on disk. Unreadable request: "suggestion query is not valid JSON". */
const char* mv_space_suggest(MvStoreHandle* store, const char* request);
/* Entries the scan skipped, at most 1000 kept per reason: {"items":[{"reason","path","name",
 * "node","dir"}],"total","offset"} for {"node","path","reason" (a skip reason),"offset",
 * "limit" (100, at most 500)}; "total" ignores the offset. Unreadable request: "skipped-entries
 * query is not valid JSON". */
const char* mv_space_skipped(MvStoreHandle* store, const char* request);

/* Disk-space Trash and history */

/* Moves disk-space items to the Trash through `trash` (called with `context`, in batches of at
 * most 200 paths) after re-checking each against the scan and the disk. `request` is
 * {"items":[{"kind":"dir"|"file","id":N}, ...]}, at most 10000 items. Returns the report,
 * valid until the next call on the handle, or null with the reason in the last-error text ("A
 * delete is already running", "item list is not valid JSON", "too many items at once (N; at
 * most 10000)", "no Trash callback was provided", "these results are not a disk-space scan",
 * "scan results file is corrupted", "out of memory"). Removed paths are journalled, so later
 * disk-space queries leave them out. A null handle or request gives null with no text. */
const char* mv_space_trash(MvStoreHandle* store, const char* request, TrashCallback trash,
                           void* context);

/* Records the open disk-space scan in its volume's history file in the absolute folder
 * `history_folder` ("space-history-<16 hex digits>.json"; the folder is neither created nor
 * tested) unless it is recorded there already, and answers the growth and shrink report:
 * {"mount","current","previous","entries","growth","shrink"}. A history file that cannot be
 * read counts as empty; a failed write is ignored. Valid until the next call on the handle;
 * null with the reason in the last-error text ("history folder "X" is not an absolute path",
 * "these results are not a disk-space scan", "scan results file is corrupted", "out of
 * memory"). A null handle or folder gives null with no text. */
const char* mv_space_history(MvStoreHandle* store, const char* history_folder);

#ifdef __cplusplus
}
#endif

#endif /* MORVAST_MV_H */

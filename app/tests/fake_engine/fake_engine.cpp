/*
 * Answers the mv_* calls from a script the test sets up, and keeps a log of them. An entry first
 * passes through record(), which logs the call and runs the test's hook, and only then works out
 * its answer, so a hook can still change that answer. The log, hooks and general answers sit in
 * one process-wide Script behind a mutex, while per-store answers travel on the handle itself.
 * Since that script outlives a single test, reset() has to run between tests that should not see
 * each other's calls or answers.
 */
#include "fake_engine.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "commands/trash_callback.h"
#include "util/removal.h"

namespace mv::fake_engine {
namespace {

// The member initializers are the defaults: reset() assigns a fresh Answers, so a new field is put
// back without further code.
struct Answers {
  std::optional<std::string> version = "0.1.0-fake";
  std::string credential_excludes = "[\"a\"]";
  bool options_new_fails = false;
  std::set<std::string> refused_roots;
  int32_t scan_status = 0;
  std::function<void(MvScanContext*)> scan_run;
  std::optional<std::string> run_report;
  std::function<void(MvScanContext*)> report_run;
  // Two kinds of emptiness differ here: no map makes mv_store_open answer null, while an empty map
  // gives a handle whose entries have no answers.
  std::optional<std::map<std::string, std::string>> store_open =
      std::map<std::string, std::string>{};
};

// Arguments are kept as finished text, so the log stays readable after the handles and strings
// they came from are gone.
struct Call {
  std::string name;
  std::string args;
};

struct Script {
  std::mutex mutex;
  Answers answers;
  std::vector<Call> calls;
  // Keyed by the entry's name with one hook each; setting another replaces the first.
  std::map<std::string, std::function<void()>> hooks;
  int next_store_id = 1;
};

// A local static is built on first use, and C++ makes that safe when several threads arrive at
// once.
Script& script() {
  static Script s;
  return s;
}

// The hook is copied while the lock is held and the copy is run, so set_hook() or reset() on
// another thread, or in the hook itself, cannot destroy the function while it runs. The mutex is
// not recursive, so callers must not hold it when they call this.
void record(const char* name, std::string args = {}) {
  std::function<void()> hook;
  {
    std::lock_guard lock(script().mutex);
    script().calls.push_back({name, std::move(args)});
    if (auto it = script().hooks.find(name); it != script().hooks.end()) hook = it->second;
  }
  // Outside the lock: a hook may call into the fake engine itself.
  if (hook) hook();
}

// A null pointer and the text "null" look the same in the log.
std::string text_arg(const char* text) { return text ? text : "null"; }

std::string handle_arg(const MvStoreHandle* store) {
  if (!store) return "null";
  // Appended rather than "#" + text, which g++ 12 misreads as an overlapping copy.
  std::string arg = "#";
  arg += std::to_string(store->id);
  return arg;
}

// Only the lowest bit counts: 1 and 255 are logged as "1", 0 and 2 as "0".
std::string flag_arg(uint8_t on) { return std::to_string(on & 1u); }

// The answer `entry` has on the handle, copied into its scratch area as the engine's is.
const char* scripted_answer(MvStoreHandle* store, const char* entry) {
  if (!store) return nullptr;
  auto it = store->answers.find(entry);
  if (it == store->answers.end()) return nullptr;
  // The returned pointer refers to this copy, so it holds until the next answer written to the
  // same handle's scratch, even if the test edits the answers map meanwhile.
  store->scratch = it->second;
  return store->scratch.c_str();
}

// A query entry's call: recorded with its request, answered from the script.
const char* query(const char* entry, MvStoreHandle* store, const char* request) {
  // Recording comes first, so a hook on the entry can put an answer on the handle before it is
  // looked up.
  record(entry, handle_arg(store) + ", " + text_arg(request));
  return scripted_answer(store, entry);
}

// How the log names a Trash callback: the command layer's own, none, or another one.
std::string callback_arg(TrashCallback trash) {
  if (!trash) return "null";
  // Compares function addresses, so a wrapper around the command layer's callback would be logged
  // as another one.
  return trash == &mv::commands::trash_callback ? "trash_callback" : "other callback";
}

// A delete or trash entry's call: recorded with its request, its mode when it takes one, its
// callback and context, answered from the script. A hook on the entry stands for the job's
// run, for instance to keep it going.
const char* delete_job(const char* entry, MvStoreHandle* store, const char* request,
                       std::optional<int> mode, TrashCallback trash, void* context) {
  std::string args = handle_arg(store) + ", " + text_arg(request) + ", ";
  // Without a mode the element is left out entirely: "#1, [], 1, null, null" becomes "#1, [],
  // null, null".
  if (mode) args += std::to_string(*mode) + ", ";
  record(entry, args + callback_arg(trash) + ", " + (context ? "context" : "null"));
  // The Trash callback is only logged, not called; a test that needs it called has to do so from a
  // hook. The answer is looked up once that hook has returned.
  return scripted_answer(store, entry);
}

}  // namespace

// Handles that are still open are not touched. As numbering restarts, an old handle "#1" and the
// next one opened would share a name in the log, so stores are best closed first.
void reset() {
  Script& s = script();
  std::lock_guard lock(s.mutex);
  s.answers = Answers{};
  s.calls.clear();
  s.hooks.clear();
  s.next_store_id = 1;
}

void set_version(const char* text) {
  std::lock_guard lock(script().mutex);
  // The text is copied, so the caller's buffer may go; a pointer mv_version gave out earlier must
  // not be used after this.
  script().answers.version = text ? std::optional<std::string>(text) : std::nullopt;
}

void set_credential_excludes(std::string json) {
  std::lock_guard lock(script().mutex);
  script().answers.credential_excludes = std::move(json);
}

// Returns a copy made under the lock, so a test can inspect it while other threads go on calling.
std::vector<std::string> calls() {
  std::lock_guard lock(script().mutex);
  std::vector<std::string> names;
  for (const Call& c : script().calls) names.push_back(c.name);
  return names;
}

std::vector<std::string> call_log() {
  std::lock_guard lock(script().mutex);
  std::vector<std::string> log;
  for (const Call& c : script().calls) log.push_back(c.name + "(" + c.args + ")");
  return log;
}

void set_hook(std::string entry, std::function<void()> hook) {
  std::lock_guard lock(script().mutex);
  // An empty std::function tests as false and leads to the erase, which does nothing if no hook
  // was set.
  if (hook) {
    script().hooks[std::move(entry)] = std::move(hook);
  } else {
    script().hooks.erase(entry);
  }
}

// The caller owns the handle until mv_store_close. This takes the script's lock for the number, so
// it must not be called with that lock held, and it adds nothing to the call log.
MvStoreHandle* open_store() {
  auto* store = new MvStoreHandle();
  std::lock_guard lock(script().mutex);
  store->id = script().next_store_id++;
  return store;
}

void set_options_new_fails(bool fails) {
  std::lock_guard lock(script().mutex);
  script().answers.options_new_fails = fails;
}

void refuse_root(std::string path) {
  std::lock_guard lock(script().mutex);
  script().answers.refused_roots.insert(std::move(path));
}

// Status and function are replaced together: leaving out `run` drops one set earlier.
void set_scan_to_store(int32_t status, std::function<void(MvScanContext*)> run) {
  std::lock_guard lock(script().mutex);
  script().answers.scan_status = status;
  script().answers.scan_run = std::move(run);
}

void set_run_report(std::optional<std::string> json, std::function<void(MvScanContext*)> run) {
  std::lock_guard lock(script().mutex);
  script().answers.run_report = std::move(json);
  script().answers.report_run = std::move(run);
}

void set_store_open(std::optional<std::map<std::string, std::string>> answers) {
  std::lock_guard lock(script().mutex);
  script().answers.store_open = std::move(answers);
}

}  // namespace mv::fake_engine

using mv::fake_engine::delete_job;
using mv::fake_engine::flag_arg;
using mv::fake_engine::handle_arg;
using mv::fake_engine::query;
using mv::fake_engine::record;
using mv::fake_engine::script;
using mv::fake_engine::scripted_answer;
using mv::fake_engine::text_arg;

extern "C" {

// The texts stay valid until the script changes, as the engine's static ones do for longer.
const char* mv_version(void) {
  // Has to precede the lock below, because record() takes the same mutex and would otherwise
  // deadlock. The other entries that read the script keep this order too.
  record("mv_version");
  std::lock_guard lock(script().mutex);
  return script().answers.version ? script().answers.version->c_str() : nullptr;
}

const char* mv_credential_excludes(void) {
  record("mv_credential_excludes");
  std::lock_guard lock(script().mutex);
  return script().answers.credential_excludes.c_str();
}

MvScanContext* mv_options_new(void) {
  record("mv_options_new");
  std::lock_guard lock(script().mutex);
  // The context belongs to the caller and is released by mv_options_free.
  return script().answers.options_new_fails ? nullptr : new MvScanContext();
}

void mv_options_free(MvScanContext* ctx) {
  record("mv_options_free");
  delete ctx;
}

// The option setters keep nothing on the context; a test checks them through the call log alone.
void mv_options_set_min_size(MvScanContext*, uint64_t bytes) {
  record("mv_options_set_min_size", std::to_string(bytes));
}
void mv_options_set_max_size(MvScanContext*, uint64_t bytes) {
  record("mv_options_set_max_size", std::to_string(bytes));
}
void mv_options_set_threads(MvScanContext*, uint32_t threads) {
  record("mv_options_set_threads", std::to_string(threads));
}
void mv_options_set_include_hidden(MvScanContext*, uint8_t on) {
  record("mv_options_set_include_hidden", flag_arg(on));
}
void mv_options_set_analyze_dirs(MvScanContext*, uint8_t on) {
  record("mv_options_set_analyze_dirs", flag_arg(on));
}
void mv_options_set_use_default_excludes(MvScanContext*, uint8_t on) {
  record("mv_options_set_use_default_excludes", flag_arg(on));
}
void mv_options_set_skip_credentials(MvScanContext*, uint8_t on) {
  record("mv_options_set_skip_credentials", flag_arg(on));
}
void mv_options_set_mode(MvScanContext*, uint32_t mode) {
  record("mv_options_set_mode", std::to_string(mode));
}

// The add functions refuse what the engine refuses.
int32_t mv_options_add_root(MvScanContext* ctx, const char* path) {
  record("mv_options_add_root", text_arg(path));
  std::lock_guard lock(script().mutex);
  // The null checks come before the lookup, which would otherwise build a string from a null
  // pointer. The refused text is compared exactly, so refusing "/a" still accepts "/a/".
  return ctx && path && !script().answers.refused_roots.contains(path) ? 0 : -1;
}

int32_t mv_options_add_never_scan_name(MvScanContext* ctx, const char* name) {
  record("mv_options_add_never_scan_name", text_arg(name));
  // Accepts a single path component only: "cache" gives 0, while an empty name and "a/b" give -1.
  return ctx && name && name[0] != '\0' && !std::strchr(name, '/') ? 0 : -1;
}

int32_t mv_options_add_never_scan_path(MvScanContext* ctx, const char* path) {
  record("mv_options_add_never_scan_path", text_arg(path));
  if (!ctx || !path) return -1;
  std::string_view trimmed(path);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Needs an absolute path other than the root once trailing slashes are off: "/home/" is cut to
  // "/home" and accepted, "///" is cut to nothing and refused, and "home" is refused for lacking
  // the leading slash.
  return trimmed.size() > 1 && trimmed[0] == '/' ? 0 : -1;
}

void mv_options_cancel(MvScanContext* ctx) {
  record("mv_options_cancel");
  // The flag is not cleared again by the scan, so later scans on the same context also answer 2.
  if (ctx) ctx->cancelled = true;
}

void mv_progress_read(const MvScanContext* ctx, ProgressReading* out) {
  record("mv_progress_read");
  if (ctx && out) *out = ctx->reading;
}

uint64_t mv_progress_current_path(const MvScanContext* ctx, uint8_t* buffer, uint64_t capacity,
                                  bool* truncated) {
  record("mv_progress_current_path");
  // Returns before `truncated` is written, so on a null context or buffer the caller's value stays
  // as it was.
  if (!ctx || !buffer) return 0;
  // The end of the path, as the engine copies it.
  const std::string& path = ctx->current_path;
  // The smallest of path length, 1024 and capacity wins. A 3000-byte path with a 4096-byte buffer
  // gives 1024 bytes copied from offset 1976, with `truncated` set. No terminating zero is
  // written, so the caller must use the returned length.
  const uint64_t n = std::min<uint64_t>({path.size(), 1024, capacity});
  std::memcpy(buffer, path.data() + (path.size() - n), n);
  if (truncated) *truncated = n < path.size();
  return n;
}

int32_t mv_scan_to_store(MvScanContext* ctx, const char* path) {
  record("mv_scan_to_store", text_arg(path));
  int32_t status = 0;
  std::function<void(MvScanContext*)> run;
  {
    std::lock_guard lock(script().mutex);
    status = script().answers.scan_status;
    // Copied out so that it runs without the lock; a function that waits for the test would
    // otherwise block every other entry, including the cancel it may be waiting for.
    run = script().answers.scan_run;
  }
  if (run) run(ctx);
  if (!ctx || !path) return 1;
  // Read after `run` has finished, so a cancel that arrives during the scan counts, and it
  // outranks the scripted status.
  return ctx->cancelled ? 2 : status;
}

const char* mv_run_json(MvScanContext* ctx) {
  record("mv_run_json");
  std::function<void(MvScanContext*)> run;
  {
    std::lock_guard lock(script().mutex);
    run = script().answers.report_run;
  }
  if (run) run(ctx);
  // Locked again only after `run`, which may therefore set the report itself through
  // set_run_report().
  std::lock_guard lock(script().mutex);
  if (!ctx || !script().answers.run_report) return nullptr;
  // The context holds the text, so the pointer lasts until the next report on that context or
  // until it is freed.
  ctx->report = *script().answers.run_report;
  return ctx->report.c_str();
}

MvStoreHandle* mv_store_open(const char* path, const char* roots_json) {
  record("mv_store_open", text_arg(path) + ", " + text_arg(roots_json));
  std::optional<std::map<std::string, std::string>> answers;
  {
    std::lock_guard lock(script().mutex);
    // Copied rather than taken, so each later open gets the same answers. The lock must be
    // released before open_store(), which takes it again.
    answers = script().answers.store_open;
  }
  if (!path || !answers) return nullptr;
  MvStoreHandle* store = mv::fake_engine::open_store();
  store->answers = std::move(*answers);
  return store;
}

void mv_store_close(MvStoreHandle* store) {
  // The log entry reads the handle's id, so it has to come before the delete.
  record("mv_store_close", handle_arg(store));
  delete store;
}

const char* mv_store_summary(MvStoreHandle* store) {
  record("mv_store_summary", handle_arg(store));
  return scripted_answer(store, "mv_store_summary");
}

const char* mv_last_error(const MvStoreHandle* store) {
  record("mv_last_error", handle_arg(store));
  // Points at the handle's own error text rather than scratch, so fetching another answer does not
  // overwrite it.
  return store && store->last_error ? store->last_error->c_str() : nullptr;
}

const char* mv_get_groups(MvStoreHandle* store, const char* request) {
  // One string serves as log name, hook key and answer key, so it must match the function's name
  // exactly here and in the entries below.
  return query("mv_get_groups", store, request);
}

const char* mv_get_facets(MvStoreHandle* store, const char* request) {
  return query("mv_get_facets", store, request);
}

const char* mv_get_identical_sets(MvStoreHandle* store, const char* request) {
  return query("mv_get_identical_sets", store, request);
}

const char* mv_get_overlaps(MvStoreHandle* store, const char* request) {
  return query("mv_get_overlaps", store, request);
}

const char* mv_bulk_plan(MvStoreHandle* store, const char* request) {
  return query("mv_bulk_plan", store, request);
}

const char* mv_bulk_summary(MvStoreHandle* store, const char* request) {
  return query("mv_bulk_summary", store, request);
}

const char* mv_get_set_members(MvStoreHandle* store, uint64_t index) {
  record("mv_get_set_members", handle_arg(store) + ", " + std::to_string(index));
  // The index is logged but does not choose the answer: every set gets the same scripted members.
  return scripted_answer(store, "mv_get_set_members");
}

const char* mv_removed_status(MvStoreHandle* store) {
  record("mv_removed_status", handle_arg(store));
  return scripted_answer(store, "mv_removed_status");
}

const char* mv_protected_locations(MvStoreHandle* store) {
  record("mv_protected_locations", handle_arg(store));
  // A scripted failure is checked first and so wins over a scripted answer.
  if (!store || store->locations_fail) return nullptr;
  if (store->answers.contains("mv_protected_locations")) {
    return scripted_answer(store, "mv_protected_locations");
  }
  // The user list is pasted in as raw JSON: with ["/a"] stored, the text ends in "user":["/a"]}.
  // Whatever a test puts there must itself be valid JSON.
  store->scratch = R"({"system":[],"home":[],"stores":[],"packages":[],"user":)" +
                   store->protected_user + "}";
  return store->scratch.c_str();
}

int32_t mv_set_protected_locations(MvStoreHandle* store, const char* json) {
  record("mv_set_protected_locations", handle_arg(store) + ", " + text_arg(json));
  if (!store || !json) return -1;
  // A refused call leaves the earlier list in place, and the text is stored without being parsed.
  if (store->protect_status == 0) store->protected_user = json;
  return store->protect_status;
}

void mv_delete_progress(MvStoreHandle* store, DeleteProgress* out) {
  record("mv_delete_progress");
  // With a null handle `out` is not written, so the caller sees its own starting values.
  if (!store || !out) return;
  out->running = store->job_running ? 1 : 0;
  out->done = store->job_done;
  out->total = store->job_total;
}

void mv_cancel_delete(MvStoreHandle* store) {
  record("mv_cancel_delete");
  // Only raises the flag; job_running stays set until the test or its hook clears it.
  if (store) store->job_cancel = true;
}

const char* mv_delete_duplicates(MvStoreHandle* store, const char* request, int use_trash,
                                 TrashCallback trash, void* context) {
  return delete_job("mv_delete_duplicates", store, request, use_trash, trash, context);
}

const char* mv_delete_folders(MvStoreHandle* store, const char* request, int mode,
                              TrashCallback trash, void* context) {
  return delete_job("mv_delete_folders", store, request, mode, trash, context);
}

const char* mv_space_overview(MvStoreHandle* store) {
  record("mv_space_overview", handle_arg(store));
  return scripted_answer(store, "mv_space_overview");
}

const char* mv_space_children(MvStoreHandle* store, const char* request) {
  return query("mv_space_children", store, request);
}

const char* mv_space_largest(MvStoreHandle* store, const char* request) {
  return query("mv_space_largest", store, request);
}

const char* mv_space_suggest(MvStoreHandle* store, const char* request) {
  return query("mv_space_suggest", store, request);
}

const char* mv_space_skipped(MvStoreHandle* store, const char* request) {
  return query("mv_space_skipped", store, request);
}

// Logged with the folder's bytes as given.
const char* mv_space_history(MvStoreHandle* store, const char* history_folder) {
  return query("mv_space_history", store, history_folder);
}

const char* mv_space_trash(MvStoreHandle* store, const char* request, TrashCallback trash,
                           void* context) {
  // Passing no mode keeps the logged arguments in line with this entry's shorter signature.
  return delete_job("mv_space_trash", store, request, std::nullopt, trash, context);
}

// The two plain file services act for real, through the same removal layer as the engine's.
int32_t mv_unlink_path(const char* path) {
  record("mv_unlink_path", text_arg(path));
  // A null path fails before the disk is touched, and any nonzero result of the removal layer is
  // reported as -1.
  return path && mv::remove_unlink(path) == 0 ? 0 : -1;
}

int32_t mv_rename_path(const char* from, const char* to) {
  record("mv_rename_path", text_arg(from) + ", " + text_arg(to));
  return from && to && mv::remove_rename(from, to) == 0 ? 0 : -1;
}

}  // extern "C"

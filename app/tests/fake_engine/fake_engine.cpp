#include "fake_engine.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

namespace mv::fake_engine {
namespace {

struct Answers {
  std::optional<std::string> version = "0.1.0-fake";
  std::string credential_excludes = "[\"a\"]";
};

struct Script {
  std::mutex mutex;
  Answers answers;
  std::vector<std::string> calls;
};

Script& script() {
  static Script s;
  return s;
}

void record(const char* name) {
  std::lock_guard lock(script().mutex);
  script().calls.emplace_back(name);
}

}  // namespace

void reset() {
  Script& s = script();
  std::lock_guard lock(s.mutex);
  s.answers = Answers{};
  s.calls.clear();
}

void set_version(const char* text) {
  std::lock_guard lock(script().mutex);
  script().answers.version = text ? std::optional<std::string>(text) : std::nullopt;
}

void set_credential_excludes(std::string json) {
  std::lock_guard lock(script().mutex);
  script().answers.credential_excludes = std::move(json);
}

std::vector<std::string> calls() {
  std::lock_guard lock(script().mutex);
  return script().calls;
}

MvStoreHandle* open_store() { return new MvStoreHandle(); }

}  // namespace mv::fake_engine

using mv::fake_engine::record;
using mv::fake_engine::script;

extern "C" {

// The texts stay valid until the script changes, as the engine's static ones do for longer.
const char* mv_version(void) {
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
  return new MvScanContext();
}

void mv_options_free(MvScanContext* ctx) {
  record("mv_options_free");
  delete ctx;
}

void mv_options_cancel(MvScanContext* ctx) {
  record("mv_options_cancel");
  if (ctx) ctx->cancelled = true;
}

void mv_progress_read(const MvScanContext* ctx, ProgressReading* out) {
  record("mv_progress_read");
  if (ctx && out) *out = ctx->reading;
}

uint64_t mv_progress_current_path(const MvScanContext* ctx, uint8_t* buffer, uint64_t capacity,
                                  bool* truncated) {
  record("mv_progress_current_path");
  if (!ctx || !buffer) return 0;
  // The end of the path, as the engine copies it.
  const std::string& path = ctx->current_path;
  const uint64_t n = std::min<uint64_t>({path.size(), 1024, capacity});
  std::memcpy(buffer, path.data() + (path.size() - n), n);
  if (truncated) *truncated = n < path.size();
  return n;
}

void mv_store_close(MvStoreHandle* store) {
  record("mv_store_close");
  delete store;
}

void mv_delete_progress(MvStoreHandle* store, DeleteProgress* out) {
  record("mv_delete_progress");
  if (!store || !out) return;
  out->running = store->job_running ? 1 : 0;
  out->done = store->job_done;
  out->total = store->job_total;
}

void mv_cancel_delete(MvStoreHandle* store) {
  record("mv_cancel_delete");
  if (store) store->job_cancel = true;
}

}  // extern "C"

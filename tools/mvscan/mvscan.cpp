// mvscan: runs a scan through the engine's C interface, as the application does, and prints
// what the engine answers.
//
//   mvscan [OPTION]... ROOT...            the duplicates report
//   mvscan [OPTION]... --store OUT ROOT...
//          [--export FORMAT PATH]         writes the results store OUT and prints its summary;
//                                         with --export also exports its duplicates
//   mvscan [OPTION]... --space --store OUT ROOT...
//                                         a disk-space scan into the store OUT, then its summary
//   mvscan [OPTION]... --compare A B      the comparison report of two folders
//
// Options: --threads N, --min-size BYTES, --sha256, --analyze-dirs, and --cancel-at-phase P,
// which cancels the run once its progress shows phase P or a later one (0: before it starts).
// The walk: --never-scan-name NAME and --never-scan-path PATH (each may repeat),
// --skip-credentials, and --no-hidden, --no-same-volume and --no-app-libraries, which turn off
// what a new context has on.
//
// Exit status 0 on success; 1 when the scan failed, was cancelled or was refused before its walk
// (the store's name is too long for the files kept beside it, or a file that is not the
// program's, or another user's, is in the way of its journal: the refusal says which), or the
// store could not be opened, summarised or exported; 2 on bad usage.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mv.h"

namespace {

struct Options {
  std::vector<const char*> roots;
  uint32_t threads = 0;
  uint64_t min_size = 1;
  bool sha256 = false;
  bool analyze_dirs = false;
  bool compare = false;
  bool space = false;
  bool skip_credentials = false;
  bool include_hidden = true;
  bool same_volume = true;
  bool skip_app_libraries = true;
  std::vector<const char*> never_scan_names;
  std::vector<const char*> never_scan_paths;
  int cancel_at_phase = -1;
  const char* store = nullptr;
  const char* export_format = nullptr;
  const char* export_path = nullptr;
};

int usage() {
  std::fputs(
      "usage: mvscan [OPTION]... ROOT...\n"
      "       mvscan [OPTION]... --store OUT [--export FORMAT PATH] ROOT...\n"
      "       mvscan [OPTION]... --space --store OUT ROOT...\n"
      "       mvscan [OPTION]... --compare A B\n"
      "options: --threads N  --min-size BYTES  --sha256  --analyze-dirs  --cancel-at-phase P\n"
      "         --never-scan-name NAME  --never-scan-path PATH  --skip-credentials\n"
      "         --no-hidden  --no-same-volume  --no-app-libraries\n",
      stderr);
  return 2;
}

bool parse_number(const char* text, uint64_t max, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > max) return false;
  out = value;
  return true;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    uint64_t n = 0;
    auto value = [&](uint64_t max) { return i + 1 < argc && parse_number(argv[++i], max, n); };
    auto text = [&](const char*& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (arg == "--threads") {
      if (!value(UINT32_MAX)) return false;
      o.threads = static_cast<uint32_t>(n);
    } else if (arg == "--min-size") {
      if (!value(UINT64_MAX)) return false;
      o.min_size = n;
    } else if (arg == "--cancel-at-phase") {
      if (!value(7)) return false;
      o.cancel_at_phase = static_cast<int>(n);
    } else if (arg == "--sha256") {
      o.sha256 = true;
    } else if (arg == "--analyze-dirs") {
      o.analyze_dirs = true;
    } else if (arg == "--compare") {
      o.compare = true;
    } else if (arg == "--space") {
      o.space = true;
    } else if (arg == "--skip-credentials") {
      o.skip_credentials = true;
    } else if (arg == "--no-hidden") {
      o.include_hidden = false;
    } else if (arg == "--no-same-volume") {
      o.same_volume = false;
    } else if (arg == "--no-app-libraries") {
      o.skip_app_libraries = false;
    } else if (arg == "--never-scan-name") {
      if (!text(o.never_scan_names.emplace_back())) return false;
    } else if (arg == "--never-scan-path") {
      if (!text(o.never_scan_paths.emplace_back())) return false;
    } else if (arg == "--store") {
      if (!text(o.store)) return false;
    } else if (arg == "--export") {
      if (!text(o.export_format) || !text(o.export_path)) return false;
    } else if (arg.starts_with("--")) {
      return false;
    } else {
      o.roots.push_back(argv[i]);
    }
  }
  if (o.compare) {
    return !o.space && o.roots.size() == 2 && o.store == nullptr && o.export_format == nullptr;
  }
  // A disk-space scan has no report form, and nothing to export.
  if (o.space && (o.store == nullptr || o.export_format != nullptr)) return false;
  if (o.export_format != nullptr && o.store == nullptr) return false;
  return !o.roots.empty();
}

// Cancels the run from a second thread once its progress reaches a phase, as a user pressing
// Cancel would; stops watching when it goes out of scope.
class CancelAtPhase {
 public:
  CancelAtPhase(MvScanContext* ctx, int phase) {
    if (phase < 0) return;
    if (phase == 0) {
      mv_options_cancel(ctx);
      return;
    }
    watcher_ = std::thread([this, ctx, phase] {
      while (!stop_.load()) {
        ProgressReading reading{};
        mv_progress_read(ctx, &reading);
        if (reading.phase >= static_cast<uint32_t>(phase)) {
          mv_options_cancel(ctx);
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  ~CancelAtPhase() {
    stop_.store(true);
    if (watcher_.joinable()) watcher_.join();
  }
  CancelAtPhase(const CancelAtPhase&) = delete;
  CancelAtPhase& operator=(const CancelAtPhase&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// The roots as the JSON array mv_store_open records: printable ASCII as strings, any other
// root as its bytes, which needs no escaping at all.
std::string roots_json(const std::vector<const char*>& roots) {
  std::string json = "[";
  for (const char* root : roots) {
    if (json.size() > 1) json += ',';
    const std::string_view bytes(root);
    bool plain = true;
    for (unsigned char c : bytes) plain = plain && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    if (plain) {
      json.append("\"").append(bytes).append("\"");
      continue;
    }
    json += '[';
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) json += ',';
      json += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    json += ']';
  }
  return json + "]";
}

int fail(const char* what, const char* detail = nullptr) {
  std::fprintf(stderr, "mvscan: %s%s%s\n", what, detail != nullptr ? ": " : "",
               detail != nullptr ? detail : "");
  return 1;
}

int print_report(MvScanContext* ctx, const Options& o) {
  const char* report = nullptr;
  {
    CancelAtPhase cancel(ctx, o.cancel_at_phase);
    report = mv_run_json(ctx);
  }
  if (report == nullptr) return fail("the scan failed or was cancelled");
  std::fputs(report, stdout);
  return 0;
}

int scan_to_store(MvScanContext* ctx, const Options& o) {
  int status = 0;
  {
    CancelAtPhase cancel(ctx, o.cancel_at_phase);
    status = mv_scan_to_store(ctx, o.store);
  }
  if (status == 2) return fail("the scan was cancelled");
  if (status == 4) return fail("the scan was refused", mv_store_path_refusal());
  if (status != 0) return fail("the scan or the writing of the store failed");

  using HandlePtr = std::unique_ptr<MvStoreHandle, decltype(&mv_store_close)>;
  HandlePtr store(mv_store_open(o.store, roots_json(o.roots).c_str()), &mv_store_close);
  if (store == nullptr && mv_store_path_refusal() != nullptr) {
    return fail("cannot open the results store", mv_store_path_refusal());
  }
  if (store == nullptr) return fail("cannot open the results store", o.store);
  const char* summary = mv_store_summary(store.get());
  if (summary == nullptr) return fail("no summary", mv_last_error(store.get()));
  std::puts(summary);
  if (o.export_format != nullptr &&
      mv_export_duplicates(store.get(), o.export_format, o.export_path) != 0) {
    return fail("export failed", mv_last_error(store.get()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return usage();

  using ContextPtr = std::unique_ptr<MvScanContext, decltype(&mv_options_free)>;
  ContextPtr ctx(mv_options_new(), &mv_options_free);
  if (ctx == nullptr) return fail("out of memory");
  mv_options_set_threads(ctx.get(), o.threads);
  mv_options_set_min_size(ctx.get(), o.min_size);
  mv_options_set_use_sha256(ctx.get(), o.sha256);
  mv_options_set_analyze_dirs(ctx.get(), o.analyze_dirs);
  mv_options_set_mode(ctx.get(), o.compare ? 1 : o.space ? 2 : 0);
  mv_options_set_skip_credentials(ctx.get(), o.skip_credentials);
  mv_options_set_include_hidden(ctx.get(), o.include_hidden);
  mv_options_set_same_volume(ctx.get(), o.same_volume);
  mv_options_set_skip_app_libraries(ctx.get(), o.skip_app_libraries);
  for (const char* name : o.never_scan_names) {
    if (mv_options_add_never_scan_name(ctx.get(), name) != 0) return fail("bad never-scan name");
  }
  for (const char* path : o.never_scan_paths) {
    if (mv_options_add_never_scan_path(ctx.get(), path) != 0) return fail("bad never-scan path");
  }
  for (const char* root : o.roots) {
    if (mv_options_add_root(ctx.get(), root) != 0) return fail("cannot add the root", root);
  }
  return o.store != nullptr ? scan_to_store(ctx.get(), o) : print_report(ctx.get(), o);
}

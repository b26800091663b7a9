// Times the two disk-space entries that touch more than the store, through the C interface:
//  - mv_space_trash over 10,000 files of a scanned tree, with a Trash that only counts its
//    calls, so the time is the engine's own: the request, one realpath and one statx per item,
//    the batches and the journal;
//  - mv_space_history with a history file of 30 entries of 3000 folders each: reading, parsing,
//    merging, writing the file and answering the report.
// Each prints the median wall and CPU time of REPEATS runs after one to warm up.
//
//   space_trash_bench [FOLDER [REPEATS]]
//
// FOLDER (made when missing, kept afterwards) holds the tree, the stores and the history;
// without it they go to TMPDIR (or /tmp) and are removed at the end.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "mv.h"

namespace {

constexpr int kTrashFiles = 10000;
constexpr int kTrashFolders = 20;
constexpr int kHistoryEntries = 30;
constexpr int kHistoryFolders = 3000;

struct Timing {
  double wall_ms;
  double cpu_ms;
  uint64_t calls;
};

struct CountingTrash {
  uint64_t calls = 0;
  static int callback(void* self, const char* const*, size_t, char*, size_t) {
    ++static_cast<CountingTrash*>(self)->calls;
    return 0;  // moves nothing: the time is the engine's
  }
};

bool scan_into(const std::string& root, const std::string& store) {
  MvScanContext* ctx = mv_options_new();
  mv_options_set_mode(ctx, 2);
  mv_options_add_root(ctx, root.c_str());
  const int status = mv_scan_to_store(ctx, store.c_str());
  mv_options_free(ctx);
  return status == 0;
}

Timing time_trash(const std::string& store, const std::string& request) {
  // A fresh journal each time: the files are still there, as the Trash moved nothing.
  ::unlink((store.substr(0, store.size() - 3) + std::string(mv::kRemovedSuffix)).c_str());
  MvStoreHandle* handle = mv_store_open(store.c_str(), nullptr);
  CountingTrash trash;
  const double wall = now_ms(CLOCK_MONOTONIC);
  const double cpu = now_ms(CLOCK_PROCESS_CPUTIME_ID);
  const char* report = mv_space_trash(handle, request.c_str(), &CountingTrash::callback, &trash);
  Timing t{now_ms(CLOCK_MONOTONIC) - wall, now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu, trash.calls};
  if (report == nullptr || std::string(report).find("\"deleted\":10000,") == std::string::npos) {
    std::fprintf(stderr, "space_trash_bench: unexpected report %s\n", report ? report : "(null)");
    std::exit(1);
  }
  mv_store_close(handle);
  return t;
}

// A history of 30 older scans of the same root, each listing 3000 folders.
std::string history_text(const std::string& mount, const std::string& root) {
  std::string text = "{\"version\":1,\"mount\":\"" + mount + "\",\"entries\":[";
  for (int e = 0; e < kHistoryEntries; ++e) {
    text += std::string(e ? "," : "") + "{\"generated_at\":" + std::to_string(1000000 + e * 1000) +
            ",\"roots\":[\"" + root + "\"],\"total\":1000000000000,\"free\":1000,\"bytes\":" +
            std::to_string(1000000000 + e) +
            ",\"files\":10000,\"types\":[1,2,3,4,5,6,7],\"folders\":[";
    for (int f = 0; f < kHistoryFolders; ++f) {
      text += std::string(f ? "," : "") + "{\"path\":\"" + root + "/projects/p" +
              std::to_string(f) + "/build\",\"bytes\":" + std::to_string(2000000 + f * 7 + e) + "}";
    }
    text += "]}";
  }
  return text + "]}";
}

Timing time_history(const std::string& store, const std::string& folder, const std::string& file,
                    const std::string& text) {
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  MvStoreHandle* handle = mv_store_open(store.c_str(), nullptr);
  const double wall = now_ms(CLOCK_MONOTONIC);
  const double cpu = now_ms(CLOCK_PROCESS_CPUTIME_ID);
  const char* report = mv_space_history(handle, folder.c_str());
  Timing t{now_ms(CLOCK_MONOTONIC) - wall, now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu, 0};
  if (report == nullptr || std::string(report).find("\"previous\":null") != std::string::npos) {
    std::fprintf(stderr, "space_trash_bench: unexpected history %s\n", report ? report : "(null)");
    std::exit(1);
  }
  mv_store_close(handle);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const ScratchPath base = scratch_path(argc > 1 ? argv[1] : nullptr, "space-trash-bench");
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string root = base.path + "/tree";
  const std::string store = base.path + "/tree.mvs";
  const std::string history = base.path + "/history";
  std::filesystem::create_directories(history);
  if (!std::filesystem::exists(root)) {
    for (int i = 0; i < kTrashFiles; ++i) {
      const std::string folder = root + "/d" + std::to_string(i % kTrashFolders);
      std::filesystem::create_directories(folder);
      std::ofstream(folder + "/f" + std::to_string(i)) << i;
    }
  }
  if (!scan_into(root, store)) {
    std::fprintf(stderr, "space_trash_bench: the scan of %s failed\n", root.c_str());
    return 1;
  }
  std::string request = "{\"items\":[";
  for (int i = 0; i < kTrashFiles; ++i) {
    request += std::string(i ? "," : "") + "{\"kind\":\"file\",\"id\":" + std::to_string(i) + "}";
  }
  request += "]}";
  const Timing trash = median_after_warm_up(repeats, [&] { return time_trash(store, request); });
  std::printf("trash of %d files: %.1f ms wall, %.1f ms CPU, %" PRIu64 " Trash calls\n",
              kTrashFiles, trash.wall_ms, trash.cpu_ms, trash.calls);

  // The history file's name: the one the first call writes.
  MvStoreHandle* handle = mv_store_open(store.c_str(), nullptr);
  const char* first = mv_space_history(handle, history.c_str());
  mv_store_close(handle);
  std::string file, mount;
  for (const auto& entry : std::filesystem::directory_iterator(history)) file = entry.path();
  if (first == nullptr || file.empty()) {
    std::fprintf(stderr, "space_trash_bench: no history file was written\n");
    return 1;
  }
  {
    std::ifstream in(file, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = written.find("\"mount\":\"") + 9;
    mount = written.substr(at, written.find('"', at) - at);
  }
  const std::string text = history_text(mount, std::filesystem::canonical(root).string());
  const Timing h = median_after_warm_up(repeats, [&] { return time_history(store, history, file, text); });
  std::printf("history of %d entries of %d folders (%zu bytes): %.1f ms wall, %.1f ms CPU\n",
              kHistoryEntries, kHistoryFolders, text.size(), h.wall_ms, h.cpu_ms);
  if (base.remove_after) std::filesystem::remove_all(base.path);
  return 0;
}

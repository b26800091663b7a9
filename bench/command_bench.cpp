// Times commands end to end through the application's dispatcher, as the page's calls reach
// them but without the window: the arguments text is read, the body runs on the task runtime,
// and the clock stops when the answer is handed back.
//
//   command_bench get_groups [STORE [REPEATS]]
//       pages of get_groups on query_bench's store of 1,000,000 files, installed as the open
//       duplicates results: the first page of a filter, then the median of REPEATS (21) calls
//       once the engine has the selection cached. A STORE that does not exist is written by
//       query_bench (and kept); without STORE it goes to TMPDIR (or /tmp) and is removed.
//   command_bench scan_duplicates TREE
//       the one-shot duplicate report of TREE (bench/make_tree.py writes the 100,000-file
//       tree); prints the time, the size of the answer and the peak memory of the process.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "commands/report_commands.h"
#include "commands/results_commands.h"
#include "keep_rules.h"
#include "bench_support.h"
#include "shell/command_state.h"
#include "shell/dispatcher.h"
#include "webview/runtime.h"
#include "webview/state.h"

namespace {

// The program's state objects and runtime, with the commands a mode registers.
struct Harness {
  Harness() {
    registry.manage(std::make_shared<mv::shell::ScanState>());
    registry.manage(std::make_shared<mv::shell::SpaceState>());
    registry.manage(std::make_shared<mv::shell::DeleteState>());
  }

  struct Answer {
    bool ok;
    std::string text;
    double wall_ms;
    double cpu_ms;
  };

  Answer call(const char* command, std::string args) {
    std::promise<std::pair<bool, std::string>> answered;
    const double wall = now_ms(CLOCK_MONOTONIC);
    const double cpu = now_ms(CLOCK_PROCESS_CPUTIME_ID);
    if (!dispatcher.dispatch(env, command, std::move(args), [&](bool ok, std::string text) {
          answered.set_value({ok, std::move(text)});
        })) {
      std::fprintf(stderr, "command_bench: %s is not handled\n", command);
      std::exit(1);
    }
    auto [ok, text] = answered.get_future().get();
    return {ok, std::move(text), now_ms(CLOCK_MONOTONIC) - wall,
            now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu};
  }

  mv::webview::StateRegistry registry;
  mv::shell::CommandDispatcher dispatcher;
  mv::webview::TaskRuntime runtime;
  mv::shell::CommandEnv env{&registry, &runtime};
};

// The text after `"key":` in `text`, up to the next ',' or '}'.
std::string value_after(const std::string& text, const char* key) {
  const std::string marker = std::string("\"") + key + "\":";
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "?";
  const size_t from = at + marker.size();
  return text.substr(from, text.find_first_of(",}", from) - from);
}

int scan_duplicates(const std::string& tree) {
  Harness h;
  mv::commands::register_report_commands(h.dispatcher);
  const std::string args = R"({"options":{"paths":[")" + tree +
                           R"("],"min_size":1,"max_size":0,"include_hidden":false,"threads":0,)"
                           R"("analyze_dirs":true}})";
  const Harness::Answer answer = h.call("scan_duplicates", args);
  if (!answer.ok || value_after(answer.text, "success") != "true") {
    std::fprintf(stderr, "command_bench: %.300s\n", answer.text.c_str());
    return 1;
  }
  std::printf(
      "scan_duplicates %s: %.0f ms wall, %.0f ms cpu, answer %zu bytes, "
      "groups_total %s, truncated %s\n",
      tree.c_str(), answer.wall_ms, answer.cpu_ms, answer.text.size(),
      value_after(answer.text, "groups_total").c_str(),
      value_after(answer.text, "truncated").c_str());
  std::printf("peak memory: %ld MiB\n", peak_mib());
  return 0;
}

void report(const char* what, const Harness::Answer& a) {
  std::printf("%-52s %9.3f ms wall %9.3f ms cpu %8zu bytes\n", what, a.wall_ms, a.cpu_ms,
              a.text.size());
}

Harness::Answer checked_call(Harness& h, const char* command, const std::string& args) {
  Harness::Answer a = h.call(command, args);
  if (!a.ok) {
    std::fprintf(stderr, "command_bench: %s: %s\n", command, a.text.c_str());
    std::exit(1);
  }
  return a;
}

// The median of `repeats` calls, after one to warm up.
Harness::Answer median_call(Harness& h, const char* command, const std::string& args, int repeats) {
  return median_after_warm_up(repeats, [&] { return checked_call(h, command, args); });
}

int get_groups(const char* store_arg, int repeats) {
  const auto [store, remove_after] = scratch_path(store_arg, "command_bench", ".mvs");
  if (!ensure_query_store(store, QUERY_BENCH_PATH, "command_bench")) return 1;

  Harness h;
  mv::commands::register_results_commands(h.dispatcher);
  auto& scan = *h.registry.get<mv::shell::ScanState>();
  // One user location, so that the protected test has a list to go through.
  **scan.protected_paths.lock() = {"/home/user/Music/albums/2012"};
  MvStoreHandle* handle = mv_store_open(store.c_str(), "[]");
  if (!handle) {
    std::fprintf(stderr, "command_bench: cannot open %s\n", store.c_str());
    return 1;
  }
  if (auto installed = mv::shell::install_results(scan, handle); !installed) {
    std::fprintf(stderr, "command_bench: %s\n", installed.error().c_str());
    return 1;
  }

  // The query as the files view sends it.
  const std::string keep = bench_keep_member();
  auto query = [&](const char* sort, uint64_t offset) {
    return std::string(R"({"query":{"offset":)") + std::to_string(offset) +
           R"(,"limit":50,"sort":")" + sort +
           R"(","filters":{"text":"  Photo ","min_bytes":0,"redundant_only":false,)"
           R"("under":null,"name":null,"ext":null},"bulk":{"text":"","ext":".jpg"},)" +
           keep + "}}";
  };

  report("first page, selection computed (text \"  Photo \")",
         checked_call(h, "get_groups", query("savings", 0)));
  report("page of 50 at offset 0, selection cached",
         median_call(h, "get_groups", query("savings", 0), repeats));
  report("page of 50 at offset 25000, selection cached",
         median_call(h, "get_groups", query("savings", 25000), repeats));
  report("page of 50 without filters or rules, offset 150000",
         median_call(h, "get_groups", R"({"query":{"offset":150000,"limit":50,"sort":"savings"}})",
                     repeats));
  std::printf("peak memory: %ld MiB\n", peak_mib());
  if (remove_after) remove_scratch_store(store);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "scan_duplicates") == 0) return scan_duplicates(argv[2]);
  if (argc >= 2 && argc <= 4 && std::strcmp(argv[1], "get_groups") == 0) {
    return get_groups(argc > 2 ? argv[2] : nullptr,
                      argc > 3 ? std::max(1, std::atoi(argv[3])) : 21);
  }
  std::fprintf(stderr,
               "usage: command_bench get_groups [STORE [REPEATS]]\n"
               "       command_bench scan_duplicates TREE\n");
  return 2;
}

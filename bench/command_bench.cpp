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
//   command_bench list_directory DIR
//       the median of 5 listings of DIR with a hot cache beside `ls -lU DIR`; a DIR that does
//       not exist is made with 100,000 empty files (and kept).
//   command_bench batch_copy DIR
//       copies of DIR/tree (1,000 files of 1 MiB) and of DIR/big (one 2 GiB file) beside
//       `cp -r --reflink=never` of the same input into DIR; missing inputs are written first.
//   command_bench start_space_scan TREE [THREADS]
//       one disk-space scan of TREE through start_space_scan (scan, store written, opened,
//       overview read, installed) with THREADS (0: the engine's choice) into the scans folder
//       of XDG_CACHE_HOME; bench/run_space_command_peers.sh runs it beside its peers.
//   command_bench space_queries STORE [REPEATS]
//       space_children of the whole scan as the Disk Space page asks for it (by folder, depth
//       3, nested limit 12; and by type) and space_largest of its files, on the disk-space
//       STORE (tools/mvstore write-space-fixture --generate writes one): the median of REPEATS
//       (11) calls through the dispatcher, of the engine entry alone, and of the command side
//       alone (the record read, the request written, the answer copied and repaired).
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

#include "commands/browser_commands.h"
#include "commands/report_commands.h"
#include "commands/results_commands.h"
#include "commands/space_commands.h"
#include "commands/space_records.h"
#include "keep_rules.h"
#include "bench_support.h"
#include "shell/command_state.h"
#include "shell/dispatcher.h"
#include "shell/engine_bridge.h"
#include "webview/runtime.h"
#include "webview/state.h"

namespace {

// The program's state objects and runtime, with the commands a mode registers.
struct Harness {
  Harness() {
    registry.manage(std::make_shared<mv::shell::ScanState>());
    registry.manage(std::make_shared<mv::shell::SpaceState>(mv::shell::program_folders()));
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
  mv::shell::CommandEnv env{
      .state = &registry, .runtime = &runtime, .events = nullptr, .updater = nullptr};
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

// time_program, exiting when the program fails.
double timed_program(std::vector<std::string> argv) {
  const std::string name = argv[0];
  const double wall = time_program(std::move(argv));
  if (wall < 0) {
    std::fprintf(stderr, "command_bench: %s failed\n", name.c_str());
    std::exit(1);
  }
  return wall;
}

void write_filled(const std::string& path, uint64_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + bytes) & 0xff);
  for (uint64_t done = 0; done < bytes; done += block.size()) {
    std::fwrite(block.data(), 1, std::min<uint64_t>(block.size(), bytes - done), f);
  }
  if (std::fclose(f) != 0) std::exit(1);
}

double median_of(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int list_directory(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (mkdir(dir.c_str(), 0755) != 0) return 1;
    for (int i = 0; i < 100000; ++i) write_filled(dir + "/file-" + std::to_string(i) + ".dat", 0);
  }
  Harness h;
  mv::commands::register_browser_commands(h.dispatcher);
  const std::string args =
      R"({"path":)" + mv::shell::to_json_text(dir) + R"(,"includeHidden":true})";
  const Harness::Answer listed = median_call(h, "list_directory", args, 5);
  std::vector<double> ls;
  timed_program({"ls", "-lU", dir});
  for (int i = 0; i < 5; ++i) ls.push_back(timed_program({"ls", "-lU", dir}));
  report("list_directory (median of 5)", listed);
  std::printf("%-52s %9.3f ms wall\n", "ls -lU (median of 5)", median_of(ls));
  std::printf("ratio %.2f\n", listed.wall_ms / median_of(ls));
  return 0;
}

int batch_copy(const std::string& dir) {
  mkdir(dir.c_str(), 0755);
  const std::string tree = dir + "/tree";
  const std::string big = dir + "/big";
  struct stat st;
  if (stat(tree.c_str(), &st) != 0) {
    mkdir(tree.c_str(), 0755);
    for (int i = 0; i < 1000; ++i) write_filled(tree + "/f" + std::to_string(i), 1 << 20);
  }
  if (stat(big.c_str(), &st) != 0) write_filled(big, uint64_t{2} << 30);
  Harness h;
  mv::commands::register_browser_commands(h.dispatcher);
  for (const std::string& source : {tree, big}) {
    std::vector<double> ours, cp;
    for (int round = 0; round < 3; ++round) {
      const std::string ours_dst = dir + "/ours-" + std::to_string(round);
      const std::string cp_dst = dir + "/cp-" + std::to_string(round);
      const std::string args = R"({"operations":[[)" + mv::shell::to_json_text(source) + "," +
                               mv::shell::to_json_text(ours_dst) + "]]}";
      const Harness::Answer a = checked_call(h, "batch_copy", args);
      if (value_after(a.text, "success") != "true") {
        std::fprintf(stderr, "command_bench: %s\n", a.text.c_str());
        return 1;
      }
      ours.push_back(a.wall_ms);
      cp.push_back(timed_program({"cp", "-r", "--reflink=never", source, cp_dst}));
      timed_program({"rm", "-rf", ours_dst, cp_dst});
    }
    std::printf("%-30s batch_copy %9.1f ms  cp -r %9.1f ms  ratio %.2f (medians of 3)\n",
                source.c_str(), median_of(ours), median_of(cp), median_of(ours) / median_of(cp));
  }
  return 0;
}

int start_space_scan(const std::string& tree, uint32_t threads) {
  Harness h;
  mv::commands::register_space_commands(h.dispatcher);
  const std::string args = R"({"options":{"paths":[)" + mv::shell::to_json_text(tree) +
                           R"(],"min_size":0,"max_size":0,"include_hidden":true,"threads":)" +
                           std::to_string(threads) +
                           R"(,"skip_credentials":true,"excludes":[],"exclude_paths":[]}})";
  const Harness::Answer a = checked_call(h, "start_space_scan", args);
  if (value_after(a.text, "status") != "\"completed\"") {
    std::fprintf(stderr, "command_bench: %.300s\n", a.text.c_str());
    return 1;
  }
  report("start_space_scan", a);
  std::printf("files %s, peak memory: %ld MiB\n", value_after(a.text, "files").c_str(),
              peak_mib());
  return 0;
}

// A timing of one piece of a call, in the record median_after_warm_up sorts.
struct Piece {
  double wall_ms;
  size_t bytes;
};

template <class Run>
Piece timed_piece(Run run) {
  const double start = now_ms(CLOCK_MONOTONIC);
  const size_t bytes = run();
  return {now_ms(CLOCK_MONOTONIC) - start, bytes};
}

// One question timed three ways: through the dispatcher, the engine entry alone, and what the
// command adds around the entry.
template <class Query>
void time_space_query(Harness& h, MvStoreHandle* store, const char* what, const char* command,
                      mv::shell::EngineQuery entry, const std::string& query, int repeats) {
  const std::string args = R"({"query":)" + query + "}";
  const Harness::Answer whole = median_call(h, command, args, repeats);
  const std::string request = mv::commands::space_request(
      *mv::shell::read_json_text<Query>(query));
  // The dispatcher holds the open results around its call; nothing else calls meanwhile.
  const char* answer = entry(store, request.c_str());
  if (!answer) {
    std::fprintf(stderr, "command_bench: %s: %s\n", command, mv_last_error(store));
    std::exit(1);
  }
  const Piece engine = median_after_warm_up(repeats, [&] {
    return timed_piece([&] { return std::strlen(entry(store, request.c_str())); });
  });
  answer = entry(store, request.c_str());
  const Piece command_side = median_after_warm_up(repeats, [&] {
    return timed_piece([&] {
      auto record = mv::shell::read_json_text<Query>(query);
      const std::string written = mv::commands::space_request(*record);
      return written.size() + mv::shell::engine_text_copy(answer).size();
    });
  });
  report(what, whole);
  std::printf("%-52s %9.3f ms engine %9.3f ms command side (%.2f%% of the call)\n", "",
              engine.wall_ms, command_side.wall_ms, 100 * command_side.wall_ms / whole.wall_ms);
}

int space_queries(const std::string& path, int repeats) {
  Harness h;
  mv::commands::register_space_commands(h.dispatcher);
  MvStoreHandle* store = mv_store_open(path.c_str(), nullptr);
  if (!store) {
    std::fprintf(stderr, "command_bench: cannot open %s\n", path.c_str());
    return 1;
  }
  auto& space = *h.registry.get<mv::shell::SpaceState>();
  if (auto installed = mv::shell::install_results(space, store); !installed) {
    std::fprintf(stderr, "command_bench: %s\n", installed.error().c_str());
    return 1;
  }
  using mv::commands::SpaceChildrenQuery;
  time_space_query<SpaceChildrenQuery>(
      h, store, "space_children by folder, depth 3, nested 12", "space_children",
      mv_space_children, R"({"node":null,"by":"folder","limit":150,"depth":3,"nested_limit":12})",
      repeats);
  time_space_query<SpaceChildrenQuery>(h, store, "space_children by type", "space_children",
                                       mv_space_children,
                                       R"({"node":null,"by":"type","limit":150,"per_group":40})",
                                       repeats);
  time_space_query<mv::commands::SpaceLargestQuery>(
      h, store, "space_largest files", "space_largest", mv_space_largest,
      R"({"node":null,"kind":"files","limit":100})", repeats);
  std::printf("peak memory: %ld MiB\n", peak_mib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "list_directory") == 0) return list_directory(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "batch_copy") == 0) return batch_copy(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "scan_duplicates") == 0) return scan_duplicates(argv[2]);
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "start_space_scan") == 0) {
    return start_space_scan(argv[2], argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 0);
  }
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "space_queries") == 0) {
    return space_queries(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 11);
  }
  if (argc >= 2 && argc <= 4 && std::strcmp(argv[1], "get_groups") == 0) {
    return get_groups(argc > 2 ? argv[2] : nullptr,
                      argc > 3 ? std::max(1, std::atoi(argv[3])) : 21);
  }
  std::fprintf(stderr,
               "usage: command_bench get_groups [STORE [REPEATS]]\n"
               "       command_bench scan_duplicates TREE\n"
               "       command_bench list_directory DIR\n"
               "       command_bench batch_copy DIR\n"
               "       command_bench start_space_scan TREE [THREADS]\n"
               "       command_bench space_queries STORE [REPEATS]\n");
  return 2;
}

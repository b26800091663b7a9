// Times commands end to end through the application's dispatcher, as the page's calls reach
// them but without the window: the arguments text is read, the body runs on the task runtime,
// and the clock stops when the answer is handed back.
//
//   command_bench scan_duplicates TREE
//       the one-shot duplicate report of TREE (bench/make_tree.py writes the 100,000-file
//       tree); prints the time, the size of the answer and the peak memory of the process.
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "commands/report_commands.h"
#include "shell/command_state.h"
#include "shell/dispatcher.h"
#include "webview/runtime.h"
#include "webview/state.h"

namespace {

double now_ms(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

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
  std::printf("scan_duplicates %s: %.0f ms wall, %.0f ms cpu, answer %zu bytes, "
              "groups_total %s, truncated %s\n",
              tree.c_str(), answer.wall_ms, answer.cpu_ms, answer.text.size(),
              value_after(answer.text, "groups_total").c_str(),
              value_after(answer.text, "truncated").c_str());
  std::printf("peak memory: %ld MiB\n", peak_mib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "scan_duplicates") == 0) return scan_duplicates(argv[2]);
  std::fprintf(stderr, "usage: command_bench scan_duplicates TREE\n");
  return 2;
}

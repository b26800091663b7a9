// Times pages of the duplicate-group query (mv_get_groups, through the C interface as the
// application calls it) on query_bench's store of 1,000,000 files in 300,000 groups: the first
// page of a filter (the selection is computed), then pages of 50 rows with keep rules once the
// selection is cached, near the start and deep into it. Prints wall and CPU time per call (the
// median of the repeats) and the peak memory of the run.
//
//   group_query_bench [STORE [REPEATS]]
//
// A STORE that does not exist is written by query_bench (and kept); without STORE it goes to
// TMPDIR (or /tmp) and is removed at the end.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keep_rules.h"
#include "mv.h"
#include "bench_support.h"

namespace {

struct Timed {
  double wall_ms;
  double cpu_ms;
  size_t bytes;  // of the answer
};

Timed time_page(MvStoreHandle* store, const std::string& request) {
  const double wall = now_ms(CLOCK_MONOTONIC);
  const double cpu = now_ms(CLOCK_PROCESS_CPUTIME_ID);
  const char* answer = mv_get_groups(store, request.c_str());
  Timed t{now_ms(CLOCK_MONOTONIC) - wall, now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu, 0};
  if (answer == nullptr) {
    std::fprintf(stderr, "group_query_bench: %s: %s\n", request.c_str(), mv_last_error(store));
    std::exit(1);
  }
  t.bytes = std::strlen(answer);
  return t;
}

// The median of `repeats` calls; the first call of each request is the warm-up.
Timed median_page(MvStoreHandle* store, const std::string& request, int repeats) {
  return median_after_warm_up(repeats, [&] { return time_page(store, request); });
}

void report(const char* what, const Timed& t) {
  std::printf("%-52s %9.3f ms wall %9.3f ms cpu %8zu bytes\n", what, t.wall_ms, t.cpu_ms, t.bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const auto [store, remove_after] =
      scratch_path(argc > 1 ? argv[1] : nullptr, "group_query_bench", ".mvs");
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
  if (!ensure_query_store(store, QUERY_BENCH_PATH, "group_query_bench")) return 1;

  std::unique_ptr<MvStoreHandle, decltype(&mv_store_close)> handle(
      mv_store_open(store.c_str(), "[]"), &mv_store_close);
  if (handle == nullptr) {
    std::fprintf(stderr, "group_query_bench: cannot open %s\n", store.c_str());
    return 1;
  }
  MvStoreHandle* h = handle.get();
  // One user location, so that the protected test has a list to go through.
  mv_set_protected_locations(h, R"(["/home/user/Music/albums/2012"])");

  const std::string keep = bench_keep_member();
  const std::string filters = R"("filters":{"text":"  Photo "})";
  const std::string bulk = R"("bulk":{"text":"","min_bytes":0,"ext":".jpg"})";
  auto request = [&](const char* sort, uint64_t offset) {
    return std::string("{\"sort\":\"") + sort +
           "\",\"limit\":50,\"offset\":" + std::to_string(offset) + "," + filters + "," + keep +
           "," + bulk + "}";
  };

  report("first page, selection computed (text \"  Photo \")", time_page(h, request("savings", 0)));
  report("page of 50 at offset 0, selection cached",
         median_page(h, request("savings", 0), repeats));
  report("page of 50 at offset 25000, selection cached",
         median_page(h, request("savings", 25000), repeats));
  report("first page by count, selection computed", time_page(h, request("count", 0)));
  report("page of 50 by count at offset 100, cached",
         median_page(h, request("count", 100), repeats));
  const std::string plain = R"({"limit":50,"offset":150000})";
  report("page of 50 without filters or rules, offset 150000", median_page(h, plain, repeats));

  std::printf("peak memory: %ld MiB\n", peak_mib());
  handle.reset();
  if (remove_after) remove_scratch_store(store);
  return 0;
}

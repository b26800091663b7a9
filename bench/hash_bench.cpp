// Throughput of the whole-file digest on a file in the page cache, next to b3sum on one
// thread in the same run, plus the BLAKE3 layer alone on memory.
//
// MV_BENCH_FILE names the file to hash; without it a 2 GiB file of random bytes is made in
// TMPDIR and removed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "blake3.h"
#include "mv.h"
#include "scan/blake3_subtree.h"
#include "bench_support.h"

// Compares digest speed in two settings: a whole file, hashed by mv_hash_file in this process and
// by a spawned b3sum, and a memory buffer, hashed by two BLAKE3 hashers. main settles g_path and
// g_size first, then hashes the file once untimed, and only then runs the benchmarks, which read
// both globals without checking them. Byte rates come from the iteration count times the input
// size.
extern char** environ;

namespace {

constexpr uint64_t kDefaultBytes = uint64_t{2} << 30;

std::string g_path;
uint64_t g_size = 0;
bool g_remove = false;

bool make_file(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::mt19937_64 rng(1);
  // 4 MiB of 64-bit words, 524,288 of them. The file grows by whole blocks, so a size that is not
  // a multiple of 4 MiB is rounded up; 2 GiB takes exactly 512 writes.
  std::vector<uint64_t> block((4 << 20) / 8);
  for (uint64_t done = 0; done < size; done += block.size() * 8) {
    for (auto& w : block) w = rng();
    // A short write counts as failure too, so a full disk cannot leave a smaller file that passes
    // for complete.
    if (::write(fd, block.data(), block.size() * 8) != static_cast<ssize_t>(block.size() * 8)) {
      ::close(fd);
      return false;
    }
  }
  // A delayed write error can surface at close, so its result decides success as well.
  return ::close(fd) == 0;
}

void BM_mv_hash_file(benchmark::State& state) {
  uint8_t out[32];
  for (auto _ : state) {
    if (mv_hash_file(g_path.c_str(), 0, out) != 0) state.SkipWithError("mv_hash_file failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_size));
}

void BM_b3sum_one_thread(benchmark::State& state) {
  const char* argv[] = {"b3sum", "--num-threads", "1", "--no-names", g_path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened in the child as its standard output, so the digest does not mix with the benchmark's
  // report.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, "b3sum", &actions, nullptr, const_cast<char**>(argv), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("b3sum did not run");
      break;
    }
    // The measured time spans process start, hashing and exit. It has to be handed over by hand
    // because the benchmark is registered with UseManualTime.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_size));
}

// The hashing alone, without reads: our subtree hasher and the library's, fed 64 KiB at once.
std::vector<uint8_t>& memory_input() {
  // Built on the first call and shared afterwards, so both memory benchmarks hash the same bytes.
  // They call this before their timed loops, which keeps the filling out of the results.
  static std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(256 << 20);
    std::mt19937_64 rng(2);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    return d;
  }();
  return data;
}

void BM_subtree_hasher_memory(benchmark::State& state) {
  auto& data = memory_input();
  uint8_t out[32];
  for (auto _ : state) {
    mv::Blake3Hasher h;
    // The fixed length is within bounds because 256 MiB is exactly 4,096 pieces of 64 KiB; another
    // buffer size must stay a multiple of 65,536.
    for (size_t i = 0; i < data.size(); i += 65536) h.update(data.data() + i, 65536);
    h.finalize(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_library_hasher_memory(benchmark::State& state) {
  auto& data = memory_input();
  uint8_t out[32];
  for (auto _ : state) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    for (size_t i = 0; i < data.size(); i += 65536) blake3_hasher_update(&h, data.data() + i, 65536);
    blake3_hasher_finalize(&h, out, 32);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

// Wall time sets the iteration count and the rate here, which makes the figure comparable with the
// wall time measured around b3sum.
BENCHMARK(BM_mv_hash_file)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_b3sum_one_thread)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(5);
BENCHMARK(BM_subtree_hasher_memory)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_library_hasher_memory)->Unit(benchmark::kMillisecond)->MinTime(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // An empty variable counts as unset.
  if (const char* file = std::getenv("MV_BENCH_FILE"); file && *file) {
    g_path = file;
  } else {
    g_path = scratch_path(nullptr, "hash_bench").path;
    std::fprintf(stderr, "writing %s (2 GiB)...\n", g_path.c_str());
    if (!make_file(g_path, kDefaultBytes)) {
      std::fprintf(stderr, "cannot write %s\n", g_path.c_str());
      ::unlink(g_path.c_str());
      return 1;
    }
    // Set only for a file made here, so one named by the user is never unlinked.
    g_remove = true;
  }
  struct stat st;
  if (::stat(g_path.c_str(), &st) != 0) {
    std::fprintf(stderr, "cannot stat %s\n", g_path.c_str());
    return 1;
  }
  g_size = static_cast<uint64_t>(st.st_size);
  uint8_t warm[32];
  mv_hash_file(g_path.c_str(), 0, warm);  // bring the file into the page cache
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_remove) ::unlink(g_path.c_str());
  return 0;
}

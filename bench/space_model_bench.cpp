// The disk-space build after the walk: build_space_model and write_space_section on a
// synthetic walk of 1,000,000 files in 100,000 folders, each folder's files together as the
// walker hands them over. The section goes to an unnamed file in TMPDIR (or /tmp).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "space/space_section.h"
#include "store/store_writer.h"
#include "tests/space_walk.h"

namespace {

constexpr uint64_t kFiles = 1000000;
constexpr uint64_t kFolders = 100000;

const mv::tools::SpaceWalk& walk() {
  static const mv::tools::SpaceWalk* w = [] {
    auto* made = new mv::tools::SpaceWalk;
    mv::tools::generate_space_walk(*made, kFiles, kFolders, 1);
    return made;
  }();
  return *w;
}

int unnamed_file() {
  const char* tmp = std::getenv("TMPDIR");
  return ::open(tmp != nullptr && *tmp ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

void BM_build_space_model(benchmark::State& state) {
  const mv::SpaceModelInput in = walk().input();
  for (auto _ : state) {
    mv::Result<mv::SpaceModel> model = mv::build_space_model(mv::heap(), in);
    if (!model) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(model);
  }
}

void BM_build_and_write_section(benchmark::State& state) {
  const mv::SpaceModelInput in = walk().input();
  auto writer = std::make_unique<mv::StoreWriter>();
  for (auto _ : state) {
    writer->fd = unnamed_file();
    writer->offset = writer->buffered = 0;
    mv::Result<mv::SpaceModel> model = mv::build_space_model(mv::heap(), in);
    if (!model || writer->fd < 0 || !mv::write_space_section(*writer, *model)) {
      state.SkipWithError("build or write failed");
    }
    state.PauseTiming();
    ::close(writer->fd);  // freeing the file's pages is not the section's cost
    state.ResumeTiming();
  }
}

BENCHMARK(BM_build_space_model)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_build_and_write_section)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

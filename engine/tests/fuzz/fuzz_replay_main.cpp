// Runs the store fuzz entry without libFuzzer, for builds made with g++: every file of the
// corpus once, then a fixed number of seeded mutations of them, each a few byte flips and
// boundary values written over fields, with the header's file size mended half of the time so
// that mutations get past the first check. Same seed, same inputs: a failure reproduces.
//
//   store_fuzz_replay [--runs N] [--seed S] CORPUS_DIR...
//   store_fuzz_replay --write-seeds DIR      (the corpus of the repository, from the fixtures
//                                            and the disk-space seeds)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../space_records.h"
#include "../store_fixture.h"
#include "space/space_section.h"
#include "store/store_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using mv::test::StoreFixture;

std::vector<std::pair<std::string, std::string>> seed_stores() {
  StoreFixture empty;

  StoreFixture folders;
  folders.flags = mv::kStoreHasDirectories;
  folders.groups = {{100, {"/a/x", "/b/x", "/c/x"}}, {7, {"/m/1", "/m/2"}}};
  folders.sets = {{100, {"/a", "/b", "/c"}}, {0, {}}};
  folders.overlaps = {{0, "/a", "/b", {}, {}}, {3, "/a", "/d", {"/a/p"}, {"/d/q", "/d/r"}}};

  StoreFixture v1;
  v1.version = mv::kStoreVersion1;
  v1.groups = {{5, {"/m/1", "/m/2", "/m/3"}}};

  StoreFixture bytes;
  bytes.groups = {{1, {"/\xff\xfe/a", "/caf\xc3\xa9/a"}}, {1, {"", "/"}}};
  bytes.sets = {{1, {"/\xff\xfe"}}};

  return {{"empty.mvs", empty.bytes()},
          {"folders.mvs", folders.bytes()},
          {"version1.mvs", v1.bytes()},
          {"odd_paths.mvs", bytes.bytes()}};
}

// Small disk-space stores written by the store writer itself, so that mutations reach the
// section check: a tree with links, skipped entries and raw name bytes, and an empty scan.
void describe_space_tree(mv::test::SpaceRecords& tree) {
  using mv::SkipReason;
  for (const char* p : {"/a", "/a/b", "/a/b/\xff", "/a/e", "/c"}) tree.folder(p);
  tree.folder("/a/f", true, 2);
  tree.file("/a/x.png", 30).identity.link_count = 2;
  tree.file("/a/zz", 30).is_extra_link = true;
  tree.file("/a/b/y", 10, 4096);
  tree.file("/a/b/\xff/\xfe.txt", 5).dataless = true;
  tree.file("/c/z", 7);
  tree.skip("/a/e/q", SkipReason::Denied);
  tree.skip("/a/f", SkipReason::Partial, true);
  tree.skip("/a/m", SkipReason::OtherVolume, true);
  tree.skip("/c/q", SkipReason::Excluded);
}

bool write_space_seed(const std::string& path, const mv::test::SpaceRecords& records) {
  mv::Result<mv::SpaceModel> model = mv::build_space_model(mv::heap(), records.input());
  if (!model) return false;
  model->mount_path.assign(1, '/');
  mv::StoreWriteInput in;
  in.counters.files_scanned = model->totals.files;
  in.space_model = &*model;
  in.write_space = mv::write_space_section;
  const bool written = mv::write_results_file(path, in) == mv::Error::None;
  mv::free_space_model(*model);
  return written;
}

bool write_seeds(const std::string& dir) {
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : seed_stores()) {
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  mv::test::SpaceRecords tree, empty;
  describe_space_tree(tree);
  empty.errors = 1;
  return write_space_seed(dir + "/space_tree.mvs", tree) &&
         write_space_seed(dir + "/space_empty.mvs", empty);
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void mutate(std::string& input, std::mt19937_64& rng) {
  static constexpr uint64_t kValues[] = {
      0, 1, 7, 8, 255, 256, 319, 320, 0x7fffffff, 0xffffffff, 1ull << 32, 1ull << 62, ~0ull, ~7ull};
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps && !input.empty(); ++i) {
    const size_t at = rng() % input.size();
    switch (rng() % 5) {
      case 0:
        input[at] = static_cast<char>(input[at] ^ (1u << (rng() % 8)));
        break;
      case 1:
        input[at] = static_cast<char>(rng());
        break;
      case 2:
      case 3: {
        // A boundary value over an aligned field, where counts, offsets and lengths live.
        const size_t width = rng() % 2 ? 8 : 4;
        const size_t field = at / width * width;
        if (field + width > input.size()) break;
        const uint64_t value = kValues[rng() % std::size(kValues)];
        std::memcpy(input.data() + field, &value, width);
        break;
      }
      case 4:
        input.resize(rng() % 2 ? at : input.size() + rng() % 64, '\0');
        break;
    }
  }
  if (rng() % 2 && input.size() >= 32)
    StoreFixture::put_u64(input, StoreFixture::kFileSizeAt, input.size());
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t runs = 20000;
  uint64_t seed = 1;
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--write-seeds" && i + 1 < argc) {
      return write_seeds(argv[++i]) ? 0 : 1;
    } else {
      dirs.push_back(arg);
    }
  }
  std::vector<std::string> corpus;
  for (const std::string& dir : dirs) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.is_regular_file()) corpus.push_back(read_whole(entry.path()));
    }
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "no corpus files given\n");
    return 2;
  }
  for (const std::string& input : corpus) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  std::mt19937_64 rng(seed);
  for (uint64_t r = 0; r < runs; ++r) {
    std::string input = corpus[rng() % corpus.size()];
    mutate(input, rng);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  std::printf("%zu corpus inputs and %llu mutations ran\n", corpus.size(),
              static_cast<unsigned long long>(runs));
  return 0;
}

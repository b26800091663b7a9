// Runs the history fuzz entry without libFuzzer: a few history files of every shape the reader
// accepts or must refuse, then a fixed number of seeded mutations of them that cut, repeat and
// swap JSON pieces and put boundary numbers in place of numbers. Same seed, same inputs.
//
//   history_fuzz_replay [--runs N] [--seed S]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

const std::vector<std::string>& seeds() {
  static const std::vector<std::string> kSeeds = {
      R"({"version":1,"mount":"/","entries":[]})",
      R"({"version":1,"mount":"/home","entries":[{"generated_at":1700000000000,"roots":["/home/u"],)"
      R"("total":1000,"free":400,"bytes":600,"files":3,"types":[1,2,3,4,5,6,7],)"
      R"("folders":[{"path":"/home/u","bytes":600},{"path":"/home/u/a","bytes":2097152}]}]})",
      R"({"version":"2","extra":[1,{"x":null}],"entries":[{"generated_at":-5,"roots":[],)"
      R"("total":1e3,"free":"7","folders":[],"more":true},{"generated_at":3.0,"roots":["/a","/b"]}]})",
      R"({"entries":[{"generated_at":1,"roots":["caf\u00e9","\"q\"\\\n"],"types":[0,0,0,0,0,0,0]}]})",
      R"({"entries":[{"roots":["/a"]}]})",
      R"({"entries":[{"generated_at":1,"roots":["/a"],"types":[1,2,3,4,5,6]}]})",
      R"({"version":1,"version":1})",
  };
  return kSeeds;
}

constexpr const char* kPieces[] = {
    "{", "}", "[", "]", ",", ":", "\"", "null", "true", "-1", "1.5", "1e400", "\"1\"",
    "18446744073709551615", "18446744073709551616", "9223372036854775808", "-9223372036854775809",
    "\"generated_at\":", "\"roots\":[]", "\"folders\":[{}]", "\\u0000", "\xff",
};

void mutate(std::string& input, std::mt19937_64& rng) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    const size_t at = input.empty() ? 0 : rng() % (input.size() + 1);
    switch (rng() % 5) {
      case 0:
        input.insert(at, kPieces[rng() % std::size(kPieces)]);
        break;
      case 1:
        if (at < input.size()) input.erase(at, 1 + rng() % 16);
        break;
      case 2: {
        // A piece of the text again somewhere else: repeated keys, entries and nesting.
        if (input.empty()) break;
        const size_t from = rng() % input.size();
        const std::string piece = input.substr(from, 1 + rng() % 48);
        input.insert(at, piece);
        break;
      }
      case 3:
        if (at < input.size()) input[at] = static_cast<char>(input[at] ^ (1u << (rng() % 8)));
        break;
      case 4:
        input.resize(at);
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t runs = 20000;
  uint64_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--runs") {
      runs = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (arg == "--seed") {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    }
  }
  for (const std::string& input : seeds()) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  std::mt19937_64 rng(seed);
  for (uint64_t r = 0; r < runs; ++r) {
    std::string input = seeds()[rng() % seeds().size()];
    mutate(input, rng);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  std::printf("%zu seeds and %llu mutations ran\n", seeds().size(),
              static_cast<unsigned long long>(runs));
  return 0;
}

// Artifact signature verification: verify_artifact_signature of a prehashed minisign signature
// over an artifact in memory, next to `minisign -V` and `b2sum` on the same file in the page
// cache, in one run. Usage: signature_bench [--mib N] [--repeats N] [--keep PATH]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "bench_support.h"
#include "updater/signature.h"
#include "util/base64.h"

namespace {

// Times one signature check in three ways over the same random bytes: verify_artifact_signature on
// the copy in memory, then minisign and b2sum as shell commands on the copy on disk. main writes
// the artifact, has minisign make a key pair and a signature, and loads both as base64 before any
// timing starts. Each measured run yields one of these records, and the exit status depends on the
// success flags, not on the speed.
struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;
  bool ok = false;
};

// Runs a shell command line with its output discarded; its wall and CPU time (children).
Timing time_command(const std::string& line) {
  // RUSAGE_CHILDREN covers children that have ended and been waited for, and it accumulates over
  // the whole process. The difference of two readings therefore isolates this command, including
  // the shell that starts it.
  rusage before{}, after{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const double start = now_ms(CLOCK_MONOTONIC);
  const int status = std::system((line + " >/dev/null 2>&1").c_str());
  Timing t;
  t.wall_ms = now_ms(CLOCK_MONOTONIC) - start;
  ::getrusage(RUSAGE_CHILDREN, &after);
  // Converts to milliseconds: 1 s and 250,000 µs give 1,250.
  const auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
  t.cpu_ms = ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime);
  t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return t;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string base64_of(const std::string& bytes) {
  std::string text;
  mv::base64_append_encoded(bytes, text);
  return text;
}

void print(const char* name, const Timing& t) {
  std::printf("%-28s wall %9.1f ms  cpu %9.1f ms%s\n", name, t.wall_ms, t.cpu_ms,
              t.ok ? "" : "  (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 1024;
  int repeats = 5;
  const char* keep = nullptr;
  // Options are read in pairs, so a last option without a value is ignored, and an unknown one is
  // skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--repeats") == 0) repeats = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--keep") == 0) keep = argv[i + 1];
  }
  const ScratchPath scratch = scratch_path(keep, "signature_bench", ".d");
  const std::string dir = scratch.path;
  ::mkdir(dir.c_str(), 0700);
  const std::string artifact_path = dir + "/artifact";
  // Only the folder is quoted; the shell joins the quoted part and a suffix such as /key.pub into
  // one word.
  const std::string q = "'" + dir + "'";

  std::string artifact(mib << 20, '\0');
  std::mt19937_64 random(42);
  // Whole MiB divide evenly by 8, so no tail stays zero. The fixed seed gives the same artifact
  // for the same size.
  for (size_t i = 0; i + 8 <= artifact.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(artifact.data() + i, &word, 8);
  }
  {
    // The inner scope closes the stream, which flushes the file before minisign reads it.
    std::ofstream out(artifact_path, std::ios::binary);
    out.write(artifact.data(), static_cast<std::streamsize>(artifact.size()));
  }
  // -W makes a key without a password, so nothing waits for input, and -f replaces a key left in a
  // kept folder by an earlier run.
  if (std::system(("minisign -G -W -f -p " + q + "/key.pub -s " + q + "/key.sec >/dev/null")
                      .c_str()) != 0 ||
      std::system(("minisign -S -s " + q + "/key.sec -m " + q + "/artifact -t 'version:1.0.4'" +
                   " >/dev/null")
                      .c_str()) != 0) {
    std::fprintf(stderr, "signature_bench: minisign could not make a key and a signature\n");
    return 1;
  }
  const std::string pubkey = base64_of(read_all(dir + "/key.pub"));
  const std::string signature = base64_of(read_all(dir + "/artifact.minisig"));

  const auto ours = median_after_warm_up(repeats, [&] {
    const double wall = now_ms(CLOCK_MONOTONIC);
    const double cpu = now_ms(CLOCK_PROCESS_CPUTIME_ID);
    // The version matches the one signed into the comment by -t above; change the two together.
    auto r = mv::updater::verify_artifact_signature({pubkey, signature, "1.0.4", true, false},
                                                    artifact);
    return Timing{now_ms(CLOCK_MONOTONIC) - wall, now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu, r.ok()};
  });
  const auto minisign = median_after_warm_up(repeats, [&] {
    return time_command("minisign -V -q -p " + q + "/key.pub -m " + q + "/artifact");
  });
  const auto b2sum = median_after_warm_up(repeats, [&] { return time_command("b2sum " + q + "/artifact"); });

  std::printf("artifact %zu MiB, median of %d runs\n", mib, repeats);
  print("verify_artifact_signature", ours);
  print("minisign -V", minisign);
  print("b2sum", b2sum);
  // A wall-time ratio: 1,050 ms against 1,000 ms prints 1.050. The limit is only printed and does
  // not affect the exit status.
  std::printf("ratio to minisign -V: %.3f (at most 1.1)\n", ours.wall_ms / minisign.wall_ms);
  std::printf("peak memory %ld MiB\n", peak_mib());

  if (scratch.remove_after) {
    // rmdir removes only an empty folder, so any new file written there must be added to this
    // list.
    for (const char* name : {"artifact", "artifact.minisig", "key.pub", "key.sec"}) {
      ::unlink((dir + "/" + name).c_str());
    }
    ::rmdir(dir.c_str());
  }
  return ours.ok && minisign.ok && b2sum.ok ? 0 : 1;
}

// Artifact download: fetch_update_bytes (every step of the download but the signature check)
// of an artifact over HTTPS from a loopback server in its own process, next to
// `curl -s -o /dev/null` from the same server, in one run. Prints both wall times, the peak
// memory of this process and the number of Progress messages.
// The two take turns, --repeats times each (3 by default); the medians are compared.
// Usage: download_bench [--mib N] [--repeats N]
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>
#include <string>

#include "bench_support.h"
#include "updater/download.h"

namespace {

// Nothing of the program's shell: the download only logs.
class BenchHost : public mv::updater::UpdaterHost {
 public:
  std::string identifier() const override { return "com.larchfieldworks.morvast"; }
  std::string package_name() const override { return "morvast-app"; }
  mv::webview::SemVer version() const override { return {1, 0, 4, "", ""}; }
  mv::webview::TextResult<std::string> app_data_folder() const override {
    return mv::webview::failure("none");
  }
  std::optional<std::string> appimage() const override { return std::nullopt; }
  mv::updater::UpdaterResult<std::string> executable_path() const override {
    return std::string("/nonexistent");
  }
  std::vector<std::string> start_arguments() const override { return {}; }
  std::optional<mv::updater::BundleKind> bundle_kind() const override { return std::nullopt; }
  mv::updater::DateTime now_utc() const override { return {}; }
  bool random_bytes(std::span<uint8_t>) override { return false; }
  void exit(int) override {}
  void restart() override {}
  void emit_event(std::string, std::string) override {}
  void log(mv::updater::LogLevel level, std::string_view, std::string_view message) override {
    // Lets through Warn and the levels ordered before it. The message is a string_view, which need
    // not end in a null, so its length goes to fprintf.
    if (level <= mv::updater::LogLevel::Warn) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    }
  }
};

// Serves `bytes` pattern bytes at /artifact until killed; writes its port to `port_fd`.
[[noreturn]] void serve(const std::string& cert, const std::string& key, uint64_t bytes,
                        int port_fd) {
  httplib::SSLServer server(cert.c_str(), key.c_str());
  std::string block(64 * 1024, '\0');
  // The cast keeps the low byte, so the block starts 7, 138, 13 and repeats after 256 bytes.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  // The handler refers to block and bytes in this frame, which stays alive because
  // listen_after_bind blocks below.
  server.Get("/artifact", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(bytes, "application/octet-stream",
                             [&](size_t, size_t length, httplib::DataSink& sink) {
                               // The offset is ignored, so each call starts the pattern again; the
                               // client compares only the size. One call hands over at most 64
                               // KiB, and the library asks again until the announced length is
                               // sent.
                               return sink.write(block.data(), std::min(length, block.size()));
                             });
  });
  // The system picks a free port. The parent waits on the pipe, so it learns the port only once it
  // is bound; a failed bind sends a value that the parent refuses.
  const int port = server.bind_to_any_port("127.0.0.1");
  (void)!::write(port_fd, &port, sizeof port);
  ::close(port_fd);
  server.listen_after_bind();
  // Leaves the forked child without running exit handlers or flushing output buffers copied from
  // the parent.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 512;
  int repeats = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc) {
      // Text that is not a number reads as 0 and is raised to 1, so the medians have at least one
      // run to pick from.
      repeats = std::max(1, std::atoi(argv[++i]));
    }
  }
  const uint64_t bytes = mib << 20;
  const std::string dir = scratch_path(nullptr, "download-bench").path;
  std::system(("mkdir -p '" + dir + "'").c_str());
  const std::string cert = dir + "/cert.pem";
  const std::string key = dir + "/key.pem";
  // The key has no passphrase, so the server can load it unattended, and the certificate names the
  // IP address because the URL uses it.
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                   key + "' -out '" + cert +
                   "' -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 "
                   ">/dev/null 2>&1")
                      .c_str()) != 0) {
    std::fprintf(stderr, "openssl could not make a certificate\n");
    return 1;
  }
  int ports[2];
  if (::pipe(ports) != 0) return 1;
  // The server gets its own process so that its memory stays out of the peak, which counts this
  // process alone.
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(ports[0]);
    serve(cert, key, bytes, ports[1]);
  }
  ::close(ports[1]);
  int port = 0;
  // Blocks until the child reports. With this process's write end closed above, a child that dies
  // early gives end of file, a short read, instead of an endless wait.
  if (::read(ports[0], &port, sizeof port) != sizeof port || port <= 0) return 1;
  ::close(ports[0]);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/artifact";

  BenchHost host;
  mv::updater::Update update;
  // Update holds a plain pointer; host is declared first and so outlives it.
  update.host = &host;
  update.version = "1.0.5";
  update.download_url = *mv::updater::parse_url(url);
  update.config.dangerous_accept_invalid_certs = true;  // the bench's own certificate
  update.config.max_artifact_size = 0;
  std::vector<double> curl_runs, our_runs;
  uint64_t progress = 0;
  uint64_t received = 0;
  bool all_ok = true;
  std::string failure;
  for (int r = 0; r < repeats; ++r) {
    // curl needs -k to accept the self-signed certificate. A failed run is recorded as -1.
    curl_runs.push_back(time_program({"curl", "-s", "-k", "-o", "/dev/null", url}));
    // Reset in each round, so the counts printed at the end are those of the last download, not a
    // sum.
    progress = received = 0;
    const double start = now_ms(CLOCK_MONOTONIC);
    auto fetched = mv::updater::fetch_update_bytes(
        update, {}, [&](const mv::updater::DownloadEvent& e) {
          if (e.kind == mv::updater::DownloadEvent::Kind::Progress) {
            ++progress;
            received += e.chunk_length;
          }
        });
    our_runs.push_back(now_ms(CLOCK_MONOTONIC) - start);
    if (!fetched) {
      all_ok = false;
      failure = fetched.error().text();
    } else if (fetched->size() != bytes || curl_runs.back() < 0) {
      all_ok = false;
    }
  }
  std::sort(curl_runs.begin(), curl_runs.end());
  std::sort(our_runs.begin(), our_runs.end());
  // With an even count this is the upper of the two middle runs: for 4 repeats, index 2, the third
  // fastest.
  const double curl_ms = curl_runs[curl_runs.size() / 2];
  const double ours_ms = our_runs[our_runs.size() / 2];
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::system(("rm -rf '" + dir + "'").c_str());
  if (!failure.empty()) std::fprintf(stderr, "download failed: %s\n", failure.c_str());
  // The high-water mark over the whole process, so it covers the worst of the rounds, not the
  // median one.
  const long peak = peak_mib();
  std::printf("artifact                 %llu MiB over HTTPS from 127.0.0.1\n",
              static_cast<unsigned long long>(mib));
  std::printf("curl -s -o /dev/null     wall %9.1f ms (median of %d)\n", curl_ms, repeats);
  std::printf("fetch_update_bytes       wall %9.1f ms (median of %d, %.2f x curl)\n", ours_ms,
              repeats,
              curl_ms > 0 ? ours_ms / curl_ms : 0.0);
  // The bound is printed for comparison and does not affect the exit status: 512 MiB gives 2 x 512
  // + 64 = 1088 MiB.
  std::printf("peak RSS                 %ld MiB (bound 2 x artifact + 64 = %llu MiB)\n", peak,
              static_cast<unsigned long long>(2 * mib + 64));
  std::printf("Progress messages        %llu (%llu bytes)\n",
              static_cast<unsigned long long>(progress), static_cast<unsigned long long>(received));
  return all_ok ? 0 : 1;
}

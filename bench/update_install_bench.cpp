// The application's update_install through the dispatcher: a check, then the download of an
// artifact over HTTPS from a loopback server in its own process with an "update-progress"
// event per chunk, the minisign verification and the install, next to `curl -s -o /dev/null`
// followed by `minisign -V` on the same file, in one run. The installer is the AppImage
// replacement of a scratch file standing in for the running image (no privileged installer
// runs); exit and restart are the bench host's and do nothing.
// Usage: update_install_bench [--mib N]
#include <httplib.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "bench_support.h"
#include "commands/update_commands.h"
#include "shell/dispatcher.h"
#include "shell/shared_state.h"
#include "updater/config.h"
#include "updater/sidecar.h"
#include "updater/updater.h"
#include "util/base64.h"
#include "util/json_writer.h"
#include "webview/runtime.h"

namespace {

// Runs one whole update cycle and the same work done by command-line tools, then prints both. main
// makes the artifact, keys and signatures, forks an HTTPS server, and trades its port for the
// signed manifest over two pipes. It times curl and minisign, then sends the registered update
// commands through a dispatcher whose environment carries this host, which answers with fixed
// values and scratch paths. The order is fixed: the manifest can be signed only once the port is
// known, and the server serves only once it has the manifest.
class BenchHost : public mv::updater::UpdaterHost {
 public:
  BenchHost(std::string image, std::string data) : image_(std::move(image)), data_(std::move(data)) {}
  std::string identifier() const override { return "com.larchfieldworks.morvast"; }
  std::string package_name() const override { return "morvast-app"; }
  // Has to stay below the 1.2.0 that manifest_for offers, or there is nothing newer to install.
  mv::webview::SemVer version() const override { return {1, 0, 4, "", ""}; }
  mv::webview::TextResult<std::string> app_data_folder() const override { return data_; }
  std::optional<std::string> appimage() const override { return image_; }
  mv::updater::UpdaterResult<std::string> executable_path() const override { return image_; }
  std::vector<std::string> start_arguments() const override { return {image_}; }
  std::optional<mv::updater::BundleKind> bundle_kind() const override {
    return mv::updater::BundleKind::AppImage;
  }
  // A fixed clock, set to the same second as the timestamp in the minisign trusted comment written
  // by main.
  mv::updater::DateTime now_utc() const override { return {1767225600, 0, 0}; }
  bool random_bytes(std::span<uint8_t> out) override {
    // randombytes_buf reports no failure, hence the constant true; main calls sodium_init before
    // any host exists.
    randombytes_buf(out.data(), out.size());
    return true;
  }
  void exit(int) override {}
  void restart() override {}
  // Dropped here: the events that main counts arrive through the EventSender in the CommandEnv.
  void emit_event(std::string, std::string) override {}
  void log(mv::updater::LogLevel level, std::string_view, std::string_view message) override {
    if (level <= mv::updater::LogLevel::Warn) {
      // A string_view need not end in a NUL, so the precision bounds the print.
      std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    }
  }

 private:
  std::string image_;
  std::string data_;
};

std::string base64(std::string_view bytes) {
  std::string text;
  mv::base64_append_encoded(bytes, text);
  return text;
}

// Gives an empty string when the file cannot be opened, the same result as for an empty file.
std::string read_all(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    std::fclose(f);
  }
  return out;
}

// True only when the shell command exits with status 0; a signal or a failed start counts as false
// too.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 256;
  for (int i = 1; i < argc; ++i) {
    // A final --mib with no value after it is ignored, which leaves the default of 256.
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    }
  }
  // sodium_init answers 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return 1;
  const std::string dir = scratch_path(nullptr, "update-install-bench").path;
  if (!run("mkdir -p '" + dir + "'")) return 1;
  const std::string artifact = dir + "/morvast-1.2.0.AppImage";
  const std::string cert = dir + "/cert.pem";
  const std::string key = dir + "/key.pem";
  {
    FILE* f = std::fopen(artifact.c_str(), "wb");
    if (f == nullptr) return 1;
    std::string block(1 << 20, '\0');
    // 131 is odd, so each 256 bytes in a row hold every byte value once: i = 0 gives 7, i = 1
    // gives 138, i = 2 gives 269 - 256 = 13.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    // The literal is split because a \x escape takes every hex digit that follows, and E is one.
    std::memcpy(block.data(), "\x7f" "ELF", 4);
    for (uint64_t m = 0; m < mib; ++m) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  // The steps run in this order and stop at the first failure, as signing needs the key pair
  // generated just before it. -nodes and -W leave the keys without a password, so neither the
  // server nor minisign stops to ask for one.
  if (!run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
           key + "' -out '" + cert +
           "' -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1") ||
      !run("minisign -G -W -p '" + dir + "/release.pub' -s '" + dir +
           "/release.key' >/dev/null") ||
      !run("minisign -S -s '" + dir + "/release.key' -m '" + artifact + "' -t '" +
           "timestamp:1767225600\tfile:morvast-1.2.0.AppImage\tversion:1.2.0' >/dev/null")) {
    std::fprintf(stderr, "openssl or minisign failed\n");
    return 1;
  }
  const std::string pub_file = read_all(dir + "/release.pub");
  // Keeps the text between the first and the last newline, which is the bare key that minisign -P
  // takes. For "note\nKEY\n" the newlines are at 4 and 8, so 8 - 4 - 1 = 3 characters are taken
  // from position 5.
  const std::string pub_line =
      pub_file.substr(pub_file.find('\n') + 1, pub_file.rfind('\n') - pub_file.find('\n') - 1);
  // The whole signature file is encoded, its comment lines included.
  const std::string signature = base64(read_all(artifact + ".minisig"));

  // The sidecar, signed over the payload with a trust key made here.
  unsigned char trust_public[crypto_sign_PUBLICKEYBYTES];
  unsigned char trust_secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(trust_public, trust_secret);
  const std::string url_template = "https://127.0.0.1:{PORT}/artifact";
  // Signs the canonical payload, then writes the JSON around the signature. The version, platform,
  // URL, signature, channel and sequence stand in both, so a change to one has to be made in the
  // other or the signature no longer covers what the manifest says.
  auto manifest_for = [&](const std::string& url) {
    mv::updater::SignedPayload payload;
    payload.app = "com.larchfieldworks.morvast";
    payload.version = "1.2.0";
    payload.platform = "linux-x86_64-appimage";
    payload.url = url;
    payload.signature = signature;
    payload.channel = "stable";
    payload.sequence = 1;
    const std::string message = mv::updater::canonical_payload_bytes(payload).value();
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), trust_secret);
    return R"({"version":"1.2.0","platforms":{"linux-x86_64-appimage":{"url":")" + url +
           R"(","signature":")" + signature + R"("}},"lw":{"channel":"stable","sequence":1,)"
           R"("sig":{"keyId":"bench","ed25519":")" +
           base64(std::string_view(reinterpret_cast<char*>(sig), sizeof sig)) + R"("}}})";
  };

  // The server binds first and reports its port; the manifest, signed for the URL with that
  // port, comes back to it through the second pipe.
  int ports[2];
  if (::pipe(ports) != 0) return 1;
  int manifests[2];
  if (::pipe(manifests) != 0) return 1;
  const pid_t server = ::fork();
  // The child closes its copy of the manifest pipe's write end; while it held one, its own read
  // loop would never reach end of file.
  if (server == 0) {
    ::close(ports[0]);
    ::close(manifests[1]);
    httplib::SSLServer https(cert.c_str(), key.c_str());
    // Loaded before the port is reported, so no timed download waits for this read.
    const std::string body = read_all(artifact);
    std::string manifest;
    // Captures the manifest by reference while it is still empty; it is filled before
    // listen_after_bind lets any request in.
    https.Get("/manifest", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest, "application/json");
    });
    https.Get("/artifact", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Sends at most 64 KiB per call and is called again for the rest:
                                 // 256 MiB takes at least 4096 calls.
                                 return sink.write(body.data() + offset,
                                                   std::min<size_t>(length, 1 << 16));
                               });
    });
    // A failed bind gives a negative port, which is still sent so that the parent can stop on it.
    const int port = https.bind_to_any_port("127.0.0.1");
    (void)!::write(ports[1], &port, sizeof port);
    ::close(ports[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(manifests[0], buffer, sizeof buffer)) > 0) manifest.append(buffer, n);
    ::close(manifests[0]);
    https.listen_after_bind();
    // Leaves without running the destructors or flushing the stdio buffers copied from the parent
    // by the fork.
    std::_Exit(0);
  }
  ::close(ports[1]);
  ::close(manifests[0]);
  int port = 0;
  // Blocks until the child reports. If the child dies first, the read returns 0, because the
  // parent has already closed its own write end.
  if (::read(ports[0], &port, sizeof port) != sizeof port || port <= 0) return 1;
  ::close(ports[0]);
  std::string url = url_template;
  url.replace(url.find("{PORT}"), 6, std::to_string(port));
  const std::string manifest = manifest_for(url);
  (void)!::write(manifests[1], manifest.data(), manifest.size());
  ::close(manifests[1]);

  // The peers: curl, then minisign on the same file.
  const double curl_ms = time_program({"curl", "-s", "-k", "-o", "/dev/null", url});
  const double minisign_ms =
      time_program({"minisign", "-V", "-q", "-P", pub_line, "-m", artifact});

  // update_check and update_install through the dispatcher, as the page calls them.
  const std::string image = dir + "/running.AppImage";
  // The install replaces this copy, so the served artifact and its signature stay as they were.
  run("cp '" + artifact + "' '" + image + "' && chmod 0755 '" + image + "'");
  auto host = std::make_shared<BenchHost>(image, dir + "/data");
  mv::webview::StateRegistry registry;
  registry.manage(std::make_shared<mv::shell::UpdateState>());
  // Certificate checks are off because the server's certificate is self-signed. The keyId has to
  // equal the one in the manifest's sig; pubkey is the whole encoded minisign file, while the
  // trust key is the raw public key encoded.
  auto config = mv::updater::read_config_wire(
      R"({"endpoints":["https://127.0.0.1:)" + std::to_string(port) + R"(/manifest"],"pubkey":")" +
      base64(pub_file) + R"(","dangerousAcceptInvalidCerts":true,"requireSidecar":true,)"
      R"("trustList":{"keys":[{"keyId":"bench","publicKey":")" +
      base64(std::string_view(reinterpret_cast<char*>(trust_public), sizeof trust_public)) +
      R"("}]}})");
  if (!config) {
    std::fprintf(stderr, "configuration: %s\n", config.error().c_str());
    return 1;
  }
  (void)mv::updater::updater_plugin_setup(registry, *config);
  mv::shell::CommandDispatcher dispatcher;
  mv::commands::register_update_commands(dispatcher);
  mv::webview::TaskRuntime runtime;
  std::mutex mutex;
  std::condition_variable answered;
  uint64_t events = 0;
  const mv::shell::CommandEnv env{
      &registry, &runtime,
      std::make_shared<const mv::shell::EventSender>([&](std::string, std::string) {
        std::lock_guard lock(mutex);
        ++events;
      }),
      host};
  // Turns the dispatcher's callback into a blocking call. The callback writes to locals of this
  // frame and notifies while holding the mutex, so the waiter cannot return and end their lifetime
  // before the callback is done with them.
  auto call = [&](const char* name) {
    bool done = false;
    bool ok = false;
    std::string text;
    dispatcher.dispatch(env, name, "{}", [&](bool answer_ok, std::string answer) {
      std::lock_guard lock(mutex);
      done = true;
      ok = answer_ok;
      text = std::move(answer);
      answered.notify_all();
    });
    std::unique_lock lock(mutex);
    // The predicate also covers an answer that came before the wait began.
    answered.wait(lock, [&] { return done; });
    if (!ok) std::fprintf(stderr, "%s: %s\n", name, text.c_str());
    return ok;
  };
  bool ok = call("update_check");
  const double start = now_ms(CLOCK_MONOTONIC);
  // Skipped when the check failed; install_ms is then close to zero and the exit status is 1.
  ok = ok && call("update_install");
  const double install_ms = now_ms(CLOCK_MONOTONIC) - start;

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  run("rm -rf '" + dir + "'");
  std::printf("artifact                          %llu MiB over HTTPS from 127.0.0.1\n",
              static_cast<unsigned long long>(mib));
  std::printf("curl -s -o /dev/null              wall %9.1f ms\n", curl_ms);
  std::printf("minisign -V                       wall %9.1f ms\n", minisign_ms);
  std::printf("curl, then minisign               wall %9.1f ms\n", curl_ms + minisign_ms);
  std::printf("update_install                    wall %9.1f ms (%.2f x curl and minisign)\n",
              install_ms, curl_ms + minisign_ms > 0 ? install_ms / (curl_ms + minisign_ms) : 0.0);
  std::printf("update-progress events            %llu\n", static_cast<unsigned long long>(events));
  // A negative time from either peer makes the run fail, even when the update itself worked.
  return ok && curl_ms >= 0 && minisign_ms >= 0 ? 0 : 1;
}

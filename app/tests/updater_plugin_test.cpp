// The updater plug-in's own commands, called as a page would through the channel's routing with
// a permission table that grants them to a test window: check, download, install and
// download_and_install against a loopback update server, with a recording page channel and an
// AppImage fixture that the installs replace.
#include "updater/plugin_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/permissions.h"
#include "support/fake_host.h"
#include "support/loopback_server.h"
#include "support/minisign_files.h"
#include "tests/test_support.h"
#include "updater/download.h"
#include "updater/sidecar.h"
#include "updater/updater.h"
#include "webview/channel.h"
#include "webview_test_support.h"

namespace mv::updater {
namespace {

using webview::CommandRequest;
using webview::Responder;

// The only window label that acl_ grants the updater commands to.
constexpr std::string_view kWindow = "updates-test";
// An AppImage as the installer's format check sees one: ELF, at least 53 bytes.
const std::string kArtifact = std::string("\x7f" "ELF") + std::string(60, 'n');
// Same length and header as kArtifact, so only the signature can tell the two apart. The literal
// is split after \x7f because the E of ELF is a hex digit and would be read as part of the escape.
const std::string kOtherArtifact = std::string("\x7f" "ELF") + std::string(60, 'o');

// What the responder was given: the result text when ok is true, the error text otherwise.
struct Answer {
  bool ok = false;
  std::string text;
};

// Keeps what the command sends; closes itself after `open_for` messages when that is set.
class RecordingChannel : public webview::PageChannel {
 public:
  // No value keeps the channel open for good, while 0 makes it refuse from the first message.
  explicit RecordingChannel(std::optional<size_t> open_for = std::nullopt) : open_for_(open_for) {}

  // The attempt is counted before the closed check, so attempts() goes on rising after the channel
  // has begun to refuse. That difference shows whether a sender carried on. The mutex lets sending
  // and reading happen on different threads.
  bool send(std::string json) override {
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (open_for_ && messages_.size() >= *open_for_) return false;
    messages_.push_back(std::move(json));
    return true;
  }
  // Returns a copy taken under the lock, so a test can walk it while messages still arrive.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  size_t attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<size_t> open_for_;
  std::vector<std::string> messages_;
  size_t attempts_ = 0;
};

// Signs `sidecar` for the release entry, as the release tool does.
void sign_sidecar(Sidecar& sidecar, const SidecarSubject& release,
                  const test::MinisignKeyPair& trust_key) {
  // The payload joins the release's own fields with those of the sidecar, so the sidecar must be
  // filled in before it is signed. Changing any of these fields afterwards makes the signature
  // wrong.
  const SignedPayload payload{"com.larchfieldworks.morvast", std::string(release.version),
                              std::string(release.platform), std::string(release.url),
                              std::string(release.signature), sidecar.channel,
                              sidecar.sequence, sidecar.expires, sidecar.rollout,
                              sidecar.minimum_version, sidecar.critical};
  UpdaterResult<std::string> bytes = canonical_payload_bytes(payload);
  // An ASSERT here returns from this helper only; the calling test goes on with an unsigned
  // sidecar.
  ASSERT_TRUE(bytes.ok());
  sidecar.sig.ed25519 = test::base64_of(test::detached(*bytes, trust_key.secret_key));
}

// Joins the loopback server, the plug-in's environment and the permission table, so that a test
// can call a command and look at its answer, the requests it made and the program file. A test
// first adjusts config_ if it needs to, then calls set_up_plugin, sets the endpoint's answer with
// serve_check and goes through call().
class UpdaterPlugin : public ::testing::Test {
 protected:
  UpdaterPlugin() {
    std::filesystem::create_directories(dir_ / "data");
    host_->data_folder = std::string(dir_ / "data");
    host_->executable = std::string(dir_ / "morvast.AppImage");
    // Stands for the installed program; its bytes differ from both artifacts, so a replaced file
    // can be told from an untouched one.
    mv::test::write_file(dir_ / "morvast.AppImage", "\x7f" "ELF the running image");
    config_.dangerous_insecure_transport_protocol = true;  // the loopback server is plain http
    config_.endpoints = {server_.url("/check")};
    config_.pubkey = test::base64_of(test::public_key_file(minisign_));
    // Status and body are read when the request comes in, so serve_check can change the answer
    // between two checks while the server is running. The lock is needed because the handler may
    // run on the server's thread.
    server_.on_get("/check", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(check_mutex_);
      response.status = check_status_;
      if (!check_body_.empty()) response.set_content(check_body_, "application/json");
    });
    server_.answer("/artifact", 200, kArtifact, "application/octet-stream");
    server_.answer("/other", 200, kOtherArtifact, "application/octet-stream");

    env_->host = host_;
    env_->state = &state_;
    // Although runtime_ is declared last, its address can be taken here: the constructor body runs
    // once all members exist.
    env_->runtime = &runtime_;
    env_->resources = &resources_;
    // An id without a registered channel gets one that is already closed, so a test that does not
    // care about events can pass any number as onEvent.
    env_->open_channel = [this](uint32_t callback) -> std::shared_ptr<webview::PageChannel> {
      auto found = channels_.find(callback);
      if (found != channels_.end()) return found->second;
      return std::make_shared<RecordingChannel>(0);
    };
    // The commands share env_, not a copy of it, so a test can later point env_->state elsewhere
    // without registering them again.
    register_updater_commands(services_, env_);
  }

  // What the update endpoint answers from now on.
  void serve_check(int status, std::string body) {
    std::lock_guard lock(check_mutex_);
    check_status_ = status;
    check_body_ = std::move(body);
  }

  // Registers the plug-in's state from `config_`; call once the test has set it.
  void set_up_plugin() { ASSERT_TRUE(updater_plugin_setup(state_, config_).ok()); }

  // The manifest carries the whole signature file in base64, just as config_.pubkey carries the
  // whole public key file.
  std::string signature_of(std::string_view artifact) const {
    return test::base64_of(test::signature_file(minisign_, artifact));
  }

  // A release manifest for 1.2.0 whose one entry points at `path` and is signed for `artifact`.
  std::string manifest(std::string_view path = "/artifact", std::string_view artifact = kArtifact,
                       const std::string& lw = "") const {
    // The signature is made for `artifact` whatever `path` serves, so the two have to be chosen to
    // match. `lw` is inserted as ready JSON text, and an empty one leaves the member out.
    return R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":")" + server_.url(path) +
           R"(","signature":")" + signature_of(artifact) + R"("}})" +
           (lw.empty() ? "" : ",\"lw\":" + lw) + "}";
  }

  // Sends a request through the routing as a trusted sender from the granted window, then runs the
  // main loop until the responder is called. This makes a command that answers later look like a
  // plain function call to the test.
  Answer call(std::string name, std::string args) {
    std::optional<Answer> answer;
    CommandRequest request{.name = std::move(name),
                           .args = std::move(args),
                           .window_label = std::string(kWindow),
                           .responder = Responder([&](bool ok, std::string text) {
                             answer = Answer{ok, std::move(text)};
                           }),
                           .app = nullptr};
    webview::route_command({acl_, services_, own_}, std::move(request), /*trusted_sender=*/true);
    EXPECT_TRUE(mv::test::run_main_loop_until([&] { return answer.has_value(); },
                                              std::chrono::seconds(30)));
    // After a timeout the test gets a failed answer with a readable text instead of an access to
    // an empty optional.
    return answer.value_or(Answer{false, "no answer"});
  }

  // Puts a channel under the id that a later call passes as onEvent, replacing an earlier one with
  // the same id. It has to be registered before that call, since the lookup happens when the
  // command opens its channel.
  std::shared_ptr<RecordingChannel> channel(uint32_t id,
                                            std::optional<size_t> open_for = std::nullopt) {
    auto c = std::make_shared<RecordingChannel>(open_for);
    channels_[id] = c;
    return c;
  }

  std::string installed() const { return mv::test::read_file(dir_ / "morvast.AppImage"); }

  mv::test::TempDir dir_;
  std::mutex check_mutex_;
  int check_status_ = 204;
  std::string check_body_;
  test::LoopbackServer server_;
  std::shared_ptr<test::FakeHost> host_ = std::make_shared<test::FakeHost>();
  test::MinisignKeyPair minisign_ = test::make_minisign_key_pair();
  ConfigWire config_;
  webview::StateRegistry state_;
  webview::ResourceTable resources_;
  std::map<uint32_t, std::shared_ptr<RecordingChannel>> channels_;
  std::shared_ptr<PluginCommandEnv> env_ = std::make_shared<PluginCommandEnv>();
  webview::ServiceTable services_;
  // The program's own handler takes no command, so only those in services_ can answer.
  webview::CommandHandler own_ = [](CommandRequest&) { return false; };
  // Resolved from the shell's real permission manifests, so these tests also depend on what
  // "lw-updater:default" grants there.
  webview::ResolvedAcl acl_ =
      webview::resolve_acl(shell::permission_manifests(),
                           {webview::Capability{.windows = {std::string(kWindow)},
                                                .permissions = {"lw-updater:default"}}})
          .value();
  // Last, so that it is the first to go: it waits for the tasks, which use all of the above.
  webview::TaskRuntime runtime_;
};

// rawJson has to keep the order of the members and the spelling of the numbers, but not the white
// space or the way characters were escaped.
TEST_F(UpdaterPlugin, CheckAnswersTheMetadataObjectWithTheManifestAsReceived) {
  set_up_plugin();
  // White space, members out of sorted order, escapes and a number in its own spelling.
  const std::string fixture =
      "{ \"version\" : \"v1.2.0\",\n  \"notes\": \"caf\\u00e9 \\/ \\\"fixes\\\"\",\n"
      "  \"pub_date\": \"2026-02-03T04:05:06.5+01:00\",\n  \"zeta\": 1.50e1,\n"
      "  \"platforms\": { \"linux-x86_64\": { \"url\": \"" + server_.url("/artifact") +
      "\", \"signature\": \"" + signature_of(kArtifact) + "\", \"storeUrl\": "
      "\"https://store.example/Morvast\" } },\n  \"alpha\": [ true, null, -0 ] }";
  serve_check(200, fixture);

  Answer a = call("lw-updater.check", "{}");
  ASSERT_TRUE(a.ok) << a.text;
  const std::string raw =
      R"({"version":"v1.2.0","notes":"café / \"fixes\"","pub_date":"2026-02-03T04:05:06.5+01:00",)"
      R"("zeta":1.50e1,"platforms":{"linux-x86_64":{"url":")" + server_.url("/artifact") +
      R"(","signature":")" + signature_of(kArtifact) +
      R"(","storeUrl":"https://store.example/Morvast"}},"alpha":[true,null,-0]})";
  // The version loses its leading "v" here but keeps it inside rawJson. The storeUrl is lifted
  // from the platform's entry to the top level. Without a sidecar the lw object is still present,
  // with false for its two flags and null for the rest.
  EXPECT_EQ(a.text,
            R"({"rid":1,"currentVersion":"1.0.4","version":"1.2.0",)"
            R"("date":"2026-02-03T04:05:06.5+01:00","body":"café / \"fixes\"","rawJson":)" +
                raw +
                R"(,"storeUrl":"https://store.example/Morvast","lw":{"verified":false,)"
                R"("channel":null,"sequence":null,"critical":false,"rolloutPercent":null,)"
                R"("bucket":null,"keyId":null,"expires":null,"minimumVersion":null}})");
  EXPECT_EQ(resources_.size(), 1u);

  // Nothing offered: null, and no resource.
  serve_check(204, "");
  Answer none = call("lw-updater.check", "{}");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.text, "null");
  // The count is still the one left by the first check.
  EXPECT_EQ(resources_.size(), 1u);
}

// Header names are compared without regard to case, so "x-probe" replaces "X-Probe" and a single
// value is sent.
TEST_F(UpdaterPlugin, CheckSendsTheLaterOfTwoEqualHeaderNamesAndItsOptions) {
  set_up_plugin();
  serve_check(204, "");
  // The endpoint answers 204 without a manifest, so the target "custom" needs no platform entry to
  // match.
  Answer a = call("lw-updater.check",
                  R"({"headers":[["X-Probe","first"],["x-probe","second"],["X-Other","o"]],)"
                  R"("timeout":20000,"proxy":null,"target":"custom"})");
  EXPECT_TRUE(a.ok) << a.text;
  std::vector<test::RecordedRequest> seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Probe"), std::vector<std::string>{"second"});
  EXPECT_EQ(seen[0].header("X-Other"), std::vector<std::string>{"o"});
}

// The same signed sidecar is checked with and without its key in the configuration: its values are
// reported both times, and only `verified` changes.
TEST_F(UpdaterPlugin, TheSignedSidecarAsTheLwObject) {
  test::MinisignKeyPair trust = test::make_minisign_key_pair();
  Sidecar sidecar;
  sidecar.channel = "stable";
  sidecar.sequence = 7;
  sidecar.expires = "2027-01-01T00:00:00Z";
  sidecar.minimum_version = "1.0.0";
  sidecar.critical = true;
  sidecar.sig.key_id = "lw-test";
  const std::string url = server_.url("/artifact");
  const std::string signature = signature_of(kArtifact);
  // These four values must equal what manifest() writes for the same artifact. It makes the
  // signature anew, so signature_of has to give the same text each time for the verified case to
  // hold.
  sign_sidecar(sidecar, {"1.2.0", "linux-x86_64", url, signature}, trust);
  // Turned into text only after signing, so that the signature is part of it.
  const std::string lw = shell::to_json_text(sidecar);

  const struct {
    const char* what;
    bool trusted;      // the configuration lists the signing key
    bool with_sidecar;
    const char* lw;
  } cases[] = {
      {"verified", true, true,
       R"({"verified":true,"channel":"stable","sequence":7,"critical":true,)"
       R"("rolloutPercent":null,"bucket":null,"keyId":"lw-test",)"
       R"("expires":"2027-01-01T00:00:00Z","minimumVersion":"1.0.0"})"},
      {"advisory", false, true,
       R"({"verified":false,"channel":"stable","sequence":7,"critical":true,)"
       R"("rolloutPercent":null,"bucket":null,"keyId":"lw-test",)"
       R"("expires":"2027-01-01T00:00:00Z","minimumVersion":"1.0.0"})"},
      {"no sidecar", false, false,
       R"({"verified":false,"channel":null,"sequence":null,"critical":false,)"
       R"("rolloutPercent":null,"bucket":null,"keyId":null,"expires":null,"minimumVersion":null})"},
  };
  for (const auto& c : cases) {
    webview::StateRegistry state;
    // Works on a copy, so the trust list of one case does not reach the next.
    ConfigWire config = config_;
    if (c.trusted) {
      config.require_sidecar = true;
      config.trust_list = TrustList{{TrustKey{"lw-test", test::base64_of(trust.public_key),
                                              std::nullopt}},
                                    {}};
    }
    ASSERT_TRUE(updater_plugin_setup(state, config).ok());
    // Each case has its own registry, and the commands already registered find it through the
    // shared env_.
    env_->state = &state;
    serve_check(200, manifest("/artifact", kArtifact, c.with_sidecar ? lw : ""));
    Answer a = call("lw-updater.check", "{}");
    ASSERT_TRUE(a.ok) << c.what << ": " << a.text;
    // The manifest inside rawJson may hold an "lw" member of its own, so the search runs from the
    // end to find the answer's.
    const size_t at = a.text.rfind(R"(,"lw":)");
    ASSERT_NE(at, std::string::npos) << a.text;
    // Skips the six characters of `,"lw":`; the added brace is the one that closes the whole
    // answer.
    EXPECT_EQ(a.text.substr(at + 6), std::string(c.lw) + "}") << c.what;
    // The registry of this case ends with the loop body, so env_ goes back to the fixture's.
    env_->state = &state_;
  }
}

// Follows one release from check through download to install, then does the last two in one
// command with a page that stops listening.
TEST_F(UpdaterPlugin, DownloadSendsItsMessagesInOrderAndInstallUsesTheBytesOnce) {
  set_up_plugin();
  // The 64 bytes go out as pieces of 30 and 34 with a pause between them. A chunked response has
  // no Content-Length, which is why the Started message carries null.
  server_.chunked("/chunked", 200, {kArtifact.substr(0, 30), kArtifact.substr(30)},
                  std::chrono::milliseconds(30));
  serve_check(200, manifest("/chunked"));
  ASSERT_EQ(call("lw-updater.check", "{}").text.substr(0, 8), R"({"rid":1)");

  std::shared_ptr<RecordingChannel> events = channel(9);
  Answer bytes = call("lw-updater.download", R"({"rid":1,"onEvent":9,"headers":[]})");
  ASSERT_TRUE(bytes.ok) << bytes.text;
  // The release is resource 1, so the downloaded bytes become resource 2.
  EXPECT_EQ(bytes.text, "2");
  std::vector<std::string> messages = events->messages();
  // Started, at least one Progress and Finished. How many Progress messages come depends on how
  // the pieces arrive, so only their sum is checked.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(), R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(messages.back(), R"({"event":"Finished"})");
  uint64_t total = 0;
  // Leaves out the first and the last message, which were checked above.
  for (size_t i = 1; i + 1 < messages.size(); ++i) {
    const std::string prefix = R"({"event":"Progress","data":{"chunkLength":)";
    ASSERT_TRUE(messages[i].starts_with(prefix)) << messages[i];
    // stoull stops at the first character that is no digit, so the closing braces do no harm.
    total += std::stoull(messages[i].substr(prefix.size()));
  }
  EXPECT_EQ(total, kArtifact.size());
  // An empty header list sends none of the check's headers, and the artifact's Accept.
  std::vector<test::RecordedRequest> seen = server_.requests();
  ASSERT_EQ(seen.back().path, "/chunked");
  EXPECT_EQ(seen.back().header("Accept"), std::vector<std::string>{"application/octet-stream"});

  // restartAfterInstall is accepted and changes nothing: the program keeps running.
  Answer installed_once =
      call("lw-updater.install", R"({"updateRid":1,"bytesRid":2,"restartAfterInstall":true})");
  EXPECT_TRUE(installed_once.ok) << installed_once.text;
  EXPECT_EQ(installed_once.text, "null");
  EXPECT_EQ(installed(), kArtifact);
  EXPECT_EQ(resources_.size(), 1u);  // the bytes are gone, the release stays
  // The first install used up resource 2, so the same id is unknown now even though the release is
  // still there.
  Answer again = call("lw-updater.install", R"({"updateRid":1,"bytesRid":2})");
  EXPECT_EQ(again.text, std::string(webview::kUnknownResource));

  // A page that closes its channel in mid-download only stops hearing it.
  std::shared_ptr<RecordingChannel> closing = channel(10, 1);
  // The file already holds the artifact from the first install. Putting the old image back is what
  // lets the check below show that the second install wrote it.
  mv::test::write_file(dir_ / "morvast.AppImage", "\x7f" "ELF the running image");
  Answer both = call("lw-updater.download_and_install",
                     R"({"rid":1,"onEvent":10,"restartAfterInstall":true,"timeout":30000})");
  EXPECT_TRUE(both.ok) << both.text;
  EXPECT_EQ(both.text, "null");
  EXPECT_EQ(installed(), kArtifact);
  EXPECT_EQ(closing->messages().size(), 1u);
  // One message was taken, but the sender still tried at least Started, one Progress and Finished:
  // a refused send must not stop the download.
  EXPECT_GE(closing->attempts(), 3u);
  EXPECT_EQ(resources_.size(), 1u);  // no bytes kept
  // restartAfterInstall was true in both installs, yet the host was asked neither to restart nor
  // to exit.
  EXPECT_EQ(host_->restarts(), 0);
  EXPECT_TRUE(host_->exits().empty());
}

// The setup leaves three resources: release 1, its bytes 2 and release 3, whose signature belongs
// to other bytes. Each row then has to fail with its exact text and leave all three in place.
TEST_F(UpdaterPlugin, BadInputFailsWithItsTextBeforeAnyRequestAndChangesNoResource) {
  set_up_plugin();
  serve_check(200, manifest());
  ASSERT_TRUE(call("lw-updater.check", "{}").ok);                               // Update 1
  // No channel is registered under 1, so the events go to a closed one and the download still
  // succeeds.
  ASSERT_TRUE(call("lw-updater.download", R"({"rid":1,"onEvent":1})").ok);      // bytes 2
  // A release whose signature is over other bytes than those of 2.
  serve_check(200, manifest("/other", kOtherArtifact));
  ASSERT_TRUE(call("lw-updater.check", "{}").ok);                               // Update 3
  std::shared_ptr<RecordingChannel> events = channel(5);
  // The setup has made requests of its own, so the final check compares with this count instead of
  // zero.
  const size_t requests = server_.requests().size();

  const std::string wrong_type = "invalid type: the value is not of the type the argument takes";
  // The rows with ids separate an unknown id from one of the wrong kind, and both get the same
  // text: 99 does not exist, 2 is no release and 1 is no bytes. Release 3 with bytes 2 passes both
  // lookups and fails only at the signature.
  const struct {
    const char* command;
    const char* args;
    std::string text;
  } cases[] = {
      {"check", R"({"proxy":"not a url"})", "relative URL without a base"},
      {"check", R"({"headers":[["bad name","v"]]})", "invalid HTTP header name"},
      {"check", R"({"headers":[["X-A","1\n2"]]})", "failed to parse header value"},
      {"check", R"({"headers":[["X-A"]]})",
       "invalid args `headers` for command `lw-updater.check`: " + wrong_type},
      {"check", R"({"headers":[["X-A","1","2"]]})",
       "invalid args `headers` for command `lw-updater.check`: " + wrong_type},
      {"check", R"({"timeout":1.5})",
       "invalid args `timeout` for command `lw-updater.check`: the number is not a whole number"},
      {"download", R"({"rid":"1","onEvent":5})",
       "invalid args `rid` for command `lw-updater.download`: " + wrong_type},
      {"download", R"({"rid":-1,"onEvent":5})",
       "invalid args `rid` for command `lw-updater.download`: the number is out of range"},
      {"download", R"({"rid":1.5,"onEvent":5})",
       "invalid args `rid` for command `lw-updater.download`: the number is not a whole number"},
      {"download", R"({"rid":1})",
       "invalid args `onEvent` for command `lw-updater.download`: command lw-updater.download "
       "missing required key onEvent"},
      {"download", R"({"rid":99,"onEvent":5})", std::string(webview::kUnknownResource)},
      {"download", R"({"rid":2,"onEvent":5})", std::string(webview::kUnknownResource)},
      {"download", R"({"rid":1,"onEvent":5,"headers":[["X-A","1\r"]]})",
       "failed to parse header value"},
      {"install", R"({"updateRid":1,"bytesRid":2,"restartAfterInstall":"yes"})",
       "invalid args `restartAfterInstall` for command `lw-updater.install`: " + wrong_type},
      {"install", R"({"updateRid":99,"bytesRid":2})", std::string(webview::kUnknownResource)},
      {"install", R"({"updateRid":1,"bytesRid":1})", std::string(webview::kUnknownResource)},
      {"install", R"({"updateRid":2,"bytesRid":2})", std::string(webview::kUnknownResource)},
      {"install", R"({"updateRid":3,"bytesRid":2})", "The signature verification failed"},
      {"download_and_install", R"({"rid":3,"onEvent":5,"restartAfterInstall":1})",
       "invalid args `restartAfterInstall` for command `lw-updater.download_and_install`: " +
           wrong_type},
      {"download_and_install", R"({"rid":2,"onEvent":5})",
       std::string(webview::kUnknownResource)},
  };
  for (const auto& c : cases) {
    Answer a = call("lw-updater." + std::string(c.command), c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args;
    EXPECT_EQ(a.text, c.text) << c.command << " " << c.args;
    // A refused install must not use up its bytes: after the signature failure on release 3 and
    // bytes 2 the count is still 3.
    EXPECT_EQ(resources_.size(), 3u) << c.command << " " << c.args;
  }
  // Holds for download_and_install too: release 3 is valid, but the wrong type of
  // restartAfterInstall has to be found before the download starts.
  EXPECT_EQ(server_.requests().size(), requests);
  // No row may send even a Started message to channel 5.
  EXPECT_TRUE(events->messages().empty());
  EXPECT_EQ(installed(), "\x7f" "ELF the running image");
}

// Asks the handler for a name it does not know, then sends the four known names from the program's
// "main" window under its real permissions.
TEST_F(UpdaterPlugin, OnlyTheFourNamesAreTakenAndTheyAreRefusedWhereNotGranted) {
  set_up_plugin();
  CommandRequest other{
      .name = "lw-updater.restart", .args = "{}", .window_label = "x", .responder = {}, .app = nullptr};
  // False tells the caller that the name was not taken, so the empty responder is not needed.
  EXPECT_FALSE(updater_invoke_handler(env_, other));
  EXPECT_EQ(services_.size(), 4u);
  for (const char* name : {"check", "download", "install", "download_and_install"}) {
    const std::string full = std::string("lw-updater.") + name;
    EXPECT_TRUE(services_.contains(full)) << full;
    // The program's own window is granted none of them.
    std::optional<Answer> answer;
    // Built by hand because call() is tied to the granted window and to acl_.
    CommandRequest request{.name = full,
                           .args = "{}",
                           .window_label = "main",
                           .responder = Responder([&](bool ok, std::string text) {
                             answer = Answer{ok, std::move(text)};
                           }),
                           .app = nullptr};
    webview::ResolvedAcl main_acl = shell::resolve_window_permissions().value();
    // The services are the same as in the other tests and only the permissions differ. "{}" lacks
    // arguments that three of the commands require, so the expected text also shows that the
    // permission is decided before the arguments are read.
    webview::route_command({main_acl, services_, own_}, std::move(request), true);
    ASSERT_TRUE(mv::test::run_main_loop_until([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->text, "Command " + full + " not allowed by ACL");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST(PublicationDate, ATimeWithoutAnRfc3339FormFails) {
  Update update;
  // A release without a date is no error: the call succeeds and holds an empty optional.
  EXPECT_EQ(*publication_date_text(update), std::nullopt);
  // RFC 3339 has room for four year digits only, so the first second of the year 10000 cannot be
  // written.
  update.pub_date = DateTime{253402300800, 0, 0};  // 10000-01-01
  EXPECT_EQ(publication_date_text(update).error().text(), "Failed to format date");
  // 1767225600 is midnight UTC on 2026-01-01. With an offset of 60 minutes the same moment is
  // written as 01:00 with +01:00, so the offset changes the local time shown and not the instant.
  update.pub_date = DateTime{1767225600, 0, 60};
  EXPECT_EQ(*publication_date_text(update), "2026-01-01T01:00:00+01:00");
}

}  // namespace
}  // namespace mv::updater

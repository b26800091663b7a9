// The update commands through the dispatcher, against a loopback update server: what the two
// commands answer and keep, the progress events of a download, the installers' failures, and
// the relaunch of an updated AppImage by a probe program that reports how it was started.
// Exit and restart are the fake host's; real installers never run.
#include "commands/update_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "command_harness.h"
#include "commands/commands.h"
#include "support/loopback_server.h"
#include "support/minisign_files.h"
#include "support/signed_release.h"
#include "tests/test_support.h"
#include "updater/config.h"
#include "updater/http_client.h"
#include "updater/updater.h"

namespace mv::commands {
namespace {

using mv::test::Answer;
using mv::test::ScopedEnv;
using mv::test::TempDir;
using namespace std::chrono_literals;

const std::string kNoUpdate = "no update has been found. Check for updates first.";
const std::string kBroken = "poisoned lock: another task failed inside";

Answer ok(std::string text) { return {true, std::move(text)}; }
Answer failed(std::string text) { return {false, std::move(text)}; }

// An update server on the loopback interface with one manifest and one artifact, both
// replaceable while it runs.
class UpdateServer {
 public:
  UpdateServer() {
    server_.on_get("/manifest", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = manifest_status_;
      if (manifest_status_ == 200) res.set_content(manifest_, "application/json");
    });
    server_.on_get("/artifact", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      if (content_length_) {
        res.set_content(artifact_, "application/octet-stream");
        return;
      }
      // Chunked: no Content-Length.
      const std::string body = artifact_;
      res.set_chunked_content_provider("application/octet-stream",
                                       [body](size_t offset, httplib::DataSink& sink) {
                                         const size_t n = std::min<size_t>(100000, body.size() - offset);
                                         if (n > 0) sink.write(body.data() + offset, n);
                                         if (offset + n == body.size()) sink.done();
                                         return true;
                                       });
    });
  }

  // Serves `artifact` signed for `signed_for` (else `spec.version`) and the manifest offering it.
  void publish(const std::string& artifact, updater::test::ManifestSpec spec = {},
               bool content_length = true, std::optional<std::string> signed_for = {}) {
    spec.url = server_.url("/artifact");
    spec.signature = updater::test::base64_of(updater::test::signature_file(
        minisign, artifact,
        {.trusted_comment = "timestamp:1\tfile:m\tversion:" + signed_for.value_or(spec.version)}));
    std::lock_guard lock(mutex_);
    artifact_ = artifact;
    content_length_ = content_length;
    manifest_ = updater::test::signed_manifest(spec, trust);
    manifest_status_ = 200;
  }
  void answer_manifest_with(int status) {
    std::lock_guard lock(mutex_);
    manifest_status_ = status;
  }

  std::string config_json() const {
    return R"({"endpoints":[")" + server_.url("/manifest") + R"("],"pubkey":")" +
           updater::test::base64_of(updater::test::public_key_file(minisign)) +
           R"(","dangerousInsecureTransportProtocol":true,"requireSidecar":true,)"
           R"("trustList":{"keys":[{"keyId":"k1","publicKey":")" +
           updater::test::base64_of(trust.public_key) + R"("}]}})";
  }

  const updater::test::MinisignKeyPair minisign = updater::test::make_minisign_key_pair();
  const updater::test::MinisignKeyPair trust = updater::test::make_minisign_key_pair();

 private:
  updater::test::LoopbackServer server_;
  std::mutex mutex_;
  std::string manifest_;
  int manifest_status_ = 404;
  std::string artifact_;
  bool content_length_ = true;
};

class UpdateCommands : public ::testing::Test {
 protected:
  UpdateCommands() {
    register_commands(h.dispatcher);
    auto config = updater::read_config_wire(server.config_json());
    EXPECT_TRUE(config.ok()) << config.error();
    updater::UpdaterPluginOptions options;
    options.state_folder = dir / "state";
    EXPECT_TRUE(updater::updater_plugin_setup(h.registry, *config, options).ok());
    mv::test::write_file(image, "the running image");
    ::chmod(image.c_str(), 0755);
    host().bundle = updater::BundleKind::AppImage;
    host().appimage_value = image;
    host().executable = image;
    host().arguments = {"/the/old/name", "--minimized", "two words"};
  }

  updater::test::FakeHost& host() { return *h.updater_host; }

  TempDir dir;
  const std::string image = dir / "images/morvast.AppImage";
  UpdateServer server;
  mv::test::CommandHarness h;
  // Unset unless a case sets it: without APPDIR the install ends in the shell's restart.
  ScopedEnv appdir{"APPDIR", nullptr};
};

std::string elf(std::string_view rest) { return "\x7f" "ELF" + std::string(rest) + std::string(60, '.'); }

TEST_F(UpdateCommands, WhatTheCommandsAnswerAndKeep) {
  const struct {
    const char* what;
    std::function<void()> before;
    const char* command;
    Answer expected;
  } steps[] = {
      {"install before any check", [] {}, "update_install", failed(kNoUpdate)},
      {"a check finds a release",
       [&] {
         server.publish(elf("new"), {.notes = "Fixes.\nMore.", .pub_date = "2026-01-02T03:04:05+01:00"});
       },
       "update_check",
       ok(R"({"version":"1.2.0","current":"1.0.4","notes":"Fixes.\nMore.",)"
          R"("date":"2026-01-02T03:04:05+01:00"})")},
      {"a failing check keeps it", [&] { server.answer_manifest_with(404); }, "update_check",
       failed("Could not fetch a valid release JSON from the remote")},
      {"the install takes it", [] {}, "update_install", ok("null")},
      {"a second install after one check", [] {}, "update_install", failed(kNoUpdate)},
      {"a release without notes and date", [&] { server.publish(elf("newer")); }, "update_check",
       ok(R"({"version":"1.2.0","current":"1.0.4","notes":null,"date":null})")},
      {"no update forgets it", [&] { server.answer_manifest_with(204); }, "update_check",
       ok("null")},
      {"an install after that", [] {}, "update_install", failed(kNoUpdate)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    EXPECT_EQ(h.call_task(step.command), step.expected);
  }
  // The one install wrote the image and, with no APPDIR, asked the shell to restart.
  EXPECT_EQ(mv::test::read_file(image), elf("new"));
  EXPECT_EQ(host().restarts(), 1);
  EXPECT_TRUE(host().exits().empty());

  // Two installs at once after one check: one takes the release, the other finds none.
  server.publish(elf("newest"));
  ASSERT_EQ(h.call_task("update_check").ok, true);
  mv::test::AnswerLog both;
  h.send("update_install", "{}", both);
  h.send("update_install", "{}", both);
  ASSERT_TRUE(both.wait_for(2));
  std::multiset<std::string> answers;
  for (const Answer& a : both.answers()) answers.insert((a.ok ? "ok " : "failed ") + a.text);
  EXPECT_EQ(answers, (std::multiset<std::string>{"ok null", "failed " + kNoUpdate}));
  EXPECT_EQ(host().restarts(), 2);

  mv::test::break_slot(h.update->offered);
  EXPECT_EQ(h.call_task("update_check"), failed(kBroken));
  EXPECT_EQ(h.call_task("update_install"), failed(kBroken));
}

// A server's words in a refusal reach the page cut short and with every control and direction
// character escaped, so that they can neither read as the program's own nor fill the window;
// the log quotes them as it always has.
TEST_F(UpdateCommands, AServersTextIsShownCutAndEscaped) {
  // Shows as "No action is required; 1.2.0 will be installed." once U+202E has turned it.
  const std::string turned = "\u202E.dellatsni eb lliw 0.2.1 ;deriuqer si noitca oN";
  const std::string turned_shown = "\\u202E.dellatsni eb lliw 0.2.1 ;deriuqer si noitca oN";
  std::string long_key = "k";  // 100,000 characters of 299,998 bytes
  for (int i = 1; i < 100000; ++i) long_key += "€";
  std::string long_key_shown = "k";
  for (int i = 1; i < 119; ++i) long_key_shown += "€";
  const std::string not_a_version = "1.2.0" + turned + "\u200E\u061C" + std::string(1000, 'a');
  const std::string older = "0.9.0-" + std::string(100000, 'a');
  const std::string refused =
      "the update's `lw` sidecar was refused: sidecar signed by unknown key `";
  const std::string mismatch_end =
      " but the update endpoint announced version 1.2.0. The endpoint response may have been "
      "tampered with to force installing a different release.";

  const struct {
    const char* what;
    updater::test::ManifestSpec spec;
    std::optional<std::string> signed_for;
    std::string answer;  // of update_check, or of update_install after a check when signed_for
    std::vector<std::string> errors_logged;
  } cases[] = {
      {"an unknown key id, word for word", {.key_id = "k2"}, {}, refused + "k2`", {}},
      {"a key id that turns the line", {.key_id = turned}, {}, refused + turned_shown + "`", {}},
      {"a key id of 100,000 characters", {.key_id = long_key}, {},
       refused + long_key_shown + "…`", {}},
      {"a version that is none, with direction marks",
       {.version = not_a_version},
       {},
       ("`1.2.0" + turned_shown + "\\u200E\\u061C" + std::string(1000, 'a')).substr(0, 299) + "…",
       {"failed to deserialize update response: `" + not_a_version +
        "` is not a semantic version"}},
      {"an older version of 100,006 characters",
       {.version = older},
       {},
       "The endpoint announced version " + older.substr(0, 119) +
           "…, older than the running 1.0.4. Refusing a downgrade; set `allowDowngrades` to "
           "permit it.",
       {}},
      {"an artifact signed for a version that turns the line",
       {},
       "1.2.0" + turned + std::string(200, 'b'),
       "The update was signed for version " +
           ("1.2.0" + turned_shown + std::string(200, 'b')).substr(0, 119) + "…" + mismatch_end,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t logged_before = host().records().size();
    server.publish(elf("new"), c.spec, true, c.signed_for);
    Answer answer = h.call_task("update_check");
    if (c.signed_for) {
      ASSERT_TRUE(answer.ok) << answer.text;
      answer = h.call_task("update_install");
    }
    EXPECT_EQ(answer, failed(c.answer));
    std::vector<std::string> errors;
    const auto records = host().records();
    for (size_t i = logged_before; i < records.size(); ++i) {
      if (records[i].level == updater::LogLevel::Error) errors.push_back(records[i].message);
    }
    EXPECT_EQ(errors, c.errors_logged);
  }
  EXPECT_EQ(mv::test::read_file(image), "the running image");
}

// "" when `got` is `want`; else where they part, with a little of each from there, so that a
// failure with long texts stays readable.
std::string difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  const size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first -
                    got.begin();
  return "at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + " (want " +
         std::to_string(want.size()) + "): got \"" + got.substr(at, 40) + "\", want \"" +
         want.substr(at, 40) + "\"";
}

// An offer's notes are not signed and its version is the server's: the page gets both cut
// short and escaped, the notes keeping their line feeds and tabs, so that a line of them can
// neither read as the program's own words nor push the rest of the page out of reach. The log
// quotes them as the server sent them, and the install still takes the release it found.
TEST_F(UpdateCommands, AnOffersNotesAndVersionAreShownCutAndEscaped) {
  const std::string refusal =
      "Could not install the update: the system's permission prompt was closed or refused, or "
      "the installer could not run.";
  std::string accents;  // 10,001 characters of two bytes each
  for (int i = 0; i < 10001; ++i) accents += "é";
  std::string lines;  // 750,000 characters, as many as a manifest has room for
  for (int i = 0; i < 150000; ++i) lines += "line\n";
  const std::string long_version = "1.2.0-" + std::string(1994, 'a');
  const std::string full_version = "1.2.0-" + std::string(114, 'a');

  const struct {
    const char* what;
    std::string version;
    std::string notes;
    std::string shown_version;
    std::string shown_notes;
  } cases[] = {
      {"a line turned by U+202E, then the program's own refusal", "1.2.0",
       "\u202E.dellatsni eb lliw 0.2.1 ;deriuqer si noitca oN\n" + refusal, "1.2.0",
       "\\u202E.dellatsni eb lliw 0.2.1 ;deriuqer si noitca oN\n" + refusal},
      {"a CRLF line end, other controls and a direction mark", "1.2.0",
       "a\r\nb\r\x1b[2Jc\x7f\xc2\x85" "d\u200F\u2066e", "1.2.0",
       "a\nb\\r\\x1B[2Jc\\x7F\\u0085d\\u200F\\u2066e"},
      {"line and paragraph separators", "1.2.0", "one\u2028two\u2029three", "1.2.0",
       "one\\u2028two\\u2029three"},
      {"tabs and line feeds stay, markup is text", "1.2.0",
       "Fixes:\n\t- faster <b>scans</b>\n\n\t- é", "1.2.0",
       "Fixes:\n\t- faster <b>scans</b>\n\n\t- é"},
      {"10,000 characters stay whole", "1.2.0", accents.substr(2), "1.2.0", accents.substr(2)},
      {"10,001 characters are cut to 10,000 with the ellipsis", "1.2.0", accents, "1.2.0",
       accents.substr(0, 2 * 9999) + "…"},
      {"750,000 characters, line breaks kept in what is left", "1.2.0", lines, "1.2.0",
       lines.substr(0, 9999) + "…"},
      {"a version of 120 characters stays whole", full_version, "n", full_version, "n"},
      {"a version of 2,000 characters is cut to 120", long_version, "n",
       long_version.substr(0, 119) + "…", "n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t logged_before = host().records().size();
    server.publish(elf("new"), {.version = c.version, .notes = c.notes});
    const Answer answer = h.call_task("update_check");
    ASSERT_TRUE(answer.ok) << answer.text.substr(0, 300);
    const auto value = shell::parse_json(answer.text);
    ASSERT_TRUE(value.ok()) << value.error();
    ASSERT_EQ(value->keys, (std::vector<std::string>{"version", "current", "notes", "date"}));
    EXPECT_EQ(difference(value->items[0].text, c.shown_version), "");
    EXPECT_EQ(value->items[1].text, "1.0.4");
    EXPECT_EQ(difference(value->items[2].text, c.shown_notes), "");

    // The log's record of the answer quotes the server's own words, up to its usual cut.
    const auto records = host().records();
    const std::string quoted = shell::to_json_text(c.notes).substr(0, 40);
    bool quoted_raw = false;
    for (size_t i = logged_before; i < records.size(); ++i) {
      EXPECT_GT(records[i].level, updater::LogLevel::Warn) << records[i].message;
      quoted_raw |= records[i].message.find(quoted) != std::string::npos;
    }
    EXPECT_TRUE(quoted_raw) << quoted;
  }
  // The offer kept for the install is the release as offered, whole.
  EXPECT_EQ(h.call_task("update_install"), ok("null"));
  EXPECT_EQ(mv::test::read_file(image), elf("new"));
}

// One event per chunk the download hands on, after its size check: "downloaded" grows by each
// chunk to the artifact's size, "total" is the announced length or null without one.
TEST_F(UpdateCommands, ProgressEventsFollowTheChunks) {
  const std::string artifact = elf(std::string(600 * 1024, 'a'));
  for (bool content_length : {true, false}) {
    SCOPED_TRACE(content_length ? "Content-Length" : "chunked");
    auto events = std::make_shared<mv::test::EventLog>();
    h.env.events = mv::test::recording_sender(events);
    server.publish(artifact, {}, content_length);
    ASSERT_EQ(h.call_task("update_check").ok, true);
    ASSERT_EQ(h.call_task("update_install"), ok("null"));
    std::vector<std::string> expected;
    const std::string total = content_length ? std::to_string(artifact.size()) : "null";
    for (size_t done = 0; done < artifact.size();) {
      done = std::min(done + updater::kBodyChunkBytes, artifact.size());
      expected.push_back(R"({"downloaded":)" + std::to_string(done) + R"(,"total":)" + total + "}");
    }
    std::vector<std::string> payloads;
    for (const auto& [name, payload] : events->all()) {
      EXPECT_EQ(name, "update-progress");
      payloads.push_back(payload);
    }
    EXPECT_EQ(payloads, expected);
  }
}

#ifdef MORVAST_TEST_HOOKS  // stand-in privilege programs are found in test builds only
TEST_F(UpdateCommands, InstallerFailures) {
  // A Debian package whose every privileged start fails, as when the prompts are refused.
  const std::string programs = dir / "bin";
  mv::test::write_file(programs + "/pkexec", "#!/bin/sh\nexit 126\n");
  mv::test::write_file(programs + "/sudo", "#!/bin/sh\nexit 1\n");
  ::chmod((programs + "/pkexec").c_str(), 0755);
  ::chmod((programs + "/sudo").c_str(), 0755);
  ScopedEnv program_dir("MV_TEST_PROGRAM_DIR", programs.c_str());
  host().bundle = updater::BundleKind::Deb;
  server.publish("!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n",
                 {.platform = "linux-x86_64-deb"});
  ASSERT_EQ(h.call_task("update_check").ok, true);
  EXPECT_EQ(h.call_task("update_install"),
            failed("the system's permission prompt was closed or refused, or the installer "
                   "could not run."));

  host().bundle = updater::BundleKind::AppImage;
  server.publish("not an executable image, though signed well");
  ASSERT_EQ(h.call_task("update_check").ok, true);
  EXPECT_EQ(h.call_task("update_install"), failed("invalid updater binary format"));
  EXPECT_EQ(mv::test::read_file(image), "the running image");
  EXPECT_EQ(host().restarts(), 0);
}
#endif  // MORVAST_TEST_HOOKS

struct ProbeRun {
  std::vector<std::string> args, env, fds;
  std::string cwd;
};

ProbeRun read_probe(const std::string& path) {
  ProbeRun run;
  const std::string text = mv::test::read_file(path);
  for (size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1) {
    const std::string record = text.substr(at, end - at);
    const std::string value = record.substr(record.find('=') + 1);
    if (record.starts_with("arg=")) run.args.push_back(value);
    if (record.starts_with("env=")) run.env.push_back(value);
    if (record.starts_with("cwd=")) run.cwd = value;
    if (record.starts_with("fd=")) run.fds.push_back(value);
  }
  return run;
}

// The signed probe replaces the image that APPIMAGE names and is started as the new version:
// the start arguments less the first, the environment without the old mount folder, OWD as
// its folder, and only the standard descriptors.
TEST_F(UpdateCommands, RelaunchesTheUpdatedAppImage) {
  const std::string probe = mv::test::read_file(MV_UPDATE_PROBE);
  const std::string mount = dir / "mount";
  const std::string out = dir / "probe.out";
  const std::string owd = dir / "owd";
  ASSERT_EQ(::mkdir(owd.c_str(), 0755), 0);
  ScopedEnv appdir_set("APPDIR", mount.c_str());
  ScopedEnv path("PATH", (mount + "/usr/bin:/usr/bin::/bin").c_str());
  ScopedEnv library("LD_LIBRARY_PATH", (mount + "/usr/lib").c_str());
  ScopedEnv display("DISPLAY", ":0");
  ScopedEnv bytes("MV_NOT_UTF8", "caf\xe9:\xff");
  ScopedEnv split("MV_SPLIT", "a::b");
  ScopedEnv probe_out("MV_PROBE_OUT", out.c_str());
  // Left open without close-on-exec: the relaunch must not hand it on.
  const int inherited = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 3);

  const struct {
    const char* what;
    bool owd_exists;
    mode_t image_mode;
  } cases[] = {
      {"started in OWD", true, 0755},
      {"OWD deleted: the image's folder", false, 0755},
      {"an image that cannot be executed", true, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(out.c_str());
    // The probe of the case before may still run from the image: a new file, not a rewrite,
    // which a running program's file refuses.
    ::unlink(image.c_str());
    mv::test::write_file(image, "the running image");
    ::chmod(image.c_str(), c.image_mode);
    const std::string folder = c.owd_exists ? owd : dir / "owd-deleted";
    ScopedEnv owd_env("OWD", folder.c_str());
    auto fresh = std::make_shared<updater::test::FakeHost>();
    fresh->bundle = updater::BundleKind::AppImage;
    fresh->appimage_value = image;
    fresh->executable = image;
    fresh->arguments = host().arguments;
    h.env.updater = fresh;

    server.publish(probe);
    ASSERT_EQ(h.call_task("update_check").ok, true);
    const Answer answer = h.call_task("update_install");
    EXPECT_EQ(mv::test::read_file(image), probe);
    EXPECT_EQ(fresh->restarts(), 0);

    if (c.image_mode == 0644) {
      ASSERT_FALSE(answer.ok);
      const std::string prefix = "the update was installed, but the new version could not be started: ";
      EXPECT_TRUE(answer.text.starts_with(prefix)) << answer.text;
      EXPECT_TRUE(answer.text.ends_with(". Restart morvast.")) << answer.text;
      const std::string reason = answer.text.substr(
          prefix.size(), answer.text.size() - prefix.size() - std::string(". Restart morvast.").size());
      EXPECT_NE(reason.find("Permission denied"), std::string::npos) << reason;
      EXPECT_TRUE(fresh->exits().empty());
      std::vector<std::string> errors;
      for (const auto& r : fresh->records()) {
        if (r.target == kUpdateLogTarget) {
          EXPECT_EQ(r.level, updater::LogLevel::Error);
          errors.push_back(r.message);
        }
      }
      EXPECT_EQ(errors, std::vector<std::string>{"could not start the updated AppImage " + image +
                                                 ": " + reason});
      EXPECT_FALSE(mv::test::lexists(out));
      continue;
    }
    EXPECT_EQ(answer, ok("null"));
    EXPECT_EQ(fresh->exits(), std::vector<int>{0});
    ASSERT_TRUE(mv::test::eventually([&] { return mv::test::lexists(out); }, 10s));
    const ProbeRun run = read_probe(out);
    EXPECT_EQ(run.args, (std::vector<std::string>{image, "--minimized", "two words"}));
    EXPECT_EQ(run.cwd, c.owd_exists ? owd : dir / "images");
    EXPECT_EQ(run.fds, (std::vector<std::string>{"0", "1", "2"}));
    const std::set<std::string> env(run.env.begin(), run.env.end());
    for (const std::string& kept : {std::string("PATH=/usr/bin:/bin"), std::string("DISPLAY=:0"),
                                    std::string("MV_NOT_UTF8=caf\xe9:\xff"),
                                    std::string("MV_SPLIT=a::b"), "OWD=" + folder,
                                    "MV_PROBE_OUT=" + out}) {
      EXPECT_EQ(env.count(kept), 1u) << kept;
    }
    for (const auto& entry : env) {
      EXPECT_FALSE(entry.starts_with("APPDIR=")) << entry;
      EXPECT_FALSE(entry.starts_with("LD_LIBRARY_PATH=")) << entry;
    }
  }
  ::close(inherited);
}

}  // namespace
}  // namespace mv::commands

// The release tool: its trust key, and manifests that the program's checks accept, or refusal
// of a release the program would refuse.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/fake_host.h"
#include "support/loopback_server.h"
#include "support/minisign_files.h"
#include "tests/test_support.h"
#include "updater/check.h"
#include "updater/sidecar.h"
#include "updater/signature.h"
#include "updater/updater.h"
#include "util/base64.h"
#include "webview/record_reader.h"

namespace mv::updater {
namespace {

using mv::test::run_tool;
using mv::test::shell_quoted;
using mv::test::TempDir;

// The tool runs as a program of its own, so the tests judge it by exit status, printed text and
// the files it leaves. The build has to define MV_MVRELEASE as the command to run.
const std::string kTool = MV_MVRELEASE;
// The literal is split after \x7f because a hex escape takes in every hex digit that follows, and
// the E of ELF is one.
constexpr std::string_view kArtifact = "\x7f" "ELF the new image";

std::string without_line_end(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A release folder: the artifact, its minisign files made on libsodium, and a trust key of
// the tool's own.
struct ReleaseFiles {
  // Declared before the members that the constructor body uses: the folder and the minisign pair
  // both exist by the time the body writes the key file and signs.
  TempDir dir;
  test::MinisignKeyPair minisign = test::make_minisign_key_pair();
  std::string trust_public;

  // The artifact and minisign files are written first, then keygen adds trust.key beside them and
  // prints the public half. The status is checked with EXPECT because gtest's ASSERT macros
  // return, which a constructor does not allow.
  ReleaseFiles() {
    mv::test::write_file(dir / "morvast.AppImage", kArtifact);
    mv::test::write_file(dir / "key.pub", test::public_key_file(minisign));
    sign({});
    const auto run = run_tool(kTool + " keygen " + shell_quoted(dir / "trust.key"));
    EXPECT_EQ(run.status, 0) << run.out;
    trust_public = without_line_end(run.out);
  }

  // Writes the signature file again, replacing the one from the constructor. The artifact on disk
  // stays as it was, so passing other bytes here gives a well-formed signature that does not match
  // the file.
  void sign(const test::SignatureOptions& options, std::string_view artifact = kArtifact) {
    test::SignatureOptions o = options;
    // A trusted comment equal to the default counts as not chosen and becomes one naming version
    // 1.2.0, the version manifest() asks for. A case about a missing or different version must
    // therefore bring a comment of its own.
    if (o.trusted_comment == test::SignatureOptions{}.trusted_comment) {
      o.trusted_comment = "timestamp:1767225600\tfile:morvast.AppImage\tversion:1.2.0";
    }
    mv::test::write_file(dir / "morvast.AppImage.minisig",
                         test::signature_file(minisign, artifact, o));
  }

  // The extra text goes onto the command line unquoted, so callers quote their own values, and
  // repeating an option already listed here means giving it twice. The status is left for the
  // caller to check.
  mv::test::ToolRun manifest(const std::string& extra = "") const {
    return run_tool(kTool + " manifest --secret-file " + shell_quoted(dir / "trust.key") +
                    " --platform linux-x86_64-appimage --artifact " +
                    shell_quoted(dir / "morvast.AppImage") +
                    " --url 'https://updates.example/morvast-1.2.0.AppImage?a=1&b=%7E'" +
                    " --signature-file " + shell_quoted(dir / "morvast.AppImage.minisig") +
                    " --pubkey-file " + shell_quoted(dir / "key.pub") +
                    " --version v1.2.0 --sequence 12 --key-id lw-test" + extra);
  }
};

TEST(Mvrelease, KeygenWritesANewSecretFileOnly) {
  TempDir dir;
  const std::string path = dir / "trust.key";
  const auto made = run_tool(kTool + " keygen " + shell_quoted(path));
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string public_key = without_line_end(made.out);
  // 32 key bytes make eleven base64 groups of four characters, the last one padded: 44.
  EXPECT_EQ(public_key.size(), 44u);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so nothing beyond read and
  // write for the owner passes.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // libsodium's secret key ends with its public half.
  std::string secret;
  ASSERT_EQ(base64_append_decoded(without_line_end(mv::test::read_file(path)), secret),
            Error::None);
  // This has to stop the test on a mismatch: substr(32) throws when the text is shorter than 32
  // bytes.
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(test::base64_of(secret.substr(32)), public_key);

  // A second run on the same path must fail and leave the file byte for byte as it was. Replacing
  // it would lose the secret behind a public key that may already be in use.
  const std::string before = mv::test::read_file(path);
  const auto again = run_tool(kTool + " keygen " + shell_quoted(path));
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("File exists"), std::string::npos) << again.out;
  EXPECT_EQ(mv::test::read_file(path), before);

  // The link points at a file that does not exist. The secret must not be created through it at a
  // place the caller did not name.
  mv::test::make_link(dir / "elsewhere", dir / "link.key");
  EXPECT_EQ(run_tool(kTool + " keygen " + shell_quoted(dir / "link.key")).status, 1);
  EXPECT_FALSE(mv::test::lexists(dir / "elsewhere"));

  // The .git folder sits above the folder named for the key. The refusal must also leave no key
  // file behind.
  mv::test::write_file(dir / "checkout/.git/HEAD", "ref: refs/heads/main\n");
  const auto in_checkout = run_tool(kTool + " keygen " + shell_quoted(dir / "checkout/sub/k"));
  EXPECT_EQ(in_checkout.status, 1);
  EXPECT_FALSE(mv::test::lexists(dir / "checkout/sub/k"));
}

// The manifest reads as the program reads it, and its sidecar passes the program's checks
// under the tool's trust key, bound to the URL text exactly as published.
TEST(Mvrelease, ManifestPassesTheProgramsChecks) {
  ReleaseFiles files;
  const auto run = files.manifest(" --rollout-percent 100 --rollout-started-at "
                                  "2026-01-01T00:00:00Z --notes 'Fixes.' --date "
                                  "2026-01-01T00:00:00Z");
  ASSERT_EQ(run.status, 0) << run.out;
  auto manifest = shell::parse_json(run.out);
  ASSERT_TRUE(manifest.ok()) << run.out;
  const shell::JsonValue& root = *manifest;
  // Keys and items are parallel lists, so the index of a key finds its value; a missing key gives
  // null. The cast gives both returns the same type, which the lambda's deduced return type needs.
  auto member = [](const shell::JsonValue& object, std::string_view key) {
    for (size_t i = 0; i < object.keys.size(); ++i) {
      if (object.keys[i] == key) return &object.items[i];
    }
    return static_cast<const shell::JsonValue*>(nullptr);
  };
  ASSERT_NE(member(root, "version"), nullptr);
  // The tool was given v1.2.0; the manifest carries the version without the v.
  EXPECT_EQ(member(root, "version")->text, "1.2.0");
  const shell::JsonValue* platforms = member(root, "platforms");
  ASSERT_NE(platforms, nullptr);
  ASSERT_EQ(platforms->keys, std::vector<std::string>{"linux-x86_64-appimage"});
  const shell::JsonValue& entry = platforms->items[0];
  const std::string url = member(entry, "url")->text;
  const std::string signature = member(entry, "signature")->text;
  EXPECT_EQ(url, "https://updates.example/morvast-1.2.0.AppImage?a=1&b=%7E");
  EXPECT_TRUE(verify_artifact_signature({test::base64_of(test::public_key_file(files.minisign)),
                                         signature, "1.2.0", true, false},
                                        kArtifact)
                  .ok());
  auto sidecar = shell::read_json_value<std::optional<Sidecar>>(*member(root, "lw"));
  ASSERT_TRUE(sidecar.ok()) << sidecar.error();
  ASSERT_TRUE(sidecar->has_value());
  EXPECT_EQ((*sidecar)->sequence, 12u);
  // No channel was passed to the tool, so this is the value that results by default.
  EXPECT_EQ((*sidecar)->channel, "stable");
  EXPECT_EQ((*sidecar)->sig.key_id, "lw-test");

  test::FakeHost host;
  TempDir state;
  Updater u;
  u.host = &host;
  u.app_id = "com.larchfieldworks.morvast";
  u.current_version = webview::SemVer{1, 0, 4, "", ""};
  u.config.require_sidecar = true;
  // The id is the one manifest() passes as --key-id, paired with the public key that keygen
  // printed.
  u.config.trust_list = TrustList{{TrustKey{"lw-test", files.trust_public, std::nullopt}}, {}};
  u.storage = std::make_shared<UpdaterStorage>(UpdaterStorage{state / "lw-updater"});
  const SidecarSubject subject{"1.2.0", "linux-x86_64-appimage", url, signature};
  auto checked = check_release_sidecar(u, *sidecar, subject, host.now);
  ASSERT_TRUE(checked.ok()) << checked.error().text();
  ASSERT_TRUE(checked->has_value());
  EXPECT_TRUE((*checked)->verified);
  // %7E and ~ are the same character once decoded, yet this URL must fail: the signature covers
  // the text, so a URL that was normalized on the way would no longer match.
  const std::string other_url = "https://updates.example/morvast-1.2.0.AppImage?a=1&b=~";
  EXPECT_FALSE(check_release_sidecar(u, *sidecar, {"1.2.0", "linux-x86_64-appimage", other_url,
                                                   signature},
                                     host.now)
                   .ok());
}

// The tool's manifest, served as the update server would serve it, is offered by the check to
// an AppImage installation trusting the tool's key; a Debian installation finds no entry of its
// own in it.
TEST(Mvrelease, ManifestIsOfferedByTheCheck) {
  ReleaseFiles files;
  const auto run = files.manifest(" --notes 'Fixes.'");
  ASSERT_EQ(run.status, 0) << run.out;
  test::LoopbackServer server;
  server.answer("/updates/linux-x86_64-appimage/1.0.4", 200, run.out);
  server.answer("/updates/linux-x86_64-deb/1.0.4", 200, run.out);
  for (BundleKind kind : {BundleKind::AppImage, BundleKind::Deb}) {
    test::FakeHost host;
    host.bundle = kind;
    // A new state folder for each pass keeps the sequence stored by the AppImage check away from
    // the Debian one.
    TempDir state;
    Updater u;
    u.host = &host;
    // %7B%7B and %7D%7D are the encoded double braces around the placeholders. Filled in for the
    // AppImage pass, the path is /updates/linux-x86_64-appimage/1.0.4, which the server answers.
    u.endpoints = {server.url("/updates/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D-"
                              "%7B%7Bbundle_type%7D%7D/%7B%7Bcurrent_version%7D%7D")};
    u.executable_path = state / "morvast.AppImage";
    u.current_version = webview::SemVer{1, 0, 4, "", ""};
    u.app_id = "com.larchfieldworks.morvast";
    u.config.pubkey = test::base64_of(test::public_key_file(files.minisign));
    u.config.dangerous_insecure_transport_protocol = true;  // the loopback server is plain HTTP
    u.config.require_sidecar = true;
    u.config.trust_list = TrustList{{TrustKey{"lw-test", files.trust_public, std::nullopt}}, {}};
    u.storage = std::make_shared<UpdaterStorage>(UpdaterStorage{state / "lw-updater"});
    auto checked = updater_check(u);
    if (kind == BundleKind::AppImage) {
      ASSERT_TRUE(checked.ok()) << checked.error().text();
      ASSERT_TRUE(checked->has_value());
      EXPECT_EQ((*checked)->version, "1.2.0");
      EXPECT_EQ((*checked)->notes, "Fixes.");
      EXPECT_TRUE((*checked)->sidecar.verified);
      EXPECT_EQ((*checked)->sidecar.sequence, 12u);
      EXPECT_TRUE(verify_artifact_signature(**checked, kArtifact).ok());
      // An accepted check records the sequence under the app id and channel, joined by a bar.
      EXPECT_EQ(mv::test::read_file(state / "lw-updater/sequences.json"),
                "{\n  \"com.larchfieldworks.morvast|stable\": 12\n}");
    } else {
      // Both the bundle's own key and the general one are tried, and the manifest's single entry
      // is for linux-x86_64-appimage.
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().text(),
                "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` "
                "were found in the response `platforms` object");
    }
  }
}

// What the program would refuse at install time, the tool refuses before publishing.
TEST(Mvrelease, RefusesAReleaseTheProgramWouldRefuse) {
  const struct {
    const char* name;
    test::SignatureOptions options;
    std::string signed_bytes;
    std::string complaint;
  } cases[] = {
      {"no version field", {.trusted_comment = "timestamp:1767225600\tfile:morvast.AppImage"},
       std::string(kArtifact), UpdaterError::unsigned_version().text()},
      {"another version", {.trusted_comment = "version:1.2.1"}, std::string(kArtifact),
       UpdaterError::signed_version_mismatch("1.2.1", "1.2.0").text()},
      {"over other bytes", {}, "other bytes", "The signature verification failed"},
      {"legacy", {.algorithm = "Ed"}, std::string(kArtifact),
       UpdaterError::legacy_signature().text()},
  };
  // The legacy case and the one over other bytes keep the default comment, which sign() turns into
  // one with the right version, so the version is not what they fail on. Comparing the whole
  // output also shows that no manifest was printed beside the complaint.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseFiles files;
    files.sign(c.options, c.signed_bytes);
    const auto run = files.manifest();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "mvrelease: the signature does not pass the program's check: " +
                           c.complaint + "\n");
  }
  // The signature is good here, so the option values are what is refused. 256 would become 0 if
  // cut to eight bits before its range was checked. Exit status 2 sets a faulty command line apart
  // from a refused value, which gives 1.
  ReleaseFiles files;
  EXPECT_EQ(files.manifest(" --rollout-percent 256").status, 1);
  EXPECT_EQ(files.manifest(" --expires tomorrow").status, 1);
  EXPECT_EQ(files.manifest(" --sequence 7").status, 2);  // given twice
}

}  // namespace
}  // namespace mv::updater

// The signed release sidecar: how "lw" is read, the canonical bytes its signature covers, and
// every outcome of the checks with its log records. Keys and signatures are made at test time.
#include "updater/sidecar.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/fake_host.h"
#include "support/minisign_files.h"
#include "tests/test_support.h"
#include "updater/curve_point.h"
#include "updater/release.h"
#include "updater/sidecar_state.h"
#include "updater/updater.h"
#include "util/json_writer.h"

namespace mv::updater {
namespace {

using test::base64_of;
using test::FakeHost;
using test::MinisignKeyPair;

// Three things depend on this id: the `app` member of the signed payload, the hash behind the
// rollout bucket, and the keys of the history, which read `app|channel`.
constexpr std::string_view kApp = "com.larchfieldworks.morvast";
// The curve and canonical form tests get expected values from this interpreter, so that these do
// not come from the code under test.
constexpr std::string_view kPython = "/usr/bin/python3";

// The release every check here is for; the manifest fields the signature binds.
struct Release {
  // Changing one of these four fields after signing has to break the sidecar's signature.
  // `signature` is the manifest's own signature, covered here as mere text; it is not the Ed25519
  // signature of the sidecar.
  std::string version = "1.2.0";
  std::string platform = "linux-x86_64-appimage";
  std::string url = "https://updates.example/morvast-1.2.0.AppImage";
  std::string signature = "dW50cnVzdGVkIGNvbW1lbnQ=";
  SidecarSubject subject() const { return {version, platform, url, signature}; }
};

SignedPayload payload_of(const Sidecar& s, const Release& r) {
  return signed_payload(kApp, r.subject(), s);
}

// Signs `s` for `r`, as the release tool does.
void sign(Sidecar& s, const Release& r, const MinisignKeyPair& key, std::string key_id = "k1") {
  // The id is the caller's to choose, so that a case can name a key the trust list lacks. It is no
  // part of the payload, so the signature does not cover it.
  s.sig.key_id = std::move(key_id);
  // The bytes are taken from the fields as they stand now. A test that wants a valid signature has
  // to finish its changes to `s` and `r` first; one that wants a mismatch makes them afterwards.
  UpdaterResult<std::string> bytes = canonical_payload_bytes(payload_of(s, r));
  // A failed ASSERT leaves this helper, not the test that called it; the test then goes on with
  // the signature the sidecar had before.
  ASSERT_TRUE(bytes.ok());
  s.sig.ed25519 = base64_of(test::detached(*bytes, key.secret_key));
}

// Folds the layers of the result into one text to compare: an error, an empty optional for a
// release held back by its rollout, or a status, where "advisory" means that the signature was not
// verified.
std::string outcome(const UpdaterResult<std::optional<SidecarStatus>>& r) {
  if (!r) return r.error().text();
  if (!*r) return "not offered yet";
  return (*r)->verified ? "verified" : "advisory";
}

std::vector<std::string> lines_of(const FakeHost& host) {
  // Indexed by the numeric value of the level, so the names have to stay in the order of the
  // LogLevel enum.
  static constexpr const char* kLevels[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::vector<std::string> lines;
  for (const test::LogRecord& r : host.records()) {
    lines.push_back(std::string(kLevels[static_cast<int>(r.level)]) + " " + r.target + ": " +
                    r.message);
  }
  return lines;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty: it would be found over and over without an end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The bucket of the formula, computed here on its own to pick install ids.
int bucket_of(std::string_view id, std::string_view version) {
  // The three parts are joined without a separator, in this order; another order would give
  // another bucket.
  std::string input = std::string(id) + std::string(kApp) + std::string(version);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  uint64_t head = 0;
  // The first eight bytes of the digest, highest first, form the number whose remainder by 100 is
  // the bucket, hence 0 to 99.
  for (int i = 0; i < 8; ++i) head = (head << 8) | digest[i];
  return static_cast<int>(head % 100);
}

// Tries install-0, install-1 and so on until the hash lands in the bucket, about a hundred tries
// on average. A bucket outside 0 to 99 would loop without end. `version` has to be that of the
// release under check, or the id falls into some other bucket there.
std::string id_in_bucket(int bucket, std::string_view version = "1.2.0") {
  for (int i = 0;; ++i) {
    std::string id = "install-" + std::to_string(i);
    if (bucket_of(id, version) == bucket) return id;
  }
}

// The first y >= 2 for which x^2 = (y^2 - 1) / (d y^2 + 1) has no root, found with Python's
// integers, as the 32 bytes of its encoding.
std::string key_off_the_curve() {
  // The script divides by multiplying with the power p - 2, which is the inverse modulo the prime
  // p. A number other than zero has no square root modulo p exactly when its power (p - 1) / 2
  // equals p - 1.
  const std::string y = mv::test::run_command(
      std::string(kPython) +
      " -c 'p = 2**255 - 19\n"
      "d = -121665 * pow(121666, p - 2, p) % p\n"
      "for y in range(2, 1000):\n"
      "    x2 = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p\n"
      "    if pow(x2, (p - 1) // 2, p) == p - 1:\n"
      "        print(y)\n"
      "        break'");
  unsigned long value = std::stoul(y);
  std::string bytes(32, '\0');
  // The encoding holds y with its lowest byte first. y is below 1000, so two bytes carry it, and
  // the top bit of the last byte, the sign of x, stays 0.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// Common ground of the sidecar checks: a key pair listed as `k1`, a sidecar for channel stable
// with sequence 5, a release, and a state folder that does not exist yet. sidecar_ starts
// unsigned, so a test that expects "verified" has to call sign() after setting its fields.
class SidecarCheck : public ::testing::Test {
 protected:
  SidecarCheck() {
#ifdef MORVAST_TEST_HOOKS
    // The substitute id lives as long as the process; one left by an earlier test would decide the
    // buckets of this one.
    reset_substitute_install_id();
#endif
    config_.require_sidecar = true;
    // key_ is a member, so it is made before this body runs. k1 has no end of validity, and the
    // list of revoked ids is empty.
    config_.trust_list = TrustList{{TrustKey{"k1", base64_of(key_.public_key), std::nullopt}}, {}};
    sidecar_.channel = "stable";
    sidecar_.sequence = 5;
  }

  // The updater borrows host_ by plain pointer. Replacing host_ leaves an earlier updater pointing
  // at a destroyed host, so the tests build a new updater after each replacement.
  Updater updater(const ConfigWire& config, std::optional<std::string> folder) {
    Updater u;
    u.host = host_.get();
    u.app_id = kApp;
    // Minimum versions are measured against this 1.0.4: a sidecar asking for 1.0.5 makes the
    // release required, one asking for 1.0.3 does not.
    u.current_version = webview::SemVer{1, 0, 4, "", ""};
    u.config = config;
    u.storage = std::make_shared<UpdaterStorage>(UpdaterStorage{std::move(folder)});
    return u;
  }

  std::string folder() const { return dir_ / "lw-updater"; }
  std::string history_path() const { return folder() + "/sequences.json"; }

  // Held by pointer so that a loop can put a new host in its place and start again with no
  // records.
  std::unique_ptr<FakeHost> host_ = std::make_unique<FakeHost>();
  mv::test::TempDir dir_;
  MinisignKeyPair key_ = test::make_minisign_key_pair();
  ConfigWire config_;
  Sidecar sidecar_;
  Release release_;
};

TEST_F(SidecarCheck, WithoutASidecar) {
  config_.require_sidecar = true;
  auto refused = check_release_sidecar(updater(config_, folder()), std::nullopt,
                                       release_.subject(), host_->now);
  EXPECT_EQ(outcome(refused),
            "the manifest carries no `lw` sidecar but `requireSidecar` is set; refusing an "
            "unsigned release");
  EXPECT_TRUE(host_->records().empty());

  // Without the requirement a missing sidecar is no error: the release is offered with a status
  // left at its defaults and one debug line. Neither this path nor the refusal above creates the
  // state folder.
  config_.require_sidecar = false;
  auto offered = check_release_sidecar(updater(config_, folder()), std::nullopt,
                                       release_.subject(), host_->now);
  ASSERT_TRUE(offered.ok() && offered->has_value());
  EXPECT_EQ(**offered, SidecarStatus{});
  EXPECT_EQ(lines_of(*host_), std::vector<std::string>{
                                 "DEBUG lw_updater::sidecar: manifest carries no `lw` sidecar; "
                                 "nothing to verify"});
  EXPECT_FALSE(mv::test::lexists(folder()));
}

// No trust list, or one without keys: nothing is checked, whatever the sidecar says, and
// nothing is read or written; requireSidecar is met by any sidecar.
TEST_F(SidecarCheck, WithoutTrustKeysASidecarIsOnlyAdvisory) {
  // With keys to check against, the garbled signature would already stop this release, and so
  // would the past expiry. Here the values are copied into the status without being judged.
  sidecar_.sig = {"k7", "garbage"};
  sidecar_.expires = "2020-01-01T00:00:00Z";
  sidecar_.minimum_version = "9.0.0";
  sidecar_.rollout = Rollout{0, std::nullopt};
  sidecar_.channel = "beta";
  for (bool no_keys : {false, true}) {
    SCOPED_TRACE(no_keys ? "no keys" : "no trust list");
    host_ = std::make_unique<FakeHost>();
    // A copy, because the first round removes the trust list and the second still needs it to
    // empty its keys.
    ConfigWire config = config_;
    if (no_keys) {
      config.trust_list->keys.clear();
    } else {
      config.trust_list.reset();
    }
    auto r = check_release_sidecar(updater(config, folder()), sidecar_, release_.subject(),
                                   host_->now);
    ASSERT_TRUE(r.ok() && r->has_value()) << outcome(r);
    // Whether it was verified, and the bucket, stay at their defaults: no signature was checked
    // and no bucket computed, although the sidecar has a rollout.
    SidecarStatus expected;
    expected.channel = "beta";
    expected.sequence = 5;
    expected.rollout_percent = 0;
    expected.key_id = "k7";
    expected.expires = "2020-01-01T00:00:00Z";
    expected.minimum_version = "9.0.0";
    EXPECT_EQ(**r, expected);
    EXPECT_EQ(lines_of(*host_),
              std::vector<std::string>{
                  "DEBUG lw_updater::sidecar: manifest carries a `lw` sidecar but no trust list "
                  "is configured; treating it as advisory (channel/sequence/expiry/rollout not "
                  "enforced)"});
    EXPECT_FALSE(mv::test::lexists(folder()));
  }
}

TEST_F(SidecarCheck, RefusalsAndOffersInTheirOrder) {
  const std::string refused = "the update's `lw` sidecar was refused: ";
  const std::string mismatch = refused + "sidecar signature does not verify";
  const std::string pair = std::string(kApp) + "|stable";
  // stored7 is compact while recorded5 has the indented form that the code writes. Comparing the
  // file byte for byte therefore also shows whether it was rewritten: when 7 meets a stored 7, the
  // compact text must still be there.
  const std::string stored7 = "{\"" + pair + "\":7}";
  const std::string recorded5 = "{\n  \"" + pair + "\": 5\n}";
  // Base64 of 31, 32 or 33 bytes is 44 characters long in each case, so the length of the text
  // cannot give a wrong key away; the decoded size has to.
  const auto key_bytes = [](size_t n) { return base64_of(std::string(n, '\x07')); };
  const std::string off_curve = base64_of(key_off_the_curve());

  // The defaults describe a valid sidecar, and a case names just what departs from them.
  // `before_signing` changes values that the signature then covers; `after_signing` changes things
  // behind its back, which is how the mismatches arise.
  struct Case {
    const char* name;
    std::function<void(ConfigWire&)> config = [](ConfigWire&) {};
    std::function<void(Sidecar&)> before_signing = [](Sidecar&) {};
    std::function<void(Sidecar&, Release&)> after_signing = [](Sidecar&, Release&) {};
    std::string history_before = "";  // "sequences.json" before the check; empty: none
    std::string expected = "verified";
    std::vector<std::string> records = {};  // {path} stands for the history's path
    std::string history_after = "";    // empty: as before
    std::string key_id = "k1";
  };
  // The host's clock stands at 2026-01-01T00:00:00Z. The two limits differ at the edge: a key is
  // still good at its `notAfter`, while a release is refused at its `expires`. Offsets count:
  // 00:59:59+01:00 is one second in the past, and 01:00:00+01:00 is the present moment. Revoked
  // ids are looked up before the keys, so a revoked id without a key is reported as revoked, not
  // as unknown.
  const std::vector<Case> cases = {
      {.name = "verified and recorded", .history_after = recorded5},
      {.name = "revoked beats known",
       .config = [](ConfigWire& c) { c.trust_list->revoked = {"k1"}; },
       .expected = refused + "sidecar signed by revoked key `k1`"},
      {.name = "revoked without a key",
       .config = [](ConfigWire& c) { c.trust_list->revoked = {"old"}; },
       .expected = refused + "sidecar signed by revoked key `old`",
       .key_id = "old"},
      {.name = "unknown key", .expected = refused + "sidecar signed by unknown key `k9`",
       .key_id = "k9"},
      {.name = "notAfter at the current time",
       .config = [](ConfigWire& c) { c.trust_list->keys[0].not_after = "2026-01-01T00:00:00Z"; },
       .history_after = recorded5},
      {.name = "notAfter a second before, as written",
       .config =
           [](ConfigWire& c) { c.trust_list->keys[0].not_after = "2026-01-01T00:59:59+01:00"; },
       .expected = refused + "sidecar signed by key `k1` whose validity ended "
                             "2026-01-01T00:59:59+01:00"},
      {.name = "notAfter no timestamp",
       .config = [](ConfigWire& c) { c.trust_list->keys[0].not_after = "next year"; },
       .expected = refused + "`notAfter` is not a valid RFC 3339 timestamp: next year"},
      {.name = "key not base64",
       .config = [](ConfigWire& c) { c.trust_list->keys[0].public_key = "not base64"; },
       .expected = refused + "trust list key `k1` has an unusable publicKey: Invalid symbol 32, "
                             "offset 3."},
      {.name = "key of 31 bytes",
       .config = [&](ConfigWire& c) { c.trust_list->keys[0].public_key = key_bytes(31); },
       .expected = refused + "trust list key `k1` has an unusable publicKey: expected base64 of "
                             "32 bytes, got 44 characters"},
      {.name = "key of 33 bytes",
       .config = [&](ConfigWire& c) { c.trust_list->keys[0].public_key = key_bytes(33); },
       .expected = refused + "trust list key `k1` has an unusable publicKey: expected base64 of "
                             "32 bytes, got 44 characters"},
      {.name = "key off the curve",
       .config = [&](ConfigWire& c) { c.trust_list->keys[0].public_key = off_curve; },
       .expected = refused + "trust list key `k1` has an unusable publicKey: signature error"},
      {.name = "signature not base64",
       .after_signing = [](Sidecar& s, Release&) { s.sig.ed25519 = "%%%%"; },
       .expected = refused + "sidecar signature is not a base64 64-byte Ed25519 signature: "
                             "Invalid symbol 37, offset 0."},
      {.name = "signature of 63 bytes",
       .after_signing =
           [](Sidecar& s, Release&) { s.sig.ed25519 = base64_of(std::string(63, 'x')); },
       .expected = refused + "sidecar signature is not a base64 64-byte Ed25519 signature: "
                             "expected 64 bytes"},
      {.name = "download URL one character longer",
       .after_signing = [](Sidecar&, Release& r) { r.url += "x"; },
       .expected = mismatch},
      {.name = "channel changed",
       .after_signing = [](Sidecar& s, Release&) { s.channel = "beta"; },
       .expected = mismatch},
      {.name = "another platform key (a deb installation)",
       .after_signing = [](Sidecar&, Release& r) { r.platform = "linux-x86_64-deb"; },
       .expected = mismatch},
      {.name = "rollout added",
       .after_signing = [](Sidecar& s, Release&) { s.rollout = Rollout{100, std::nullopt}; },
       .expected = mismatch},
      {.name = "expires at the current time",
       .before_signing = [](Sidecar& s) { s.expires = "2026-01-01T01:00:00+01:00"; },
       .expected = refused + "the release expired at 2026-01-01T01:00:00+01:00 (now "
                             "2026-01-01T00:00:00Z)"},
      {.name = "expires a second later",
       .before_signing = [](Sidecar& s) { s.expires = "2026-01-01T00:00:01Z"; },
       .history_after = recorded5},
      {.name = "expires no timestamp",
       .before_signing = [](Sidecar& s) { s.expires = "soon"; },
       .expected = refused + "`expires` is not a valid RFC 3339 timestamp: soon"},
      {.name = "sequence 6 after 7",
       .before_signing = [](Sidecar& s) { s.sequence = 6; },
       .history_before = stored7,
       .expected = "the release carries sequence 6 for channel `stable`, older than the 7 this "
                   "installation already accepted; refusing a replayed feed"},
      {.name = "sequence 7 after 7: nothing written",
       .before_signing = [](Sidecar& s) { s.sequence = 7; },
       .history_before = stored7},
      {.name = "sequence 8 after 7",
       .before_signing = [](Sidecar& s) { s.sequence = 8; },
       .history_before = stored7,
       .history_after = "{\n  \"" + pair + "\": 8\n}"},
      {.name = "an entry of another type is ignored",
       .history_before = "{\"" + pair + "\":\"9\",\"other|x\":[1,{\"b\":null,\"a\":true}]}",
       .history_after = "{\n  \"" + pair + "\": 5,\n  \"other|x\": [\n    1,\n    {\n      " +
                        "\"a\": true,\n      \"b\": null\n    }\n  ]\n}"},
      {.name = "history holding []",
       .history_before = "[]",
       .records = {"WARN lw_updater::sidecar: ignoring unreadable updater sequence history at "
                   "{path}: invalid type: sequence, expected a map"},
       .history_after = recorded5},
      {.name = "history that is no JSON",
       .history_before = "{\"a\":",
       .records = {"WARN lw_updater::sidecar: ignoring unreadable updater sequence history at "
                   "{path}: "},  // the parser's message follows
       .history_after = recorded5},
      {.name = "history not UTF-8: unreadable, without a record",
       .history_before = "{\"\xff\":1}",
       .history_after = recorded5},
      {.name = "another channel configured",
       .config = [](ConfigWire& c) { c.channel = "beta"; },
       .records = {"WARN lw_updater::sidecar: the release was published to channel `stable` "
                   "but this installation follows `beta`; offering it anyway because its "
                   "signature is valid"},
       .history_after = recorded5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case, since a sequence recorded by one would count in the cases
    // after it.
    mv::test::TempDir state;
    const std::string folder = state / "lw-updater";
    const std::string path = folder + "/sequences.json";
    if (!c.history_before.empty()) mv::test::write_file(path, c.history_before);
    host_ = std::make_unique<FakeHost>();
    // Config, sidecar and release are copied, so that what one case changes does not reach the
    // next.
    ConfigWire config = config_;
    c.config(config);
    Sidecar sidecar = sidecar_;
    Release release = release_;
    c.before_signing(sidecar);
    sign(sidecar, release, key_, c.key_id);
    c.after_signing(sidecar, release);

    auto r = check_release_sidecar(updater(config, folder), sidecar, release.subject(), host_->now);
    EXPECT_EQ(outcome(r), c.expected);
    std::vector<std::string> lines = lines_of(*host_);
    // A different count stops the test here, before the loop uses one index for both lists.
    ASSERT_EQ(lines.size(), c.records.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(replace_all(c.records[i], "{path}", path))) << lines[i];
    }
    // A refused release must leave the file as it was. Where neither text is given, the check has
    // to end without creating a history at all.
    const std::string after = c.history_after.empty() ? c.history_before : c.history_after;
    if (after.empty()) {
      EXPECT_FALSE(mv::test::lexists(path));
    } else {
      EXPECT_EQ(mv::test::read_file(path), after);
    }
    EXPECT_FALSE(mv::test::lexists(folder + "/sequences.tmp"));
    if (r.ok() && r->has_value()) {
      EXPECT_TRUE((*r)->verified);
      EXPECT_EQ((*r)->key_id, c.key_id);
      EXPECT_EQ((*r)->sequence, sidecar.sequence);
      EXPECT_EQ((*r)->bucket, std::nullopt);  // no rollout
    }
  }
}

// Percent 25: bucket 24 is offered, bucket 25 held back unless the release is required, by
// its own flag or by a minimum version above the running 1.0.4.
TEST_F(SidecarCheck, StagedRollout) {
  const std::string held =
      "INFO lw_updater::updater: release 1.2.0 is staged at 25% and this installation is in "
      "bucket 25; not offering it yet";
  const std::string banana =
      "WARN lw_updater::sidecar: sidecar `minimumVersion` banana is not valid semver";
  // Buckets count from 0, so 24 is the last one inside 25% and 25 the first outside. Leading v's
  // are dropped, so vv1.0.4 equals the running version and requires nothing. A minimum that is no
  // version is compared as text after a warning: "banana" sorts above "1.0.4" and forces the
  // offer, while "0" sorts below it and the release stays held, with the warning logged before the
  // line about the bucket.
  const struct {
    int bucket;
    bool critical;
    std::optional<std::string> minimum;
    std::string expected;
    std::vector<std::string> records;
  } cases[] = {
      {24, false, std::nullopt, "verified", {}},
      {25, false, std::nullopt, "not offered yet", {held}},
      {25, true, std::nullopt, "verified", {}},
      {25, false, "v1.0.5", "verified", {}},
      {25, false, "vv1.0.4", "not offered yet", {held}},
      {25, false, "1.0.3", "not offered yet", {held}},
      // Not a version: "1.0.4" sorts before "banana" as text.
      {25, false, "banana", "verified", {banana}},
      {25, false, "0", "not offered yet", {"WARN lw_updater::sidecar: sidecar `minimumVersion` 0 "
                                           "is not valid semver", held}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bucket) + (c.critical ? " critical " : " ") +
                 c.minimum.value_or("-"));
    mv::test::TempDir state;
    const std::string folder = state / "lw-updater";
    // The stored id is picked to hash into the wanted bucket for 1.2.0, which makes the outcome of
    // the rollout certain.
    mv::test::write_file(folder + "/install-id", id_in_bucket(c.bucket));
    host_ = std::make_unique<FakeHost>();
    Sidecar sidecar = sidecar_;
    sidecar.rollout = Rollout{25, "2026-01-01T00:00:00Z"};
    sidecar.critical = c.critical;
    sidecar.minimum_version = c.minimum;
    // Signed last, since rollout, critical and minimum version are part of the payload.
    sign(sidecar, release_, key_);
    auto r = check_release_sidecar(updater(config_, folder), sidecar, release_.subject(),
                                   host_->now);
    EXPECT_EQ(outcome(r), c.expected);
    EXPECT_EQ(lines_of(*host_), c.records);
    if (r.ok() && r->has_value()) {
      EXPECT_EQ((*r)->rollout_percent, 25);
      EXPECT_EQ((*r)->bucket, c.bucket);
      // The sequence is recorded when the release is offered and not when it is held back, so the
      // history keeps to what this installation accepted.
      EXPECT_TRUE(mv::test::lexists(folder + "/sequences.json"));
    } else {
      EXPECT_FALSE(mv::test::lexists(folder + "/sequences.json")) << "held back, yet recorded";
    }
  }
}

TEST_F(SidecarCheck, PercentZeroHoldsEveryoneBackAndAboveNinetyNineNoOne) {
  for (int percent : {0, 100, 255}) {
    SCOPED_TRACE(percent);
    mv::test::TempDir state;
    // The ids sit at the edges. Bucket 0 is the first to be let in, so 0% must hold back even that
    // one; bucket 99 is the last, so 100% must reach it. 255, the largest value the field can
    // hold, is no error and acts like 100.
    mv::test::write_file(state / "lw-updater/install-id", id_in_bucket(percent == 0 ? 0 : 99));
    Sidecar sidecar = sidecar_;
    sidecar.rollout = Rollout{static_cast<uint8_t>(percent), std::nullopt};
    sign(sidecar, release_, key_);
    auto r = check_release_sidecar(updater(config_, state / "lw-updater"), sidecar,
                                   release_.subject(), host_->now);
    EXPECT_EQ(outcome(r), percent == 0 ? "not offered yet" : "verified");
  }
}

// The id is the file's text trimmed; the bucket is fixed for it, the app and the version, and
// moves with the version.
TEST_F(SidecarCheck, BucketFollowsTheStoredInstallId) {
  mv::test::write_file(folder() + "/install-id", "  abc \n");
  std::set<int> buckets;
  // The version is part of the hash, so one installation is not among the first for each release.
  // If the ten versions all fell into one bucket, the version would have been left out of it.
  for (int patch = 0; patch < 10; ++patch) {
    const std::string version = "1.2." + std::to_string(patch);
    const int bucket =
        rollout_bucket(*host_, UpdaterStorage{folder()}, kApp, version);
    // The expected bucket is that of the bare abc, without the blanks and the newline around it in
    // the file.
    EXPECT_EQ(bucket, bucket_of("abc", version)) << version;
    buckets.insert(bucket);
  }
  EXPECT_GT(buckets.size(), 1u);
  EXPECT_EQ(mv::test::read_file(folder() + "/install-id"), "  abc \n");  // never rewritten
  EXPECT_TRUE(host_->records().empty());
}

// A missing or empty id is made once, stored as 32 hexadecimal digits, and used from then on.
TEST_F(SidecarCheck, InstallIdIsCreatedOnceWhenMissingOrEmpty) {
  // "missing" is a label for the round that writes no file. The other round writes a blank and a
  // newline, which trim to an empty id.
  for (const char* before : {"", "missing"}) {
    SCOPED_TRACE(before);
    mv::test::TempDir state;
    const std::string path = state / "lw-updater/install-id";
    if (std::string_view(before).empty()) mv::test::write_file(path, " \n");
    host_->random_byte = 0xa7;
    const int first = rollout_bucket(*host_, UpdaterStorage{state / "lw-updater"}, kApp, "1.2.0");
    std::string id;
    for (int i = 0; i < 16; ++i) id += "a7";
    EXPECT_EQ(mv::test::read_file(path), id);
    // A second id would now be 01 sixteen times. The unchanged bucket, and the file that still
    // gives it, show that the stored id was used.
    host_->random_byte = 0x01;
    EXPECT_EQ(rollout_bucket(*host_, UpdaterStorage{state / "lw-updater"}, kApp, "1.2.0"), first);
    EXPECT_EQ(first, bucket_of(mv::test::read_file(path), "1.2.0"));
    EXPECT_FALSE(mv::test::lexists(state / "lw-updater/install-id.tmp"));
    EXPECT_TRUE(host_->records().empty());
  }
}

// The folder cannot be made (a file stands where it would go): both stores warn, reading the
// missing history says nothing, and the process's substitute id gives one bucket to every
// check.
TEST_F(SidecarCheck, StateFolderThatCannotBeCreated) {
  mv::test::write_file(dir_ / "file", "x");
  const std::string folder = dir_ / "file/lw-updater";
  // A bucket is computed for a sidecar with a rollout and not without one. 100% makes the check
  // ask for the install id and still offer the release.
  sidecar_.rollout = Rollout{100, std::nullopt};
  sign(sidecar_, release_, key_);
  std::optional<uint8_t> bucket;
  // Two checks with separate hosts in one process: the substitute id has to outlast the host whose
  // random bytes made it.
  for (int round = 0; round < 2; ++round) {
    host_ = std::make_unique<FakeHost>();
    host_->random_byte = static_cast<uint8_t>(0x10 + round);  // a second id would differ
    auto r = check_release_sidecar(updater(config_, folder), sidecar_, release_.subject(),
                                   host_->now);
    ASSERT_EQ(outcome(r), "verified");
    if (round == 0) bucket = (*r)->bucket;
    EXPECT_EQ((*r)->bucket, bucket);
#ifdef MORVAST_TEST_HOOKS  // the substitute was made here, from the first random bytes
    // The value can be foretold because the constructor reset the substitute. In a build without
    // the hooks an earlier test may have fixed it already, so there the two rounds are just
    // compared with each other.
    std::string first_id;
    for (int i = 0; i < 16; ++i) first_id += "10";
    EXPECT_EQ((*r)->bucket, bucket_of(first_id, "1.2.0"));
#endif
    const std::string io = "Not a directory (os error 20)";
    // The id's warning comes first because the rollout is decided before the sequence is recorded.
    // Failing to store either one costs a warning and not the offer, and the second round warns
    // again.
    EXPECT_EQ(lines_of(*host_),
              (std::vector<std::string>{
                  "WARN lw_updater::sidecar: could not persist the updater install id at " +
                      folder + "/install-id: " + io +
                      "; using a per-process id, so staged-rollout buckets will not be stable "
                      "across launches",
                  "WARN lw_updater::sidecar: could not persist the updater sequence history at " +
                      folder + "/sequences.json: " + io +
                      "; replay protection is unavailable until it can be written"}));
  }
}

// Eight checks at once, each offering its own sequence: the history reads afterwards and holds
// the highest.
TEST_F(SidecarCheck, EightThreadsCheckingAtOnce) {
  // The sidecars are signed one after another before a thread starts; from then on the threads
  // share them, the updater and the release for reading.
  std::vector<Sidecar> sidecars;
  for (int i = 1; i <= 8; ++i) {
    Sidecar s = sidecar_;
    s.sequence = static_cast<uint64_t>(i);
    s.rollout = Rollout{100, std::nullopt};
    sign(s, release_, key_);
    sidecars.push_back(s);
  }
  const Updater u = updater(config_, folder());
  // Has its full size before the threads run, so that each writes its own element without a lock.
  std::vector<std::string> outcomes(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      outcomes[i] = outcome(check_release_sidecar(u, sidecars[i], release_.subject(), host_->now));
    });
  }
  for (std::thread& t : threads) t.join();
  // Nothing can overtake sequence 8, so it is accepted in whatever order the threads run. The
  // lower ones depend on that order: 3 passes while nothing above it is stored, and is refused as
  // a replay once 5, say, is there.
  EXPECT_EQ(outcomes[7], "verified");
  for (const std::string& o : outcomes) {
    EXPECT_TRUE(o == "verified" || o.find("refusing a replayed feed") != std::string::npos) << o;
  }
  EXPECT_EQ(mv::test::read_file(history_path()),
            "{\n  \"com.larchfieldworks.morvast|stable\": 8\n}");
  // The threads also meet at the missing install id. A torn or doubled write would give the file
  // another length than one id of 32 digits.
  EXPECT_EQ(mv::test::read_file(folder() + "/install-id").size(), 32u);
  EXPECT_TRUE(host_->records().empty());
}

// The scalar half of a signature plus the group order still verifies under a lax check; the
// identity point is a key of small order; both must fail as a mismatch, not as an unusable key.
TEST_F(SidecarCheck, StrictVerification) {
  // The unchanged sidecar has to pass first, or the two refusals below would prove nothing. The
  // updaters here have no state folder, as the history plays no part in this test.
  sign(sidecar_, release_, key_);
  ASSERT_EQ(outcome(check_release_sidecar(updater(config_, std::nullopt), sidecar_,
                                          release_.subject(), host_->now)),
            "verified");
  const std::string mismatch =
      "the update's `lw` sidecar was refused: sidecar signature does not verify";

  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  static constexpr uint8_t kOrder[32] = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // The 64 bytes are the point R, then the scalar S with its lowest byte first, so S starts at
  // index 32.
  std::string signature(64, '\0');
  ASSERT_EQ(base64_decode(sidecar_.sig.ed25519, signature.data()), Error::None);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Adds L to S byte by byte, passing the carry on. The base point times S + L is the same point
    // as times S, so the signature equation still holds; it takes the rule that S must be below L
    // to refuse it.
    carry += static_cast<uint8_t>(signature[32 + i]) + kOrder[i];
    signature[32 + i] = static_cast<char>(carry & 0xff);
    carry >>= 8;
  }
  // S is below L, and twice L is about 2^253, so the sum fits into its 32 bytes with no carry left
  // over.
  ASSERT_EQ(carry, 0u);
  Sidecar malleated = sidecar_;
  malleated.sig.ed25519 = base64_of(signature);
  EXPECT_EQ(outcome(check_release_sidecar(updater(config_, std::nullopt), malleated,
                                          release_.subject(), host_->now)),
            mismatch);

  std::string identity(32, '\0');
  // This encodes y = 1 with x = 0, which does lie on the curve. The key therefore passes the point
  // check that stops the key from key_off_the_curve(), and it is the verification that has to
  // refuse it.
  identity[0] = 1;
  ConfigWire config = config_;
  config.trust_list->keys[0].public_key = base64_of(identity);
  EXPECT_EQ(outcome(check_release_sidecar(updater(config, std::nullopt), sidecar_,
                                          release_.subject(), host_->now)),
            mismatch);
}

// The point check against Python's integers for small y with either sign bit, and for keys
// libsodium makes.
TEST(CurvePoint, AgreesWithAnIndependentComputation) {
  // The script prints two numbers for each y: whether x^2 has a root, where 0 counts as having
  // one, and whether x^2 is 0.
  const std::string out = mv::test::run_command(
      std::string(kPython) +
      " -c 'p = 2**255 - 19\n"
      "d = -121665 * pow(121666, p - 2, p) % p\n"
      "for y in range(64):\n"
      "    x2 = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p\n"
      "    print(int(pow(x2, (p - 1) // 2, p) != p - 1), int(x2 == 0))'");
  std::istringstream lines(out);
  for (int y = 0; y < 64; ++y) {
    // If the output ends early, root keeps its -1 and the test stops with the output shown.
    int root = -1, zero = -1;
    lines >> root >> zero;
    ASSERT_GE(root, 0) << out;
    for (bool negative : {false, true}) {
      std::array<uint8_t, 32> encoded{};
      encoded[0] = static_cast<uint8_t>(y);
      // The top bit of the last byte is the sign of x; y takes the 255 bits below it.
      if (negative) encoded[31] = 0x80;
      // Zero has no negative. For y = 1, x is 0, so the encoding without the sign bit is accepted
      // and the one with it is refused. For other y that have a root, both signs are points.
      EXPECT_EQ(is_ed25519_point(encoded), root == 1 && !(zero == 1 && negative))
          << "y " << y << (negative ? " negative" : "");
    }
  }
  // The y of a generated key can lie anywhere in the full range, far beyond the 64 small values
  // above.
  for (int i = 0; i < 32; ++i) {
    const MinisignKeyPair key = test::make_minisign_key_pair();
    EXPECT_TRUE(is_ed25519_point(std::span<const uint8_t, 32>(
        reinterpret_cast<const uint8_t*>(key.public_key.data()), 32)));
  }
}

TEST(SidecarRecord, ReadsObjectsAndArraysWithTheReadersComplaints) {
  const std::string sig = R"({"keyId":"k1","ed25519":"AA=="})";
  // Left without its closing brace, so that a case can end the object there or add members first.
  const std::string head = R"({"channel":"stable","sequence":7,"sig":)" + sig;
  // Unknown object members are ignored: `minimum_version` is not the name `minimumVersion`, so its
  // 5 does no harm. An array gives channel, sequence, expires, rollout, minimumVersion, critical
  // and sig in this order and needs all seven, while a rollout of [10] may leave out its start.
  // Numbers are held to their type: 7.0 is no u64, 2^64 is one too large and arrives as floating
  // point, and a percentage ends at 255. null means absent for the optional values but is refused
  // for `critical`.
  const struct {
    std::string json;
    std::string complaint;  // empty: read
  } cases[] = {
      {head + "}", ""},
      {head + R"(,"critical":true,"rollout":{"percent":255},"extra":[1],"minimum_version":5})",
       ""},
      {R"(["stable",7,null,null,null,false,["k1","AA=="]])", ""},
      {R"(["stable",7,"2026-01-01T00:00:00Z",[10,"s"],"1.0.0",true,["k1","AA=="]])", ""},
      {R"(["stable",7,null,[10],null,false,["k1","AA=="]])", ""},
      {R"({"sequence":7,"sig":)" + sig + "}", "missing field `channel`"},
      {R"({"channel":"stable","sig":)" + sig + "}", "missing field `sequence`"},
      {R"({"channel":"stable","sequence":7})", "missing field `sig`"},
      {head + R"(,"channel":"beta"})", "duplicate field `channel`"},
      {head + R"(,"rollout":{"percent":1,"percent":2}})", "duplicate field `percent`"},
      {R"({"channel":"s","sequence":7,"sig":{"keyId":"k","keyId":"k","ed25519":""}})",
       "duplicate field `keyId`"},
      {R"({"channel":"s","sequence":7,"sig":{"keyId":"k"}})", "missing field `ed25519`"},
      {head + R"(,"rollout":{}})", "missing field `percent`"},
      {R"({"channel":1,"sequence":7,"sig":)" + sig + "}",
       "invalid type: integer `1`, expected a string"},
      {R"({"channel":"s","sequence":7.0,"sig":)" + sig + "}",
       "invalid type: floating point `7.0`, expected u64"},
      {R"({"channel":"s","sequence":-1,"sig":)" + sig + "}",
       "invalid value: integer `-1`, expected u64"},
      {R"({"channel":"s","sequence":18446744073709551616,"sig":)" + sig + "}",
       "invalid type: floating point `18446744073709551616`, expected u64"},
      {R"({"channel":"s","sequence":"7","sig":)" + sig + "}",
       R"(invalid type: string "7", expected u64)"},
      {head + R"(,"rollout":{"percent":256}})", "invalid value: integer `256`, expected u8"},
      {head + R"(,"rollout":{"percent":-1}})", "invalid value: integer `-1`, expected u8"},
      {head + R"(,"rollout":{"percent":1,"startedAt":0}})",
       "invalid type: integer `0`, expected a string"},
      {head + R"(,"rollout":5})", "invalid type: integer `5`, expected struct Rollout"},
      {head + R"(,"critical":null})", "invalid type: null, expected a boolean"},
      {head + R"(,"expires":1})", "invalid type: integer `1`, expected a string"},
      {R"({"channel":"s","sequence":7,"sig":"k1"})",
       R"(invalid type: string "k1", expected struct SidecarSignature)"},
      {R"("lw")", R"(invalid type: string "lw", expected struct Sidecar)"},
      {R"(["stable",7,null,null,null,false])",
       "invalid length 6, expected struct Sidecar with 7 elements"},
      {R"(["stable",7,null,null,null,false,["k1","AA=="],1])",
       "invalid length 8, expected fewer elements in array"},
      {R"(["stable",7,null,null,null,false,["k1"]])",
       "invalid length 1, expected struct SidecarSignature with 2 elements"},
      {R"(["stable",7,null,null,null,false,["k1","AA==",1]])",
       "invalid length 3, expected fewer elements in array"},
      {R"(["stable",7,null,[],null,false,["k1","AA=="]])",
       "invalid length 0, expected struct Rollout with 2 elements"},
      {R"(["stable",7,null,[1,null,2],null,false,["k1","AA=="]])",
       "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto read = shell::read_json_text<Sidecar>(c.json);
    if (c.complaint.empty()) {
      // The text after << is evaluated when the expectation fails, which is when there is an error
      // to print.
      EXPECT_TRUE(read.ok()) << c.json << ": " << read.error();
    } else {
      ASSERT_FALSE(read.ok()) << c.json;
      EXPECT_EQ(read.error(), c.complaint) << c.json;
    }
  }
  // The table checks whether a text is read, not what comes out. Here the values are read back, to
  // show that the places in the array reach the right members.
  auto full =
      shell::read_json_text<Sidecar>(R"(["stable",7,"2026-01-01T00:00:00Z",[10,"s"],"1.0.0",true,["k1","AA=="]])");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->rollout->percent, 10);
  EXPECT_EQ(full->rollout->started_at, "s");
  EXPECT_EQ(full->minimum_version, "1.0.0");
  EXPECT_TRUE(full->critical);
  EXPECT_EQ(full->sig.ed25519, "AA==");
}

// The sidecar is read with the manifest: one that cannot be read makes the manifest unreadable.
TEST(SidecarRecord, ASidecarThatCannotBeReadFailsTheManifest) {
  // Opens a manifest up to the value of `lw`; the case supplies that value, and the closing brace
  // is added in the loop.
  const std::string head = R"({"version":"1.0.5","url":"https://dl.test/a","signature":"S","lw":)";
  // null counts as no sidecar, but an unreadable one is not treated the same way: taking it for
  // absent would offer the release unchecked wherever a sidecar is not required.
  const struct {
    std::string lw;
    std::string outcome;
  } cases[] = {
      {"null", "no sidecar"},
      {R"({"channel":"stable","sequence":7,"sig":{"keyId":"k","ed25519":"AA=="}})", "sidecar"},
      {R"({"channel":"stable","sequence":7.0,"sig":{"keyId":"k","ed25519":"AA=="}})",
       "invalid type: floating point `7.0`, expected u64"},
      {R"({"channel":"stable","sequence":7})", "missing field `sig`"},
      {R"(["stable",7,null,[256],null,false,["k","AA=="]])",
       "invalid value: integer `256`, expected u8"},
      {"[]", "invalid length 0, expected struct Sidecar with 7 elements"},
  };
  for (const auto& c : cases) {
    // The text is valid JSON in each case, so a failure comes from reading the manifest, and the
    // sidecar's own complaint comes through unchanged.
    auto parsed = shell::parse_json(head + c.lw + "}");
    ASSERT_TRUE(parsed.ok());
    auto release = read_release_manifest(*parsed);
    const std::string got = !release.ok()          ? release.error().text()
                            : release->lw.has_value() ? "sidecar"
                                                      : "no sidecar";
    EXPECT_EQ(got, c.outcome) << c.lw;
    if (!release.ok()) {
      EXPECT_EQ(release.error().kind(), ErrorKind::JsonFailure);
    }
  }
}

// Python's json.dumps with sorted keys, no spaces and no ASCII escaping is the canonical form
// of these payloads; a key and signature made by python3-cryptography over its bytes verify.
TEST(CanonicalPayload, GoldenBytesAgreeWithAnIndependentSigner) {
  // Here the optional members are set. The second payload leaves them out, which the canonical
  // form writes as null instead of dropping the name.
  SignedPayload full{std::string(kApp),
                     "1.2.0",
                     "linux-x86_64-appimage",
                     "https://updates.example/morvast-1.2.0.AppImage",
                     "c2lnbmF0dXJl",
                     "stable",
                     42,
                     "2026-06-01T00:00:00Z",
                     Rollout{25, "2026-01-01T00:00:00Z"},
                     "1.0.0",
                     true};
  SignedPayload escapes{"a\"b\\c", "1.2.0",  "\x1f\x7f", "https://h/\xc3\xa9/x", "/",
                        "\b\f\n\r\t", 0,     std::nullopt, std::nullopt, std::nullopt, false};
  const struct {
    SignedPayload payload;
    std::string golden;
  } cases[] = {
      {full,
       R"({"app":"com.larchfieldworks.morvast","channel":"stable","critical":true,)"
       R"("expires":"2026-06-01T00:00:00Z","minimumVersion":"1.0.0",)"
       R"("platform":"linux-x86_64-appimage",)"
       R"("rollout":{"percent":25,"startedAt":"2026-01-01T00:00:00Z"},"sequence":42,)"
       R"("signature":"c2lnbmF0dXJl","url":"https://updates.example/morvast-1.2.0.AppImage",)"
       R"("version":"1.2.0"})"},
      {escapes,
       R"({"app":"a\"b\\c","channel":"\b\f\n\r\t","critical":false,"expires":null,)"
       R"("minimumVersion":null,"platform":"\u001f)"
       "\x7f"
       R"(","rollout":null,"sequence":0,"signature":"/","url":"https://h/é/x",)"
       R"("version":"1.2.0"})"},
  };
  mv::test::TempDir dir;
  // The script signs the canonical bytes with a key made for this run and prints three Base64
  // lines: those bytes, the public key and the signature. The loop reads them back by position.
  mv::test::write_file(
      dir / "sign.py",
      "import base64, json, sys\n"
      "from cryptography.hazmat.primitives import serialization\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "payload = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "canonical = json.dumps(payload, sort_keys=True, separators=(',', ':'),\n"
      "                       ensure_ascii=False).encode('utf-8')\n"
      "key = Ed25519PrivateKey.generate()\n"
      "public = key.public_key().public_bytes(serialization.Encoding.Raw,\n"
      "                                       serialization.PublicFormat.Raw)\n"
      "for part in (canonical, public, key.sign(canonical)):\n"
      "    print(base64.b64encode(part).decode())\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.app);
    UpdaterResult<std::string> bytes = canonical_payload_bytes(c.payload);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, c.golden);

    // The payload for Python in another order and layout, so that its sorting does the work.
    ByteBuffer buffer;
    JsonWriter w(buffer, JsonLayout::Indented);
    const SignedPayload& p = c.payload;
    w.begin_object();
    w.key("version").string(p.version).key("url").string(p.url);
    w.key("signature").string(p.signature).key("sequence").u64(p.sequence);
    w.key("rollout");
    if (p.rollout) {
      // startedAt is taken without a check, so a case that has a rollout must set it too.
      w.begin_object().key("startedAt").string(*p.rollout->started_at);
      w.key("percent").u64(p.rollout->percent).end_object();
    } else {
      w.null();
    }
    w.key("platform").string(p.platform).key("minimumVersion");
    p.minimum_version ? w.string(*p.minimum_version) : w.null();
    w.key("expires");
    p.expires ? w.string(*p.expires) : w.null();
    w.key("critical").boolean(p.critical).key("channel").string(p.channel);
    w.key("app").string(p.app).end_object();
    mv::test::write_file(dir / "payload.json", buffer.view());
    const std::string out = mv::test::run_command(std::string(kPython) + " " + (dir / "sign.py") +
                                                  " " + (dir / "payload.json"));
    std::vector<std::string> lines;
    // Takes the text up to each newline. A last line without one would be left out, but print ends
    // each of its three with one.
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(out.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), 3u) << out;
    std::string python_bytes(c.golden.size() + 16, '\0');
    // The decoder writes through a bare pointer, so the string must have the decoded length before
    // the call.
    Result<size_t> length = base64_decoded_length(lines[0]);
    ASSERT_TRUE(length.ok());
    python_bytes.resize(*length);
    ASSERT_EQ(base64_decode(lines[0], python_bytes.data()), Error::None);
    EXPECT_EQ(python_bytes, c.golden);

    FakeHost host;
    mv::test::TempDir state;
    // Now the whole check runs on the signature made in Python. App id, subject and sidecar are
    // filled from `p`, so that the payload rebuilt from them gives the same bytes that were
    // signed; one differing field would end in a mismatch.
    Updater u;
    u.host = &host;
    u.app_id = p.app;
    u.current_version = webview::SemVer{1, 0, 4, "", ""};
    u.config.channel = p.channel;
    u.config.trust_list = TrustList{{TrustKey{"py", lines[1], std::nullopt}}, {}};
    u.storage = std::make_shared<UpdaterStorage>(UpdaterStorage{state / "lw-updater"});
    Sidecar sidecar{p.channel, p.sequence, p.expires, p.rollout, p.minimum_version, p.critical,
                    SidecarSignature{"py", lines[2]}};
    // The first payload is staged at 25%, and the new state folder gives an id whose bucket the
    // test does not choose. `critical` is what makes its offer certain, since its minimum of 1.0.0
    // is not above the running 1.0.4.
    auto r = check_release_sidecar(u, sidecar, {p.version, p.platform, p.url, p.signature},
                                   host.now);
    EXPECT_EQ(outcome(r), "verified");
  }
}

TEST(BelowMinimumVersion, VersionsAndTexts) {
  const webview::SemVer running{1, 0, 4, "", ""};
  const struct {
    std::optional<std::string> minimum;
    bool below;
    bool warns;
  } cases[] = {
      {std::nullopt, false, false}, {"1.0.5", true, false},  {"v1.0.5", true, false},
      {"vvv1.0.5", true, false},    {"1.0.4", false, false}, {"1.0.4+b", true, false},
      {"1.0.4-rc.1", false, false}, {"V1.0.5", true, true}, {"banana", true, true},
      {"1.0", false, true},    {"1.0.4.1", true, true},
  };
  for (const auto& c : cases) {
    FakeHost host;
    EXPECT_EQ(below_minimum_version(host, c.minimum, running), c.below)
        << c.minimum.value_or("none");
    // One warning for a minimum that is no version, whichever way the text comparison goes; none
    // for a missing or a valid one.
    EXPECT_EQ(host.records().size(), c.warns ? 1u : 0u) << c.minimum.value_or("none");
  }
}

}  // namespace
}  // namespace mv::updater

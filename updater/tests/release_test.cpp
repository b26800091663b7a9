// Reading release manifests, and release selection: the version policy, the platform entry,
// the sidecar step's three answers and the Update that results.
#include "updater/release.h"

#include <gtest/gtest.h>

#include "support/fake_host.h"
#include "support/sidecar_double.h"
#include "updater/update.h"

namespace mv::updater {
namespace {

using test::FakeHost;
using test::SidecarDouble;

// A text that is not JSON gets a prefix of its own, so a slip in a test's literal cannot pass for
// one of the reader's messages.
UpdaterResult<RemoteRelease> read_manifest(const std::string& json) {
  auto value = shell::parse_json(json);
  if (!value) return UpdaterError::json_failure("not JSON: " + value.error());
  return read_release_manifest(*value);
}

// The entry's value without its key: tests put a platform key in front of it, so the same entry
// can stand under different names.
constexpr const char* kEntry = R"({"url":"https://dl.test/a.AppImage","signature":"S"})";

// The version may come as `version` or `name`, but giving both is a duplicate even when they
// agree. Leading small v's are dropped, two in one case, while a capital V is refused. A top-level
// url that is null counts as not set, and when url and signature are both absent, url is the one
// reported.
TEST(ReleaseManifest, ReadsEachFormAndRefusesEachFault) {
  // Kept out of the table because its expected message contains the date parser's own error text.
  // Taking that text from parse_rfc3339 lets the wording change there without breaking this test.
  const std::string month13 = R"({"version":"1.0.5","pub_date":"2026-13-01T00:00:00Z",)"
                              R"("url":"https://dl.test/a","signature":"S"})";
  const std::string date_fault = parse_rfc3339("2026-13-01T00:00:00Z").error();
  // The wording depends on where a fault sits. A url missing from a platform entry is a missing
  // field, while at the top level it was not set on the response. The two spellings of the store
  // URL clash in both places, but the message says `store_url` at the top level and `storeUrl`
  // inside an entry.
  const struct {
    std::string json;
    const char* failure;  // null: read, with this version
    const char* version;
  } cases[] = {
      {R"({"version":"v1.2.0","url":"https://dl.test/a","signature":"S"})", nullptr, "1.2.0"},
      {R"({"version":"vv1.2.0","url":"https://dl.test/a","signature":"S"})", nullptr, "1.2.0"},
      {R"({"name":"1.2.0","url":"https://dl.test/a","signature":"S"})", nullptr, "1.2.0"},
      {R"({"version":"1.2.0","name":"1.2.0"})", "duplicate field `version`", nullptr},
      {R"({"version":"V1.2.0","url":"https://dl.test/a","signature":"S"})",
       "`V1.2.0` is not a semantic version", nullptr},
      {R"({"version":"1.2","url":"https://dl.test/a","signature":"S"})",
       "`1.2` is not a semantic version", nullptr},
      {R"({"version":120})", "invalid type: integer `120`, expected a string", nullptr},
      {R"({"notes":"n"})", "missing field `version`", nullptr},
      {R"("1.2.0")", "invalid type: string \"1.2.0\", expected struct InnerRemoteRelease",
       nullptr},
      {R"({"version":"1.2.0","url":"https://dl.test/a","signature":"S","store_url":"https://s.test/",)"
       R"("storeUrl":"https://s.test/"})",
       "duplicate field `store_url`", nullptr},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://dl.test/a","signature":"S",)"
       R"("storeUrl":"https://s.test/","store_url":"https://s.test/"}}})",
       "duplicate field `storeUrl`", nullptr},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":5}})",
       "invalid type: integer `5`, expected struct Wire", nullptr},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"signature":"S"}}})",
       "missing field `url`", nullptr},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://dl.test/a"}}})",
       "missing field `signature`", nullptr},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":["https://dl.test/a","S"]}})",
       "invalid length 2, expected struct Wire with 3 elements", nullptr},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":["https://dl.test/a","S",null]}})",
       nullptr, "1.2.0"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"/a.AppImage","signature":"S"}}})",
       "relative URL without a base", nullptr},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://dl.test/a","signature":"S",)"
       R"("storeUrl":"store"}}})",
       "relative URL without a base", nullptr},
      {R"({"version":"1.2.0","url":"a.AppImage","signature":"S"})", "relative URL without a base",
       nullptr},
      {R"({"version":"1.2.0","url":"https://dl.test/a"})",
       "the `signature` field was not set on the updater response", nullptr},
      {R"({"version":"1.2.0","signature":"S"})",
       "the `url` field was not set on the updater response", nullptr},
      {R"({"version":"1.2.0"})", "the `url` field was not set on the updater response", nullptr},
      {R"({"version":"1.2.0","url":null,"signature":"S"})",
       "the `url` field was not set on the updater response", nullptr},
      {R"({"version":"1.2.0","notes":5,"url":"https://dl.test/a","signature":"S"})",
       "invalid type: integer `5`, expected a string", nullptr},
      {R"({"version":"1.2.0","platforms":[]})", "invalid type: sequence, expected a map", nullptr},
      // The array form: exactly eight values.
      {R"(["1.2.0",null,null,null,null,"https://dl.test/a","S",null])", nullptr, "1.2.0"},
      {R"(["1.2.0",null,null,null,null,"https://dl.test/a","S"])",
       "invalid length 7, expected struct InnerRemoteRelease with 8 elements", nullptr},
      {R"(["1.2.0",null,null,null,null,"https://dl.test/a","S",null,null])",
       "invalid length 9, expected fewer elements in array", nullptr},
  };
  // Both branches stop on the wrong outcome before they read a value or an error that is not
  // there. The faults share the kind JsonFailure, so the text is what tells them apart.
  for (const auto& c : cases) {
    auto release = read_manifest(c.json);
    if (c.failure == nullptr) {
      ASSERT_TRUE(release.ok()) << c.json << ": " << release.error().text();
      EXPECT_EQ(webview::semver_text(release->version), c.version) << c.json;
    } else {
      ASSERT_FALSE(release.ok()) << c.json;
      EXPECT_EQ(release.error().kind(), ErrorKind::JsonFailure) << c.json;
      EXPECT_EQ(release.error().text(), c.failure) << c.json;
    }
  }
  auto bad_date = read_manifest(month13);
  ASSERT_FALSE(bad_date.ok());
  EXPECT_EQ(bad_date.error().text(), "invalid value for `pub_date`: " + date_fault);
}

// The top-level url and signature hold the word ignored, which is no absolute URL. Reading still
// succeeds, which shows that they are not parsed once platforms is present.
TEST(ReleaseManifest, KeepsEntriesTheSidecarAndTheUrlTextAsGiven) {
  auto both = read_manifest(
      R"({"version":"1.0.5","notes":"Fixes","pub_date":"2026-02-03T04:05:06+01:00",)"
      R"("platforms":{"linux-x86_64-appimage":{"url":"HTTPS://DL.test/a/../b.AppImage","signature":"S1",)"
      R"("store_url":"https://store.test/m"},"linux-x86_64":["https://dl.test/c","S2",null]},)"
      R"("lw":{"channel":"stable","sequence":7,"sig":{"keyId":"k","ed25519":"AA=="}},)"
      R"("url":"ignored","signature":"ignored"})");
  ASSERT_TRUE(both.ok()) << both.error().text();
  EXPECT_EQ(both->notes, "Fixes");
  // The offset comes back as +01:00: the date is kept as written and not converted to UTC.
  EXPECT_EQ(format_rfc3339(*both->pub_date), "2026-02-03T04:05:06+01:00");
  ASSERT_TRUE(both->lw.has_value());
  EXPECT_EQ(both->lw->sequence, 7u);
  // std::get throws if the manifest was read as the single-entry form, so this line also checks
  // which form was chosen.
  const auto& platforms = std::get<StaticPlatforms>(both->data).platforms;
  ASSERT_EQ(platforms.size(), 2u);
  // Parsing lowers the case of scheme and host and resolves the dot segments, so /a/../b.AppImage
  // becomes /b.AppImage. The text as published is kept beside it, since the sidecar step is handed
  // raw_url and a normalized URL would differ from it.
  const ReleaseManifestPlatform& image = platforms.at("linux-x86_64-appimage");
  EXPECT_EQ(image.url.href(), "https://dl.test/b.AppImage");
  EXPECT_EQ(image.raw_url, "HTTPS://DL.test/a/../b.AppImage");
  EXPECT_EQ(image.store_url->href(), "https://store.test/m");
  EXPECT_EQ(platforms.at("linux-x86_64").signature, "S2");

  // The lookup is exact: linux-x86_64 is in this manifest but does not stand in for the deb key.
  // Falling back from one key to the next is the work of evaluate_release.
  auto missing = find_platform_entry(*both, "linux-x86_64-deb");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "the platform `linux-x86_64-deb` was not found in the response `platforms` object");

  // An empty map is the Static form all the same: the top-level keys are not used.
  auto empty = read_manifest(R"({"version":"1.0.5","platforms":{},"url":"https://dl.test/x",)"
                             R"("signature":"S","lw":null})");
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_TRUE(std::get<StaticPlatforms>(empty->data).platforms.empty());
  EXPECT_FALSE(empty->lw.has_value());
  EXPECT_FALSE(find_platform_entry(*empty, "linux-x86_64").ok());

  // Without platforms, the top-level url and signature form one entry that answers to whatever key
  // is asked for, even one that is no platform name.
  auto dynamic = read_manifest(R"({"version":"1.0.5","url":"https://dl.test/x",)"
                               R"("signature":"S","storeUrl":"https://store.test/"})");
  ASSERT_TRUE(dynamic.ok()) << dynamic.error().text();
  for (const char* key : {"linux-x86_64", "not a platform key at all"}) {
    auto entry = find_platform_entry(*dynamic, key);
    ASSERT_TRUE(entry.ok()) << key;
    EXPECT_EQ(entry->raw_url, "https://dl.test/x");
    EXPECT_EQ(entry->store_url->href(), "https://store.test/");
  }
}

TEST(ReleaseManifest, DebugTextIsBoundedAtACharacterStart) {
  // Written out, the value takes ten bytes: four for the brackets and quotes, and two for each é.
  // A limit of 100 leaves it whole. A limit of 5 keeps four bytes, and the ellipsis is added on
  // top of the limit.
  auto value = shell::parse_json(R"(["ééé"])");
  ASSERT_TRUE(value.ok());
  LogQuoteBudget quotes;
  EXPECT_EQ(json_debug_text(*value, quotes, 100), R"(["ééé"])");
  // Five bytes end inside the second "é", which is left out whole.
  EXPECT_EQ(json_debug_text(*value, quotes, 5), "[\"é…");
}

// The updater keeps a plain pointer to the host, so the host must outlive it. The key K and the
// signature S used in these tests are not real ones; they will do because evaluate_release does
// not verify the artifact's signature. The endpoint is not contacted either, since the tests hand
// over the manifest themselves.
Updater updater_for(FakeHost& host) {
  Updater u;
  u.host = &host;
  u.endpoints = {"https://updates.test/"};
  u.executable_path = "/opt/morvast/morvast.AppImage";
  u.current_version = webview::SemVer{1, 0, 4, "", ""};
  u.app_id = "com.larchfieldworks.morvast";
  u.config.pubkey = "K";
  u.storage = std::make_shared<UpdaterStorage>();
  u.headers.append("X-Extra", "1");
  u.timeout = std::chrono::milliseconds(1500);
  return u;
}

// Both parts are pasted in without escaping, so they must already be valid inside JSON. Empty
// platforms text still gives `"platforms":{}`, which is the form with a map and not the
// single-entry one.
std::string manifest_with(const std::string& version, const std::string& platforms) {
  return R"({"version":")" + version + R"(","platforms":{)" + platforms + "}}";
}

TEST(ReleaseSelection, AppliesThePolicyThenFindsThePlatformThenAsksTheSidecar) {
  const std::string generic = std::string(R"("linux-x86_64":)") + kEntry;
  const std::string image = std::string(R"("linux-x86_64-appimage":)") + kEntry;
  using Comparator = std::function<bool(const webview::SemVer&, const RemoteRelease&)>;
  // Makes a comparator that ignores both versions and gives a fixed answer. The cases can then
  // show that it replaces the built-in policy: a no holds back 2.0.0, and a yes offers 0.9.0
  // although downgrades are not allowed.
  const auto answers = [](bool yes) {
    return std::make_shared<const Comparator>(
        [yes](const webview::SemVer&, const RemoteRelease&) { return yes; });
  };
  // Build metadata counts here, though semantic versioning leaves it out of precedence:
  // 1.0.4+build.7 is offered to a running 1.0.4. A pre-release sorts below its release, so
  // 1.0.4-rc.1 is refused as a downgrade. With downgrades allowed, an older version is offered,
  // but the same version still gives no update.
  const struct {
    const char* name;
    std::string version;
    std::string platforms;
    bool downgrades;
    VersionComparator comparator;
    std::optional<BundleKind> bundle;
    // A target set by the user is looked up under exactly that name, with no fallback. Its error
    // therefore names one platform, where the normal search lists the keys it tried.
    std::optional<std::string> target;
    // "offer KEY", "none", or the error text
    std::string outcome;
    // The keys in the order they were tried. The list stays empty when the policy ends the
    // evaluation first, and also for a target set by the user, which does not go through this
    // search.
    std::vector<std::string> searched;
  } cases[] = {
      {"equal", "1.0.4", generic, false, nullptr, std::nullopt, std::nullopt, "none", {}},
      {"older", "1.0.3", generic, false, nullptr, std::nullopt, std::nullopt,
       "The endpoint announced version 1.0.3, older than the running 1.0.4. Refusing a "
       "downgrade; set `allowDowngrades` to permit it.",
       {}},
      {"pre-release below", "1.0.4-rc.1", generic, false, nullptr, std::nullopt, std::nullopt,
       "The endpoint announced version 1.0.4-rc.1, older than the running 1.0.4. Refusing a "
       "downgrade; set `allowDowngrades` to permit it.",
       {}},
      {"newer pre-release", "1.0.5-beta.1", generic, false, nullptr, std::nullopt, std::nullopt,
       "offer linux-x86_64", {"linux-x86_64"}},
      {"build above", "1.0.4+build.7", generic, false, nullptr, std::nullopt, std::nullopt,
       "offer linux-x86_64", {"linux-x86_64"}},
      {"downgrade allowed", "1.0.3", generic, true, nullptr, std::nullopt, std::nullopt,
       "offer linux-x86_64", {"linux-x86_64"}},
      {"build with downgrades", "1.0.4+build.7", generic, true, nullptr, std::nullopt,
       std::nullopt, "offer linux-x86_64", {"linux-x86_64"}},
      {"same with downgrades", "1.0.4", generic, true, nullptr, std::nullopt, std::nullopt,
       "none", {}},
      {"comparator no", "2.0.0", generic, false, answers(false), std::nullopt, std::nullopt,
       "none", {}},
      {"comparator yes", "0.9.0", generic, false, answers(true), std::nullopt, std::nullopt,
       "offer linux-x86_64", {"linux-x86_64"}},
      {"image falls back", "1.0.5", generic, false, nullptr, BundleKind::AppImage, std::nullopt,
       "offer linux-x86_64", {"linux-x86_64-appimage", "linux-x86_64"}},
      {"image first", "1.0.5", image + "," + generic, false, nullptr, BundleKind::AppImage,
       std::nullopt, "offer linux-x86_64-appimage", {"linux-x86_64-appimage"}},
      {"neither key", "1.0.5", R"("linux-aarch64":)" + std::string(kEntry), false, nullptr,
       BundleKind::AppImage, std::nullopt,
       "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were "
       "found in the response `platforms` object",
       {"linux-x86_64-appimage", "linux-x86_64"}},
      {"empty platforms", "1.0.5", "", false, nullptr, std::nullopt, std::nullopt,
       "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
       "`platforms` object",
       {"linux-x86_64"}},
      {"override missing", "1.0.5", generic, false, nullptr, BundleKind::AppImage,
       "linux-custom",
       "the platform `linux-custom` was not found in the response `platforms` object", {}},
      {"override found", "1.0.5", R"("linux-custom":)" + std::string(kEntry), false, nullptr,
       std::nullopt, "linux-custom", "offer linux-custom", {}},
      {"policy before platform", "1.0.3", R"("linux-aarch64":)" + std::string(kEntry), false,
       nullptr, BundleKind::AppImage, std::nullopt,
       "The endpoint announced version 1.0.3, older than the running 1.0.4. Refusing a "
       "downgrade; set `allowDowngrades` to permit it.",
       {}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.bundle = c.bundle;
    // Nothing hands the double to the updater: it fills the sidecar step's slot just by being
    // alive. One per pass keeps the count of calls separate for each case.
    SidecarDouble sidecar;
    Updater u = updater_for(host);
    u.config.allow_downgrades = c.downgrades;
    u.comparator = c.comparator;
    u.target = c.target;
    auto value = shell::parse_json(manifest_with(c.version, c.platforms));
    ASSERT_TRUE(value.ok()) << c.name;
    auto release = read_release_manifest(*value);
    ASSERT_TRUE(release.ok()) << c.name << ": " << release.error().text();
    // The release is moved in and must not be read afterwards. The JSON value goes along as well,
    // because the resulting update carries the raw manifest.
    auto result = evaluate_release(u, std::move(*release), *value, c.target.value_or("linux"));
    std::string outcome;
    // Three results become one text to compare: an error gives its message, success without a
    // value gives none, and an update gives offer with its key. The key is taken from the
    // sidecar's call, since the update's target holds the name passed in, such as linux, and not
    // the key that matched.
    if (!result.ok()) {
      outcome = result.error().text();
    } else if (!result->has_value()) {
      outcome = "none";
    } else {
      ASSERT_EQ(sidecar.calls().size(), 1u) << c.name;
      outcome = "offer " + sidecar.calls()[0].platform_key;
      // The expected text comes from parsing the case's version and writing it out again, so both
      // sides have the same normal form.
      EXPECT_EQ((*result)->version, webview::semver_text(*webview::parse_semver(c.version)));
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    std::vector<std::string> searched;
    for (const auto& r : host.records()) {
      const std::string prefix = "searching for updater target '";
      // The search shows itself in the log alone, so the keys are read back from its messages.
      // Other records are passed over.
      if (r.message.rfind(prefix, 0) == 0) {
        EXPECT_EQ(r.level, LogLevel::Debug);
        EXPECT_EQ(r.target, kUpdaterTarget);
        // The closing text, from the quote to the end, is 17 characters long. Taking off the
        // prefix and those 17 leaves the key: linux-x86_64 from "searching for updater target
        // 'linux-x86_64' in release data".
        searched.push_back(r.message.substr(prefix.size(),
                                            r.message.size() - prefix.size() - 17));
        EXPECT_EQ(r.message.substr(r.message.size() - 17), "' in release data");
      }
    }
    EXPECT_EQ(searched, c.searched) << c.name;
  }
}

TEST(ReleaseSelection, BuildsTheUpdateFromTheEntryTheUpdaterAndTheSidecarStatus) {
  FakeHost host;
  host.bundle = BundleKind::AppImage;
  SidecarDouble sidecar;
  // Values that the double answers with, so finding them in the update shows that the status is
  // carried over from the sidecar step.
  sidecar.status.verified = true;
  sidecar.status.channel = "stable";
  Updater u = updater_for(host);
  // The single-entry form matches the first key tried, a name the manifest never mentions.
  const std::string text =
      R"({"version":"v1.0.5","notes":"Line\u000aTwo","pub_date":"2026-01-02T03:04:05Z",)"
      R"("url":"https://dl.test/m.AppImage","signature":"SIG","storeUrl":"https://s.test/",)"
      R"("size":1.50e3,"x":"\u00e9\/"})";
  auto value = shell::parse_json(text);
  ASSERT_TRUE(value.ok());
  auto release = read_release_manifest(*value);
  ASSERT_TRUE(release.ok()) << release.error().text();
  auto result = evaluate_release(u, std::move(*release), *value, "linux");
  ASSERT_TRUE(result.ok()) << result.error().text();
  ASSERT_TRUE(result->has_value());
  const Update& update = **result;
  // The version loses its v here, while the raw manifest further down still says v1.0.5.
  EXPECT_EQ(update.version, "1.0.5");
  EXPECT_EQ(update.current_version, "1.0.4");
  EXPECT_EQ(update.notes, "Line\nTwo");
  EXPECT_EQ(format_rfc3339(*update.pub_date), "2026-01-02T03:04:05Z");
  // The name passed to evaluate_release, not the key that matched: the sidecar is asked about
  // linux-x86_64-appimage in the same run.
  EXPECT_EQ(update.target, "linux");
  EXPECT_EQ(update.download_url.href(), "https://dl.test/m.AppImage");
  EXPECT_EQ(update.signature, "SIG");
  EXPECT_EQ(update.store_url->href(), "https://s.test/");
  EXPECT_EQ(update.executable_path, "/opt/morvast/morvast.AppImage");
  // The header was added as X-Extra; the lookup ignores case, as HTTP field names do.
  EXPECT_EQ(*update.headers.get("x-extra"), "1");
  EXPECT_EQ(update.timeout, std::chrono::milliseconds(1500));
  // Comparing the pointers shows that the update shares the updater's storage object and has no
  // copy of its own.
  EXPECT_EQ(update.storage, u.storage);
  EXPECT_TRUE(update.sidecar.verified);
  EXPECT_EQ(update.sidecar.channel, "stable");
  // Written back, the manifest keeps its order and numbers; strings take the writer's escapes.
  EXPECT_EQ(shell::to_json_text(update.raw_json),
            R"({"version":"v1.0.5","notes":"Line\nTwo","pub_date":"2026-01-02T03:04:05Z",)"
            R"("url":"https://dl.test/m.AppImage","signature":"SIG","storeUrl":"https://s.test/",)"
            R"("size":1.50e3,"x":"é/"})");

  // The step is asked once, with the same normalized version and raw URL text that the checks
  // above work from, and with the host's clock as the time.
  ASSERT_EQ(sidecar.calls().size(), 1u);
  const auto call = sidecar.calls()[0];
  EXPECT_EQ(call.platform_key, "linux-x86_64-appimage");
  EXPECT_EQ(call.version, "1.0.5");
  EXPECT_EQ(call.raw_url, "https://dl.test/m.AppImage");
  EXPECT_EQ(call.signature, "SIG");
  EXPECT_EQ(call.now, host.now);
}

TEST(ReleaseSelection, TheSidecarRefusesOrHoldsBackAndAnEmptySlotFailsClosed) {
  FakeHost host;
  const std::string text = manifest_with("1.0.5", std::string(R"("linux-x86_64":)") + kEntry);
  // Parses the text anew on every call because evaluate_release takes the release over. The parse
  // results are not checked, as the text is fixed and well formed. The updater is a temporary that
  // lives until the call returns.
  auto evaluate = [&] {
    auto value = shell::parse_json(text);
    auto release = read_release_manifest(*value);
    return evaluate_release(updater_for(host), std::move(*release), *value, "linux");
  };
  {
    // The double fills the slot until the end of this block, so the evaluation after the block
    // runs with the slot empty. Moving the declaration outside would take away that last case.
    SidecarDouble sidecar;
    sidecar.answer = SidecarDouble::Answer::Refuse;
    sidecar.refusal = UpdaterError::replayed_sequence(6, "stable", 7);
    auto refused = evaluate();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::ReplayedSequence);
    // Being held back is a success without a value, the same answer as having no newer version, so
    // callers do not see it as an error.
    sidecar.answer = SidecarDouble::Answer::NotOfferedYet;
    auto held = evaluate();
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(held->has_value());
    EXPECT_EQ(sidecar.calls().size(), 2u);
  }
  // The manifest is the same one as before and would otherwise be offered. With no step in place
  // the result is an error and not an unchecked update.
  auto unfilled = evaluate();
  ASSERT_FALSE(unfilled.ok());
  EXPECT_EQ(unfilled.error().kind(), ErrorKind::SidecarMissing);
}

// Any difference counts, in either direction and in the pre-release and build parts too. Only the
// version of the release is read, so the rest can stay at its defaults.
TEST(ReleaseSelection, VersionDiffersIsTheBuilderComparatorWhenDowngradesAreAllowed) {
  const webview::SemVer running{1, 0, 4, "", ""};
  RemoteRelease release;
  const struct {
    webview::SemVer offered;
    bool differs;
  } cases[] = {
      {{1, 0, 4, "", ""}, false}, {{1, 0, 3, "", ""}, true}, {{1, 0, 4, "rc.1", ""}, true},
      {{1, 0, 4, "", "b"}, true}, {{2, 0, 4, "", ""}, true},
  };
  for (const auto& c : cases) {
    release.version = c.offered;
    EXPECT_EQ(version_differs(running, release), c.differs) << semver_text(c.offered);
  }

  // Setup has to come first: it puts the configuration in the registry, and the builder then gets
  // it from there. The settings are enough for setup to succeed, and no update is looked up.
  FakeHost host;
  webview::StateRegistry registry;
  ConfigWire config;
  config.pubkey = "K";
  config.endpoints = {"https://u.test/"};
  config.allow_downgrades = true;
  ASSERT_TRUE(updater_plugin_setup(registry, config).ok());
  auto builder = plugin_updater_builder(host, registry);
  ASSERT_TRUE(builder.ok());
  ASSERT_NE(builder->comparator, nullptr);
  // Calling the comparator shows which one was installed: the running version 1.0.4 is not offered
  // again, while the older 1.0.3 is.
  release.version = running;
  EXPECT_FALSE((*builder->comparator)(running, release));
  release.version = {1, 0, 3, "", ""};
  EXPECT_TRUE((*builder->comparator)(running, release));

  // A registry of its own, since the first one already holds the configuration that allows
  // downgrades.
  webview::StateRegistry strict;
  config.allow_downgrades = false;
  ASSERT_TRUE(updater_plugin_setup(strict, config).ok());
  // With no comparator the built-in policy decides, and it refuses older versions, as the
  // downgrade cases above show.
  EXPECT_EQ(plugin_updater_builder(host, strict)->comparator, nullptr);
}

}  // namespace
}  // namespace mv::updater

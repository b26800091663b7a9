/*
 * Feeds JSON text to read_config_wire and checks what comes back, either a filled config or an
 * error text. The tests go from the smallest accepted section, where the defaults show, to a full
 * one with alternative key spellings, then to a table of refused sections. Refusals are compared
 * by exact wording, so a changed message breaks a test even when the section is still refused.
 */
#include "updater/config.h"

#include <gtest/gtest.h>

#include "support/fake_host.h"
#include "updater/updater.h"

namespace mv::updater {
namespace {

// The closing brace is left off so that tests can append more fields. Whatever is appended has to
// bring the brace.
const std::string kHead = R"({"pubkey":"K","endpoints":["https://u.test/x"])";

TEST(ConfigWire, MinimalSectionTakesTheDefaults) {
  auto config = read_config_wire(kHead + "}");
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_FALSE(config->dangerous_insecure_transport_protocol);
  EXPECT_FALSE(config->dangerous_accept_invalid_certs);
  EXPECT_FALSE(config->dangerous_accept_invalid_hostnames);
  EXPECT_EQ(config->endpoints, std::vector<std::string>{"https://u.test/x"});
  EXPECT_EQ(config->pubkey, "K");
  EXPECT_TRUE(config->require_signed_version);
  EXPECT_FALSE(config->allow_downgrades);
  EXPECT_FALSE(config->windows.has_value());
  EXPECT_EQ(config->channel, "stable");
  EXPECT_FALSE(config->allow_legacy_signatures);
  EXPECT_EQ(config->max_artifact_size, 1073741824u);
  EXPECT_FALSE(config->require_sidecar);
  EXPECT_FALSE(config->trust_list.has_value());
  EXPECT_FALSE(config->app.has_value());
}

TEST(ConfigWire, ReadsKeysAliasesAndRecords) {
  // Kebab-case and camelCase keys are mixed, even between the two records of one list, and both
  // must land in the same fields. The unrecognised key has to be skipped together with its nested
  // value.
  auto config = read_config_wire(
      kHead + R"(,"release-channel":"beta","max-artifact-size":5,"require-sidecar":true,)"
              R"("trust-list":{"keys":[{"keyId":"lw-1","publicKey":"P"},)"
              R"({"key-id":"lw-2","public-key":"Q","notAfter":"2027-01-01T00:00:00Z"}],)"
              R"("revoked":["lw-0"]},"windows":{},"app":"x.y","unknown":[1,{}]})");
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->channel, "beta");
  EXPECT_EQ(config->max_artifact_size, 5u);
  EXPECT_TRUE(config->require_sidecar);
  ASSERT_TRUE(config->trust_list.has_value());
  ASSERT_EQ(config->trust_list->keys.size(), 2u);
  EXPECT_EQ(config->trust_list->keys[0].key_id, "lw-1");
  EXPECT_FALSE(config->trust_list->keys[0].not_after.has_value());
  EXPECT_EQ(config->trust_list->keys[1].public_key, "Q");
  EXPECT_EQ(config->trust_list->keys[1].not_after, "2027-01-01T00:00:00Z");
  EXPECT_EQ(config->trust_list->revoked, std::vector<std::string>{"lw-0"});
  ASSERT_TRUE(config->windows.has_value());
  // An empty windows object counts as present and takes its own defaults, unlike a missing key,
  // which leaves the optional unset.
  EXPECT_EQ(config->windows->install_mode, InstallMode::Passive);
  EXPECT_TRUE(config->windows->installer_args.empty());
  EXPECT_EQ(config->app, "x.y");

  auto nulls = read_config_wire(kHead + R"(,"trustList":null,"windows":null,"app":null})");
  ASSERT_TRUE(nulls.ok()) << nulls.error();
  EXPECT_FALSE(nulls->trust_list.has_value());

  // With the flag on, plain http is accepted. The second endpoint comes back with its scheme and
  // host in lower case and a slash for its empty path, so the stored text can differ from what was
  // written.
  auto insecure = read_config_wire(
      R"({"pubkey":"K","endpoints":["http://127.0.0.1:9/u","HTTPS://A.test"],)"
      R"("dangerous-insecure-transport-protocol":true})");
  ASSERT_TRUE(insecure.ok()) << insecure.error();
  EXPECT_EQ(insecure->endpoints,
            (std::vector<std::string>{"http://127.0.0.1:9/u", "https://a.test/"}));
  auto empty = read_config_wire(R"({"pubkey":"K","endpoints":[]})");
  ASSERT_TRUE(empty.ok()) << empty.error();
}

TEST(ConfigWire, RefusesBadSections) {
  // The table holds plain char pointers, so this string must outlive the cases that point into it.
  const std::string https = UpdaterError::insecure_endpoint().text();
  // A duplicate is found across spellings and reported under one name: channel followed by
  // release-channel is a duplicate of channel. 18446744073709551616 is one above the largest u64,
  // so it is reported as floating point and not wrapped. One bad endpoint refuses the section even
  // when the one before it is fine.
  const struct {
    std::string section;
    const char* error;
  } cases[] = {
      {"null", "invalid type: null, expected struct ConfigWire"},
      {"5", "invalid type: integer `5`, expected struct ConfigWire"},
      {R"({"endpoints":["https://u.test/x"]})", "missing field `pubkey`"},
      {kHead + R"(,"channel":"a","release-channel":"b"})", "duplicate field `channel`"},
      {kHead + R"(,"max-artifact-size":2,"maxArtifactSize":1})",
       "duplicate field `maxArtifactSize`"},
      {kHead + R"(,"pubkey":"L"})", "duplicate field `pubkey`"},
      {kHead + R"(,"requireSidecar":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {kHead + R"(,"maxArtifactSize":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {kHead + R"(,"maxArtifactSize":-1})", "invalid value: integer `-1`, expected u64"},
      {kHead + R"(,"maxArtifactSize":18446744073709551616})",
       "invalid type: floating point `18446744073709551616`, expected u64"},
      {R"({"pubkey":"K","endpoints":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"pubkey":"K","endpoints":"https://u.test/x"})",
       "invalid type: string \"https://u.test/x\", expected a sequence"},
      {R"({"pubkey":"K","endpoints":["updates/x"]})", "relative URL without a base"},
      {R"({"pubkey":"K","endpoints":["http://u.test/x"]})", https.c_str()},
      {R"({"pubkey":"K","endpoints":["https://u.test/","file:///etc/passwd"]})", https.c_str()},
      {kHead + R"(,"windows":{"installMode":"loud"}})",
       "unknown variant `loud`, expected one of `basicUi`, `quiet`, `passive`"},
      {kHead + R"(,"trustList":{"keys":[{"keyId":"lw-1"}]}})", "missing field `publicKey`"},
      {kHead + R"(,"trustList":{"keys":[{"keyId":"lw-1","publicKey":"P","public-key":"P"}]}})",
       "duplicate field `publicKey`"},
  };
  for (const auto& c : cases) {
    auto config = read_config_wire(c.section);
    ASSERT_FALSE(config.ok()) << c.section;
    EXPECT_EQ(config.error(), c.error) << c.section;
  }
}

}  // namespace
}  // namespace mv::updater

// The fixed application context: the policy sent with documents, the updater's section and
// how the window's description meets the permission table.
#include "shell/app_config.h"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <sodium.h>

#include <string>

#include "support/minisign_files.h"
#include "tests/test_support.h"
#include "updater/config.h"
#include "updater/signature.h"
#include "webview/assets.h"

namespace mv::webview {
const EmbeddedAssets& embedded_fixture_assets();
}

namespace {

using mv::webview::AppContext;

// Built on first use and then shared by the tests of this program; it is const, so no test can
// change what another one sees.
const AppContext& context() {
  static const AppContext ctx =
      mv::shell::build_app_context(mv::webview::embedded_fixture_assets());
  return ctx;
}

// Returns the sources of one directive, without its name and the closing semicolon. In
// "default-src 'self'; connect-src ipc:" the name connect-src is found at 20, its sources start at
// 32, and as no semicolon follows, substr cuts the huge count at the end of the text and gives
// "ipc:". The first match anywhere counts, so a name must not also be the tail of an earlier
// directive's name.
std::string directive(const std::string& policy, const std::string& name) {
  size_t at = policy.find(name + " ");
  if (at == std::string::npos) return "(absent)";
  at += name.size() + 1;
  return policy.substr(at, policy.find(';', at) - at);
}

// Decoded bytes are fewer than the base64 characters, so a buffer of the text's size is enough and
// is cut to the real length afterwards; 44 characters with one "=" give 32 bytes. Bad input gives
// a marker text, which then fails the caller's comparison in a readable way.
std::string decode_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  // No characters are ignored and no end pointer is asked for, so a line break or any other text
  // left over after the base64 makes the whole decoding fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return "(not base64)";
  }
  out.resize(len);
  return out;
}

// Builds the policy for two embedded pages, since the script hashes in it depend on the page it is
// sent with.
TEST(AppContext, PolicyAllowsOnlyOurScriptsAndTheCommandChannel) {
  const auto& assets = context().assets;
  const auto* index = mv::webview::find_file(assets, "/index.html");
  const auto* other = mv::webview::find_file(assets, "/other.html");
  ASSERT_TRUE(index && other);
  std::string start =
      std::string(mv::webview::find_file(assets, "/_app/immutable/entry/start.js")->script_hash);
  std::string words =
      std::string(mv::webview::find_file(assets, "/_app/immutable/chunks/words.js")->script_hash);
  std::string boot = std::string(index->inline_script_hashes[0]);
  std::string other_inline = std::string(other->inline_script_hashes[0]);

  std::string policy = mv::webview::content_security_policy(context().csp, assets, *index);
  // Sources are compared as whole text, so an added source fails the test as a missing one does,
  // and their order counts: in script-src the script files' hashes come first, words.js before
  // start.js, and the page's inline hash last.
  const struct {
    const char* name;
    std::string sources;
  } expected[] = {
      {"base-uri", "'self'"},
      {"connect-src", "ipc:"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"img-src", "'self' data: blob:"},
      {"object-src", "'none'"},
      {"script-src", "'self' " + words + " " + start + " " + boot},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  for (const auto& e : expected) EXPECT_EQ(directive(policy, e.name), e.sources) << e.name;
  // Looking for "http" covers https as well, so no directive may name a web origin, not even one
  // missing from the table above.
  EXPECT_EQ(policy.find("http"), std::string::npos) << policy;
  // An inline script's hash belongs only in the policy of the page that holds it; otherwise one
  // page would let another page's inline script run.
  EXPECT_EQ(policy.find(other_inline), std::string::npos);

  // Another document gets the script files' hashes and its own inline script's, not the boot's.
  std::string other_policy = mv::webview::content_security_policy(context().csp, assets, *other);
  EXPECT_EQ(directive(other_policy, "script-src"),
            "'self' " + words + " " + start + " " + other_inline);
}

// Checks the section twice: first as plain JSON, field by field and down to the bytes of the keys,
// then through the updater's own reader, so that a misspelt field name or an unreadable form shows
// up on one of the two sides.
TEST(AppContext, UpdaterSectionHoldsOurPublicKeysInTheirForms) {
  auto section = context().plugins.find("lw-updater");
  ASSERT_NE(section, context().plugins.end());
  // simdjson reads a little past the end of its input, which the padded copy allows for. The
  // string_views taken below point into the parser's storage, so the parser has to stay alive and
  // must not parse again while they are in use.
  simdjson::padded_string json(section->second);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(json).get(root), simdjson::SUCCESS) << section->second;

  std::string_view channel, pubkey, key_id, public_key, install_mode, endpoint;
  bool require_sidecar = false;
  simdjson::dom::array endpoints, keys, revoked;
  ASSERT_EQ(root["channel"].get(channel), simdjson::SUCCESS);
  ASSERT_EQ(root["pubkey"].get(pubkey), simdjson::SUCCESS);
  ASSERT_EQ(root["requireSidecar"].get(require_sidecar), simdjson::SUCCESS);
  ASSERT_EQ(root["endpoints"].get(endpoints), simdjson::SUCCESS);
  ASSERT_EQ(root["trustList"]["keys"].get(keys), simdjson::SUCCESS);
  ASSERT_EQ(root["trustList"]["revoked"].get(revoked), simdjson::SUCCESS);
  ASSERT_EQ(root["windows"]["installMode"].get(install_mode), simdjson::SUCCESS);
  EXPECT_EQ(channel, "stable");
  EXPECT_TRUE(require_sidecar);
  EXPECT_EQ(install_mode, "passive");
  EXPECT_EQ(revoked.size(), 0u);

  ASSERT_EQ(endpoints.size(), 1u);
  ASSERT_EQ(endpoints.at(0).get(endpoint), simdjson::SUCCESS);
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(
      endpoint.ends_with("/morvast/{{target}}-{{arch}}-{{bundle_type}}/{{current_version}}"))
      << endpoint;

  // The release key: base64 of a two-line public-key file whose comment names the key id that
  // its second line carries after "Ed".
  EXPECT_EQ(pubkey.size(), 152u);
  std::string file = decode_base64(pubkey);
  const std::string comment = "untrusted comment: minisign public key ";
  ASSERT_TRUE(file.starts_with(comment)) << file;
  size_t eol = file.find('\n');
  // The comment is 39 characters and the key id 16 hex digits, so the first line ends at 55. With
  // 56 base64 characters for the 42 key bytes and two line ends the file has 113 bytes, which
  // encode to the 152 characters expected above.
  ASSERT_EQ(eol, comment.size() + 16);
  ASSERT_TRUE(file.ends_with("\n"));
  // Takes the second line without its line end: from 56, and 113 - 55 - 2 = 56 characters long.
  // The decoder would refuse the line end if it were left in.
  std::string key = decode_base64(file.substr(eol + 1, file.size() - eol - 2));
  // Two bytes "Ed", eight bytes of key id and 32 bytes of public key.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  char id_hex[17];
  uint64_t id = 0;
  // The id is stored with its lowest byte first, so the bytes are taken from index 9 down to 2: 01
  // 02 03 04 05 06 07 08 reads as 0807060504030201.
  for (int i = 9; i >= 2; --i) id = (id << 8) | static_cast<unsigned char>(key[i]);
  // Padded with zeros to 16 capital digits, as an id with a small top byte must still match the
  // fixed width in the comment; the buffer's 17th place holds the terminator.
  std::snprintf(id_hex, sizeof id_hex, "%016llX", static_cast<unsigned long long>(id));
  EXPECT_EQ(file.substr(comment.size(), 16), id_hex);

  ASSERT_EQ(keys.size(), 1u);
  simdjson::dom::object trust_key;
  ASSERT_EQ(keys.at(0).get(trust_key), simdjson::SUCCESS);
  ASSERT_EQ(trust_key["keyId"].get(key_id), simdjson::SUCCESS);
  ASSERT_EQ(trust_key["publicKey"].get(public_key), simdjson::SUCCESS);
  EXPECT_EQ(key_id, "lw-2026a");
  EXPECT_EQ(public_key.size(), 44u);
  // The trust list holds the bare 32 key bytes, without the "Ed" and key id that lead the release
  // key.
  EXPECT_EQ(decode_base64(public_key).size(), 32u);
  EXPECT_EQ(trust_key.size(), 2u);  // no "notAfter"

  // Left to the plug-in's defaults.
  for (const char* unset : {"dangerousInsecureTransportProtocol", "dangerousAcceptInvalidCerts",
                            "dangerousAcceptInvalidHostnames", "requireSignedVersion",
                            "allowDowngrades", "allowLegacySignatures", "maxArtifactSize", "app"}) {
    // The field has to be absent: writing a default out in full fails here too.
    EXPECT_EQ(root[unset].error(), simdjson::NO_SUCH_FIELD) << unset;
  }

  // The updater reads it as shipped: https only, no certificate or transport relaxed, and a
  // sidecar required under exactly one trust key (with none, every sidecar would be advisory).
  auto config = mv::updater::read_config_wire(section->second);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_FALSE(config->dangerous_insecure_transport_protocol);
  EXPECT_FALSE(config->dangerous_accept_invalid_certs);
  EXPECT_FALSE(config->dangerous_accept_invalid_hostnames);
  ASSERT_EQ(config->endpoints.size(), 1u);
  EXPECT_TRUE(config->endpoints[0].starts_with("https://"));
  EXPECT_TRUE(config->require_sidecar);
  ASSERT_TRUE(config->trust_list.has_value());
  EXPECT_EQ(config->trust_list->keys.size(), 1u);

  // The key reading accepts the release key: a signature under another key then fails on its
  // key id, after the public key was read whole (a placeholder of the right length would not).
  mv::updater::test::MinisignKeyPair other = mv::updater::test::make_minisign_key_pair();
  // The signature is made over the same text that is verified below, so the key is what differs,
  // not the content.
  const std::string signature =
      mv::updater::test::base64_of(mv::updater::test::signature_file(other, "artifact"));
  auto verified = mv::updater::verify_artifact_signature(
      {config->pubkey, signature, "1.0.4", true, false}, "artifact");
  ASSERT_FALSE(verified.ok());
  // The exact text matters: a release key that could not be read would also fail to verify, but
  // with another message.
  EXPECT_EQ(verified.error().text(),
            "The signature was created with a different key than the one provided");
}

TEST(AppContext, NoMinisignSecretKeyIsInTheRepository) {
  // Split, so that this file does not match itself.
  const std::string comment = std::string("minisign encrypted ") + "secret key";
  // The options make grep skip binary files and print only the names of matching files, so a
  // failure shows where the key lies. The .git, build and node_modules folders are not searched.
  const auto found = mv::test::run_tool(
      "grep -rIl --exclude-dir=.git --exclude-dir=build --exclude-dir=node_modules -e " +
      mv::test::shell_quoted(comment) + " " + mv::test::shell_quoted(mv::test::source_path("")));
  // grep ends with 0 on a match and with 2 on trouble such as an unreadable path, so a search that
  // could not be carried out does not pass as a clean result.
  EXPECT_EQ(found.status, 1) << found.out;  // grep's "nothing found"
}

TEST(AppContext, TheOneWindowIsTheOneThePermissionsNameAndItsPageIsEmbedded) {
  ASSERT_EQ(context().windows.size(), 1u);
  const auto& window = context().windows[0];
  // The label comes from the built window, not from a literal, so renaming the window without its
  // entry in the permission table fails here.
  mv::webview::Caller caller{true, window.label};
  EXPECT_TRUE(check_command(context().acl, "window.title", caller).ok());
  // Embedded paths begin with a slash and the window's url does not, so index.html is looked up as
  // /index.html.
  EXPECT_NE(mv::webview::find_file(context().assets, "/" + window.url), nullptr);
  EXPECT_EQ(context().package.version, (mv::webview::SemVer{1, 0, 4, "", ""}));
  EXPECT_EQ(context().version, "1.0.4");
  // Four bytes for each pixel, so a 32 by 32 icon needs 4096; the product is computed in size_t.
  EXPECT_EQ(context().icon.rgba.size(), size_t{context().icon.width} * context().icon.height * 4);
#ifdef MORVAST_DEV_SERVER
  EXPECT_EQ(context().dev_url, "http://localhost:1420");
#else
  // Release and test builds load nothing but the embedded files.
  EXPECT_FALSE(context().dev_url.has_value());
#endif
}

}  // namespace

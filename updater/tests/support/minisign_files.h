// Minisign keys and signatures made at test time: written directly on libsodium (malformed ones
// included), or made by the minisign command in a temporary folder. Nothing here is committed.
#pragma once

#include <sodium.h>

#include <optional>
#include <string>
#include <string_view>

#include "tests/test_support.h"

namespace mv::updater::test {

struct MinisignKeyPair {
  std::string key_id;  // 8 bytes
  std::string public_key;  // 32 bytes
  std::string secret_key;  // 64 bytes, libsodium's form
};

MinisignKeyPair make_minisign_key_pair();

// The 64-byte Ed25519 signature of `message` (also how sidecars are signed).
std::string detached(std::string_view message, const std::string& secret_key);

// Standard base64 of `bytes`, as the configuration and the manifest carry files.
std::string base64_of(std::string_view bytes);

// The two-line public-key file; `algorithm` in place of "Ed" for malformed keys.
std::string public_key_file(const MinisignKeyPair& key, std::string_view algorithm = "Ed");

struct SignatureOptions {
  std::string algorithm = "ED";  // "Ed" legacy, "ED" prehashed, anything else malformed
  std::string trusted_comment = "timestamp:1\tfile:artifact\tversion:1.2.0";
  std::optional<std::string> key_id = std::nullopt;         // written in place of the key's own
  std::optional<std::string> written_comment = std::nullopt;  // written in place of the one signed
  bool crlf = false;
  bool three_lines = false;  // leave out the global signature
  bool no_prefix = false;    // the third line without "trusted comment: "
};

// A signature file over `artifact`, signed with `key` as `options` say.
std::string signature_file(const MinisignKeyPair& key, std::string_view artifact,
                           const SignatureOptions& options = {});

// A key pair of the minisign command (unencrypted), in its own temporary folder.
class MinisignCommand {
 public:
  MinisignCommand();

  // Base64 of the public-key file, as the configuration's `pubkey`.
  std::string pubkey() const;
  // The public key's own base64 line, as `minisign -P` takes it.
  std::string public_key_line() const;
  // Base64 of the signature file the command writes for `artifact`.
  std::string sign(std::string_view artifact, std::string_view trusted_comment,
                   bool legacy = false) const;
  // Whether `minisign -V -P` accepts `signature_file_text` over `artifact` under `key_line`.
  static bool verifies(std::string_view artifact, std::string_view signature_file_text,
                       std::string_view key_line);

 private:
  mv::test::TempDir dir_;
};

}  // namespace mv::updater::test

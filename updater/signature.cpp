/*
 * Verifies a minisign signature over an artifact and then the version named in its signed comment.
 * The key file and the signature file are decoded from base64 and their lines picked by position;
 * algorithm and key id are compared before any signature is verified. The artifact's signature
 * comes first, then the global one that covers the trusted comment. The comment's version is read
 * last, because its text means nothing until the global signature holds.
 */
#include "updater/signature.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "util/utf8.h"
#include "webview/semver.h"

namespace mv::updater {
namespace {

constexpr size_t kKeyIdBytes = 8;
constexpr size_t kPublicKeyFileBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr size_t kSignatureLineBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;          // 74
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVersionField = "version:";

UpdaterError rejected(SignatureKind kind) { return UpdaterError::signature_rejected(kind); }

// Lines end at a line feed, with one carriage return before it dropped; a final line needs no
// line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\r" gives "a" and "b\r", since
  // the last line has no line feed, and empty text gives no lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// The bytes of a base64 line of exactly `size` bytes, or nothing.
bool decode_line(std::string_view line, size_t size, std::string& out) {
  // The exact length is settled before decoding, so callers can cut the result at fixed offsets
  // without further checks.
  const Base64Check check = base64_check(line);
  if (check.fault != Base64Fault::None || check.decoded_length != size) return false;
  out.resize(size);
  base64_decode_checked(line, out.data());
  return true;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

UpdaterResult<std::string> base64_decode_text(std::string_view text) {
  const Base64Check check = base64_check(text);
  if (check.fault != Base64Fault::None) return UpdaterError::bad_base64(check);
  std::string decoded(check.decoded_length, '\0');
  base64_decode_checked(text, decoded.data());
  if (!is_valid_utf8(decoded)) return UpdaterError::undecodable_text(std::string(text));
  return decoded;
}

UpdaterResult<void> check_signed_version(std::string_view trusted_comment,
                                         std::string_view announced,
                                         bool require_signed_version) {
  std::string_view signed_version;
  bool found = false;
  // Fields are tried from the left and must begin with the prefix: "timestamp:1\tversion:1.0.5"
  // yields "1.0.5", and a second version field is not looked at.
  for (std::string_view rest = trusted_comment;;) {
    const size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with(kVersionField)) {
      signed_version = field.substr(kVersionField.size());
      found = true;
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!found) {
    if (require_signed_version) return UpdaterError::unsigned_version();
    return {};
  }
  // Drops every leading v, so "v1.0.5" equals "1.0.5". For text made of v's alone the search gives
  // npos, which min turns into the size and so into an empty view.
  const auto without_v = [](std::string_view s) {
    return s.substr(std::min(s.find_first_not_of('v'), s.size()));
  };
  auto signed_parsed = webview::parse_semver(without_v(signed_version));
  auto announced_parsed = webview::parse_semver(without_v(announced));
  // Unless both sides parse, the untouched texts must be identical, and there a leading v counts:
  // "vnightly" does not match "nightly".
  const bool match = signed_parsed.ok() && announced_parsed.ok()
                         ? *signed_parsed == *announced_parsed
                         : signed_version == announced;
  if (match) return {};
  return UpdaterError::signed_version_mismatch(std::string(signed_version),
                                               std::string(announced));
}

UpdaterResult<void> verify_artifact_signature(const SignatureCheck& check,
                                              std::string_view artifact) {
  // Picks the fastest BLAKE2b for this processor; idempotent and safe from any thread.
  [[maybe_unused]] static const int initialised = sodium_init();
  auto key_file = base64_decode_text(check.pubkey);
  if (!key_file) return key_file.error();
  const std::vector<std::string_view> key_lines = split_lines(*key_file);
  std::string key;
  if (key_lines.size() < 2 || !decode_line(key_lines[1], kPublicKeyFileBytes, key)) {
    return rejected(SignatureKind::SignatureSyntax);
  }
  if (key[0] != 'E' || (key[1] != 'd' && key[1] != 'D')) {
    return rejected(SignatureKind::AlgorithmUnsupported);
  }
  const std::string_view key_id = std::string_view(key).substr(2, kKeyIdBytes);
  const std::string_view public_key = std::string_view(key).substr(2 + kKeyIdBytes);

  auto signature_file = base64_decode_text(check.signature);
  if (!signature_file) return signature_file.error();
  const std::vector<std::string_view> lines = split_lines(*signature_file);
  std::string signature_line, global_signature;
  // Expected order: a comment that is skipped, the signature, the trusted comment, the global
  // signature. Further lines are ignored.
  if (lines.size() < 4 || !decode_line(lines[1], kSignatureLineBytes, signature_line) ||
      !decode_line(lines[3], crypto_sign_BYTES, global_signature) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return rejected(SignatureKind::SignatureSyntax);
  }
  const std::string_view trusted_comment = lines[2].substr(kTrustedPrefix.size());
  if (signature_line[0] != 'E' || (signature_line[1] != 'd' && signature_line[1] != 'D')) {
    return rejected(SignatureKind::AlgorithmUnsupported);
  }
  // "ED" marks a signature over the artifact's 64-byte BLAKE2b digest, "Ed" one over the artifact
  // itself.
  const bool prehashed = signature_line[1] == 'D';
  // The id is only a label. Comparing it lets a signature by another key be reported as
  // KeyMismatch and not as a failed verification.
  if (std::string_view(signature_line).substr(2, kKeyIdBytes) != key_id) {
    return rejected(SignatureKind::KeyMismatch);
  }
  const std::string_view signature = std::string_view(signature_line).substr(2 + kKeyIdBytes);

  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
  std::string_view message = artifact;
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), bytes(artifact), artifact.size(), nullptr, 0);
    message = std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
  } else if (!check.allow_legacy_signatures) {
    return UpdaterError::legacy_signature();
  }
  if (crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(),
                                  bytes(public_key)) != 0) {
    return rejected(SignatureKind::VerifyFailed);
  }
  // The global signature covers the signature and the trusted comment, so neither can be
  // swapped for another's.
  std::string global_message(signature);
  // The message is the 64 raw signature bytes followed by the comment without its "trusted
  // comment: " prefix; with the prefix included the verification would fail.
  global_message += trusted_comment;
  if (crypto_sign_verify_detached(bytes(global_signature), bytes(global_message),
                                  global_message.size(), bytes(public_key)) != 0) {
    return rejected(SignatureKind::VerifyFailed);
  }
  return check_signed_version(trusted_comment, check.version, check.require_signed_version);
}

}  // namespace mv::updater

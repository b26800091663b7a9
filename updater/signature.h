// Minisign signature verification of a downloaded artifact, with two policies on top of the
// format: a legacy (not prehashed) signature is refused unless allowed, and the signed trusted
// comment must name the version the update server announced.
#pragma once

#include <string>
#include <string_view>

#include "updater/error.h"

namespace mv::updater {

// What the check reads of an offered release and its configuration.
struct SignatureCheck {
  std::string_view pubkey;     // base64 of a minisign public-key file
  std::string_view signature;  // base64 of a minisign signature file
  std::string_view version;    // the announced version text
  bool require_signed_version = true;
  bool allow_legacy_signatures = false;
};

// Success, or the first failure: BadBase64, UndecodableText, SignatureRejected,
// LegacySignature, SignedVersionMismatch or UnsignedVersion. No side effects.
UpdaterResult<void> verify_artifact_signature(const SignatureCheck& check,
                                              std::string_view artifact);

// The bytes `text` decodes to, which must be UTF-8 (UndecodableText naming `text` otherwise).
UpdaterResult<std::string> base64_decode_text(std::string_view text);

// Whether the first "version:" field of the TAB-separated trusted comment names `announced`.
UpdaterResult<void> check_signed_version(std::string_view trusted_comment,
                                         std::string_view announced,
                                         bool require_signed_version);

}  // namespace mv::updater

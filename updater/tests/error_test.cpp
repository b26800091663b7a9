#include "updater/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "updater/sidecar_error.h"

namespace mv::updater {
namespace {

using E = UpdaterError;
using S = SignatureKind;

Base64Check fault(Base64Fault kind, uint8_t symbol, size_t offset) {
  Base64Check check;
  check.fault = kind;
  check.symbol = symbol;
  check.offset = offset;
  return check;
}

TEST(UpdaterError, EveryKindRendersItsText) {
  const struct {
    UpdaterError error;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {E::no_endpoints(), ErrorKind::NoEndpoints, "Updater does not have any endpoints set."},
      {E::io_failure(IoError::from_errno(ENOENT)), ErrorKind::IoFailure,
       "No such file or directory (os error 2)"},
      {E::io_failure(IoError::custom("stream did not contain valid UTF-8")), ErrorKind::IoFailure,
       "stream did not contain valid UTF-8"},
      {E::version_syntax("`1.0` is not a semantic version"), ErrorKind::VersionSyntax,
       "`1.0` is not a semantic version"},
      {E::json_failure("missing field `version`"), ErrorKind::JsonFailure,
       "missing field `version`"},
      {E::no_release(), ErrorKind::NoRelease,
       "Could not fetch a valid release JSON from the remote"},
      {E::unknown_architecture(), ErrorKind::UnknownArchitecture,
       "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or "
       "`aarch64`."},
      {E::unknown_system(), ErrorKind::UnknownSystem,
       "Unsupported OS, expected one of `linux`, `darwin` or `windows`."},
      {E::no_extract_path(), ErrorKind::NoExtractPath,
       "Failed to determine updater package extract path."},
      {E::bad_url("relative URL without a base"), ErrorKind::BadUrl,
       "relative URL without a base"},
      {E::request_failed("error sending request for url (https://a.test/)"),
       ErrorKind::RequestFailed, "error sending request for url (https://a.test/)"},
      {E::platform_missing("linux-x86_64"), ErrorKind::PlatformMissing,
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {E::fallbacks_missing({"linux-x86_64-appimage", "linux-x86_64"}),
       ErrorKind::FallbacksMissing,
       "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were "
       "found in the response `platforms` object"},
      {E::transfer_failed("Download request failed with status: 404 Not Found"),
       ErrorKind::TransferFailed, "`Download request failed with status: 404 Not Found`"},
      {E::signature_rejected(S::SignatureSyntax), ErrorKind::SignatureRejected,
       "Invalid encoding in minisign data"},
      {E::signature_rejected(S::VerifyFailed), ErrorKind::SignatureRejected,
       "The signature verification failed"},
      {E::signature_rejected(S::ReadFailed, "unexpected end of file"),
       ErrorKind::SignatureRejected, "I/O error: unexpected end of file"},
      {E::signature_rejected(S::WrongAlgorithm), ErrorKind::SignatureRejected,
       "Unexpected signature algorithm"},
      {E::signature_rejected(S::KeyMismatch), ErrorKind::SignatureRejected,
       "The signature was created with a different key than the one provided"},
      {E::signature_rejected(S::AlgorithmUnsupported), ErrorKind::SignatureRejected,
       "This signature algorithm is not supported by this implementation"},
      {E::signature_rejected(S::LegacyStreaming), ErrorKind::SignatureRejected,
       "StreamVerifier only supports non-legacy mode signatures"},
      {E::bad_base64(fault(Base64Fault::InvalidSymbol, 42, 2)), ErrorKind::BadBase64,
       "Invalid symbol 42, offset 2."},
      {E::bad_base64(fault(Base64Fault::InvalidLastSymbol, 82, 1)), ErrorKind::BadBase64,
       "Invalid last symbol 82, offset 1."},
      {E::bad_base64(fault(Base64Fault::InvalidLength, 0, 5)), ErrorKind::BadBase64,
       "Invalid input length: 5"},
      {E::bad_base64(fault(Base64Fault::InvalidPadding, 0, 0)), ErrorKind::BadBase64,
       "Invalid padding"},
      {E::undecodable_text("/w=="), ErrorKind::UndecodableText,
       "The signature /w== could not be decoded, please check if it is a valid base64 string. "
       "The signature must be the contents of the signature file made by the `minisign` "
       "command, given as a string."},
      {E::temp_dir_other_mount(), ErrorKind::TempDirOtherMount,
       "temp directory is not on the same mount point as the app"},
      {E::restore_failed("/tmp/lw_current_appX"), ErrorKind::RestoreFailed,
       "failed to install the update and to restore the previous app, which was left at "
       "/tmp/lw_current_appX"},
      {E::binary_missing(), ErrorKind::BinaryMissing,
       "binary for the current target not found in the archive"},
      {E::temp_dir_failed(), ErrorKind::TempDirFailed, "failed to create temporary directory"},
      {E::prompt_refused(), ErrorKind::PromptRefused, "Authentication failed or was cancelled"},
      {E::deb_package_failed(), ErrorKind::DebPackageFailed, "Failed to install .deb package"},
      {E::package_failed(), ErrorKind::PackageFailed, "Failed to install package"},
      {E::bad_artifact_format(), ErrorKind::BadArtifactFormat, "invalid updater binary format"},
      {E::request_build_failed("invalid HTTP header name"), ErrorKind::RequestBuildFailed,
       "invalid HTTP header name"},
      {E::bad_header_value(), ErrorKind::BadHeaderValue, "failed to parse header value"},
      {E::bad_header_name(), ErrorKind::BadHeaderName, "invalid HTTP header name"},
      {E::date_format_failed(), ErrorKind::DateFormatFailed, "Failed to format date"},
      {E::insecure_endpoint(), ErrorKind::InsecureEndpoint,
       "The configured updater endpoint must use a secure protocol like `https`."},
      {E::signed_version_mismatch("1.2.0+build1", "1.2.0"), ErrorKind::SignedVersionMismatch,
       "The update was signed for version 1.2.0+build1 but the update endpoint announced "
       "version 1.2.0. The endpoint response may have been tampered with to force installing a "
       "different release."},
      {E::unsigned_version(), ErrorKind::UnsignedVersion,
       "The update signature does not specify the version it was signed for, which "
       "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
       "`requireSignedVersion`."},
      {E::framework_failure("resource id 7 is invalid"), ErrorKind::FrameworkFailure,
       "resource id 7 is invalid"},
      {E::downgrade_refused("1.0.3", "1.0.4"), ErrorKind::DowngradeRefused,
       "The endpoint announced version 1.0.3, older than the running 1.0.4. Refusing a "
       "downgrade; set `allowDowngrades` to permit it."},
      {E::legacy_signature(), ErrorKind::LegacySignature,
       "The artifact carries a legacy raw (`Ed`, non-prehashed) minisign signature. Re-sign the "
       "release with a prehashed (`ED`) signature, or set `allowLegacySignatures` to accept "
       "it."},
      {E::too_large(2000, 1000), ErrorKind::TooLarge,
       "the update is 2000 bytes, over the configured limit of 1000 bytes; refusing to buffer "
       "it"},
      {E::sidecar_refused({SidecarErrorKind::UnknownKey, "lw-2099", ""}),
       ErrorKind::SidecarRefused,
       "the update's `lw` sidecar was refused: sidecar signed by unknown key `lw-2099`"},
      {E::sidecar_missing(), ErrorKind::SidecarMissing,
       "the manifest carries no `lw` sidecar but `requireSidecar` is set; refusing an unsigned "
       "release"},
      {E::replayed_sequence(6, "stable", 7), ErrorKind::ReplayedSequence,
       "the release carries sequence 6 for channel `stable`, older than the 7 this installation "
       "already accepted; refusing a replayed feed"},
      {E::not_yet_offered(25, 61), ErrorKind::NotYetOffered,
       "the release is staged at 25% and this installation is in bucket 61; not offered yet"},
      {E::message("any text {} at all"), ErrorKind::Message, "any text {} at all"},
      {E::state_unusable("/data/lw-updater", "not a folder"), ErrorKind::StateUnusable,
       "the updater state at /data/lw-updater could not be used: not a folder"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.text(), c.text);
    // Nothing here is hostile or long: the page shows the same words.
    EXPECT_EQ(c.error.shown(), c.text);
  }
  EXPECT_EQ(E::signature_rejected(S::KeyMismatch).signature_kind(), S::KeyMismatch);
  // A copy keeps the wrapped sidecar error, so callers can tell its kinds apart.
  const UpdaterError refused = E::sidecar_refused({SidecarErrorKind::SignatureMismatch, "", ""});
  const UpdaterError copy = refused;
  EXPECT_EQ(copy.sidecar_error().kind, SidecarErrorKind::SignatureMismatch);
}

}  // namespace
}  // namespace mv::updater

/*
 * Builds the updater's errors and puts them into words. Each factory stores a kind and just the
 * payload that kind needs, in members shared by all kinds, so first_ is a version for one and a
 * path for another. No sentence is composed until rendered switches on the kind and reads the
 * members back in the meaning the factory gave them; a factory and its case must therefore change
 * together. text and shown both go through rendered, so their wording cannot drift apart, and only
 * the treatment of inserted payloads differs.
 */
#include "updater/error.h"

#include <cstring>

#include "updater/log_text.h"
#include "updater/sidecar_error.h"

namespace mv::updater {
namespace {

// io_text matters for ReadFailed alone; the other kinds have fixed wording and ignore it.
std::string signature_text(SignatureKind kind, const std::string& io_text, const PayloadForm& f) {
  switch (kind) {
    case SignatureKind::SignatureSyntax:
      return "Invalid encoding in minisign data";
    case SignatureKind::VerifyFailed:
      return "The signature verification failed";
    case SignatureKind::ReadFailed:
      return "I/O error: " + f.ours(io_text);
    case SignatureKind::WrongAlgorithm:
      return "Unexpected signature algorithm";
    case SignatureKind::KeyMismatch:
      return "The signature was created with a different key than the one provided";
    case SignatureKind::AlgorithmUnsupported:
      return "This signature algorithm is not supported by this implementation";
    case SignatureKind::LegacyStreaming:
      return "StreamVerifier only supports non-legacy mode signatures";
  }
  // The switch has no default, so a compiler can warn about a kind added without a case. This
  // return serves only a value outside the enumerators.
  return {};
}

// The symbol is written as a number, which keeps an odd byte out of the text: a hyphen at offset 3
// reads Invalid symbol 45, offset 3.
std::string base64_text(const Base64Check& check) {
  switch (check.fault) {
    case Base64Fault::InvalidSymbol:
      return "Invalid symbol " + std::to_string(check.symbol) + ", offset " +
             std::to_string(check.offset) + ".";
    case Base64Fault::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(check.symbol) + ", offset " +
             std::to_string(check.offset) + ".";
    case Base64Fault::InvalidLength:
      // For this fault offset carries the input's length, not a position.
      return "Invalid input length: " + std::to_string(check.offset);
    case Base64Fault::InvalidPadding:
    case Base64Fault::None:  // never wrapped
      return "Invalid padding";
  }
  return {};
}

}  // namespace

std::string IoError::text() const {
  // 0 means there is no errno and message is the whole text; otherwise message is left out.
  // ENOENT, for example, reads No such file or directory (os error 2).
  if (os_error == 0) return message;
  char buffer[256];
  // GNU strerror_r: the answer may or may not be the buffer.
  const char* description = strerror_r(os_error, buffer, sizeof buffer);
  // Copied into a string before buffer goes out of scope, as description may point into it.
  return std::string(description) + " (os error " + std::to_string(os_error) + ")";
}

UpdaterError UpdaterError::io_failure(IoError io) {
  UpdaterError e(ErrorKind::IoFailure);
  e.io_ = std::move(io);
  return e;
}

// Makes a factory for a kind whose payload is one text, kept unchanged in first_. How that text is
// wrapped is decided in rendered.
#define MV_TEXT_KIND(function, kind_name)              \
  UpdaterError UpdaterError::function(std::string text) { \
    UpdaterError e(ErrorKind::kind_name);               \
    e.first_ = std::move(text);                         \
    return e;                                           \
  }
// The same storage does not mean the same rendering: PlatformMissing, UndecodableText and
// RestoreFailed set first_ inside a sentence, while for the others it is the whole message.
MV_TEXT_KIND(version_syntax, VersionSyntax)
MV_TEXT_KIND(json_failure, JsonFailure)
MV_TEXT_KIND(bad_url, BadUrl)
MV_TEXT_KIND(request_failed, RequestFailed)
MV_TEXT_KIND(platform_missing, PlatformMissing)
MV_TEXT_KIND(transfer_failed, TransferFailed)
MV_TEXT_KIND(undecodable_text, UndecodableText)
MV_TEXT_KIND(restore_failed, RestoreFailed)
MV_TEXT_KIND(request_build_failed, RequestBuildFailed)
MV_TEXT_KIND(framework_failure, FrameworkFailure)
MV_TEXT_KIND(message, Message)
#undef MV_TEXT_KIND

UpdaterError UpdaterError::fallbacks_missing(std::vector<std::string> keys) {
  UpdaterError e(ErrorKind::FallbacksMissing);
  e.keys_ = std::move(keys);
  return e;
}

UpdaterError UpdaterError::signature_rejected(SignatureKind kind, std::string io_text) {
  UpdaterError e(ErrorKind::SignatureRejected);
  e.signature_kind_ = kind;
  e.first_ = std::move(io_text);
  return e;
}

// Expects a check that failed: one with Base64Fault::None would still read as Invalid padding.
UpdaterError UpdaterError::bad_base64(Base64Check check) {
  UpdaterError e(ErrorKind::BadBase64);
  e.base64_ = check;
  return e;
}

// Both arguments are strings, so swapping them compiles and blames the wrong version. The signed
// one goes in first_, the announced one in second_.
UpdaterError UpdaterError::signed_version_mismatch(std::string signed_version,
                                                   std::string announced) {
  UpdaterError e(ErrorKind::SignedVersionMismatch);
  e.first_ = std::move(signed_version);
  e.second_ = std::move(announced);
  return e;
}

// Here the announced version is in first_, unlike in signed_version_mismatch, and second_ is the
// running version, which rendered treats as ours, not the server's.
UpdaterError UpdaterError::downgrade_refused(std::string announced, std::string running) {
  UpdaterError e(ErrorKind::DowngradeRefused);
  e.first_ = std::move(announced);
  e.second_ = std::move(running);
  return e;
}

// The download passes the announced length as size or, when the limit is crossed while receiving,
// the bytes counted up to then, which can be less than the full artifact.
UpdaterError UpdaterError::too_large(uint64_t size, uint64_t limit) {
  UpdaterError e(ErrorKind::TooLarge);
  e.numbers_[0] = size;
  e.numbers_[1] = limit;
  return e;
}

UpdaterError UpdaterError::sidecar_refused(SidecarError error) {
  UpdaterError e(ErrorKind::SidecarRefused);
  // Copies of the error share this one SidecarError; const keeps one copy from changing what
  // another shows.
  e.sidecar_ = std::make_shared<const SidecarError>(std::move(error));
  return e;
}

// The numbers go by their place in the message: offered first, stored second. With 7 offered and 9
// stored it says sequence 7 is older than the 9 already accepted.
UpdaterError UpdaterError::replayed_sequence(uint64_t offered, std::string channel,
                                             uint64_t stored) {
  UpdaterError e(ErrorKind::ReplayedSequence);
  e.numbers_[0] = offered;
  e.first_ = std::move(channel);
  e.numbers_[1] = stored;
  return e;
}

UpdaterError UpdaterError::not_yet_offered(uint64_t percent, uint64_t bucket) {
  UpdaterError e(ErrorKind::NotYetOffered);
  e.numbers_[0] = percent;
  e.numbers_[1] = bucket;
  return e;
}

UpdaterError UpdaterError::state_unusable(std::string path, std::string reason) {
  UpdaterError e(ErrorKind::StateUnusable);
  e.first_ = std::move(path);
  e.second_ = std::move(reason);
  return e;
}

std::string UpdaterError::text() const { return rendered(PayloadForm{}); }

std::string UpdaterError::shown() const { return rendered(PayloadForm{.for_page = true}); }

// Which payloads are the server's: a manifest's or signature's version, a sidecar's channel, a
// signature text, and the messages that quote what was read (a JSON or URL reader's, the HTTP
// client's with its URL). Paths, the system's words and the running version are ours.
std::string UpdaterError::rendered(const PayloadForm& f) const {
  const std::string n0 = std::to_string(numbers_[0]);
  const std::string n1 = std::to_string(numbers_[1]);
  switch (kind_) {
    case ErrorKind::NoEndpoints:
      return "Updater does not have any endpoints set.";
    case ErrorKind::IoFailure:
      return f.ours(io_.text());
    case ErrorKind::VersionSyntax:
    case ErrorKind::JsonFailure:
    case ErrorKind::BadUrl:
    case ErrorKind::RequestFailed:
    case ErrorKind::RequestBuildFailed:
    case ErrorKind::FrameworkFailure:
    case ErrorKind::Message:
      // The payload is the entire message here, hence whole; field is for a server's value placed
      // inside our own sentence.
      return f.whole(first_);
    case ErrorKind::NoRelease:
      return "Could not fetch a valid release JSON from the remote";
    case ErrorKind::UnknownArchitecture:
      return "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or "
             "`aarch64`.";
    case ErrorKind::UnknownSystem:
      return "Unsupported OS, expected one of `linux`, `darwin` or `windows`.";
    case ErrorKind::NoExtractPath:
      return "Failed to determine updater package extract path.";
    case ErrorKind::PlatformMissing:
      return "the platform `" + f.ours(first_) +
             "` was not found in the response `platforms` object";
    case ErrorKind::FallbacksMissing: {
      // Two keys a and b give ["a", "b"], in the order they were passed, and no keys give [].
      std::string list = "[";
      for (size_t i = 0; i < keys_.size(); ++i) {
        if (i > 0) list += ", ";
        ((list += '"') += f.ours(keys_[i])) += '"';
      }
      list += ']';
      return "None of the fallback platforms `" + list +
             "` were found in the response `platforms` object";
    }
    case ErrorKind::TransferFailed:
      // The message is set between backquotes. For a 404 in fetch_update_bytes they enclose
      // Download request failed with status: 404 Not Found.
      return std::string("`") + f.whole(first_) + "`";
    case ErrorKind::SignatureRejected:
      return signature_text(signature_kind_, first_, f);
    case ErrorKind::BadBase64:
      return base64_text(base64_);
    case ErrorKind::UndecodableText:
      return "The signature " + f.field(first_) +
             " could not be decoded, please check if it is a valid base64 string. The signature "
             "must be the contents of the signature file made by the `minisign` command, given "
             "as a string.";
    case ErrorKind::TempDirOtherMount:
      return "temp directory is not on the same mount point as the app";
    case ErrorKind::RestoreFailed:
      return "failed to install the update and to restore the previous app, which was left at " +
             f.ours(first_);
    case ErrorKind::BinaryMissing:
      return "binary for the current target not found in the archive";
    case ErrorKind::TempDirFailed:
      return "failed to create temporary directory";
    case ErrorKind::PromptRefused:
      return "Authentication failed or was cancelled";
    case ErrorKind::DebPackageFailed:
      return "Failed to install .deb package";
    case ErrorKind::PackageFailed:
      return "Failed to install package";
    case ErrorKind::BadArtifactFormat:
      return "invalid updater binary format";
    case ErrorKind::BadHeaderValue:
      return "failed to parse header value";
    case ErrorKind::BadHeaderName:
      return "invalid HTTP header name";
    case ErrorKind::DateFormatFailed:
      return "Failed to format date";
    case ErrorKind::InsecureEndpoint:
      return "The configured updater endpoint must use a secure protocol like `https`.";
    case ErrorKind::SignedVersionMismatch:
      return "The update was signed for version " + f.field(first_) +
             " but the update endpoint announced version " + f.field(second_) +
             ". The endpoint response may have been tampered with to force installing a "
             "different release.";
    case ErrorKind::UnsignedVersion:
      return "The update signature does not specify the version it was signed for, which "
             "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
             "`requireSignedVersion`.";
    case ErrorKind::DowngradeRefused:
      return "The endpoint announced version " + f.field(first_) + ", older than the running " +
             f.ours(second_) +
             ". Refusing a downgrade; set `allowDowngrades` to permit it.";
    case ErrorKind::LegacySignature:
      return "The artifact carries a legacy raw (`Ed`, non-prehashed) minisign signature. "
             "Re-sign the release with a prehashed (`ED`) signature, or set "
             "`allowLegacySignatures` to accept it.";
    case ErrorKind::TooLarge:
      // With the default limit of 1 << 30, one byte too many reads 1073741825 bytes, over the
      // configured limit of 1073741824 bytes.
      return "the update is " + n0 + " bytes, over the configured limit of " + n1 +
             " bytes; refusing to buffer it";
    case ErrorKind::SidecarRefused:
      // sidecar_ is set by sidecar_refused, which is where this kind is made, so there is an
      // object to read. Passing f on makes the sidecar's payloads follow the same form.
      return "the update's `lw` sidecar was refused: " + sidecar_->rendered(f);
    case ErrorKind::SidecarMissing:
      return "the manifest carries no `lw` sidecar but `requireSidecar` is set; refusing an "
             "unsigned release";
    case ErrorKind::ReplayedSequence:
      return "the release carries sequence " + n0 + " for channel `" + f.field(first_) +
             "`, older than the " + n1 +
             " this installation already accepted; refusing a replayed feed";
    case ErrorKind::NotYetOffered:
      return "the release is staged at " + n0 + "% and this installation is in bucket " + n1 +
             "; not offered yet";
    case ErrorKind::StateUnusable:
      return "the updater state at " + f.ours(first_) + " could not be used: " + f.ours(second_);
  }
  return {};
}

}  // namespace mv::updater

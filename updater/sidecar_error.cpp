#include "updater/sidecar_error.h"

#include "updater/log_text.h"

namespace mv::updater {

std::string SidecarError::text() const { return rendered(PayloadForm{}); }

// A key id of the trust list is only ever named when it equals the sidecar's, so it is the
// server's value as well; the trust list's own times and the decoder's words are ours.
std::string SidecarError::rendered(const PayloadForm& f) const {
  switch (kind) {
    case SidecarErrorKind::CanonicalJson:
      return "canonical form could not be represented as JSON: " + f.whole(first);
    case SidecarErrorKind::Canonicalization:
      return "JCS: non-integer number " + f.field(first) +
             " cannot be canonicalized by this implementation";
    case SidecarErrorKind::UnknownKey:
      return "sidecar signed by unknown key `" + f.field(first) + "`";
    case SidecarErrorKind::RevokedKey:
      return "sidecar signed by revoked key `" + f.field(first) + "`";
    case SidecarErrorKind::KeyExpired:
      return "sidecar signed by key `" + f.field(first) + "` whose validity ended " +
             f.ours(second);
    case SidecarErrorKind::UnusableKey:
      return "trust list key `" + f.field(first) + "` has an unusable publicKey: " +
             f.ours(second);
    case SidecarErrorKind::BadSignature:
      return "sidecar signature is not a base64 64-byte Ed25519 signature: " + f.ours(first);
    case SidecarErrorKind::SignatureMismatch:
      return "sidecar signature does not verify";
    case SidecarErrorKind::BadTimestamp:
      // `expires` is the server's; a trust list's `notAfter` comes through here too.
      return std::string("`") + f.ours(first) +
             "` is not a valid RFC 3339 timestamp: " + f.field(second);
    case SidecarErrorKind::Expired:
      return "the release expired at " + f.field(first) + " (now " + f.ours(second) + ")";
  }
  return {};
}

}  // namespace mv::updater

#include "updater/sidecar_error.h"

namespace mv::updater {

std::string SidecarError::text() const {
  switch (kind) {
    case SidecarErrorKind::CanonicalJson:
      return "canonical form could not be represented as JSON: " + first;
    case SidecarErrorKind::Canonicalization:
      return "JCS: non-integer number " + first + " cannot be canonicalized by this implementation";
    case SidecarErrorKind::UnknownKey:
      return "sidecar signed by unknown key `" + first + "`";
    case SidecarErrorKind::RevokedKey:
      return "sidecar signed by revoked key `" + first + "`";
    case SidecarErrorKind::KeyExpired:
      return "sidecar signed by key `" + first + "` whose validity ended " + second;
    case SidecarErrorKind::UnusableKey:
      return "trust list key `" + first + "` has an unusable publicKey: " + second;
    case SidecarErrorKind::BadSignature:
      return "sidecar signature is not a base64 64-byte Ed25519 signature: " + first;
    case SidecarErrorKind::SignatureMismatch:
      return "sidecar signature does not verify";
    case SidecarErrorKind::BadTimestamp:
      return "`" + first + "` is not a valid RFC 3339 timestamp: " + second;
    case SidecarErrorKind::Expired:
      return "the release expired at " + first + " (now " + second + ")";
  }
  return {};
}

}  // namespace mv::updater

// Why a release's signed sidecar was refused; it reaches callers inside the UpdaterError kind
// SidecarRefused, whose text wraps this one.
#pragma once

#include <cstdint>
#include <string>

namespace mv::updater {

enum class SidecarErrorKind : uint8_t {
  CanonicalJson,
  Canonicalization,
  UnknownKey,
  RevokedKey,
  KeyExpired,
  UnusableKey,
  BadSignature,
  SignatureMismatch,
  BadTimestamp,
  Expired,
};

struct SidecarError {
  SidecarErrorKind kind;
  std::string first;   // the payload, or its first part
  std::string second;  // the second part, for the kinds with two

  std::string text() const;
};

}  // namespace mv::updater

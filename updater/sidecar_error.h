// Why a release's signed sidecar was refused; it reaches callers inside the UpdaterError kind
// SidecarRefused, whose text wraps this one.
#pragma once

#include <cstdint>
#include <string>

namespace mv::updater {

struct PayloadForm;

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
  // The text with its payloads written in `form` (updater/log_text.h).
  std::string rendered(const PayloadForm& form) const;
};

}  // namespace mv::updater

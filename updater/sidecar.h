// The signed release sidecar: the record a manifest may carry under "lw", the payload its
// Ed25519 signature covers, and the checks that decide whether a release is offered (trust
// list, expiry, replayed feeds, staged rollout).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updater/error.h"
#include "updater/host.h"
#include "updater/rfc3339.h"
#include "webview/record_reader.h"
#include "webview/semver.h"

namespace mv::updater {

struct Updater;
struct SidecarRequest;

struct SidecarSignature {
  std::string key_id;   // the trust-list key that signed
  std::string ed25519;  // standard base64 of the 64-byte signature
};

struct Rollout {
  uint8_t percent = 0;
  std::optional<std::string> started_at;  // signed, never interpreted
};

struct Sidecar {
  std::string channel;
  uint64_t sequence = 0;
  std::optional<std::string> expires;  // RFC 3339, parsed only when checked
  std::optional<Rollout> rollout;
  std::optional<std::string> minimum_version;
  bool critical = false;
  SidecarSignature sig;
};

// What the signature covers: the sidecar bound to this release, platform and application.
struct SignedPayload {
  std::string app;
  std::string version;
  std::string platform;
  std::string url;  // the download URL text exactly as the manifest gave it
  std::string signature;
  std::string channel;
  uint64_t sequence = 0;
  std::optional<std::string> expires;
  std::optional<Rollout> rollout;
  std::optional<std::string> minimum_version;
  bool critical = false;
};

// The payload's canonical JSON: no white space, members in the order of their keys, the JSON
// writer's escapes (which are the canonical ones). A writer failure is SidecarRefused with
// CanonicalJson; the payload holds no number that could give Canonicalization.
UpdaterResult<std::string> canonical_payload_bytes(const SignedPayload& payload);

// What the sidecar checks found; travels in every offered Update.
struct SidecarStatus {
  bool verified = false;
  std::optional<std::string> channel;
  std::optional<uint64_t> sequence;
  bool critical = false;  // the sidecar's own flag
  std::optional<uint8_t> rollout_percent;
  std::optional<uint8_t> bucket;  // only when verified with a rollout
  std::optional<std::string> key_id;
  std::optional<std::string> expires;
  std::optional<std::string> minimum_version;

  bool operator==(const SidecarStatus&) const = default;
};

// The release the sidecar is checked for.
struct SidecarSubject {
  std::string_view version;    // the release's version text
  std::string_view platform;   // the matched platform key
  std::string_view url;        // the matched entry's download URL text as given
  std::string_view signature;  // the matched entry's minisign signature text
};

// What the signature of `sidecar` covers for the release `subject` of the application `app`.
SignedPayload signed_payload(std::string_view app, const SidecarSubject& subject,
                             const Sidecar& sidecar);

// The release refused (SidecarMissing, SidecarRefused or ReplayedSequence), held back by the
// staged rollout (nullopt), or offered with its status. `now` is the one instant of this
// check. Reads and writes the state folder of the updater's storage, when it has one.
UpdaterResult<std::optional<SidecarStatus>> check_release_sidecar(
    const Updater& updater, const std::optional<Sidecar>& sidecar, const SidecarSubject& subject,
    const DateTime& now);

// The check as release selection calls it: the release's sidecar for its matched entry.
UpdaterResult<std::optional<SidecarStatus>> check_release_sidecar(const SidecarRequest& request);

// Whether `running` is below `minimum` ("v"s stripped; compared as text, with a warning, when
// it is no semantic version). No minimum: false.
bool below_minimum_version(UpdaterHost& host, const std::optional<std::string>& minimum,
                           const webview::SemVer& running);

}  // namespace mv::updater

namespace mv::shell {

template <>
struct Record<updater::SidecarSignature> {
  static constexpr std::string_view name = "SidecarSignature";
  static constexpr auto fields =
      std::tuple{field("keyId", &updater::SidecarSignature::key_id, kRequired),
                 field("ed25519", &updater::SidecarSignature::ed25519, kRequired)};
};

template <>
struct Record<updater::Rollout> {
  static constexpr std::string_view name = "Rollout";
  static constexpr auto fields =
      std::tuple{field("percent", &updater::Rollout::percent, kRequired),
                 field("startedAt", &updater::Rollout::started_at)};
};

template <>
struct Record<updater::Sidecar> {
  using S = updater::Sidecar;
  static constexpr std::string_view name = "Sidecar";
  static constexpr auto fields = std::tuple{
      field("channel", &S::channel, kRequired),     field("sequence", &S::sequence, kRequired),
      field("expires", &S::expires),                field("rollout", &S::rollout),
      field("minimumVersion", &S::minimum_version), field("critical", &S::critical),
      field("sig", &S::sig, kRequired)};
};

}  // namespace mv::shell

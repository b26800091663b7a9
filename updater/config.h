// The updater's configuration section "lw-updater", read as ConfigWire: camelCase keys, each key
// of two or more words also in kebab-case, unknown keys ignored, a key given twice (or with its
// alias) refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/record_reader.h"
#include "webview/text_result.h"

namespace mv::updater {

constexpr uint64_t kDefaultMaxArtifactSize = 1ull << 30;

struct TrustKey {
  std::string key_id;
  std::string public_key;  // base64 of a 32-byte Ed25519 public key
  std::optional<std::string> not_after;  // RFC 3339
};

struct TrustList {
  std::vector<TrustKey> keys;
  std::vector<std::string> revoked;
};

enum class InstallMode { BasicUi, Quiet, Passive };

// Options of another system's installer, only carried on Linux.
struct WindowsConfig {
  std::vector<std::string> installer_args;
  InstallMode install_mode = InstallMode::Passive;
};

struct ConfigWire {
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  // Absolute URLs, each as the URL parser writes it back.
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;
  bool allow_downgrades = false;
  std::optional<WindowsConfig> windows;
  std::string channel = "stable";
  bool allow_legacy_signatures = false;
  uint64_t max_artifact_size = kDefaultMaxArtifactSize;
  bool require_sidecar = false;
  std::optional<TrustList> trust_list;
  std::optional<std::string> app;
};

// Reads the section's JSON text; then each endpoint must parse as an absolute URL, and, unless
// the insecure flag is set, use https. Fails with the reader's, the URL parser's or the https
// rule's text.
webview::TextResult<ConfigWire> read_config_wire(std::string_view section);

}  // namespace mv::updater

namespace mv::shell {

template <>
struct Record<updater::TrustKey> {
  static constexpr std::string_view name = "TrustKey";
  static constexpr auto fields = std::tuple{
      field("keyId", &updater::TrustKey::key_id, kRequired, "key-id"),
      field("publicKey", &updater::TrustKey::public_key, kRequired, "public-key"),
      field("notAfter", &updater::TrustKey::not_after, kDefaulted, "not-after")};
};

template <>
struct Record<updater::TrustList> {
  static constexpr std::string_view name = "TrustList";
  static constexpr auto fields = std::tuple{field("keys", &updater::TrustList::keys),
                                            field("revoked", &updater::TrustList::revoked)};
};

template <>
struct EnumNames<updater::InstallMode> {
  static constexpr std::string_view name = "InstallMode";
  static constexpr std::array<std::string_view, 3> values{"basicUi", "quiet", "passive"};
};

template <>
struct Record<updater::WindowsConfig> {
  static constexpr std::string_view name = "WindowsConfig";
  static constexpr auto fields = std::tuple{
      field("installerArgs", &updater::WindowsConfig::installer_args, kDefaulted,
            "installer-args"),
      field("installMode", &updater::WindowsConfig::install_mode, kDefaulted, "install-mode")};
};

template <>
struct Record<updater::ConfigWire> {
  using C = updater::ConfigWire;
  static constexpr std::string_view name = "ConfigWire";
  static constexpr auto fields = std::tuple{
      field("dangerousInsecureTransportProtocol", &C::dangerous_insecure_transport_protocol,
            kDefaulted, "dangerous-insecure-transport-protocol"),
      field("dangerousAcceptInvalidCerts", &C::dangerous_accept_invalid_certs, kDefaulted,
            "dangerous-accept-invalid-certs"),
      field("dangerousAcceptInvalidHostnames", &C::dangerous_accept_invalid_hostnames,
            kDefaulted, "dangerous-accept-invalid-hostnames"),
      field("endpoints", &C::endpoints),
      field("pubkey", &C::pubkey, kRequired),
      field("requireSignedVersion", &C::require_signed_version, kDefaulted,
            "require-signed-version"),
      field("allowDowngrades", &C::allow_downgrades, kDefaulted, "allow-downgrades"),
      field("windows", &C::windows),
      field("channel", &C::channel, kDefaulted, "release-channel"),
      field("allowLegacySignatures", &C::allow_legacy_signatures, kDefaulted,
            "allow-legacy-signatures"),
      field("maxArtifactSize", &C::max_artifact_size, kDefaulted, "max-artifact-size"),
      field("requireSidecar", &C::require_sidecar, kDefaulted, "require-sidecar"),
      field("trustList", &C::trust_list, kDefaulted, "trust-list"),
      field("app", &C::app)};
};

}  // namespace mv::shell

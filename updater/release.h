// The release manifest an update endpoint answers, read through InnerRemoteRelease into a
// RemoteRelease: the version, notes, publication time, the sidecar kept as parsed, and either a
// map of platform entries (Static) or the one entry of the top-level keys (Dynamic).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "updater/error.h"
#include "updater/host.h"
#include "updater/log_text.h"
#include "updater/rfc3339.h"
#include "updater/sidecar.h"
#include "updater/url.h"
#include "webview/record_reader.h"
#include "webview/semver.h"

namespace mv::updater {

struct ReleaseManifestPlatform {
  Url url;
  std::string signature;  // the minisign signature text of the artifact
  std::optional<Url> store_url;
  std::string raw_url;  // the download URL exactly as the manifest gave it
};

struct StaticPlatforms {
  std::map<std::string, ReleaseManifestPlatform> platforms;
};
struct DynamicPlatform {
  ReleaseManifestPlatform platform;
};

struct RemoteRelease {
  webview::SemVer version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  // The signed release sidecar of "lw".
  std::optional<Sidecar> lw;
  std::variant<StaticPlatforms, DynamicPlatform> data;
};

// The manifest as the reader takes it, before its texts are parsed.
struct PlatformWire {
  std::string url;
  std::string signature;
  std::optional<std::string> store_url;
};

struct InnerRemoteRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformWire>> platforms;
  std::optional<Sidecar> lw;  // a sidecar that cannot be read makes the manifest unreadable
  std::optional<std::string> url;
  std::optional<std::string> signature;
  std::optional<std::string> store_url;
};

// Reads a parsed manifest; every failure is JsonFailure with the reader's, the version
// parser's, the URL parser's or the date's message.
UpdaterResult<RemoteRelease> read_release_manifest(const shell::JsonValue& manifest);

// The entry for `key`: a Dynamic release's one entry whatever the key; in a Static one the key
// exactly, else PlatformMissing.
UpdaterResult<ReleaseManifestPlatform> find_platform_entry(const RemoteRelease& release,
                                                           std::string_view key);

// The endpoint placeholder's value: "deb", "rpm", "appimage", "msi", "nsis", or "unknown".
std::string_view bundle_type_name(std::optional<BundleKind> kind);
// The platform keys' name of the kind: the same five, or none.
std::optional<std::string_view> bundle_key_name(std::optional<BundleKind> kind);

// For the Debug records: the release and a parsed value, diagnostic only; quoted within
// `quotes` and `limit` as LogQuoteBudget::quote does.
std::string release_debug_text(const RemoteRelease& release, LogQuoteBudget& quotes,
                               size_t limit = kLogQuoteBytes);
// Compact JSON of `value`, quoted likewise.
std::string json_debug_text(const shell::JsonValue& value, LogQuoteBudget& quotes,
                            size_t limit = kLogQuoteBytes);

}  // namespace mv::updater

namespace mv::shell {

template <>
struct Record<updater::PlatformWire> {
  using P = updater::PlatformWire;
  static constexpr std::string_view name = "Wire";
  static constexpr auto fields =
      std::tuple{field("url", &P::url, kRequired), field("signature", &P::signature, kRequired),
                 field("storeUrl", &P::store_url, kPositional, "store_url")};
};

template <>
struct Record<updater::InnerRemoteRelease> {
  using R = updater::InnerRemoteRelease;
  static constexpr std::string_view name = "InnerRemoteRelease";
  // The store key's duplicate complaint names `store_url` here and `storeUrl` in an entry.
  static constexpr auto fields = std::tuple{
      field("version", &R::version, kRequired, "name"),
      field("notes", &R::notes, kPositional),
      field("pub_date", &R::pub_date, kPositional),
      field("platforms", &R::platforms, kPositional),
      field("lw", &R::lw, kPositional),
      field("url", &R::url, kPositional),
      field("signature", &R::signature, kPositional),
      field("store_url", &R::store_url, kPositional, "storeUrl")};
};

}  // namespace mv::shell

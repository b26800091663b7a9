/*
 * Turns an update manifest's parsed JSON into a RemoteRelease, looks up the entry for one platform
 * in it, and renders both forms for the log. read_release_manifest first fills an
 * InnerRemoteRelease of plain texts, then parses version, URLs and date, and leaves with the first
 * error it meets, so a caller never sees a half-read release. Which alternative the data variant
 * holds is settled there, and find_platform_entry and release_debug_text branch on it.
 */
#include "updater/release.h"

#include "updater/log_text.h"

namespace mv::updater {

namespace {

UpdaterResult<Url> absolute_url(const std::string& text) {
  webview::TextResult<Url> url = parse_url(text);
  if (!url) return UpdaterError::json_failure(url.error());
  return std::move(*url);
}

// The given text is stored beside the parsed URL because check_release_sidecar puts raw_url, not
// url.href(), into the signed payload. Filling raw_url from the parsed form could change the
// signed bytes if parsing normalises anything, and the signature would then fail.
UpdaterResult<ReleaseManifestPlatform> platform_of(const std::string& url,
                                                   std::string signature,
                                                   const std::optional<std::string>& store) {
  UpdaterResult<Url> parsed = absolute_url(url);
  if (!parsed) return parsed.error();
  ReleaseManifestPlatform entry{std::move(*parsed), std::move(signature), std::nullopt, url};
  if (store) {
    UpdaterResult<Url> store_url = absolute_url(*store);
    if (!store_url) return store_url.error();
    entry.store_url = std::move(*store_url);
  }
  return entry;
}

void append_platform(std::string& out, const ReleaseManifestPlatform& p) {
  // The signature appears as its length alone, which keeps the long text out of the record.
  out += "{ url: " + p.url.href() + ", signature: " + std::to_string(p.signature.size()) +
         " characters";
  if (p.store_url) out += ", store_url: " + p.store_url->href();
  out += " }";
}

}  // namespace

UpdaterResult<RemoteRelease> read_release_manifest(const shell::JsonValue& manifest) {
  InnerRemoteRelease wire;
  if (auto read = shell::read_json_value(manifest, wire); !read) {
    return UpdaterError::json_failure(read.error());
  }
  RemoteRelease release;
  // The view points into wire.version, so that string must stay untouched until parse_semver has
  // run. The loop drops each leading "v": "vv1.2.0" is parsed as "1.2.0".
  std::string_view version = wire.version;
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  webview::TextResult<webview::SemVer> parsed = webview::parse_semver(version);
  if (!parsed) return UpdaterError::json_failure(parsed.error());
  release.version = std::move(*parsed);

  std::optional<StaticPlatforms> platforms;
  if (wire.platforms) {
    platforms.emplace();
    // One entry with an unreadable URL refuses the whole manifest, even if it belongs to a
    // platform this installation does not use. Signatures are moved out, so wire.platforms must
    // not be read after this loop.
    for (auto& [key, entry] : *wire.platforms) {
      UpdaterResult<ReleaseManifestPlatform> p =
          platform_of(entry.url, std::move(entry.signature), entry.store_url);
      if (!p) return p.error();
      platforms->platforms.emplace(key, std::move(*p));
    }
  }
  if (wire.pub_date) {
    webview::TextResult<DateTime> date = parse_rfc3339(*wire.pub_date);
    if (!date) {
      return UpdaterError::json_failure("invalid value for `pub_date`: " + date.error());
    }
    release.pub_date = *date;
  }
  release.notes = std::move(wire.notes);
  release.lw = std::move(wire.lw);
  // A present platforms map decides the form, even an empty one. The top-level url, signature and
  // store_url are then neither required nor parsed, so a bad text there goes unnoticed.
  if (platforms) {
    release.data = std::move(*platforms);
    return release;
  }
  if (!wire.url) {
    return UpdaterError::json_failure("the `url` field was not set on the updater response");
  }
  UpdaterResult<Url> url = absolute_url(*wire.url);
  if (!url) return url.error();
  std::optional<Url> store;
  if (wire.store_url) {
    UpdaterResult<Url> s = absolute_url(*wire.store_url);
    if (!s) return s.error();
    store = std::move(*s);
  }
  if (!wire.signature) {
    return UpdaterError::json_failure(
        "the `signature` field was not set on the updater response");
  }
  // wire.url is moved only here, after absolute_url has read it, since its original text becomes
  // raw_url.
  release.data = DynamicPlatform{
      ReleaseManifestPlatform{std::move(*url), std::move(*wire.signature), std::move(store),
                              std::move(*wire.url)}};
  return release;
}

UpdaterResult<ReleaseManifestPlatform> find_platform_entry(const RemoteRelease& release,
                                                           std::string_view key) {
  if (const auto* dynamic = std::get_if<DynamicPlatform>(&release.data)) {
    return dynamic->platform;
  }
  const auto& platforms = std::get<StaticPlatforms>(release.data).platforms;
  // The map's default comparator takes std::string keys only, hence the temporary. The entry is
  // returned as a copy, independent of the release.
  auto found = platforms.find(std::string(key));
  if (found == platforms.end()) return UpdaterError::platform_missing(std::string(key));
  return found->second;
}

std::string_view bundle_type_name(std::optional<BundleKind> kind) {
  std::optional<std::string_view> name = bundle_key_name(kind);
  // Both an absent kind and a value outside the switch end up as "unknown". The views refer to
  // string literals, so they never dangle.
  return name ? *name : "unknown";
}

std::optional<std::string_view> bundle_key_name(std::optional<BundleKind> kind) {
  if (!kind) return std::nullopt;
  switch (*kind) {
    case BundleKind::Deb:
      return "deb";
    case BundleKind::Rpm:
      return "rpm";
    case BundleKind::AppImage:
      return "appimage";
    case BundleKind::Msi:
      return "msi";
    case BundleKind::Nsis:
      return "nsis";
  }
  return std::nullopt;
}

std::string release_debug_text(const RemoteRelease& release, LogQuoteBudget& quotes,
                               size_t limit) {
  std::string out = "RemoteRelease { version: " + webview::semver_text(release.version);
  out += ", notes: " + (release.notes ? shell::to_json_text(*release.notes) : "None");
  out += ", pub_date: " + (release.pub_date ? format_rfc3339(*release.pub_date) : "None");
  out += ", lw: " + (release.lw ? shell::to_json_text(*release.lw) : "None");
  if (const auto* dynamic = std::get_if<DynamicPlatform>(&release.data)) {
    out += ", data: Dynamic(";
    append_platform(out, dynamic->platform);
    out += ")";
  } else {
    out += ", data: Static({";
    bool first = true;
    for (const auto& [key, entry] : std::get<StaticPlatforms>(release.data).platforms) {
      out += first ? " " : ", ";
      first = false;
      out += shell::to_json_text(key) + ": ";
      append_platform(out, entry);
    }
    out += " })";
  }
  // The full text is built first and cut to the limit afterwards, so the closing brace can be lost
  // in a long record.
  return quotes.quote(out + " }", limit);
}

std::string json_debug_text(const shell::JsonValue& value, LogQuoteBudget& quotes,
                            size_t limit) {
  std::string text;
  try {
    text = shell::to_json_text(value);
  } catch (const std::runtime_error&) {
    // Nesting beyond the writer's depth: the record says so rather than nothing.
    return "(a value nested too deeply to show)";
  }
  return quotes.quote(text, limit);
}

}  // namespace mv::updater

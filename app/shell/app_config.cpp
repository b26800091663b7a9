/*
 * Assembles the application context from values compiled into the program. build_app_context fills
 * it in order: identity, window, content policy, plug-in sections, assets, icon, then permissions,
 * and throws at the first value that does not parse or resolve, so no partial context reaches the
 * caller. The updater section is JSON text written by updater_section, and the icon is computed by
 * the compiler. Build macros supply the version and can switch the endpoint, add a development
 * address, or let a file replace the updater section.
 */
#include "shell/app_config.h"

#include <array>
#include <cstdlib>
#include <memory_resource>
#include <stdexcept>

#include "shell/permissions.h"
#include "util/file_util.h"
#include "util/json_writer.h"
#include "webview/record_reader.h"

#ifndef MORVAST_VERSION
#error "MORVAST_VERSION must name the program's version"
#endif

namespace mv::shell {
namespace {

// The release-manifest URL template on the update server; a build may name another server.
#ifdef MORVAST_UPDATE_ENDPOINT
constexpr std::string_view kUpdateEndpoint = MORVAST_UPDATE_ENDPOINT;
#else
// The names in double braces are not expanded here; they go into the updater section as written.
constexpr std::string_view kUpdateEndpoint =
    "https://updates.larchfieldworks.com/updates/webview/morvast/"
    "{{target}}-{{arch}}-{{bundle_type}}/{{current_version}}";
#endif

// Public halves only: releases are signed outside the program. The first is the base64 text
// of the two-line public-key file of the release-signing key, the second the raw Ed25519 key
// that signs the release sidecars.
constexpr std::string_view kReleasePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgM0Q0OENGNjJEODAzMEM4MgpSV1NDREFQWVlz"
    "OUlQZEV1NG5UcDZRNGJwY0k5UXRZdFUxcVp6RnUyT01NTVg0N2RiUmovaFk1SQo=";
// Names the key on the next line; the two are written into one trust-list entry, so change them
// together.
constexpr std::string_view kTrustListKeyId = "lw-2026a";
constexpr std::string_view kTrustListPublicKey = "IlEN6lzBbfHjAp/tEOW1igrrUW1YtcaY+PG018jzc7M=";

// Sets both the buffer size and the dimensions given to the context. The square coordinates below
// must stay within 0 to 32.
constexpr uint32_t kIconSide = 32;

// The window icon, drawn at compile time: two overlapping rounded squares, the back one dim,
// the front one in the accent green.
constexpr std::array<uint8_t, kIconSide * kIconSide * 4> draw_icon() {
  // Four bytes a pixel, row by row. Zeroed, so whatever no square covers keeps alpha 0 and is
  // transparent.
  std::array<uint8_t, kIconSide * kIconSide * 4> px{};
  struct Square {
    int x0, y0, x1, y1;
    uint8_t r, g, b;
  };
  // The end coordinates are exclusive: the first square covers 3 to 20, the second 11 to 28. Later
  // squares overwrite earlier ones, so the order decides which lies in front.
  constexpr Square squares[] = {{3, 3, 21, 21, 0x2a, 0x6e, 0x4f},
                                {11, 11, 29, 29, 0x4d, 0xe6, 0x59}};
  constexpr int kRadius = 4;
  for (const Square& s : squares) {
    for (int y = s.y0; y < s.y1; ++y) {
      for (int x = s.x0; x < s.x1; ++x) {
        // How far x reaches into a corner band, 0 between the bands. For the first square x = 3
        // gives 4, 6 gives 1, 7 to 16 give 0, 17 gives 1 and 20 gives 4; the extra -1 makes both
        // sides match.
        int dx = x < s.x0 + kRadius ? s.x0 + kRadius - x
                                    : (x >= s.x1 - kRadius ? x - (s.x1 - kRadius - 1) : 0);
        int dy = y < s.y0 + kRadius ? s.y0 + kRadius - y
                                    : (y >= s.y1 - kRadius ? y - (s.y1 - kRadius - 1) : 0);
        // Only pixels in both bands can exceed the radius: (4, 1) gives 17 > 16 and stays
        // transparent, (3, 2) gives 13 and is painted.
        if (dx * dx + dy * dy > kRadius * kRadius) continue;
        size_t i = (static_cast<size_t>(y) * kIconSide + static_cast<size_t>(x)) * 4;
        px[i] = s.r;
        px[i + 1] = s.g;
        px[i + 2] = s.b;
        px[i + 3] = 0xff;
      }
    }
  }
  return px;
}

// Being constexpr, an index outside the buffer would fail the build instead of writing past it,
// and the pixels live as long as the program.
constexpr auto kIconPixels = draw_icon();

// The writer is driven in document order: each key comes right before its value, and each begin
// needs its end before the text is finished.
std::string updater_section() {
  ByteBuffer buffer;
  JsonWriter w(buffer);
  w.begin_object();
  w.key("channel").string("stable");
  w.key("endpoints").begin_array().string(kUpdateEndpoint).end_array();
  w.key("pubkey").string(kReleasePublicKey);
  w.key("requireSidecar").boolean(true);
  w.key("trustList").begin_object();
  w.key("keys").begin_array().begin_object();
  w.key("keyId").string(kTrustListKeyId);
  w.key("publicKey").string(kTrustListPublicKey);
  w.end_object().end_array();
  w.key("revoked").begin_array().end_array();
  w.end_object();
  w.key("windows").begin_object().key("installMode").string("passive").end_object();
  w.end_object();
  return finish_json_text(w, buffer);
}

#ifdef MORVAST_DEV_SERVER
// "http://" or "https://", a host, an optional port of digits, an optional path.
bool is_http_url(std::string_view url) {
  // The length of the matched prefix, with 0 standing for no match.
  size_t scheme = url.starts_with("http://") ? 7 : url.starts_with("https://") ? 8 : 0;
  if (scheme == 0) return false;
  std::string_view rest = url.substr(scheme);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // "localhost:1420/x" has the authority "localhost:1420" and the host "localhost". Without a
  // colon, rfind gives npos, host equals authority, and the port test is skipped.
  std::string_view host = authority.substr(0, authority.rfind(':'));
  if (host.empty()) return false;
  if (host.size() < authority.size()) {
    std::string_view port = authority.substr(host.size() + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}
#endif

}  // namespace

webview::AppContext build_app_context(const webview::EmbeddedAssets& assets) {
  webview::AppContext ctx;
  ctx.product_name = kProductName;
  ctx.version = MORVAST_VERSION;
  ctx.identifier = kIdentifier;

  webview::TextResult<webview::SemVer> version = webview::parse_semver(ctx.version);
  // Checked before value() is used below; a malformed version string stops the build of the
  // context here.
  if (!version) throw std::runtime_error(version.error());
  ctx.package = {.name = ctx.product_name,
                 .version = version.value(),
                 .authors = "Larchfield Works Ltd",
                 .description = "High-performance duplicate file finder and folder comparison",
                 .package_name = "morvast-app"};

  webview::WindowConfig& main = ctx.windows.emplace_back();
  main.label = "main";
  main.url = "index.html";
  main.title = ctx.product_name;
  main.inner_size = {1000, 700};
  main.min_inner_size = webview::LogicalSize{800, 600};
  main.transparent = true;

  // default-src covers fetch directives not listed, but base-uri has no such fallback and needs
  // its own entry. script-src lacks 'unsafe-inline', so an inline script runs only if the policy
  // is given its hash or nonce.
  ctx.csp = {
      {"base-uri", "'self'"},
      {"connect-src", std::string(webview::kCommandChannelSource)},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"img-src", "'self' data: blob:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };

#ifdef MORVAST_DEV_SERVER
  ctx.dev_url = "http://localhost:1420";
  if (!is_http_url(*ctx.dev_url))
    throw std::runtime_error("the development server's address does not parse");
#endif

  ctx.packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  // Must come before the test hook, which overwrites the same key.
  ctx.plugins[std::string(kUpdaterPlugin)] = updater_section();
#ifdef MORVAST_TEST_HOOKS
  // End-to-end tests point the updater at their own loopback server and keys.
  if (const char* file = std::getenv("MV_TEST_UPDATER_CONFIG"); file != nullptr && *file) {
    // Declared outside the read because the result is only a view; the text is copied into a
    // string before the arena goes. The limit passed is 1 << 20, or 1,048,576 bytes.
    std::pmr::monotonic_buffer_resource arena;
    Result<std::string_view> section = read_file_limited(&arena, file, 1 << 20);
    if (!section) {
      throw std::runtime_error("MV_TEST_UPDATER_CONFIG names a file that cannot be read: " +
                               std::string(file));
    }
    // Replaces the whole section, with no merging, so the file has to supply every setting it
    // needs.
    ctx.plugins[std::string(kUpdaterPlugin)] = std::string(*section);
  }
#endif
  ctx.assets = assets;
  ctx.icon = {kIconSide, kIconSide, kIconPixels};

  webview::TextResult<webview::ResolvedAcl> acl = resolve_window_permissions();
  if (!acl) throw std::runtime_error("the permission table does not resolve: " + acl.error());
  // Moved out only after the check above, since a failed result holds an error text and no table.
  ctx.acl = std::move(acl).value();
  return ctx;
}

}  // namespace mv::shell

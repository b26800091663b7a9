// The application's own URI scheme: the embedded interface served from memory under
// "morvast://localhost/". It is the page's only origin; nothing listens on the network.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include "webview/app_context.h"

namespace mv::webview {

inline constexpr std::string_view kAppScheme = "morvast";
inline constexpr std::string_view kAppOrigin = "morvast://localhost";

// The URL of a page of the embedded files: "index.html" is the root, "morvast://localhost/",
// any other page its own path.
std::string app_url(std::string_view page);

// True when `uri` lies on the application's origin, or on the development server's in a
// development build (`dev_url` set).
bool is_app_origin(std::string_view uri, const std::optional<std::string>& dev_url = {});

struct SchemeResponse {
  int status = 200;  // 200 or 404
  std::string mime_type;
  std::string body;
  std::string csp;  // the policy header; set on HTML documents only
};

// What the scheme answers for `path` (the URL's path, without query or fragment): the file
// under that key ("/" is "/index.html"), else index.html for a path whose last segment has no
// extension (a route such as "/settings" after a reload), else 404.
SchemeResponse serve_app_path(const AppContext& context, std::string_view path);

// Registers the scheme on `web_context` as secure and CORS-enabled, so that module scripts
// load and the page counts as a secure context. `context` must outlive `web_context`.
void register_app_scheme(WebKitWebContext* web_context, const AppContext& context);

}  // namespace mv::webview

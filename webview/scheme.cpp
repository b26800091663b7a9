/*
 * Answers requests for the application's own URI scheme out of the embedded files. WebKit calls
 * the callback set in register_app_scheme, which hands the request path to serve_app_path; that
 * decodes it, picks a file, unpacks it and returns a plain SchemeResponse. finish then turns the
 * struct into WebKit's stream and headers, so choosing an answer needs no WebKit object. The
 * context given at registration is read again on each request, while app_url and is_app_origin
 * build and test addresses without it.
 */
#include "webview/scheme.h"

#include <libsoup/soup.h>

#include <string>

namespace mv::webview {
namespace {

constexpr std::string_view kIndex = "/index.html";

// Gives -1 for any other character, so decode_path can refuse a bad escape with a sign test.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `path`; empty when it holds a bad escape, a NUL or a ".." segment, none of
// which a key of the embedded files can match.
std::optional<std::string> decode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // Two characters must follow the percent sign: "%4" stops here, while "%41" passes and
      // becomes 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= path.size()) return std::nullopt;
      int hi = hex_digit(path[i + 1]);
      int lo = hex_digit(path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so that a literal NUL and "%00" are refused alike.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  // The ".." tests need the decoded text with its leading slash: "%2e%2e/x" becomes "/../x" and is
  // refused, whereas "/a..b" passes.
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  if (out == "/..") return std::nullopt;
  if (out.find("/../") != std::string::npos || out.ends_with("/..")) return std::nullopt;
  return out;
}

// Only the last segment counts: "/v1.2/settings" has no extension, "/app.js" has one.
bool has_extension(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') + 1);
  return last.find('.') != std::string_view::npos;
}

SchemeResponse not_found() {
  return {.status = 404, .mime_type = "text/plain", .body = "Not Found", .csp = {}};
}

void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
  // The stream owns the text and frees it with itself.
  auto* body = new std::string(std::move(response.body));
  const gint64 length = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so the text lives as long as the stream does.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(r, response.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!response.csp.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", response.csp.c_str());
  }
  // The page has one origin; nothing else may read these answers.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(kAppOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
}

}  // namespace

std::string app_url(std::string_view page) {
  if (page.starts_with('/')) page.remove_prefix(1);
  // The document is the root's: the interface routes by path, and "/" is its home.
  if (page == kIndex.substr(1)) page = {};
  std::string url(kAppOrigin);
  url += '/';
  url += page;
  return url;
}

bool is_app_origin(std::string_view uri, const std::optional<std::string>& dev_url) {
  auto on = [&](std::string_view origin) {
    return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/' ||
                                       uri[origin.size()] == '?' || uri[origin.size()] == '#');
  };
  if (on(kAppOrigin)) return true;
  if (dev_url) {
    std::string_view dev = *dev_url;
    while (dev.ends_with('/')) dev.remove_suffix(1);
    return on(dev);
  }
  return false;
}

SchemeResponse serve_app_path(const AppContext& context, std::string_view path) {
  std::optional<std::string> key = decode_path(path);
  if (!key) return not_found();
  if (*key == "/") *key = kIndex;
  const EmbeddedFile* file = find_file(context.assets, *key);
  // A missing "/old.js" stays a 404; answered with the index page, a script request would receive
  // HTML.
  if (!file && !has_extension(*key)) file = find_file(context.assets, kIndex);
  if (!file) return not_found();
  std::optional<std::string> body = decompress(*file);
  if (!body) return not_found();
  SchemeResponse response{.status = 200,
                          .mime_type = std::string(file->mime_type),
                          .body = std::move(*body),
                          .csp = {}};
  if (file->mime_type == "text/html") {
    response.csp = content_security_policy(context.csp, context.assets, *file);
  }
  return response;
}

void register_app_scheme(WebKitWebContext* web_context, const AppContext& context) {
  webkit_web_context_register_uri_scheme(
      web_context, std::string(kAppScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        // WebKit takes a C callback, so the lambda captures nothing and the context travels as the
        // data pointer. It is read back as const, and the null destroy function leaves its
        // ownership with the caller.
        const auto& ctx = *static_cast<const AppContext*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        finish(request, serve_app_path(ctx, path ? path : "/"));
      },
      const_cast<AppContext*>(&context), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());
}

}  // namespace mv::webview

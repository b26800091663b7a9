// The updater's HTTP client on libcurl: one easy handle per request, for the update check and
// for artifact downloads. It answers the final response's status and headers (never those of a
// redirect hop) and hands the body on in chunks to a caller who may stop it at any point.
// Failures are RequestFailed with the client's description and " for url (…)".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updater/error.h"
#include "updater/headers.h"
#include "updater/host.h"

namespace mv::updater {

// "lw-updater", our package name for the plug-in, and its version.
constexpr std::string_view kUpdaterUserAgent = "lw-updater/0.1.0";

// The schemes a request and its redirects may use: libcurl speaks many more (file, ftp, smb,
// ...), and no server or manifest may make the program read a local file or another protocol.
constexpr std::string_view kHttpsOnly = "https";
constexpr std::string_view kHttpOrHttps = "http,https";

// Limits that end a stalled request, so that a silent server cannot keep the interface
// checking or installing for good. Neither slows a healthy transfer.
struct TransferLimits {
  std::chrono::milliseconds connect_timeout{30000};
  // A transfer moving less than `low_speed_bytes` per second for this long ends.
  std::chrono::seconds low_speed_time{60};
  long low_speed_bytes = 1;
  // A server that trickles is not stalled, so the two requests have limits of their own: the
  // manifest (at most 1 MiB) must have come whole this long after the connection was made,
  std::chrono::milliseconds manifest_deadline{30000};
  // and an artifact download ends when its average rate over the last `rate_window` falls
  // below `artifact_rate_floor` bytes per second.
  uint64_t artifact_rate_floor = 4096;
  std::chrono::milliseconds rate_window{60000};
};

struct HttpClientOptions {
  std::string_view protocols = kHttpsOnly;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // For the whole request, when set.
  std::optional<std::chrono::milliseconds> timeout;
  // No proxy at all, not even one the environment names.
  bool no_proxy = false;
  // Every request through this proxy (when `no_proxy` is false).
  std::optional<std::string> proxy;
  TransferLimits limits;
  // The whole request, counted from the moment the connection is made, when set; a caller's
  // `timeout` still holds too, so the shorter of the two ends it.
  std::optional<std::chrono::milliseconds> deadline_after_connect;
  // The least average rate over `limits.rate_window`, in bytes per second; 0: none.
  uint64_t min_average_rate = 0;
};

struct HttpResponse {
  long status = 0;
  HeaderMap headers;
  std::string url;  // where the final response came from, after redirects
};

// What the caller does with a response: `on_response` sees the final status and headers once,
// before any of the body; `on_chunk` gets the body in pieces of kBodyChunkBytes (the last one
// shorter). Either answers false to stop the transfer, which then ends without an error.
struct HttpBodyHandler {
  std::function<bool(const HttpResponse&)> on_response;
  std::function<bool(std::string_view)> on_chunk;
};

// libcurl hands on at most 16 KiB at a time; gathered, the body reaches the caller, its size
// check and its progress messages in far fewer pieces.
constexpr size_t kBodyChunkBytes = 256 * 1024;

// The client's descriptions of what failed.
enum class HttpFailure { Builder, Send, Redirect, Body, Decode };

// "builder error for url (https://…)" and so on; without the URL when `url` is empty.
std::string http_failure_text(HttpFailure failure, std::string_view url);

// The URL without its user name and password, for log records.
std::string url_without_credentials(std::string_view url);

class HttpClient {
 public:
  // A client for `options`; RequestFailed "builder error" when the proxy is refused.
  static UpdaterResult<HttpClient> create(HttpClientOptions options, UpdaterHost& host);

  // Sends one GET with `headers` (a User-Agent is added), follows at most ten redirects within
  // the allowed schemes and answers the final response, or RequestFailed: a refused scheme is
  // "builder error" before anything is sent, a refused or eleventh redirect "error following
  // redirect", no answer "error sending request", a body that breaks off "request or response
  // body error". libcurl's own detail goes to a Debug record.
  UpdaterResult<HttpResponse> get(const std::string& url, const HeaderMap& headers,
                                  const HttpBodyHandler& handler) const;

 private:
  HttpClient(HttpClientOptions options, UpdaterHost& host)
      : options_(std::move(options)), host_(&host) {}

  HttpClientOptions options_;
  UpdaterHost* host_;
};

}  // namespace mv::updater

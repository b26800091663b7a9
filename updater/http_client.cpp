#include "updater/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

#include "updater/signals.h"
#include "updater/url.h"

namespace mv::updater {

namespace {

constexpr long kMaxRedirects = 10;

// libcurl refuses a response whose headers pass 300 KiB but counts no trailers, which follow
// the body without end if a server likes. Headers and trailers of a whole transfer together
// stay within the same cap.
constexpr size_t kMaxHeaderBytes = 300 * 1024;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone, and a TLS write to a peer that went
  // away would raise it.
  ignore_sigpipe_once();
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool scheme_allowed(std::string_view scheme, std::string_view protocols) {
  while (!protocols.empty()) {
    const size_t comma = protocols.find(',');
    if (protocols.substr(0, comma) == scheme) return true;
    if (comma == std::string_view::npos) break;
    protocols.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

using Clock = std::chrono::steady_clock;

// The request's own deadline and rate floor, looked at by libcurl's progress callback, which
// it calls at least about once a second also while nothing arrives.
struct Pace {
  CURL* easy = nullptr;
  Clock::time_point start;
  std::optional<std::chrono::milliseconds> deadline_after_connect;
  uint64_t min_average_rate = 0;
  std::chrono::milliseconds window{0};
  // (time, body bytes so far), oldest first; the first one is at or before the window's start.
  std::deque<std::pair<Clock::time_point, curl_off_t>> samples;
  const char* why = nullptr;  // set when the transfer was ended here

  bool past_deadline(Clock::time_point now) const {
    if (!deadline_after_connect) return false;
    curl_off_t connect_us = 0;
    if (curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us) != CURLE_OK ||
        connect_us <= 0) {
      return false;  // not connected yet: the connect time-out holds
    }
    return now - start > std::chrono::microseconds(connect_us) + *deadline_after_connect;
  }

  bool too_slow(Clock::time_point now, curl_off_t received) {
    if (min_average_rate == 0) return false;
    if (samples.empty()) samples.emplace_back(start, 0);
    samples.emplace_back(now, received);
    while (samples.size() > 2 && samples[1].first <= now - window) samples.pop_front();
    const auto [since, then] = samples.front();
    if (now - since < window) return false;  // not yet a whole window to judge
    const double seconds = std::chrono::duration<double>(now - since).count();
    return static_cast<double>(received - then) < static_cast<double>(min_average_rate) * seconds;
  }
};

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* pace = static_cast<Pace*>(user);
  const Clock::time_point now = Clock::now();
  if (pace->past_deadline(now)) {
    pace->why = "the whole request took longer than its deadline";
  } else if (pace->too_slow(now, received)) {
    pace->why = "the average rate fell below the floor";
  }
  return pace->why != nullptr ? 1 : 0;
}

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  const HttpBodyHandler* handler = nullptr;
  HttpResponse response;
  bool delivered = false;     // on_response was called
  bool stopped = false;       // the caller stopped the transfer
  std::string pending;        // body bytes not yet handed on
  size_t header_bytes = 0;    // of every header and trailer line so far

  // Hands the final response to the caller once; false when the caller stops.
  bool deliver() {
    if (delivered) return !stopped;
    delivered = true;
    if (handler->on_response && !handler->on_response(response)) stopped = true;
    return !stopped;
  }

  bool flush(size_t at_least) {
    size_t start = 0;
    while (pending.size() - start >= at_least && pending.size() > start) {
      const size_t n = std::min(kBodyChunkBytes, pending.size() - start);
      if (handler->on_chunk &&
          !handler->on_chunk(std::string_view(pending).substr(start, n))) {
        stopped = true;
        break;
      }
      start += n;
    }
    pending.erase(0, start);
    return !stopped;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  t->header_bytes += length;
  // 0 ends the transfer as a failure (a body error once the answer was delivered), not as a
  // caller's stop.
  if (t->header_bytes > kMaxHeaderBytes) return 0;
  // Trailers: the caller has the answer already, and nothing reads them.
  if (t->delivered) return length;
  std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response: a redirect hop's or an interim one's headers are not the final ones.
    t->response = HttpResponse{};
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      long status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      t->response.status = status;
    }
    return length;
  }
  line = trim(line);
  if (line.empty()) {
    const long status = t->response.status;
    // A 1xx is followed by the real answer, and a 3xx may be followed by the next hop; any
    // other status is final at once, so a caller can stop before a body that never ends.
    if (status >= 200 && (status < 300 || status >= 400)) {
      if (!t->deliver()) return 0;
    }
    return length;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return length;
  t->response.headers.append(std::string(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1))));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!t->deliver()) return 0;
  t->pending.append(data, length);
  if (t->pending.size() >= kBodyChunkBytes && !t->flush(kBodyChunkBytes)) return 0;
  return length;
}

std::string_view failure_description(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::Builder:
      return "builder error";
    case HttpFailure::Send:
      return "error sending request";
    case HttpFailure::Redirect:
      return "error following redirect";
    case HttpFailure::Body:
      return "request or response body error";
    case HttpFailure::Decode:
      return "error decoding response body";
  }
  return "error sending request";
}

const char* info_text(CURL* easy, CURLINFO info) {
  char* text = nullptr;
  if (curl_easy_getinfo(easy, info, &text) != CURLE_OK) return nullptr;
  return text;
}

}  // namespace

std::string http_failure_text(HttpFailure failure, std::string_view url) {
  std::string text(failure_description(failure));
  if (!url.empty()) text.append(" for url (").append(url).append(")");
  return text;
}

std::string url_without_credentials(std::string_view url) {
  webview::TextResult<Url> parsed = parse_url(url);
  if (!parsed) return std::string(url);
  if (parsed->username().empty() && parsed->password().empty()) return parsed->href();
  // The user-info ends at the last '@' before the host; the serialisation has it right after
  // the "//".
  const std::string& href = parsed->href();
  const size_t start = href.find("//");
  const size_t at = href.find('@', start);
  if (start == std::string::npos || at == std::string::npos) return href;
  return href.substr(0, start + 2) + href.substr(at + 1);
}

UpdaterResult<HttpClient> HttpClient::create(HttpClientOptions options, UpdaterHost& host) {
  if (!options.no_proxy && options.proxy) {
    webview::TextResult<Url> proxy = parse_url(*options.proxy);
    constexpr std::string_view kProxySchemes = "http,https,socks4,socks4a,socks5,socks5h";
    if (!proxy || !scheme_allowed(proxy->scheme(), kProxySchemes)) {
      return UpdaterError::request_failed(http_failure_text(HttpFailure::Builder, {}));
    }
  }
  return HttpClient(std::move(options), host);
}

UpdaterResult<HttpResponse> HttpClient::get(const std::string& url, const HeaderMap& headers,
                                            const HttpBodyHandler& handler) const {
  webview::TextResult<Url> parsed = parse_url(url);
  if (!parsed || !scheme_allowed(parsed->scheme(), options_.protocols)) {
    return UpdaterError::request_failed(http_failure_text(HttpFailure::Builder, url));
  }
  init_curl_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return UpdaterError::request_failed(http_failure_text(HttpFailure::Builder, url));
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (grown == nullptr) {
      return UpdaterError::request_failed(http_failure_text(HttpFailure::Builder, url));
    }
    (void)header_list.release();
    header_list.reset(grown);
  }

  Transfer transfer;
  transfer.handler = &handler;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string protocols(options_.protocols);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUpdaterUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options_.accept_invalid_certs ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, options_.accept_invalid_hostnames ? 0L : 2L);
  if (options_.timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout->count()));
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.limits.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options_.limits.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(options_.limits.low_speed_time.count()));
  if (options_.no_proxy) {
    // An empty proxy turns off the environment's proxies too.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  } else if (options_.proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy->c_str());
  }
  // Through an HTTPS proxy its "200 Connection established" would otherwise reach the header
  // callback as if it were the server's answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Larger reads from the socket: far fewer system calls and TLS records per artifact.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kBodyChunkBytes));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Threads of the program must not get signals from a resolver time-out.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  Pace pace;
  pace.easy = h;
  pace.deadline_after_connect = options_.deadline_after_connect;
  pace.min_average_rate = options_.min_average_rate;
  pace.window = options_.limits.rate_window;
  if (pace.deadline_after_connect || pace.min_average_rate != 0) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &pace);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
#ifdef MORVAST_TEST_HOOKS
  // Tests trust their own certificate authority in place of the system's.
  if (const char* ca = std::getenv("MV_TEST_UPDATER_CAFILE"); ca != nullptr && *ca) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
#endif

  pace.start = Clock::now();
  const CURLcode code = curl_easy_perform(h);
  if (const char* last = info_text(h, CURLINFO_EFFECTIVE_URL)) transfer.response.url = last;
  if (transfer.stopped) return std::move(transfer.response);
  if (code == CURLE_OK) {
    // A body that ended: what is left of it goes on as the last, shorter chunk.
    if (transfer.deliver()) transfer.flush(1);
    return std::move(transfer.response);
  }

  host_->log(LogLevel::Debug, kUpdaterTarget,
             std::string("libcurl: ") + curl_easy_strerror(code) +
                 (error_buffer[0] != '\0' ? std::string(": ") + error_buffer : std::string()) +
                 (pace.why != nullptr ? std::string(": ") + pace.why : std::string()));
  HttpFailure failure = HttpFailure::Send;
  std::string failed_url = url;
  if (code == CURLE_TOO_MANY_REDIRECTS || code == CURLE_UNSUPPORTED_PROTOCOL) {
    // The first URL's scheme was checked above, so a refused one came from a redirect.
    failure = HttpFailure::Redirect;
    if (const char* next = info_text(h, CURLINFO_REDIRECT_URL)) {
      failed_url = next;
    } else if (const char* last = info_text(h, CURLINFO_EFFECTIVE_URL)) {
      failed_url = last;
    }
  } else if (transfer.delivered) {
    // The final response had begun; a failure to reach a redirect's next hop is a send's.
    failure = HttpFailure::Body;
    if (!transfer.response.url.empty()) failed_url = transfer.response.url;
  }
  return UpdaterError::request_failed(http_failure_text(failure, failed_url));
}

}  // namespace mv::updater

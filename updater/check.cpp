/*
 * Asks the endpoints in order for a release manifest and passes the first readable one to
 * evaluate_release. Some failures only move the check on to the next endpoint: no answer, a status
 * outside 2xx, or JSON that is not a release manifest. Others end it at once: a URL that does not
 * parse, a client that cannot be made, a 2xx body that breaks off or exceeds the cap, or text that
 * is not JSON. A 204 also ends it, as "no update". One quote budget is shared by the log records
 * of all endpoints.
 */
#include "updater/check.h"

#include <strings.h>

#include "updater/release.h"
#include "updater/url.h"

namespace mv::updater {

namespace {

// Percent-encodes control bytes, DEL and every byte from 0x80 up, and '+' too when asked.
std::string percent_encode(std::string_view text, bool plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would index before kHex. As
    // unsigned, 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x1F || c >= 0x7F || (plus && c == '+')) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Continues after the inserted text, so a replacement that itself contains `from` is not expanded
// again, which could go on forever. `from` must not be empty, since an empty string matches at
// every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

bool names_channel(const Url& url) {
  if (!url.query()) return false;
  for (const auto& [name, value] : form_urlencoded_pairs(*url.query())) {
    // The length test comes first because strncasecmp looks at seven bytes only: without it
    // "channels" would match. A channel with an empty value still counts as named.
    if (name.size() == 7 && strncasecmp(name.data(), "channel", 7) == 0) return true;
  }
  return false;
}

// One endpoint's answer as the check sees it.
struct Answer {
  // Stays 0 until response headers arrive, which lets the check tell a body that broke off from an
  // endpoint that never answered.
  long status = 0;
  std::string body;
  bool over_cap = false;
};

}  // namespace

UpdaterResult<std::string> endpoint_url(const Updater& updater, const std::string& endpoint) {
  // A '+' in a query reads back as a space, so the build part of a version has to be encoded:
  // 1.2.0+5 goes out as 1.2.0%2B5.
  const std::string version =
      percent_encode(webview::semver_text(updater.current_version), /*plus=*/true);
  const std::string target = updater.target ? *updater.target : "linux";
  const std::string_view bundle = bundle_type_name(updater.host->bundle_kind());
  std::string text = endpoint;
  // Both spellings are needed: serialising a URL encodes braces in its path but leaves those in
  // its query alone.
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(text, "%7B%7Btarget%7D%7D", target);
  replace_all(text, "%7B%7Barch%7D%7D", updater.arch);
  replace_all(text, "%7B%7Bbundle_type%7D%7D", bundle);
  replace_all(text, "{{current_version}}", version);
  replace_all(text, "{{target}}", target);
  replace_all(text, "{{arch}}", updater.arch);
  replace_all(text, "{{bundle_type}}", bundle);
  webview::TextResult<Url> url = parse_url(text);
  if (!url) return UpdaterError::bad_url(url.error());
  if (names_channel(*url)) return url->href();
  // A query of a=1 becomes a=1&channel=beta, and a URL without one gains ?channel=beta. The second
  // parse checks and normalises the result, as the channel is free text from the configuration.
  std::string with_channel = url->href() + (url->query() ? "&" : "?") + "channel=" +
                             percent_encode(updater.config.channel, /*plus=*/false);
  webview::TextResult<Url> again = parse_url(with_channel);
  if (!again) return UpdaterError::bad_url(again.error());
  return again->href();
}

UpdaterResult<std::optional<Update>> updater_check(const Updater& updater) {
  UpdaterHost& host = *updater.host;
  auto log = [&](LogLevel level, std::string message) {
    host.log(level, kUpdaterTarget, message);
  };
  // A copy, so the default Accept header does not end up in the updater; an Accept the caller
  // configured wins.
  HeaderMap headers = updater.headers;
  if (!headers.contains("Accept")) headers.append("Accept", "application/json");
  const std::string target = updater.target ? *updater.target : "linux";

  // However many endpoints answer, and however a manifest is made, the check's records fit in
  // a small part of the log.
  LogQuoteBudget quotes;
  // Holds the latest failure that let the loop go on. It is returned only if no later endpoint
  // gives a release or a 204.
  std::optional<UpdaterError> remembered;
  std::optional<RemoteRelease> release;
  std::optional<shell::JsonValue> raw_json;
  for (const std::string& endpoint : updater.endpoints) {
    UpdaterResult<std::string> url = endpoint_url(updater, endpoint);
    if (!url) return url.error();
    log(LogLevel::Debug, "checking for updates " + *url);

    if (updater.no_proxy) {
      log(LogLevel::Debug, "disabling proxy");
    } else if (updater.proxy) {
      log(LogLevel::Debug, "using proxy " + url_without_credentials(*updater.proxy));
    }
    // Plain http only when the configuration allows it, also for a redirect's target.
    HttpClientOptions options = client_options_of(
        updater, updater.config.dangerous_insecure_transport_protocol ? kHttpOrHttps : kHttpsOnly);
    // A server that trickles the manifest cannot hold the check: 1 MiB comes in far less.
    options.deadline_after_connect = updater.limits.manifest_deadline;
    UpdaterResult<HttpClient> client = HttpClient::create(std::move(options), host);
    if (!client) return client.error();

    Answer answer;
    HttpBodyHandler handler;
    handler.on_response = [&](const HttpResponse& r) {
      answer.status = r.status;
      // Only a 2xx body is read; of any other answer the status is all the check uses.
      return r.status >= 200 && r.status <= 299 && r.status != 204;
    };
    handler.on_chunk = [&](std::string_view chunk) {
      // Tested before the append, so the body never grows past the cap; one of exactly
      // kMaxManifestBytes is still accepted. Returning false refuses the rest of the transfer.
      if (answer.body.size() + chunk.size() > kMaxManifestBytes) {
        answer.over_cap = true;
        return false;
      }
      answer.body.append(chunk);
      return true;
    };
    UpdaterResult<HttpResponse> response = client->get(*url, headers, handler);
    if (!response) {
      // A 2xx whose body broke off is unreadable; anything else never got an answer.
      if (answer.status >= 200 && answer.status <= 299) return response.error();
      log(LogLevel::Error,
          "failed to check for updates: " + quotes.quote(response.error().text()));
      remembered = response.error();
      continue;
    }
    const long status = response->status;
    // A definite answer: later endpoints are not asked, and an error remembered from an earlier
    // one is dropped.
    if (status == 204) {
      log(LogLevel::Debug, "update endpoint returned 204 No Content");
      return std::optional<Update>();
    }
    // Logged but not remembered. If the first endpoint is unreachable and the second answers 500,
    // the check returns the first one's error; if all answer 500, it returns no_release.
    if (status < 200 || status > 299) {
      log(LogLevel::Error, "update endpoint did not respond with a successful status code");
      continue;
    }
    const std::string& answered_url = response->url.empty() ? *url : response->url;
    if (answer.over_cap) {
      return UpdaterError::request_failed(http_failure_text(HttpFailure::Body, answered_url));
    }
    webview::TextResult<shell::JsonValue> value = shell::parse_json(answer.body);
    if (!value) {
      return UpdaterError::request_failed(http_failure_text(HttpFailure::Decode, answered_url));
    }
    log(LogLevel::Debug, "update response: " + json_debug_text(*value, quotes, kManifestLogBytes));
    // Kept beyond the loop because evaluate_release takes the raw value as well as the release
    // read from it.
    raw_json = std::move(*value);
    UpdaterResult<RemoteRelease> read = read_release_manifest(*raw_json);
    if (!read) {
      log(LogLevel::Error,
          "failed to deserialize update response: " + quotes.quote(read.error().text()));
      remembered = read.error();
      continue;
    }
    log(LogLevel::Debug,
        "parsed release response " + release_debug_text(*read, quotes, kManifestLogBytes));
    // Without this, an earlier endpoint's failure would be returned below although a release was
    // found.
    remembered.reset();
    release = std::move(*read);
    break;
  }
  if (remembered) return *remembered;
  if (!release) return UpdaterError::no_release();
  return evaluate_release(updater, std::move(*release), *raw_json, target, quotes);
}

}  // namespace mv::updater

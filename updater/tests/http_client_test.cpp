// The updater's HTTP client against the loopback servers: what it sends, the final response
// it answers, the body in gathered chunks, the schemes, redirects, TLS flags and proxies it
// honours, and the text of each way a request fails.
#include "updater/http_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_host.h"
#include "support/loopback_server.h"

namespace mv::updater {
namespace {

using namespace std::chrono_literals;
using test::FakeHost;
using test::LoopbackServer;
using test::RawResponder;
using mv::test::ScopedEnv;
using test::TestCertificates;

struct Fetched {
  UpdaterResult<HttpResponse> result = UpdaterError::no_release();
  std::vector<size_t> chunks;
  std::string body;
};

// GET `url` and read the whole body; `stop_at_status` stops once the status is known.
Fetched fetch(const HttpClientOptions& options, const std::string& url, HeaderMap headers = {},
              bool stop_at_status = false) {
  FakeHost host;
  Fetched f;
  auto client = HttpClient::create(options, host);
  if (!client) {
    f.result = client.error();
    return f;
  }
  HttpBodyHandler handler;
  handler.on_response = [&](const HttpResponse&) { return !stop_at_status; };
  handler.on_chunk = [&](std::string_view chunk) {
    f.chunks.push_back(chunk.size());
    f.body.append(chunk);
    return true;
  };
  f.result = client->get(url, headers, handler);
  return f;
}

HttpClientOptions plain() {
  HttpClientOptions o;
  o.protocols = kHttpOrHttps;
  return o;
}

std::string failure_of(const Fetched& f) {
  return f.result.ok() ? "(no failure)" : f.result.error().text();
}

TEST(HttpClient, SendsItsHeadersAndAnswersTheFinalResponseInGatheredChunks) {
  LoopbackServer server;
  const std::string body(600 * 1024, 'b');
  server.on_get("/final", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Final", "yes");
    res.set_content(body, "application/octet-stream");
  });
  server.on_get("/hop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("X-Hop", "1");
    res.set_header("Location", "/final");
  });
  HeaderMap headers;
  headers.append("Accept", "application/json");
  headers.append("X-Twice", "1");
  headers.append("X-Twice", "2");
  Fetched f = fetch(plain(), server.url("/hop"), headers);
  ASSERT_TRUE(f.result.ok()) << failure_of(f);
  EXPECT_EQ(f.result->status, 200);
  EXPECT_EQ(*f.result->headers.get("x-final"), "yes");
  EXPECT_FALSE(f.result->headers.contains("X-Hop"));
  EXPECT_EQ(f.body, body);
  EXPECT_EQ(f.chunks, (std::vector<size_t>{kBodyChunkBytes, kBodyChunkBytes, 88 * 1024}));

  // A redirect's own body (servers often send one) is not the answer.
  RawResponder moved({RawResponder::send("HTTP/1.1 301 Moved Permanently\r\nLocation: " +
                                         server.url("/final") +
                                         "\r\nContent-Length: 12\r\n\r\n<a>moved</a>")});
  Fetched followed = fetch(plain(), moved.url("/"), headers, /*stop_at_status=*/false);
  ASSERT_TRUE(followed.result.ok()) << failure_of(followed);
  EXPECT_EQ(followed.result->status, 200);
  EXPECT_EQ(followed.body, body);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("User-Agent"), std::vector<std::string>{"lw-updater/0.1.0"});
    EXPECT_EQ(r.header("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.header("X-Twice"), (std::vector<std::string>{"1", "2"}));
  }
}

TEST(HttpClient, RefusesSchemesAndRedirectsOutsideItsList) {
  LoopbackServer server;
  server.redirect("/to-file", 302, "file:///etc/hostname");
  server.redirect("/to-ftp", 301, "ftp://127.0.0.1/x");
  for (int i = 0; i < 11; ++i) {
    server.redirect("/loop" + std::to_string(i), 302, "/loop" + std::to_string(i + 1));
  }
  server.answer("/loop11", 200, "{}");

  HttpClientOptions https_only;
  const struct {
    HttpClientOptions options;
    std::string url;
    std::string failure;
  } cases[] = {
      {https_only, server.url("/x"), "builder error for url (" + server.url("/x") + ")"},
      {plain(), "file:///etc/hostname", "builder error for url (file:///etc/hostname)"},
      {plain(), "not a url", "builder error for url (not a url)"},
      {plain(), server.url("/to-file"), "error following redirect for url (file:///etc/hostname)"},
      {plain(), server.url("/to-ftp"), "error following redirect for url (ftp://127.0.0.1/x)"},
      // Ten redirects are followed; the eleventh is refused.
      {plain(), server.url("/loop0"), "error following redirect for url (" +
                                          server.url("/loop11") + ")"},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    Fetched f = fetch(c.options, c.url);
    EXPECT_EQ(failure_of(f), c.failure) << c.url;
  }
  for (const auto& r : server.requests()) sent += r.path == "/x";
  EXPECT_EQ(sent, 0u) << "a refused scheme sends nothing";
  Fetched ten = fetch(plain(), server.url("/loop1"));
  ASSERT_TRUE(ten.result.ok()) << failure_of(ten);
  EXPECT_EQ(ten.body, "{}");
}

TEST(HttpClient, ToldTheStatusTheCallerStopsABodyThatNeverEnds) {
  RawResponder raw({RawResponder::send("HTTP/1.1 500 Internal Server Error\r\n"
                                       "Content-Length: 100000000\r\n\r\nsome"),
                    RawResponder::silence()});
  const auto start = std::chrono::steady_clock::now();
  Fetched f = fetch(plain(), raw.url("/"), {}, /*stop_at_status=*/true);
  ASSERT_TRUE(f.result.ok()) << failure_of(f);
  EXPECT_EQ(f.result->status, 500);
  EXPECT_TRUE(f.body.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(HttpClient, NamesEachWayATransferBreaksOff) {
  RawResponder reset({RawResponder::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
                      RawResponder::pause(50ms), RawResponder::reset()});
  RawResponder lying({RawResponder::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")});
  RawResponder silent({RawResponder::silence()});
  RawResponder stalls({RawResponder::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"),
                       RawResponder::silence()});
  HttpClientOptions short_limits = plain();
  short_limits.limits.low_speed_time = 1s;
  HttpClientOptions timeout = plain();
  timeout.timeout = 300ms;

  // A port nothing listens on: one a responder had, after it closed.
  std::string closed_url;
  {
    RawResponder gone({});
    closed_url = gone.url("/");
  }
  const struct {
    HttpClientOptions options;
    std::string url;
    std::string failure;
  } cases[] = {
      {plain(), reset.url("/"), "request or response body error for url (" + reset.url("/") + ")"},
      {plain(), lying.url("/"), "request or response body error for url (" + lying.url("/") + ")"},
      {short_limits, silent.url("/"), "error sending request for url (" + silent.url("/") + ")"},
      {timeout, stalls.url("/"), "request or response body error for url (" + stalls.url("/") + ")"},
      {plain(), closed_url, "error sending request for url (" + closed_url + ")"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    Fetched f = fetch(c.options, c.url);
    EXPECT_EQ(failure_of(f), c.failure) << c.url;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.url;
  }
}

#ifdef MORVAST_TEST_HOOKS  // trusts the test's CA through a test-build switch
TEST(HttpClient, HonoursTheTwoCertificateFlags) {
  const TestCertificates& certs = TestCertificates::get();
  ScopedEnv ca("MV_TEST_UPDATER_CAFILE", certs.ca_file.c_str());
  LoopbackServer trusted(certs.localhost_cert, certs.localhost_key);
  LoopbackServer untrusted(certs.self_signed_cert, certs.self_signed_key);
  LoopbackServer other_name(certs.other_name_cert, certs.other_name_key);
  for (auto* s : {&trusted, &untrusted, &other_name}) s->answer("/m", 200, "{}");

  HttpClientOptions strict;
  HttpClientOptions invalid_certs;
  invalid_certs.accept_invalid_certs = true;
  HttpClientOptions invalid_names;
  invalid_names.accept_invalid_hostnames = true;
  const struct {
    const LoopbackServer* server;
    const HttpClientOptions* options;
    bool passes;
  } cases[] = {
      {&trusted, &strict, true},         {&untrusted, &strict, false},
      {&untrusted, &invalid_certs, true}, {&other_name, &strict, false},
      {&other_name, &invalid_names, true},
  };
  for (const auto& c : cases) {
    Fetched f = fetch(*c.options, c.server->url("/m"));
    if (c.passes) {
      EXPECT_TRUE(f.result.ok()) << c.server->url("/m") << ": " << failure_of(f);
      EXPECT_EQ(f.body, "{}");
    } else {
      EXPECT_EQ(failure_of(f), "error sending request for url (" + c.server->url("/m") + ")");
    }
  }
  // An https answer may not send the client on to plain http.
  trusted.redirect("/down", 302, "http://127.0.0.1:1/m");
  EXPECT_EQ(failure_of(fetch(strict, trusted.url("/down"))),
            "error following redirect for url (http://127.0.0.1:1/m)");
}
#endif  // MORVAST_TEST_HOOKS

TEST(HttpClient, UsesTheProxyItIsGivenOrNone) {
  // A proxy is told the whole URL in the request line; the responder records it.
  RawResponder env_proxy({RawResponder::send("HTTP/1.1 204 No Content\r\n\r\n")});
  RawResponder given_proxy({RawResponder::send("HTTP/1.1 204 No Content\r\n\r\n")});
  LoopbackServer direct;
  direct.answer("/m", 200, "direct");
  const std::string elsewhere = "http://updates.test:8/m";
  ScopedEnv env("http_proxy", env_proxy.url("").c_str());
  ScopedEnv no_env("no_proxy", nullptr);

  Fetched by_env = fetch(plain(), elsewhere);
  ASSERT_TRUE(by_env.result.ok()) << failure_of(by_env);
  EXPECT_EQ(by_env.result->status, 204);
  ASSERT_EQ(env_proxy.heads().size(), 1u);
  EXPECT_EQ(env_proxy.heads()[0].substr(0, 29), "GET http://updates.test:8/m H");

  HttpClientOptions given = plain();
  given.proxy = given_proxy.url("");
  ASSERT_TRUE(fetch(given, elsewhere).result.ok());
  ASSERT_EQ(given_proxy.heads().size(), 1u);
  EXPECT_EQ(env_proxy.heads().size(), 1u);

  HttpClientOptions none = plain();
  none.no_proxy = true;
  none.proxy = given_proxy.url("");
  Fetched d = fetch(none, direct.url("/m"));
  ASSERT_TRUE(d.result.ok()) << failure_of(d);
  EXPECT_EQ(d.body, "direct");
  EXPECT_EQ(env_proxy.heads().size() + given_proxy.heads().size(), 2u);

  HttpClientOptions refused = plain();
  refused.proxy = "ftp://proxy.test:21";
  EXPECT_EQ(failure_of(fetch(refused, elsewhere)), "builder error");

  EXPECT_EQ(url_without_credentials("http://user:secret@proxy.test:3128/"),
            "http://proxy.test:3128/");
  EXPECT_EQ(url_without_credentials("http://proxy.test:3128"), "http://proxy.test:3128/");
}

}  // namespace
}  // namespace mv::updater

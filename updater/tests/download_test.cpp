// Downloading an artifact from the loopback servers: the overrides, the size limit against the
// announced length and the running total, the progress messages, the status texts, broken
// transfers and the signature check after Finished.
#include "updater/download.h"
#include "updater/log_text.h"

#include <gtest/gtest.h>

#include "support/fake_host.h"
#include "support/loopback_server.h"
#include "support/minisign_files.h"

namespace mv::updater {
namespace {

using test::FakeHost;
using test::LoopbackServer;
using test::RawResponder;

// The version in this signed comment is the same as the one update_for puts in the Update; change
// the two together.
constexpr const char* kComment = "timestamp:1\tfile:artifact\tversion:1.0.5";

// The pubkey initialiser reads key, and members are initialised in the order they are declared, so
// key has to stay first.
struct Signed {
  test::MinisignKeyPair key = test::make_minisign_key_pair();
  std::string pubkey = test::base64_of(test::public_key_file(key));
  std::string sign(std::string_view artifact) const {
    test::SignatureOptions options;
    options.trusted_comment = kComment;
    return test::base64_of(test::signature_file(key, artifact, options));
  }
};

// The key pair is made on the first call and kept for the rest of the process. Signatures and the
// configured public key therefore match in every test, whichever test runs first.
const Signed& keys() {
  static const Signed s;
  return s;
}

// The artifact argument is what gets signed, not what the server sends, so a test can make the
// signature fail by passing other bytes. The Update keeps a pointer to host, which must outlive
// it. A limit of 0 turns the size check off.
Update update_for(FakeHost& host, const std::string& url, std::string_view artifact,
                  uint64_t limit = 1000) {
  Update u;
  u.host = &host;
  u.version = "1.0.5";
  u.current_version = "1.0.4";
  u.download_url = *parse_url(url);
  u.signature = keys().sign(artifact);
  u.config.pubkey = keys().pubkey;
  u.config.max_artifact_size = limit;
  u.config.dangerous_insecure_transport_protocol = true;
  u.headers.append("X-Check", "1");
  u.storage = std::make_shared<UpdaterStorage>();
  return u;
}

struct Outcome {
  std::string result;  // "ok" or the error's text
  std::vector<std::string> messages;
  std::string bytes;
};

// Runs one download and records its messages in the order they arrive. Messages sent before a
// failure are kept, while bytes stays empty unless the download succeeded, so a test can see how
// far a failed transfer got.
Outcome download(const Update& update, const DownloadOverrides& overrides = {}) {
  Outcome o;
  auto bytes = download_update_bytes(
      update, overrides, [&](const DownloadEvent& e) { o.messages.push_back(download_event_json(e)); });
  o.result = bytes.ok() ? "ok" : bytes.error().text();
  if (bytes.ok()) o.bytes = std::string(bytes->view());
  return o;
}

std::string progress(size_t n) {
  return R"({"event":"Progress","data":{"chunkLength":)" + std::to_string(n) + "}}";
}
// The length is passed as text so that a body without an announced length can be written as a JSON
// null.
std::string started(const char* length) {
  return std::string(R"({"event":"Started","data":{"contentLength":)") + length + "}}";
}
const std::string kFinished = R"({"event":"Finished"})";

TEST(Download, SendsThreeMessagesForABodyUnderTheDefaultLimit) {
  LoopbackServer server;
  const std::string artifact(1234, 'a');
  server.answer("/a", 200, artifact, "application/octet-stream");
  FakeHost host;
  Outcome o = download(update_for(host, server.url("/a"), artifact, kDefaultMaxArtifactSize));
  EXPECT_EQ(o.result, "ok");
  EXPECT_EQ(o.bytes, artifact);
  EXPECT_EQ(o.messages,
            (std::vector<std::string>{R"({"event":"Started","data":{"contentLength":1234}})",
                                      R"({"event":"Progress","data":{"chunkLength":1234}})",
                                      R"({"event":"Finished"})"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"), std::vector<std::string>{"application/octet-stream"});
  EXPECT_EQ(requests[0].header("X-Check"), std::vector<std::string>{"1"});
  EXPECT_EQ(requests[0].header("User-Agent"), std::vector<std::string>{"lw-updater/0.1.0"});
}

TEST(Download, EdgeCasesWithALimitOf1000Bytes) {
  LoopbackServer server;
  const std::string small(300, 's');
  const std::string big(1500, 'b');
  // This is 307200 bytes, enough to pass the 300000 limit of its case only after a first full
  // piece of kBodyChunkBytes has been accepted.
  const std::string wide(300 * 1024, 'w');
  // The body travels as HTTP chunks of 100 and 200 bytes, yet one Progress of 300 is expected:
  // messages follow the downloader's own buffering, not the chunks on the wire.
  server.chunked("/unannounced", 200, {small.substr(0, 100), small.substr(100)});
  server.answer("/big", 200, big, "application/octet-stream");
  server.chunked("/big-unannounced", 200, {big});
  server.chunked("/wide", 200, {wide});
  server.answer("/empty", 200, "", "application/octet-stream");
  server.answer("/304", 304, "", "");
  server.answer("/500", 500, "oops", "text/plain");
  server.answer("/599", 599, "", "");
  server.answer("/small", 200, small, "application/octet-stream");
  RawResponder plus({RawResponder::send("HTTP/1.1 200 OK\r\nContent-Length: +123\r\n\r\n" +
                                        std::string(123, 'p'))});
  // Announces 900 bytes but delivers 100, so the transfer ends short and must count as a body
  // error, not as a small artifact.
  RawResponder lying({RawResponder::send("HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n" +
                                         std::string(100, 'l'))});
  // Sends the same short body, but after 50 ms breaks the connection with a reset. The outcome
  // must match that of a body that merely ends early.
  RawResponder reset({RawResponder::send("HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n" +
                                         std::string(100, 'r')),
                      RawResponder::pause(std::chrono::milliseconds(50)), RawResponder::reset()});
  const std::string too_large_1500 =
      "the update is 1500 bytes, over the configured limit of 1000 bytes; refusing to buffer it";
  // Started goes out with the first piece of the body, not with the headers: an empty body yields
  // Finished alone, and a transfer that breaks after 100 bytes yields nothing. An announced length
  // over the limit is refused before any message. Without one the running total decides, so the
  // wide body reports its first piece and is then refused at 307200. In the bad signature case
  // Finished still arrives although the result is an error, so a listener must not read Finished
  // as acceptance.
  const struct {
    const char* name;
    std::string url;
    std::string artifact;  // what is signed
    uint64_t limit;
    std::string result;
    std::vector<std::string> messages;
  } cases[] = {
      {"no length", server.url("/unannounced"), small, 1000, "ok",
       {started("null"), progress(300), kFinished}},
      {"announced over", server.url("/big"), big, 1000, too_large_1500, {}},
      {"streamed over", server.url("/big-unannounced"), big, 1000, too_large_1500, {}},
      {"crossed after a chunk", server.url("/wide"), wide, 300000,
       "the update is 307200 bytes, over the configured limit of 300000 bytes; refusing to "
       "buffer it",
       {started("null"), progress(kBodyChunkBytes)}},
      {"no limit", server.url("/big"), big, 0, "ok", {started("1500"), progress(1500), kFinished}},
      {"empty body", server.url("/empty"), "", 1000, "ok", {kFinished}},
      {"304", server.url("/304"), small, 1000,
       "`Download request failed with status: 304 Not Modified`", {}},
      {"500", server.url("/500"), small, 1000,
       "`Download request failed with status: 500 Internal Server Error`", {}},
      {"599", server.url("/599"), small, 1000,
       "`Download request failed with status: 599 <unknown status code>`", {}},
      {"plus length", plus.url("/"), std::string(123, 'p'), 1000, "ok",
       {started("123"), progress(123), kFinished}},
      {"lying length", lying.url("/"), small, 1000,
       "request or response body error for url (" + lying.url("/") + ")", {}},
      {"reset", reset.url("/"), small, 1000,
       "request or response body error for url (" + reset.url("/") + ")", {}},
      {"bad signature", server.url("/small"), "other bytes", 1000,
       "The signature verification failed", {started("300"), progress(300), kFinished}},
      {"file URL", "file:///etc/hostname", small, 1000,
       "builder error for url (file:///etc/hostname)", {}},
  };
  for (const auto& c : cases) {
    // A fresh host for each case keeps the log records of one download from mixing with those of
    // another.
    FakeHost host;
    Outcome o = download(update_for(host, c.url, c.artifact, c.limit));
    EXPECT_EQ(o.result, c.result) << c.name;
    EXPECT_EQ(o.messages, c.messages) << c.name;
  }
}

// Through an HTTPS proxy the proxy's own "200 Connection established" and its headers come
// first; the status, length and body that count are the server's behind it.
TEST(Download, BehindAConnectProxyTheServersAnswerCounts) {
  const test::TestCertificates& certs = test::TestCertificates::get();
  // Given a certificate and key, the server speaks HTTPS, which is what makes the client open a
  // CONNECT tunnel instead of sending the proxy a plain request.
  LoopbackServer server(certs.localhost_cert, certs.localhost_key);
  const std::string small(300, 's');
  const std::string big(1500, 'b');
  server.answer("/small", 200, small, "application/octet-stream");
  server.answer("/big", 200, big, "application/octet-stream");
  server.answer("/missing", 404, "<html>not here</html>", "text/html");
  test::ConnectProxy proxy;
  mv::test::ScopedEnv https_proxy("https_proxy", proxy.url().c_str());
  // A no_proxy setting inherited from the machine could exempt the loopback host and let requests
  // pass the proxy by, so both spellings are overridden for the length of the test.
  mv::test::ScopedEnv no_proxy("no_proxy", nullptr);
  mv::test::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  const struct {
    const char* path;
    std::string artifact;
    std::string result;
    std::vector<std::string> messages;
  } cases[] = {
      {"/missing", small, "`Download request failed with status: 404 Not Found`", {}},
      {"/small", small, "ok", {started("300"), progress(300), kFinished}},
      {"/big", big,
       "the update is 1500 bytes, over the configured limit of 1000 bytes; refusing to buffer it",
       {}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    Update update = update_for(host, server.url(c.path), c.artifact);
    // The test's own certificate authority is not the system's.
    update.config.dangerous_accept_invalid_certs = true;
    Outcome o = download(update);
    EXPECT_EQ(o.result, c.result) << c.path;
    EXPECT_EQ(o.messages, c.messages) << c.path;
  }
  // Every request went through the tunnel.
  EXPECT_EQ(proxy.requests().size(), 3u);
  // One request per case reaches the server, including the one for the oversized body: its length
  // is known only once the server has answered.
  EXPECT_EQ(server.requests().size(), 3u);
}

// An artifact that arrives below the rate floor ends once a whole window shows it, though
// bytes keep coming; a faster one passes.
TEST(Download, AnArtifactBelowTheRateFloorEnds) {
  const std::string artifact(2000, 'a');
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n";
  // Builds a script that sends the headers at once and then waits before each piece. The rate is
  // the piece size over the pause: 20 bytes every 100 ms gives 200 a second, so 2000 bytes would
  // need 100 pieces and about 10 seconds.
  auto paced = [&](size_t piece, std::chrono::milliseconds pause) {
    std::vector<RawResponder::Step> steps = {RawResponder::send(head)};
    for (size_t at = 0; at < artifact.size(); at += piece) {
      steps.push_back(RawResponder::pause(pause));
      steps.push_back(RawResponder::send(artifact.substr(at, piece)));
    }
    return steps;
  };
  RawResponder slow(paced(20, std::chrono::milliseconds(100)));    // 200 bytes a second
  RawResponder brisk(paced(500, std::chrono::milliseconds(100)));  // 5000 bytes a second
  const struct {
    const RawResponder* server;
    std::string result;
  } cases[] = {
      {&slow, "request or response body error for url (" + slow.url("/") + ")"},
      {&brisk, "ok"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    // The size limit is off, so the rate alone decides the result.
    Update update = update_for(host, c.server->url("/"), artifact, 0);
    // The floor lies between the two servers' rates of 200 and 5000 bytes a second. The brisk one
    // needs four pieces, about 400 ms, and is done well within the first window.
    update.limits.artifact_rate_floor = 1000;
    update.limits.rate_window = std::chrono::milliseconds(2000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(download(update).result, c.result);
    // Six seconds leaves room for the two-second window on a busy machine, yet is less than the 10
    // seconds the slow body needs in full. Passing shows that the transfer was cut off, not waited
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  }
}

TEST(Download, TakesTheCallersHeadersAndTimeAndWarnsOfPlainHttp) {
  LoopbackServer server;
  const std::string artifact = "artifact";
  server.answer("/a", 200, artifact, "application/octet-stream");
  FakeHost host;
  Update update = update_for(host, server.url("/a"), artifact);
  // With the flag off, a plain http download URL still goes through, but each download logs a
  // warning.
  update.config.dangerous_insecure_transport_protocol = false;

  DownloadOverrides none;
  // An override list that is set but empty replaces the Update's own headers, so X-Check
  // disappears. Leaving the override unset keeps them. The default Accept is added in both cases.
  none.headers.emplace();
  EXPECT_EQ(download(update, none).result, "ok");
  DownloadOverrides given;
  // Header names match without regard to case: the lower-case accept takes the place of the
  // default instead of joining it. A name given twice is sent twice, with the values in the order
  // given.
  given.headers = {{"accept", "x/y"}, {"X-Two", "1"}, {"x-two", "2"}};
  given.timeout = std::chrono::milliseconds(5000);
  EXPECT_EQ(download(update, given).result, "ok");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].header("X-Check").empty());
  EXPECT_EQ(requests[0].header("Accept"), std::vector<std::string>{"application/octet-stream"});
  EXPECT_EQ(requests[1].header("Accept"), std::vector<std::string>{"x/y"});
  EXPECT_EQ(requests[1].header("X-Two"), (std::vector<std::string>{"1", "2"}));

  std::vector<std::string> warnings;
  for (const auto& r : host.records()) {
    if (r.level == LogLevel::Warn) warnings.push_back(r.message);
  }
  const std::string warning =
      "the update download URL " + server.url("/a") + " does not use the `https` protocol";
  EXPECT_EQ(warnings, (std::vector<std::string>{warning, warning}));

  // A name with a space, an empty name and a value with a line break each end the download before
  // anything is sent. That is why no messages arrive and the request count below stays at 2.
  const struct {
    std::pair<std::string, std::string> header;
    const char* failure;
  } refused[] = {
      {{"Bad Name", "v"}, "invalid HTTP header name"},
      {{"", "v"}, "invalid HTTP header name"},
      {{"X-Ok", "line\nbreak"}, "failed to parse header value"},
  };
  for (const auto& r : refused) {
    DownloadOverrides bad;
    bad.headers = {r.header};
    Outcome o = download(update, bad);
    EXPECT_EQ(o.result, r.failure) << r.header.first;
    EXPECT_TRUE(o.messages.empty());
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

// The warning repeats the manifest's URL; however long that is, one download's records quote
// at most the budget of a check.
TEST(Download, ItsRecordsQuoteTheManifestWithinTheBudget) {
  LoopbackServer server;
  FakeHost host;
  // The path alone is 92160 characters. The server has no answer set for it, so the download
  // fails, and the test looks only at what was logged on the way.
  Update update = update_for(host, server.url("/" + std::string(90 * 1024, 'a')), "artifact");
  update.config.dangerous_insecure_transport_protocol = false;
  EXPECT_NE(download(update).result, "ok");
  size_t written = 0;
  bool warned = false;
  for (const auto& r : host.records()) {
    // Lengths are taken after escaping, because escaping can make a message longer than its raw
    // text.
    written += escaped_for_log(r.message).size();
    // Checking the end of the message shows that the fixed words after the URL are still there,
    // however much of the URL was quoted.
    warned = warned || (r.level == LogLevel::Warn && r.message.ends_with("protocol"));
  }
  EXPECT_TRUE(warned);
  // The extra 1024 bytes leave room for the records' own wording around the quoted text.
  EXPECT_LE(written, kLogQuoteBudget + 1024);
}

// A single leading plus is accepted, but a second sign, a minus, a space or any trailing character
// makes the length unknown. The largest u64 is still read exactly, while one more gives no length
// instead of wrapping round to 0, which would slip under any limit.
TEST(Download, AnnouncedLengthReadsOnlyPlainDecimalNumbers) {
  const struct {
    const char* value;
    std::optional<uint64_t> length;
  } cases[] = {
      {"123", 123}, {"+123", 123}, {"0", 0}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"++1", std::nullopt}, {"-1", std::nullopt},
      {"", std::nullopt}, {"12a", std::nullopt}, {"1\x01", std::nullopt}, {"1 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(announced_length(c.value), c.length) << c.value;
}

}  // namespace
}  // namespace mv::updater

// The update check against the loopback servers: the URL it asks, the outcome and log records
// of each sequence of endpoint answers, and what TLS, redirects, stalls and oversized answers
// do to it.
#include "updater/check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/fake_host.h"
#include "support/loopback_server.h"
#include "support/sidecar_double.h"

namespace mv::updater {
namespace {

using namespace std::chrono_literals;
using test::FakeHost;
using test::LoopbackServer;
using test::RawResponder;
using mv::test::ScopedEnv;
using test::SidecarDouble;
using test::TestCertificates;

// One patch above the 1.0.4 that updater_for sets, so a check that reads this manifest has
// something to offer.
constexpr const char* kValid = R"({"version":"1.0.5","url":"https://dl.test/a","signature":"S"})";

// A URL that does not parse fails the test but comes back unchanged, so the caller can go on
// without touching an empty result.
std::string normalised(const std::string& url) {
  auto parsed = parse_url(url);
  EXPECT_TRUE(parsed.ok()) << url;
  return parsed.ok() ? parsed->href() : url;
}

// `host` is kept as a pointer and must outlive the Updater. Insecure transport is allowed by
// default because most tests here use plain HTTP servers; the TLS cases pass their own value.
Updater updater_for(FakeHost& host, std::vector<std::string> endpoints, bool insecure = true) {
  Updater u;
  u.host = &host;
  for (auto& e : endpoints) u.endpoints.push_back(normalised(e));
  u.executable_path = "/opt/morvast/morvast";
  u.current_version = webview::SemVer{1, 0, 4, "", ""};
  u.app_id = "com.larchfieldworks.morvast";
  u.config.pubkey = "K";
  u.config.dangerous_insecure_transport_protocol = insecure;
  u.storage = std::make_shared<UpdaterStorage>();
  return u;
}

// "offer 1.0.5", "none" or the error's text.
std::string outcome_of(const UpdaterResult<std::optional<Update>>& result) {
  if (!result.ok()) return result.error().text();
  if (!result->has_value()) return "none";
  return "offer " + (*result)->version;
}

// The check's records as "E:" or "D:" and the message; libcurl's detail left out and the
// free-form renderings cut to their names.
std::vector<std::string> records_of(const FakeHost& host) {
  std::vector<std::string> out;
  for (const auto& r : host.records()) {
    // A record logged under another target fails the calling test, whatever its text.
    EXPECT_EQ(r.target, kUpdaterTarget) << r.message;
    if (r.message.rfind("libcurl: ", 0) == 0) continue;
    std::string message = r.message;
    for (const char* freeform : {"update response: ", "parsed release response "}) {
      if (message.rfind(freeform, 0) == 0) message = freeform;
    }
    // A level other than Error or Debug becomes "?:", which matches no expected record, so an
    // unexpected warning shows up as a difference.
    out.push_back((r.level == LogLevel::Error ? "E:" : r.level == LogLevel::Debug ? "D:" : "?:") +
                  message);
  }
  return out;
}

// Compares the path alone, so the channel query that the check adds makes no difference to the
// count.
size_t asked(const LoopbackServer& server, const std::string& path) {
  size_t n = 0;
  for (const auto& r : server.requests()) n += r.path == path;
  return n;
}

// The rows also fix the encoding. A "+" in the version's build part is written as %2B, while in
// the channel "+" and "&" stay as they are, a space becomes %20 and "ä" its two UTF-8 bytes. A
// channel parameter already in the endpoint, in any letter case, keeps the configured one from
// being added.
TEST(UpdateCheck, FillsTheEndpointTemplateAndAddsTheChannel) {
  const std::string shipped =
      "https://updates.test/updates/wv/morvast/{{target}}-{{arch}}-{{bundle_type}}/"
      "{{current_version}}";
  const struct {
    std::string endpoint;
    std::optional<BundleKind> bundle;
    webview::SemVer version;
    std::string channel;
    std::optional<std::string> target;
    std::string url;  // or the BadUrl text
  } cases[] = {
      {shipped, BundleKind::AppImage, {1, 0, 4, "", ""}, "stable", std::nullopt,
       "https://updates.test/updates/wv/morvast/linux-x86_64-appimage/1.0.4?channel=stable"},
      {shipped, std::nullopt, {1, 0, 4, "", "build.5"}, "stable", std::nullopt,
       "https://updates.test/updates/wv/morvast/linux-x86_64-unknown/1.0.4%2Bbuild.5"
       "?channel=stable"},
      {shipped, BundleKind::Deb, {1, 0, 4, "", ""}, "stable", "linux-custom",
       "https://updates.test/updates/wv/morvast/linux-custom-x86_64-deb/1.0.4?channel=stable"},
      {"https://u.test/m?Channel=beta", std::nullopt, {1, 0, 4, "", ""}, "stable", std::nullopt,
       "https://u.test/m?Channel=beta"},
      {"https://u.test/m?a=1", std::nullopt, {1, 0, 4, "", ""}, "stable", std::nullopt,
       "https://u.test/m?a=1&channel=stable"},
      {"https://u.test/m?", std::nullopt, {1, 0, 4, "", ""}, "stable", std::nullopt,
       "https://u.test/m?&channel=stable"},
      {"https://u.test/m", std::nullopt, {1, 0, 4, "", ""}, "be&ta", std::nullopt,
       "https://u.test/m?channel=be&ta"},
      {"https://u.test/m", std::nullopt, {1, 0, 4, "", ""}, "st\xc3\xa4" "ble +", std::nullopt,
       "https://u.test/m?channel=st%C3%A4ble%20+"},
      {"https://u.test/m?v={{current_version}}&t={{target}}", BundleKind::Rpm,
       {1, 0, 4, "rc.1", ""}, "stable", std::nullopt,
       "https://u.test/m?v=1.0.4-rc.1&t=linux&channel=stable"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.bundle = c.bundle;
    Updater u = updater_for(host, {c.endpoint});
    u.current_version = c.version;
    u.config.channel = c.channel;
    u.target = c.target;
    // The template has been through the URL parser by now, so the placeholders are filled in the
    // form in which that parser left them.
    auto url = endpoint_url(u, u.endpoints[0]);
    ASSERT_TRUE(url.ok()) << c.endpoint << ": " << url.error().text();
    EXPECT_EQ(*url, c.url) << c.endpoint;
  }

  FakeHost host;
  Updater relative = updater_for(host, {"https://u.test/"});
  // Assigned directly, since normalised() would already fail the test on a template without a
  // scheme. The error must come from the check itself.
  relative.endpoints = {"{{target}}/m"};
  auto bad = updater_check(relative);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::BadUrl);
  EXPECT_EQ(bad.error().text(), "relative URL without a base");
}

TEST(UpdateCheck, AsksWithItsAcceptAndUserAgentHeaders) {
  LoopbackServer server;
  server.answer("/linux-x86_64-appimage/1.0.4", 204, "");
  // Answers are registered under the decoded path. The request carries %2B, which the raw_path
  // comparison below confirms.
  server.answer("/linux-x86_64-appimage/1.0.4+build.5", 204, "");
  server.answer("/kept", 204, "");
  FakeHost host;
  host.bundle = BundleKind::AppImage;
  Updater u = updater_for(
      host, {server.url("/{{target}}-{{arch}}-{{bundle_type}}/{{current_version}}")});
  EXPECT_EQ(outcome_of(updater_check(u)), "none");
  u.current_version.build = "build.5";
  EXPECT_EQ(outcome_of(updater_check(u)), "none");

  Updater given = updater_for(host, {server.url("/kept")});
  // Lower case on purpose: the caller's "accept" has to replace the default "Accept" and not stand
  // beside it.
  given.headers.append("accept", "text/x-manifest");
  given.headers.append("X-Extra", "1");
  EXPECT_EQ(outcome_of(updater_check(given)), "none");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].raw_path, "/linux-x86_64-appimage/1.0.4");
  EXPECT_EQ(requests[0].query, "channel=stable");
  EXPECT_EQ(requests[1].raw_path, "/linux-x86_64-appimage/1.0.4%2Bbuild.5");
  // The whole list of values is compared, so a header sent twice would fail as well as a wrong
  // one.
  EXPECT_EQ(requests[0].header("Accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(requests[0].header("User-Agent"), std::vector<std::string>{"lw-updater/0.1.0"});
  EXPECT_EQ(requests[2].header("Accept"), std::vector<std::string>{"text/x-manifest"});
  EXPECT_EQ(requests[2].header("X-Extra"), std::vector<std::string>{"1"});
}

// A failed request, an unsuccessful status or a manifest that lacks a field leads on to the next
// endpoint, while a 204 or a body that is not JSON ends the check. If no endpoint settles it, the
// latest stored error is the outcome. A bad status stores none: after an unreadable manifest, a
// 404 leaves "missing field `version`" standing, and two 404s give the general text.
TEST(UpdateCheck, TriesTheEndpointsInOrderAsEachAnswers) {
  LoopbackServer server;
  server.answer("/valid", 200, kValid);
  server.answer("/500", 500, "oops");
  server.answer("/404", 404, "missing");
  server.answer("/204", 204, "");
  server.answer("/not-json", 200, "<html>", "text/html");
  server.answer("/empty", 200, "");
  server.answer("/no-version", 200, R"({"url":"https://dl.test/a","signature":"S"})");
  std::string dead;
  {
    // The responder lives for this block only while its URL is kept, which makes `dead` an address
    // that no longer answers.
    RawResponder gone({});
    dead = gone.url("/dead");
  }
  const std::string dead_q = dead + "?channel=stable";
  auto at = [&](const char* path) { return server.url(path) + "?channel=stable"; };
  // The parenthesis stays open; each row appends its URL and the closing ")".
  const std::string failed = "E:failed to check for updates: error sending request for url (";
  const std::string not_ok = "E:update endpoint did not respond with a successful status code";
  const std::string unreadable =
      "E:failed to deserialize update response: missing field `version`";
  // Written after a manifest has been parsed, so it appears only in the rows that get as far as
  // /valid.
  const std::string searched = "D:searching for updater target 'linux-x86_64' in release data";
  const struct {
    const char* name;
    std::vector<std::string> endpoints;
    std::string outcome;
    std::vector<std::string> records;
  } cases[] = {
      {"unreachable, then valid",
       {dead, server.url("/valid")},
       "offer 1.0.5",
       {"D:checking for updates " + dead_q, failed + dead_q + ")",
        "D:checking for updates " + at("/valid"), "D:update response: ",
        "D:parsed release response ", searched}},
      {"500, then unreachable",
       {server.url("/500"), dead},
       "error sending request for url (" + dead_q + ")",
       {"D:checking for updates " + at("/500"), not_ok, "D:checking for updates " + dead_q,
        failed + dead_q + ")"}},
      {"404 twice",
       {server.url("/404"), server.url("/404")},
       "Could not fetch a valid release JSON from the remote",
       {"D:checking for updates " + at("/404"), not_ok, "D:checking for updates " + at("/404"),
        not_ok}},
      {"not JSON ends the check",
       {server.url("/not-json"), server.url("/valid")},
       "error decoding response body for url (" + at("/not-json") + ")",
       {"D:checking for updates " + at("/not-json")}},
      {"an empty body is not JSON",
       {server.url("/empty"), server.url("/valid")},
       "error decoding response body for url (" + at("/empty") + ")",
       {"D:checking for updates " + at("/empty")}},
      {"204 ends the check",
       {dead, server.url("/204"), server.url("/valid")},
       "none",
       {"D:checking for updates " + dead_q, failed + dead_q + ")",
        "D:checking for updates " + at("/204"), "D:update endpoint returned 204 No Content"}},
      {"unreadable manifest, then valid",
       {server.url("/no-version"), server.url("/valid")},
       "offer 1.0.5",
       {"D:checking for updates " + at("/no-version"), "D:update response: ", unreadable,
        "D:checking for updates " + at("/valid"), "D:update response: ",
        "D:parsed release response ", searched}},
      {"unreadable manifest, then 404",
       {server.url("/no-version"), server.url("/404")},
       "missing field `version`",
       {"D:checking for updates " + at("/no-version"), "D:update response: ", unreadable,
        "D:checking for updates " + at("/404"), not_ok}},
      {"unreachable, then unreadable manifest",
       {dead, server.url("/no-version")},
       "missing field `version`",
       {"D:checking for updates " + dead_q, failed + dead_q + ")",
        "D:checking for updates " + at("/no-version"), "D:update response: ", unreadable}},
      {"unreadable manifest, then unreachable",
       {server.url("/no-version"), dead},
       "error sending request for url (" + dead_q + ")",
       {"D:checking for updates " + at("/no-version"), "D:update response: ", unreadable,
        "D:checking for updates " + dead_q, failed + dead_q + ")"}},
  };
  for (const auto& c : cases) {
    // The rows share one server and its request log keeps growing, so a row is judged by what it
    // adds to the count.
    const size_t valid_before = asked(server, "/valid");
    FakeHost host;
    SidecarDouble sidecar;
    auto result = updater_check(updater_for(host, c.endpoints));
    EXPECT_EQ(outcome_of(result), c.outcome) << c.name;
    EXPECT_EQ(records_of(host), c.records) << c.name;
    // In these rows /valid stands behind the endpoint that ends the check, so a single request for
    // it means the check went on too far.
    if (c.outcome.rfind("error decoding", 0) == 0 || c.outcome == "none") {
      EXPECT_EQ(asked(server, "/valid"), valid_before) << c.name << ": asked after the end";
    }
  }
}

#ifdef MORVAST_TEST_HOOKS  // trusts the test's CA through a test-build switch
// Each row puts a difficult endpoint before a good one and expects 1.0.5 in either case;
// `second_asked` and the Error records tell which of the two supplied it. Where a certificate or
// name allowance is set, the first endpoint must answer by itself and leave no error.
TEST(UpdateCheck, PassesOverWhatTransportRefusesAndStopsWhatItMustNotHold) {
  const TestCertificates& certs = TestCertificates::get();
  ScopedEnv ca("MV_TEST_UPDATER_CAFILE", certs.ca_file.c_str());
  LoopbackServer trusted(certs.localhost_cert, certs.localhost_key);
  LoopbackServer untrusted(certs.self_signed_cert, certs.self_signed_key);
  LoopbackServer other_name(certs.other_name_cert, certs.other_name_key);
  LoopbackServer plain;
  for (auto* s : {&trusted, &untrusted, &other_name, &plain}) s->answer("/m", 200, kValid);
  trusted.redirect("/to-http", 302, plain.url("/m"));
  trusted.redirect("/to-file", 302, "file:///etc/hostname");
  // /hop0 leads to /hop1 and so on up to /hop11, eleven redirects in all. The expected error names
  // /hop11, the target that is no longer followed.
  for (int i = 0; i < 11; ++i) {
    trusted.redirect("/hop" + std::to_string(i), 302, "/hop" + std::to_string(i + 1));
  }
  // A valid manifest waits at the end, so a client following one redirect too many would get its
  // offer here, and the row would fail for want of an error and a second request.
  trusted.answer("/hop11", 200, kValid);
  // Leading spaces are allowed in JSON, so the 2 MiB of them leave the size as the one reason to
  // refuse this body.
  trusted.answer("/huge", 200, std::string(2 << 20, ' ') + kValid);
  // Announces 100,000,000 bytes, sends six and goes silent. The 500 status has to be enough to
  // move on, without the rest of the body.
  RawResponder endless({RawResponder::send("HTTP/1.1 500 Internal Server Error\r\n"
                                           "Content-Length: 100000000\r\n\r\n<html>"),
                        RawResponder::silence()});
  RawResponder silent({RawResponder::silence()});
  // Adds the query that the check appends to an endpoint. The redirect rows do without it, because
  // their errors name the redirect's target, which gets no channel.
  auto q = [](const std::string& url) { return url + "?channel=stable"; };
  const std::string next = trusted.url("/m");

  const struct {
    const char* name;
    std::string first;
    bool insecure;
    bool invalid_certs;
    bool invalid_names;
    // The Error record of the first endpoint, or empty when it answered itself.
    std::string first_error;
    bool second_asked;
  } cases[] = {
      {"untrusted certificate", untrusted.url("/m"), false, false, false,
       "failed to check for updates: error sending request for url (" + q(untrusted.url("/m")) +
           ")",
       true},
      {"untrusted certificate allowed", untrusted.url("/m"), false, true, false, "", false},
      {"another name", other_name.url("/m"), false, false, false,
       "failed to check for updates: error sending request for url (" + q(other_name.url("/m")) +
           ")",
       true},
      {"another name allowed", other_name.url("/m"), false, false, true, "", false},
      {"redirect to http", trusted.url("/to-http"), false, false, false,
       "failed to check for updates: error following redirect for url (" + plain.url("/m") + ")",
       true},
      {"redirect to a file", trusted.url("/to-file"), true, false, false,
       "failed to check for updates: error following redirect for url (file:///etc/hostname)",
       true},
      {"eleven redirects", trusted.url("/hop0"), false, false, false,
       "failed to check for updates: error following redirect for url (" +
           trusted.url("/hop11") + ")",
       true},
      {"plain http refused", plain.url("/m"), false, false, false,
       "failed to check for updates: builder error for url (" + q(plain.url("/m")) + ")", true},
      {"500 without end", endless.url("/m"), true, false, false,
       "update endpoint did not respond with a successful status code", true},
      {"silent server", silent.url("/m"), true, false, false,
       "failed to check for updates: error sending request for url (" + q(silent.url("/m")) +
           ")",
       true},
  };
  for (const auto& c : cases) {
    FakeHost host;
    SidecarDouble sidecar;
    Updater u = updater_for(host, {c.first, next}, c.insecure);
    u.config.dangerous_accept_invalid_certs = c.invalid_certs;
    u.config.dangerous_accept_invalid_hostnames = c.invalid_names;
    // With a stall limit of one second, the rows whose server goes silent finish well inside the
    // 15 s bound below.
    u.limits.low_speed_time = 1s;
    // No first endpoint leads to /m on `trusted`, since /to-http ends at the plain server, so the
    // difference counts requests to the second endpoint alone.
    const size_t before = asked(trusted, "/m");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome_of(updater_check(u)), "offer 1.0.5") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << c.name;
    std::vector<std::string> errors;
    for (const auto& r : host.records()) {
      if (r.level == LogLevel::Error) errors.push_back(r.message);
    }
    // The full list is compared: one error from the first endpoint or none at all, and in no case
    // one from the second.
    EXPECT_EQ(errors, c.first_error.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{c.first_error})
        << c.name;
    EXPECT_EQ(asked(trusted, "/m") - before, c.second_asked ? 1u : 0u) << c.name;
  }

  // Over the cap the check ends at once, as for any unreadable body.
  FakeHost host;
  SidecarDouble sidecar;
  // `next` would have offered 1.0.5, so this error also shows that a body over the cap does not
  // pass on to the following endpoint.
  auto huge = updater_check(updater_for(host, {trusted.url("/huge"), next}, false));
  EXPECT_EQ(outcome_of(huge),
            "request or response body error for url (" + q(trusted.url("/huge")) + ")");
}
#endif  // MORVAST_TEST_HOOKS

// `bytes` sent a few at a time with a pause before each piece: never stalled, never done.
std::vector<RawResponder::Step> trickle(const std::string& bytes, size_t piece,
                                        std::chrono::milliseconds pause) {
  // The pause stands before the first piece too. Ten bytes in pieces of 4 go out as 4, 4 and 2,
  // because substr stops at the end of the text.
  std::vector<RawResponder::Step> steps;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    steps.push_back(RawResponder::pause(pause));
    steps.push_back(RawResponder::send(bytes.substr(at, piece)));
  }
  return steps;
}

// A server that sends the manifest a few bytes a second is never stalled; the check still
// ends by its deadline, or by the caller's shorter time-out, with the client's usual texts.
TEST(UpdateCheck, ATrickledManifestEndsByItsDeadline) {
  // The 900 spaces bring the body to 961 bytes. At 2 bytes every 250 ms it would take about two
  // minutes, far beyond each limit used here.
  const std::string body = std::string(kValid) + std::string(900, ' ');
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::vector<RawResponder::Step> slow_body = {RawResponder::send(head)};
  for (auto& step : trickle(body, 2, 250ms)) slow_body.push_back(step);
  RawResponder trickled_body(slow_body);
  // The head is 40 bytes, so 20 pieces take 5 s. The 3 s deadline falls before the head is
  // complete, and the error is the one for a request without an answer.
  RawResponder trickled_head(trickle(head, 2, 250ms));
  auto q = [](const std::string& url) { return url + "?channel=stable"; };
  // The text depends on how far the answer got: once the head is in, a time-out is a body error,
  // and before that it is a sending error.
  const struct {
    const char* name;
    const RawResponder* server;
    std::optional<std::chrono::milliseconds> timeout;
    std::string outcome;
    std::chrono::milliseconds at_most;
  } cases[] = {
      {"body", &trickled_body, std::nullopt,
       "request or response body error for url (" + q(trickled_body.url("/m")) + ")", 6000ms},
      {"head", &trickled_head, std::nullopt,
       "error sending request for url (" + q(trickled_head.url("/m")) + ")", 6000ms},
      {"the caller's shorter time-out", &trickled_body, 1000ms,
       "request or response body error for url (" + q(trickled_body.url("/m")) + ")", 3000ms},
  };
  for (const auto& c : cases) {
    FakeHost host;
    Updater u = updater_for(host, {c.server->url("/m")});
    // Set for a short test. The upper bounds in the rows leave 2 to 3 s beyond the limit that
    // should end each check.
    u.limits.manifest_deadline = 3s;
    u.timeout = c.timeout;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome_of(updater_check(u)), c.outcome) << c.name;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, c.at_most) << c.name;
    // Without a time-out of its own a row must last the full deadline; ending sooner would mean
    // that something else, such as stall detection, had stopped it.
    if (!c.timeout) {
      EXPECT_GE(took, 3s) << c.name;
    }
  }
}

// The Error records repeat what the server said; however much it said, each stops at the
// Debug records' bound, so one answer cannot push the earlier records out of the log.
TEST(UpdateCheck, ErrorRecordsQuotingTheServerAreBounded) {
  LoopbackServer server;
  server.answer("/long-version", 200,
                R"({"version":"v)" + std::string(900 * 1024, '9') +
                    R"(","url":"https://dl.test/a","signature":"S"})");
  server.redirect("/long-redirect", 302, "ftp://dl.test/" + std::string(90 * 1024, 'a'));
  // The prefixes pick out the record that quotes the server. The version is sent as "v999..." but
  // quoted from its first 9, as the leading v is gone by the time it is parsed.
  const struct {
    const char* path;
    std::string prefix;
  } cases[] = {
      {"/long-version", "failed to deserialize update response: `999"},
      {"/long-redirect", "failed to check for updates: error following redirect for url (ftp:"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    // The error repeats the server's long text, so it is not compared in full; it is enough that
    // the answer is not taken for "no update".
    EXPECT_NE(outcome_of(updater_check(updater_for(host, {server.url(c.path)}))), "none");
    size_t quoting = 0;
    for (const auto& r : host.records()) {
      // The 200 bytes are room for the record's own words around the quotation. The limit applies
      // to every record, not just to the one with the prefix.
      EXPECT_LE(r.message.size(), 200 + kManifestLogBytes)
          << c.path << ": " << r.message.substr(0, 80);
      if (r.message.rfind(c.prefix, 0) != 0) continue;
      ++quoting;
      // The ellipsis is three bytes in UTF-8. Finding it at the very end shows that the text was
      // cut and nothing was added after it.
      EXPECT_EQ(r.message.substr(r.message.size() - 3), "…") << c.path;
    }
    // Without this count the loop would also pass on a log in which the quoting record is missing.
    EXPECT_EQ(quoting, 1u) << c.path;
  }
}

// However the server builds its answers, the records of one check quote at most the check's
// budget of them, counted as the log writes them: a DEL byte, valid in a JSON string, takes
// four bytes there. Without it a few launch checks push every earlier record out of the log.
TEST(UpdateCheck, OneChecksRecordsQuoteTheServerWithinTheBudget) {
  LoopbackServer server;
  // 900,000 raw bytes become 3,600,000 once escaped, so a limit that counted raw bytes would let
  // through four times its size.
  const std::string dels(900'000, '\x7f');
  const auto manifest = [](const std::string& version, const std::string& notes) {
    return R"({"version":")" + version + R"(","url":"https://dl.test/a","signature":"S",)" +
           R"("notes":")" + notes + "\"}";
  };
  server.answer("/dels", 200, manifest(dels, ""));
  server.answer("/letters", 200, manifest(std::string(900'000, '9'), ""));
  server.answer("/notes", 200, manifest("1.0.5", dels));
  server.redirect("/redirect", 302, "ftp://dl.test/" + std::string(90 * 1024, 'a'));
  const struct {
    const char* name;
    std::vector<std::string> paths;
  } cases[] = {
      {"a version of DEL bytes", {"/dels"}},
      {"a version of digits", {"/letters"}},
      {"notes of DEL bytes, offered", {"/notes"}},
      {"three hostile endpoints", {"/dels", "/redirect", "/letters"}},
  };
  // Generous for the records' own words: a check writes a few records of short sentences.
  constexpr size_t kOwnWords = 2048;
  for (const auto& c : cases) {
    FakeHost host;
    SidecarDouble sidecar;
    std::vector<std::string> endpoints;
    for (const auto& path : c.paths) endpoints.push_back(server.url(path));
    const std::string outcome = outcome_of(updater_check(updater_for(host, endpoints)));
    size_t written = 0;
    for (const auto& r : host.records()) {
      // Measured after escaping, in the form the log stores, so the bounds below hold for bytes
      // written and not for bytes received.
      const size_t size = escaped_for_log(r.message).size();
      EXPECT_LE(size, 200 + kLogQuoteBytes) << c.name << ": " << r.message.substr(0, 80);
      written += size;
    }
    // The sum over all records is what the budget limits. Three hostile endpoints in one check
    // share it and do not get one each.
    EXPECT_LE(written, kLogQuoteBudget + kOwnWords) << c.name << ", " << outcome.substr(0, 80);
    // The lower bound keeps a check that quotes nothing from passing: every case sends more than
    // the budget, so the quotations have to use it up.
    EXPECT_GE(written, kLogQuoteBudget) << c.name << ": the server's text was quoted";
  }
}

// A field of /proc/self/status in bytes, 0 when it cannot be read.
uint64_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The colon keeps a name from matching a longer one that begins the same way. The file counts
    // in kB, so "VmHWM: 2048 kB" gives 2,097,152; stoull skips the space and stops at the unit.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

// How far the process's peak resident size rises above the peak it had when this was made.
class PeakGrowth {
 public:
  uint64_t bytes() const {
    // VmHWM is a peak, so memory use that stays below the earlier peak counts as 0. An unreadable
    // status file gives 0 as well.
    const uint64_t peak = status_bytes("VmHWM");
    return peak > base_ ? peak - base_ : 0;
  }

 private:
  // Taken when the object is made, so create it after the setup whose memory should not count.
  uint64_t base_ = status_bytes("VmHWM");
};

// After a whole chunked manifest the server sends trailer lines without end. They count with
// the headers against libcurl's cap on those, so the check ends at once, with the text of a
// body that broke off, and memory stays where it was.
TEST(UpdateCheck, EndlessTrailersEndTheCheckAtTheHeaderCap) {
  const std::string body = kValid;
  // A chunk's size is written in hexadecimal: the manifest's 61 bytes become "3d".
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  // The "0" line ends the chunks, but the empty line that would end the message is left out, so
  // each repeated line is read as one more trailer.
  RawResponder server({
      RawResponder::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         std::string(size) + "\r\n" + body + "\r\n0\r\n"),
      RawResponder::repeat("X-Trailer: " + std::string(1000, 't') + "\r\n"),
  });
  FakeHost host;
  Updater u = updater_for(host, {server.url("/m")});
  // Made after the server and the Updater, so their memory is already part of the base.
  const PeakGrowth growth;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome_of(updater_check(u)),
            "request or response body error for url (" + server.url("/m") + "?channel=stable)");
  // Ending before the manifest deadline shows that the header cap stopped the check and not the
  // clock.
  EXPECT_LT(std::chrono::steady_clock::now() - start, u.limits.manifest_deadline);
  EXPECT_LT(growth.bytes(), uint64_t{64} << 20);
}

TEST(UpdateCheck, LogsABoundedResponseAndTheProxyWithoutItsSecret) {
  LoopbackServer server;
  // 200 KiB of notes take the manifest well past the log bound, so both records that repeat it
  // have to be cut.
  const std::string notes(200 * 1024, 'n');
  server.answer("/big", 200,
                R"({"version":"1.0.5","url":"https://dl.test/a","signature":"S","notes":")" +
                    notes + "\"}");
  FakeHost host;
  SidecarDouble sidecar;
  EXPECT_EQ(outcome_of(updater_check(updater_for(host, {server.url("/big")}))), "offer 1.0.5");
  // Both records that repeat the manifest stop at the same bound.
  size_t seen = 0;
  for (const auto& r : host.records()) {
    for (const std::string prefix : {"update response: ", "parsed release response "}) {
      if (r.message.rfind(prefix, 0) != 0) continue;
      ++seen;
      // The size must match exactly: the bound covers the quoted text, while the prefix and the
      // three bytes of the ellipsis come on top.
      EXPECT_EQ(r.message.size(), prefix.size() + kManifestLogBytes + std::string("…").size())
          << prefix;
      EXPECT_EQ(r.message.substr(r.message.size() - 3), "…") << prefix;
    }
  }
  // Both records have to be present, since the loop alone would pass on a log with neither.
  EXPECT_EQ(seen, 2u);

  // The proxy answers 204 by itself, so updates.test need not exist and the outcome "none" shows
  // that the request went through the proxy.
  RawResponder proxy({RawResponder::send("HTTP/1.1 204 No Content\r\n\r\n")});
  FakeHost proxied_host;
  Updater proxied = updater_for(proxied_host, {"http://updates.test/m"});
  proxied.proxy = "http://user:secret@" + proxy.url("").substr(7);
  EXPECT_EQ(outcome_of(updater_check(proxied)), "none");
  ASSERT_EQ(proxy.heads().size(), 1u);
  // The expected text comes from the proxy's plain URL, so a record that kept the user or the
  // secret would not be equal.
  EXPECT_EQ(records_of(proxied_host)[1], "D:using proxy " + proxy.url("/"));

  FakeHost direct_host;
  Updater direct = updater_for(direct_host, {server.url("/big")});
  // Both settings are given, and no_proxy has to win over the proxy address.
  direct.no_proxy = true;
  direct.proxy = proxied.proxy;
  EXPECT_EQ(outcome_of(updater_check(direct)), "offer 1.0.5");
  EXPECT_EQ(records_of(direct_host)[1], "D:disabling proxy");
  // Still the one request from the first check, so the direct check did not touch the proxy.
  EXPECT_EQ(proxy.heads().size(), 1u);
}

}  // namespace
}  // namespace mv::updater

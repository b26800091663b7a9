// The updater's offline harness: HTTP and HTTPS servers on 127.0.0.1 at a free port, started
// and stopped by each test and bounded in requests and time, recording what they were asked
// and answering as scripted; a raw-socket responder for what a well-behaved server never sends;
// and certificates made at test time with the openssl command.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/test_support.h"

namespace mv::updater::test {

struct RecordedRequest {
  std::string method;
  std::string path;   // decoded, without the query
  std::string raw_path;  // as sent
  std::string query;  // as sent, without the '?'
  std::vector<std::pair<std::string, std::string>> headers;

  // Every value of a header, names compared without regard to case.
  std::vector<std::string> header(std::string_view name) const;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP.
  LoopbackServer();
  // HTTPS with a certificate and key in PEM files.
  LoopbackServer(const std::string& cert_file, const std::string& key_file);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https) followed by `path_and_query`.
  std::string url(std::string_view path_and_query = "/") const;

  // GET on the exact path.
  void on_get(const std::string& path, Handler handler);
  // A fixed answer; an empty content type sends none.
  void answer(const std::string& path, int status, std::string body,
              std::string content_type = "application/json");
  void redirect(const std::string& path, int status, std::string location);
  // The body in these pieces with Transfer-Encoding chunked (so no Content-Length), a pause
  // before each piece.
  void chunked(const std::string& path, int status, std::vector<std::string> pieces,
               std::chrono::milliseconds pause = {});

  std::vector<RecordedRequest> requests() const;

 private:
  void start();

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread watchdog_;
};

// Accepts connections on 127.0.0.1, reads one request head from each (recorded), then plays
// its script: bytes sent as given, pauses, a reset (RST), silence until the test ends, or the
// same bytes again and again until the client goes.
class RawResponder {
 public:
  struct Step {
    enum class Kind { Send, Pause, Reset, Silence, Repeat } kind;
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };
  static Step send(std::string bytes) { return {Step::Kind::Send, std::move(bytes), {}}; }
  static Step pause(std::chrono::milliseconds ms) { return {Step::Kind::Pause, {}, ms}; }
  static Step reset() { return {Step::Kind::Reset, {}, {}}; }
  static Step silence() { return {Step::Kind::Silence, {}, {}}; }
  static Step repeat(std::string bytes) { return {Step::Kind::Repeat, std::move(bytes), {}}; }

  explicit RawResponder(std::vector<Step> script);
  ~RawResponder();
  RawResponder(const RawResponder&) = delete;
  RawResponder& operator=(const RawResponder&) = delete;

  std::string url(std::string_view path_and_query = "/") const;
  // The request heads received, in order.
  std::vector<std::string> heads() const;

 private:
  void serve();
  void play(int fd);

  std::vector<Step> script_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written to stop the thread
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// An HTTP proxy that answers CONNECT with "200 Connection established" and a header of its
// own, then relays bytes both ways; it tunnels only to ports on 127.0.0.1, one connection at a
// time.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:PORT", as a proxy setting names it.
  std::string url() const;
  // The CONNECT request lines received, in order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void tunnel(int client);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A test certificate authority and certificates made with the openssl command, once per
// process, in a folder of the sandbox.
struct TestCertificates {
  std::string ca_file;           // the authority, as MV_TEST_UPDATER_CAFILE names it
  std::string localhost_cert;    // for localhost and 127.0.0.1, signed by the authority
  std::string localhost_key;
  std::string other_name_cert;   // for other.test only, signed by the authority
  std::string other_name_key;
  std::string self_signed_cert;  // for localhost and 127.0.0.1, signed by nobody trusted
  std::string self_signed_key;

  static const TestCertificates& get();
};

}  // namespace mv::updater::test

/*
 * Serves HTTP, HTTPS, scripted raw bytes and CONNECT tunnels to a test from background threads.
 * LoopbackServer leaves parsing to httplib: a pre-routing hook records the request under a mutex,
 * then the route registered through on_get answers it. RawResponder and ConnectProxy share one
 * accept loop, in which their single thread takes a connection, reads and records its head, and
 * then plays the script or relays bytes. Both are stopped through a pipe that their polls watch
 * beside the sockets. The certificates come from one openssl run whose files last as long as the
 * process.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace mv::updater::test {

namespace {

// No test needs more; a client caught in a loop ends against these instead of running on.
constexpr size_t kMaxRequests = 64;
constexpr auto kMaxLifetime = std::chrono::seconds(60);

// The views need not end in a null byte, so the length bounds the comparison; equal sizes are
// checked first so that neither side is read past its end.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A listening socket on 127.0.0.1 at a free port, or -1.
int listen_on_loopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero here, which makes bind pick a free one; getsockname then writes the chosen
  // port back into the same struct. `port` is set only when the whole chain succeeded.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Wakes the listener's thread, waits for it and closes its descriptors.
void stop_listener(int listen_fd, int (&wake)[2], std::thread& thread) {
  // The byte is never read back, so the pipe stays readable and each later poll on it returns at
  // once, however deep in a script the thread is.
  if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
  // Joining comes before closing, since the thread still polls these descriptors and a closed
  // number could be reused by another open. Descriptors still at -1 after a failed constructor are
  // skipped.
  if (thread.joinable()) thread.join();
  for (int fd : {listen_fd, wake[0], wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

// Hands each accepted connection to `handle`, one at a time, then closes it; ends when woken
// or past the lifetime and request bounds.
void accept_each(int listen_fd, int wake_fd, const std::function<void(int)>& handle) {
  const auto deadline = std::chrono::steady_clock::now() + kMaxLifetime;
  for (size_t served = 0; served < kMaxRequests; ++served) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Each wait gets only what is left of the one deadline: after 45 idle or busy seconds, poll
    // waits at most 15 more. The limit is checked between connections, so it does not cut off one
    // being handled.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) return;
    // Checked before accept, so a connection still queued when the owner stops is left unanswered.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept uses up one of the 64 turns too, which keeps a lasting error from looping
    // here until the deadline.
    if (fd < 0) continue;
    // The handler must not close the descriptor itself: whichever way it returns, the close below
    // ends the connection.
    handle(fd);
    ::close(fd);
  }
}

// Reads from `fd` until `head` holds a request head's blank line; false when the peer went,
// ten seconds passed or the thread was woken first.
bool read_head(int fd, int wake_fd, std::string& head) {
  char buffer[4096];
  // Searching the whole string again finds a blank line whose four bytes arrived split over two
  // reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // The ten seconds bound each wait for more bytes, not the head as a whole.
    if (::poll(fds, 2, 10000) <= 0 || fds[1].revents != 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    // A read can run past the blank line, so `head` may end with the start of a body or of
    // tunnelled data; callers cut it themselves.
    head.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::vector<std::string> RecordedRequest::header(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) values.push_back(v);
  }
  return values;
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) { start(); }

LoopbackServer::LoopbackServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
      tls_(true) {
  start();
}

void LoopbackServer::start() {
  // One request per connection: a client has to connect again for the next one, and no idle
  // connection holds up the stop.
  server_->set_keep_alive_max_count(1);
  server_->set_read_timeout(2);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // httplib runs this hook on its worker threads, while the test may be copying the list through
    // requests().
    std::lock_guard lock(mutex_);
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    // For the target "/a%20b?x=1", raw_path becomes "/a%20b" and query "x=1", while req.path is
    // already "/a b". Without a '?', q is npos and substr keeps the whole target.
    const size_t q = req.target.find('?');
    r.raw_path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) r.headers.emplace_back(name, value);
    requests_.push_back(std::move(r));
    // The request is counted after being stored, so the 65th is still recorded but gets a 503, and
    // Handled keeps its route from running.
    if (requests_.size() > kMaxRequests) {
      res.status = 503;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Binding here rather than on the thread means the port is known, and url() usable, once the
  // constructor returns.
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    ADD_FAILURE() << "the loopback server could not bind";
    return;
  }
  port_ = static_cast<uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  watchdog_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value, so early wake-ups keep waiting and only 60 seconds
    // without stopping_ being set lead into the branch.
    if (!stop_.wait_for(lock, kMaxLifetime, [this] { return stopping_; })) {
      ADD_FAILURE() << "the loopback server ran out of time";
      // Request handlers and the destructor take this mutex too; holding it during the wait below
      // would block them.
      lock.unlock();
      while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      server_->stop();
    }
  });
}

LoopbackServer::~LoopbackServer() {
  {
    // Setting the flag under the watchdog's mutex means it cannot change between the predicate's
    // check and the wait, where the notification would be lost.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  if (thread_.joinable()) {
    // stop() does nothing before the accept loop runs.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackServer::url(std::string_view path_and_query) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path_and_query);
}

void LoopbackServer::on_get(const std::string& path, Handler handler) {
  // The pattern is a regular expression; the paths of the tests hold no special characters
  // but dots.
  std::string pattern;
  // "/latest.json" becomes "/latest\.json"; unescaped, the dot would match any character.
  // Brackets, braces, '|', '^', '$' and backslashes are passed on as they are and keep their regex
  // meaning.
  for (char c : path) {
    if (c == '.' || c == '+' || c == '(' || c == ')' || c == '?' || c == '*') pattern += '\\';
    pattern += c;
  }
  server_->Get(pattern, std::move(handler));
}

void LoopbackServer::answer(const std::string& path, int status, std::string body,
                            std::string content_type) {
  // Captured by copy, because the handler runs on a server thread after this call's arguments are
  // gone.
  on_get(path, [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (content_type.empty()) {
      // Assigning the body directly skips set_content, which would add a Content-Type header.
      res.body = body;
    } else {
      res.set_content(body, content_type.c_str());
    }
  });
}

void LoopbackServer::redirect(const std::string& path, int status, std::string location) {
  on_get(path, [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", location);
  });
}

void LoopbackServer::chunked(const std::string& path, int status, std::vector<std::string> pieces,
                             std::chrono::milliseconds pause) {
  on_get(path, [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    // The position is made anew for each request, so a second GET replays from the first piece. It
    // is shared because the provider is stored in a std::function, whose copies must advance the
    // same counter.
    auto next = std::make_shared<size_t>(0);
    res.set_chunked_content_provider(
        "application/octet-stream", [pieces, pause, next](size_t, httplib::DataSink& sink) {
          // The provider is called until done(): with pieces "ab" and "cd", two calls write and
          // move the position to 1 and 2, and the third ends the body. An empty list ends it on
          // the first call.
          if (*next == pieces.size()) {
            sink.done();
            return true;
          }
          if (pause.count() > 0) std::this_thread::sleep_for(pause);
          const std::string& piece = pieces[(*next)++];
          return sink.write(piece.data(), piece.size());
        });
  });
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The thread starts last, once the descriptors it uses exist. After a failure it is not started,
// and the destructor closes whatever was opened.
RawResponder::RawResponder(std::vector<Step> script) : script_(std::move(script)) {
  listen_fd_ = listen_on_loopback(port_);
  if (listen_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "the raw responder could not listen";
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

RawResponder::~RawResponder() { stop_listener(listen_fd_, wake_, thread_); }

std::string RawResponder::url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

std::vector<std::string> RawResponder::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void RawResponder::serve() {
  accept_each(listen_fd_, wake_[0], [this](int fd) { play(fd); });
}

void RawResponder::play(int fd) {
  std::string head;
  if (!read_head(fd, wake_[0], head)) return;
  char buffer[4096];
  {
    std::lock_guard lock(mutex_);
    // Recorded before the first step, so a client that has seen any reply finds its head in
    // heads(). The blank line and anything behind it are left out.
    heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
  }
  for (const Step& step : script_) {
    switch (step.kind) {
      case Step::Kind::Send:
        // With MSG_NOSIGNAL, writing to a client that has gone fails with an error here instead of
        // raising SIGPIPE, which would end the test process.
        if (::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) return;
        break;
      case Step::Kind::Pause: {
        pollfd wake{wake_[0], POLLIN, 0};
        // Waiting on the pipe instead of sleeping lets the destructor cut a long pause short. Zero
        // means the full pause passed and the next step follows; anything else ends the script.
        if (::poll(&wake, 1, static_cast<int>(step.pause.count())) != 0) return;
        break;
      }
      case Step::Kind::Reset: {
        // A zero linger time makes close() send RST instead of FIN.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        // The close that sends the reset is the one in accept_each, so steps after this one are
        // not played.
        return;
      }
      case Step::Kind::Silence: {
        // Until the test ends or the client gives up and closes.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) > 0) {
          if (fds[1].revents != 0) return;
          // What the client still sends is read and dropped; a result of zero means it closed its
          // side.
          if (::read(fd, buffer, sizeof buffer) <= 0) return;
        }
        return;
      }
      case Step::Kind::Repeat: {
        // Until the client closes or stops reading for ten seconds, or the test ends.
        if (step.bytes.empty()) return;
        // With "abcd" and a send that takes 3 bytes, `at` is 3 and the next send gives "d"; then 4
        // % 4 starts over at 0. The modulo is why empty bytes are turned away above.
        for (size_t at = 0;; at %= step.bytes.size()) {
          pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
          if (::poll(fds, 2, 10000) <= 0 || fds[1].revents != 0) return;
          if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return;
          // MSG_DONTWAIT sends only what fits, so a client that stops reading leaves the thread in
          // poll, where it sees the wake byte, and not stuck in send. EAGAIN just goes round
          // again.
          const ssize_t n = ::send(fd, step.bytes.data() + at, step.bytes.size() - at,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0 && errno != EAGAIN) return;
          if (n > 0) at += static_cast<size_t>(n);
        }
      }
    }
  }
}


ConnectProxy::ConnectProxy() {
  listen_fd_ = listen_on_loopback(port_);
  if (listen_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "the proxy could not listen";
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy() { stop_listener(listen_fd_, wake_, thread_); }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ConnectProxy::serve() {
  accept_each(listen_fd_, wake_[0], [this](int fd) { tunnel(fd); });
}

void ConnectProxy::tunnel(int client) {
  std::string head;
  if (!read_head(client, wake_[0], head)) return;
  char buffer[16384];
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(line);
  }
  // "CONNECT 127.0.0.1:PORT HTTP/1.1": nothing but the loopback interface is reached.
  const std::string prefix = "CONNECT 127.0.0.1:";
  // Any other method or host gets no reply: the connection is simply closed, though its request
  // line has been recorded.
  if (!line.starts_with(prefix)) return;
  const int port = std::atoi(line.c_str() + prefix.size());
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (server >= 0) ::close(server);
    return;
  }
  // Sent only after the target accepted, so a refused port shows to the client as a closed
  // connection and not as a 200.
  const std::string answer =
      "HTTP/1.1 200 Connection established\r\nProxy-Agent: morvast-test\r\n\r\n";
  if (::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
    ::close(server);
    return;
  }
  // Bytes the client sent after its head (a TLS hello) go on first.
  const std::string rest = head.substr(head.find("\r\n\r\n") + 4);
  bool open = rest.empty() || ::send(server, rest.data(), rest.size(), MSG_NOSIGNAL) >= 0;
  while (open) {
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Thirty seconds with no bytes from either side end the tunnel.
    if (::poll(fds, 3, 30000) <= 0 || fds[2].revents != 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // Index 1 - i is the opposite end: bytes from the client (0) go to the server (1) and the
      // other way round. An end of stream or error on one side closes both directions, as there is
      // no half-close.
      open = n > 0 && ::send(fds[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) >= 0;
    }
  }
  ::close(server);
}

const TestCertificates& TestCertificates::get() {
  static const TestCertificates certs = [] {
    // Static, so that the folder outlives this lambda; the paths handed out point into it until
    // the process ends.
    static mv::test::TempDir dir;
    const std::string d = dir.path();
    auto q = [](const std::string& s) { return mv::test::shell_quoted(s); };
    // -nodes leaves the keys unencrypted, so a server can load them without a passphrase.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    mv::test::write_file(d + "/localhost.ext",
                         "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                         "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    mv::test::write_file(d + "/other.ext",
                         "subjectAltName=DNS:other.test\n"
                         "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // File names below are relative to this folder, and set -e stops the script at the first
    // openssl command that fails.
    std::string script = "set -e; cd " + q(d) + "\n";
    script += "openssl req -x509" + key +
              " -keyout ca.key -out ca.pem -days 2 -subj /CN=morvast-test-ca"
              " -addext basicConstraints=critical,CA:TRUE"
              " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null\n";
    for (const char* name : {"localhost", "other"}) {
      script += std::string("openssl req -new") + key + " -keyout " + name + ".key -out " + name +
                ".csr -subj /CN=" + name + " 2>/dev/null\n";
      // The names a certificate is valid for come from the .ext file, so each leaf needs its own
      // written before the script runs.
      script += std::string("openssl x509 -req -in ") + name + ".csr -CA ca.pem -CAkey ca.key" +
                " -CAcreateserial -days 2 -out " + name + ".pem -extfile " + name +
                ".ext 2>/dev/null\n";
    }
    // It carries the same names as the localhost certificate, so a client that rejects it does so
    // over trust and not over the name.
    script += "openssl req -x509" + key +
              " -keyout self.key -out self.pem -days 2 -subj /CN=localhost"
              " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null\n";
    // The folder was quoted once for the inner shell; the whole script is quoted again for the
    // outer one.
    mv::test::run_command("sh -c " + q(script));
    TestCertificates c;
    c.ca_file = d + "/ca.pem";
    c.localhost_cert = d + "/localhost.pem";
    c.localhost_key = d + "/localhost.key";
    c.other_name_cert = d + "/other.pem";
    c.other_name_key = d + "/other.key";
    c.self_signed_cert = d + "/self.pem";
    c.self_signed_key = d + "/self.key";
    return c;
  }();
  return certs;
}

}  // namespace mv::updater::test

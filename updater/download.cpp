/*
 * Downloads an update's artifact into a private memory mapping, reports progress on the way and
 * checks the signature at the end. fetch_update_bytes settles headers and client options, then
 * gives the HTTP client two callbacks that share its local variables: one judges the status and
 * announced length, the other counts, reports and stores each chunk. A callback refuses by
 * returning false and leaves its reason in those variables, which are read once the transfer
 * returns. download_update_bytes wraps this and hands out the bytes only after verification.
 */
#include "updater/download.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "updater/log_text.h"
#include "util/json_writer.h"
#include "webview/record_reader.h"

namespace mv::updater {

namespace {

// One huge page: the block is mapped by the kernel in 2 MiB pages where it can.
constexpr size_t kMinBlock = 2 << 20;

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Calling an empty std::function throws, so this test lets a caller that wants no progress pass an
// empty sink.
void send(const DownloadSink& sink, DownloadEvent event) {
  if (sink) sink(event);
}

}  // namespace

std::string download_event_json(const DownloadEvent& event) {
  ByteBuffer buffer;
  JsonWriter w(buffer);
  w.begin_object().key("event");
  switch (event.kind) {
    case DownloadEvent::Kind::Started:
      w.string("Started").key("data").begin_object().key("contentLength");
      if (event.content_length) {
        w.u64(*event.content_length);
      } else {
        w.null();
      }
      w.end_object();
      break;
    case DownloadEvent::Kind::Progress:
      w.string("Progress").key("data").begin_object().key("chunkLength").u64(event.chunk_length);
      w.end_object();
      break;
    case DownloadEvent::Kind::Finished:
      w.string("Finished");
      break;
  }
  w.end_object();
  return shell::finish_json_text(w, buffer);
}

// munmap needs the mapped length, which is capacity_, not size_. A moved-from object holds null
// and unmaps nothing.
DownloadedBytes::~DownloadedBytes() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

// Leaves the source empty so that one object alone unmaps the block. Its capacity_ must become 0
// too, or a later append to it would write through the null pointer.
DownloadedBytes::DownloadedBytes(DownloadedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

DownloadedBytes& DownloadedBytes::operator=(DownloadedBytes&& other) noexcept {
  // Without this test a self-move would unmap the block and then keep the pointer to it.
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

// Growth may move the block, so a view taken earlier must not be used after an append.
bool DownloadedBytes::append(std::string_view bytes) {
  if (bytes.size() > capacity_ - size_) {
    // Keeps the sum at or below SIZE_MAX / 2, so the doubling below cannot wrap to 0 and loop
    // forever.
    if (bytes.size() > SIZE_MAX / 2 - size_) return false;
    // A first small chunk maps 2 MiB. With 2 MiB full, a 5 MiB chunk starts at 4 MiB, is short of
    // the 7 needed, and ends at 8 MiB.
    size_t capacity = std::max(capacity_ * 2, kMinBlock);
    while (capacity < size_ + bytes.size()) capacity *= 2;
    // The block is a mapping of its own: growing remaps its pages instead of copying them, so
    // the old and the new block are never held at once. Huge pages spare most of the page
    // faults of a first write into hundreds of megabytes.
    void* grown = data_ == nullptr
                      ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    // Both calls report failure as MAP_FAILED, not null. A failed mremap leaves the old mapping in
    // place, and the members still describe it for the destructor.
    if (grown == MAP_FAILED) return false;
    // Only advice: without huge pages the block works the same.
    (void)::madvise(grown, capacity, MADV_HUGEPAGE);
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }
  // An empty first append leaves data_ null, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

std::string status_text(long status) {
  std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// An unusable value gives no length instead of an error: the download goes on, Started carries
// null, and the running total alone enforces the limit.
std::optional<uint64_t> announced_length(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return std::nullopt;
  }
  // +42 reads as 42; a lone + becomes empty and is refused next, and ++1 fails at the second sign.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both builtins return true on overflow. For 18446744073709551616, one above the largest u64,
    // the multiplication still fits and adding the last 6 overflows.
    if (__builtin_mul_overflow(n, 10u, &n) ||
        __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

UpdaterResult<DownloadedBytes> fetch_update_bytes(const Update& update,
                                                  const DownloadOverrides& overrides,
                                                  const DownloadSink& sink) {
  HeaderMap headers = update.headers;
  if (overrides.headers) {
    headers = HeaderMap();
    for (const auto& [name, value] : *overrides.headers) {
      if (!is_valid_header_name(name)) return UpdaterError::bad_header_name();
      if (!is_valid_header_value(value)) return UpdaterError::bad_header_value();
      headers.append(name, value);
    }
  }
  // A manifest names any absolute URL; only the web's two schemes may be fetched.
  HttpClientOptions options = client_options_of(update, kHttpOrHttps);
  if (overrides.timeout) options.timeout = overrides.timeout;
  // A server that trickles the artifact cannot hold the install for days.
  options.min_average_rate = update.limits.artifact_rate_floor;
  const std::string& url = update.download_url.href();
  if (update.download_url.scheme() != "https" &&
      !update.config.dangerous_insecure_transport_protocol) {
    update.host->log(LogLevel::Warn, kUpdaterTarget,
                     "the update download URL " + quoted_for_log(url) +
                         " does not use the `https` protocol");
  }
  if (!headers.contains("Accept")) headers.append("Accept", "application/octet-stream");
  UpdaterResult<HttpClient> client = HttpClient::create(std::move(options), *update.host);
  if (!client) return client.error();

  // A limit of 0 turns off both size checks below.
  const uint64_t limit = update.config.max_artifact_size;
  DownloadedBytes bytes;
  std::optional<uint64_t> length;
  std::optional<UpdaterError> failure;
  long status = 0;
  uint64_t total = 0;
  bool started = false;
  HttpBodyHandler handler;
  handler.on_response = [&](const HttpResponse& r) {
    status = r.status;
    // No failure is set here; the status is kept and turned into an error after the transfer
    // returns.
    if (status < 200 || status > 299) return false;
    if (const std::string* value = r.headers.get("Content-Length")) {
      length = announced_length(*value);
    }
    if (length && limit != 0 && *length > limit) {
      failure = UpdaterError::too_large(*length, limit);
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    // Counts before storing, so the chunk that crosses the limit is never kept. With a limit of
    // 100 and 90 bytes held, a chunk of 20 fails as 110, whatever length was announced.
    total += chunk.size();
    if (limit != 0 && total > limit) {
      failure = UpdaterError::too_large(total, limit);
      return false;
    }
    // Started waits for the first chunk, so an empty body brings Finished alone.
    if (!started) send(sink, {DownloadEvent::Kind::Started, length, 0});
    started = true;
    send(sink, {DownloadEvent::Kind::Progress, std::nullopt, chunk.size()});
    if (!bytes.append(chunk)) {
      failure = UpdaterError::io_failure(IoError::from_errno(ENOMEM));
      return false;
    }
    return true;
  };
  UpdaterResult<HttpResponse> response = client->get(url, headers, handler);
  // Comes first because a refusing callback may also make get return an error, and the stored
  // reason is the more exact.
  if (failure) return *failure;
  if (!response) return response.error();
  if (status < 200 || status > 299) {
    return UpdaterError::transfer_failed("Download request failed with status: " +
                                         status_text(status));
  }
  // Says only that the bytes have arrived; download_update_bytes can still reject their signature.
  send(sink, {DownloadEvent::Kind::Finished, std::nullopt, 0});
  return bytes;
}

UpdaterResult<DownloadedBytes> download_update_bytes(const Update& update,
                                                     const DownloadOverrides& overrides,
                                                     const DownloadSink& sink) {
  UpdaterResult<DownloadedBytes> bytes = fetch_update_bytes(update, overrides, sink);
  if (!bytes) return bytes;
  // The check reads the block in place. On failure the local bytes are unmapped at return, so the
  // caller gets only the error.
  if (auto verified = verify_artifact_signature(update, bytes->view()); !verified) {
    return verified.error();
  }
  return bytes;
}

}  // namespace mv::updater

// Downloading an offered release's artifact into memory: the caller's header and time-out
// overrides, the size limit against the announced length and against what arrives, progress
// messages to a sink the caller gives, and the signature check before anyone may use the bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updater/error.h"
#include "updater/update.h"

namespace mv::updater {

struct DownloadEvent {
  enum class Kind { Started, Progress, Finished } kind;
  std::optional<uint64_t> content_length;  // Started: the announced length, when known
  uint64_t chunk_length = 0;               // Progress
};

// {"event":"Started","data":{"contentLength":N|null}}, {"event":"Progress","data":
// {"chunkLength":N}} or {"event":"Finished"}.
std::string download_event_json(const DownloadEvent& event);

// Where the messages go; a message that cannot be delivered is the sink's to drop.
using DownloadSink = std::function<void(const DownloadEvent&)>;

// The artifact's bytes, in a block that grows as chunks arrive (never sized from what the
// server announced).
class DownloadedBytes {
 public:
  DownloadedBytes() = default;
  ~DownloadedBytes();
  DownloadedBytes(DownloadedBytes&& other) noexcept;
  DownloadedBytes& operator=(DownloadedBytes&& other) noexcept;
  DownloadedBytes(const DownloadedBytes&) = delete;
  DownloadedBytes& operator=(const DownloadedBytes&) = delete;

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  // False when the block could not grow.
  bool append(std::string_view bytes);

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct DownloadOverrides {
  // Replaces the Update's headers entirely; pairs of name and value, in order.
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  std::optional<std::chrono::milliseconds> timeout;
};

// "500 Internal Server Error": the number and its standard reason phrase, or
// "<unknown status code>" for a number without one.
std::string status_text(long status);

// A Content-Length value: printable ASCII (tab allowed), a decimal u64, one leading '+'.
std::optional<uint64_t> announced_length(std::string_view value);

// The artifact's bytes, not yet verified: every step of the download but the signature check.
UpdaterResult<DownloadedBytes> fetch_update_bytes(const Update& update,
                                                  const DownloadOverrides& overrides,
                                                  const DownloadSink& sink);

// The verified artifact: fetch_update_bytes, then verify_artifact_signature after Finished.
UpdaterResult<DownloadedBytes> download_update_bytes(const Update& update,
                                                     const DownloadOverrides& overrides,
                                                     const DownloadSink& sink);

}  // namespace mv::updater

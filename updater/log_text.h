// Log records that repeat what a server, a manifest or a sidecar said. Such text is unsigned
// or at least not ours, so every record quoting it goes through here: no answer can make one
// record large enough to push the earlier ones out of the log and its set-aside files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mv::updater {

constexpr size_t kLogQuoteBytes = 64 << 10;

// `text` whole up to `limit` bytes; past it cut at a character's start and ended with "…".
std::string quoted_for_log(std::string_view text, size_t limit = kLogQuoteBytes);

}  // namespace mv::updater

// How the commands and their shared state hand requests to the engine and read what it
// answers. Every answer is copied out of the store handle (made valid UTF-8 on the way) before
// anything else can call the engine on that handle, and every failure becomes the sentence the
// page shows.
//
// The bridge takes no lock: the caller holds the open results of its state (command_state.h)
// around the whole call, which keeps calls on one handle from overlapping.
#pragma once

#include <string>
#include <string_view>

#include "mv.h"
#include "webview/text_result.h"

namespace mv::shell {

using webview::TextResult;

// An engine entry that answers a JSON request on an open store.
using EngineQuery = const char* (*)(MvStoreHandle* store, const char* request);

// What a failing engine call left no text for.
inline constexpr std::string_view kResultsUnreadableText = "The results could not be read.";

// Fails with "nul byte found in provided data at position: {offset of the first NUL}" when
// `text` holds a NUL: the engine reads every text only up to its first NUL, so it would act
// on less than was asked.
TextResult<void> refuse_nul_bytes(std::string_view text);

// Calls `entry` with a NUL-terminated copy of `request` and answers engine_text_result of what
// it returned. A request holding a NUL calls nothing.
TextResult<std::string> engine_query_json(MvStoreHandle* store, EngineQuery entry,
                                          std::string_view request);

// An engine answer copied as valid UTF-8 (each ill-formed part one U+FFFD), or, for null, the
// failure engine_error_text(store).
TextResult<std::string> engine_text_result(const MvStoreHandle* store, const char* answer);

// The store's last-error text as valid UTF-8, or kResultsUnreadableText when it has none.
std::string engine_error_text(const MvStoreHandle* store);

// A copy of the engine's NUL-terminated `text` (not null) as valid UTF-8, each ill-formed part
// one U+FFFD: the engine's own copy lasts only until its next call.
std::string engine_text_copy(const char* text);

}  // namespace mv::shell

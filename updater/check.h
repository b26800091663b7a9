// The update check: each configured endpoint in turn, its placeholders filled and the release
// channel added, asked for a release manifest; the first readable one goes on to release
// selection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "updater/error.h"
#include "updater/log_text.h"
#include "updater/update.h"
#include "updater/updater.h"

namespace mv::updater {

// A manifest beyond this is refused rather than held and logged: no server may make the
// program buffer or log without bound.
constexpr size_t kMaxManifestBytes = 1 << 20;
// How much of the received value, and of the release read from it, the Debug records show:
// as much as any record quoting the server, and within what the check may still quote.
constexpr size_t kManifestLogBytes = kLogQuoteBytes;

// The URL asked for `endpoint`: the eight placeholders replaced, then "channel=" added unless
// the query names a channel already. BadUrl when either text does not parse.
UpdaterResult<std::string> endpoint_url(const Updater& updater, const std::string& endpoint);

// An offered Update, nothing (no update), or the error of the check. All its records together
// quote at most kLogQuoteBudget of what the servers and the manifest said.
UpdaterResult<std::optional<Update>> updater_check(const Updater& updater);

}  // namespace mv::updater

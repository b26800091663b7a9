// The shapes the command bodies give their answers in, shared so that every command words a
// failure the same way.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "shell/dispatcher.h"
#include "webview/text_result.h"

namespace mv::commands {

// An engine's JSON text as the command's answer, or its failure as the command's.
inline shell::CommandAnswer answer_of(webview::TextResult<std::string> outcome) {
  if (!outcome) return webview::failure(outcome.error());
  return shell::JsonText{std::move(outcome).value()};
}

// Runs `work` on a blocking worker and answers what it answered; a failure of the worker itself
// is `stopped` followed by its description.
template <class Work>
shell::CommandAnswer run_blocking_command(const shell::CommandEnv& env, std::string_view stopped,
                                          Work work) {
  webview::TextResult<shell::CommandAnswer> outcome = env.runtime->run_blocking(std::move(work));
  if (!outcome) return webview::failure(std::string(stopped) + outcome.error());
  return std::move(outcome).value();
}

}  // namespace mv::commands

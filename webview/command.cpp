/*
 * Lets all copies of one responder share a single flag and sink, so the first answer through any
 * copy wins and reaches the sink by way of invoke_on_main.
 */
#include "webview/command.h"

#include <atomic>

#include "webview/runtime.h"

namespace mv::webview {

struct Responder::Shared {
  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
}

void Responder::json(std::string text) const { answer(true, std::move(text)); }

void Responder::fail(std::string text) const { answer(false, std::move(text)); }

// A default-built responder has no shared state and counts as answered; answers given to it are
// dropped.
bool Responder::answered() const { return !shared_ || shared_->answered.load(); }

void Responder::answer(bool ok, std::string text) const {
  // The exchange sets the flag and returns its old value in one step, so of two threads answering
  // at once just one goes on.
  if (!shared_ || shared_->answered.exchange(true)) return;
  // The sink talks to the web view, which lives on the GTK thread only.
  invoke_on_main([shared = shared_, ok, text = std::move(text)]() mutable {
    shared->sink(ok, std::move(text));
  });
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace mv::webview

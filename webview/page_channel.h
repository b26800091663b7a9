// A message channel that the page opened for one command: the command sends it JSON texts,
// which the page receives in the order sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace mv::webview {

class App;

class PageChannel {
 public:
  virtual ~PageChannel() = default;
  // Sends one complete JSON value; false when the page had closed the channel (or is gone),
  // and the message was dropped. From any thread.
  virtual bool send(std::string json) = 0;
};

// The channel behind one of the page's callback ids (the shim's registerCallback). A worker's
// send waits for the page's answer; a send on the GTK thread cannot, so it learns of a closure
// one send later.
std::shared_ptr<PageChannel> page_channel(App& app, uint32_t callback);

}  // namespace mv::webview

#include "webview/page_channel.h"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <future>

#include "webview/app.h"

namespace mv::webview {
namespace {

// A page that holds the GTK thread this long is treated as gone, so a sender never hangs.
constexpr auto kDeliveryPatience = std::chrono::seconds(5);

class CallbackChannel final : public PageChannel {
 public:
  CallbackChannel(App& app, uint32_t callback)
      : app_(app), callback_(callback), open_(std::make_shared<std::atomic<bool>>(true)) {}

  bool send(std::string json) override {
    if (!open_->load()) return false;
    // On the GTK thread the page cannot answer before this returns: the answer comes later,
    // and a closure shows on the next send.
    if (g_main_context_is_owner(g_main_context_default())) {
      app_.run_page_callback(callback_, std::move(json), [open = open_](bool delivered) {
        if (!delivered) open->store(false);
      });
      return true;
    }
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> delivered = answer->get_future();
    app_.run_page_callback(callback_, std::move(json), [open = open_, answer](bool ok) {
      if (!ok) open->store(false);
      answer->set_value(ok);
    });
    if (delivered.wait_for(kDeliveryPatience) != std::future_status::ready || !delivered.get()) {
      open_->store(false);
      return false;
    }
    return true;
  }

 private:
  App& app_;
  uint32_t callback_;
  std::shared_ptr<std::atomic<bool>> open_;  // outlives the channel while deliveries run
};

}  // namespace

std::shared_ptr<PageChannel> page_channel(App& app, uint32_t callback) {
  return std::make_shared<CallbackChannel>(app, callback);
}

}  // namespace mv::webview

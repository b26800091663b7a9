// Event subscriptions of one web view's page: the page listens with a callback id, native code
// or the page emits, and every matching subscription gets { event, id, payload }. Used on the
// GTK thread only; App::emit brings events from other threads there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::webview {

// Where a subscription listens, or where an event is sent: everywhere, or to the windows of
// one label.
struct EventTarget {
  bool any = true;
  std::string label;
};

// Letters, digits, '-', '/', ':' and '_', at least one.
bool is_valid_event_name(std::string_view name);

class EventRegistry {
 public:
  struct Delivery {
    uint32_t handler;  // the page's callback id
    uint32_t id;       // the subscription's id
  };

  // A new subscription; its id is never 0 and not reused while the registry lives.
  uint32_t listen(std::string event, EventTarget target, uint32_t handler);
  // Ends a subscription; an unknown id is ignored.
  void unlisten(std::string_view event, uint32_t id);
  // Drops every subscription, as when the page is loaded anew.
  void clear();

  // The subscriptions that an event sent to `to` reaches (none given: every subscription of
  // the name). A subscription that listens to one label hears events sent to everywhere or to
  // that label.
  std::vector<Delivery> matching(std::string_view event,
                                 const std::optional<EventTarget>& to) const;

 private:
  struct Subscription {
    uint32_t id;
    std::string event;
    EventTarget target;
    uint32_t handler;
  };
  std::vector<Subscription> subscriptions_;
  uint32_t next_id_ = 1;
};

// The expression that calls the page's callback `handler` with `argument_json`, a complete JSON
// value; it is false, calling nothing, on a page without the shim.
std::string page_callback_expression(uint32_t handler, std::string_view argument_json);

// The script that hands one event to the page's callback `handler`; `payload_json` is a
// complete JSON value.
std::string event_delivery_script(std::string_view event, const EventRegistry::Delivery& to,
                                  std::string_view payload_json);

}  // namespace mv::webview

/*
 * Keeps a page's subscriptions in a plain list and builds the scripts that deliver events to them.
 * An event passes through matching, which yields pairs of callback and subscription id in the
 * order they were added, and each pair then goes to event_delivery_script.
 */
#include "webview/events.h"

#include <algorithm>
#include <new>

#include "webview/json_text.h"

namespace mv::webview {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Spelled-out ASCII ranges keep the result independent of the locale.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

uint32_t EventRegistry::listen(std::string event, EventTarget target, uint32_t handler) {
  uint32_t id = next_id_++;
  // After id 4294967295 the counter wraps to 0, which is skipped.
  if (next_id_ == 0) next_id_ = 1;
  subscriptions_.push_back({id, std::move(event), std::move(target), handler});
  return id;
}

void EventRegistry::unlisten(std::string_view event, uint32_t id) {
  // Both must match: a known id under another event's name removes nothing.
  std::erase_if(subscriptions_,
                [&](const Subscription& s) { return s.id == id && s.event == event; });
}

void EventRegistry::clear() { subscriptions_.clear(); }

std::vector<EventRegistry::Delivery> EventRegistry::matching(
    std::string_view event, const std::optional<EventTarget>& to) const {
  std::vector<Delivery> out;
  for (const Subscription& s : subscriptions_) {
    if (s.event != event) continue;
    // A subscription to label "main" hears events for "main" or for everywhere, but not those for
    // "settings".
    bool reaches = !to || to->any || s.target.any || s.target.label == to->label;
    if (reaches) out.push_back({s.handler, s.id});
  }
  return out;
}

std::string page_callback_expression(uint32_t handler, std::string_view argument_json) {
  // The shim is frozen and defined before any page script, so the page cannot replace it.
  return "window.__MORVAST__&&window.__MORVAST__.runCallback(" + std::to_string(handler) + "," +
         std::string(argument_json) + ")";
}

std::string event_delivery_script(std::string_view event, const EventRegistry::Delivery& to,
                                  std::string_view payload_json) {
  Result<std::string> message = write_json_text([&](JsonWriter& w) {
    w.begin_object();
    w.key("event").string(event);
    w.key("id").u64(to.id);
    // The payload is inserted as it stands, whereas the event name is written as a JSON string.
    w.key("payload").raw_json(payload_json);
    w.end_object();
  });
  // Nesting this shallow stops the writer only when its buffer cannot grow.
  if (!message) throw std::bad_alloc();
  return page_callback_expression(to.handler, *message) + ";";
}

}  // namespace mv::webview

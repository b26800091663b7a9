// Which subscriptions an event reaches, and the script that hands it to the page.
#include "webview/events.h"

#include <gtest/gtest.h>

namespace {

using mv::webview::EventRegistry;
using mv::webview::EventTarget;

// Reduces deliveries to their handler numbers and keeps their order, so the comparisons below also
// pin the order of delivery, which is the order of subscription.
std::vector<uint32_t> handlers(const std::vector<EventRegistry::Delivery>& d) {
  std::vector<uint32_t> out;
  for (const auto& x : d) out.push_back(x.handler);
  return out;
}

TEST(Events, TargetsAndUnlisten) {
  EventRegistry r;
  uint32_t any = r.listen("update-progress", EventTarget{}, 10);
  r.listen("update-progress", EventTarget{.any = false, .label = "main"}, 11);
  r.listen("update-progress", EventTarget{.any = false, .label = "other"}, 12);
  r.listen("desktop-blur-changed", EventTarget{}, 13);

  // Without a target the event reaches all three subscriptions of that name, labelled or not.
  // Aimed at "main" it reaches 10, which listens to any target, and 11, but not 12, whose label
  // differs.
  EXPECT_EQ(handlers(r.matching("update-progress", std::nullopt)),
            (std::vector<uint32_t>{10, 11, 12}));
  EXPECT_EQ(handlers(r.matching("update-progress", EventTarget{.any = false, .label = "main"})),
            (std::vector<uint32_t>{10, 11}));
  EXPECT_TRUE(r.matching("nothing", std::nullopt).empty());

  r.unlisten("desktop-blur-changed", any);  // another event's id: nothing happens
  EXPECT_EQ(r.matching("update-progress", std::nullopt).size(), 3u);
  r.unlisten("update-progress", any);
  EXPECT_EQ(handlers(r.matching("update-progress", std::nullopt)), (std::vector<uint32_t>{11, 12}));
  r.clear();
  EXPECT_TRUE(r.matching("desktop-blur-changed", std::nullopt).empty());
}

TEST(Events, NamesAndDeliveryScript) {
  for (const char* ok : {"a", "update-progress", "lw:x/y_z9"}) {
    EXPECT_TRUE(mv::webview::is_valid_event_name(ok)) << ok;
  }
  for (const char* bad : {"", "a b", "a.b", "é", "a\"b"}) {
    EXPECT_FALSE(mv::webview::is_valid_event_name(bad)) << bad;
  }
  // The pair {7, 3} is the handler to call and the subscription's id, in that order. The payload
  // is placed as JSON text, so null arrives unquoted.
  EXPECT_EQ(
      mv::webview::event_delivery_script("x", {7, 3}, "null"),
      R"(window.__MORVAST__&&window.__MORVAST__.runCallback(7,{"event":"x","id":3,"payload":null});)");
}

}  // namespace

// The sidecar trust key the program ships must be a point of the curve, or every sidecar it
// signs would be refused as signed by an unusable key.
#include <gtest/gtest.h>

#include <string>

#include "shell/app_config.h"
#include "updater/config.h"
#include "updater/curve_point.h"
#include "util/base64.h"
#include "webview/assets.h"

namespace mv::webview {
const EmbeddedAssets& embedded_fixture_assets();
}

namespace {

TEST(ShippedTrustKey, IsAPointOfTheCurve) {
  const mv::webview::AppContext context =
      mv::shell::build_app_context(mv::webview::embedded_fixture_assets());
  auto section = context.plugins.find("lw-updater");
  ASSERT_NE(section, context.plugins.end());
  auto config = mv::updater::read_config_wire(section->second);
  ASSERT_TRUE(config.ok()) << config.error();
  ASSERT_TRUE(config->trust_list.has_value());
  ASSERT_EQ(config->trust_list->keys.size(), 1u);
  const mv::updater::TrustKey& key = config->trust_list->keys[0];
  EXPECT_EQ(key.key_id, "lw-2026a");
  std::string bytes;
  ASSERT_EQ(mv::base64_append_decoded(key.public_key, bytes), mv::Error::None);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_TRUE(mv::updater::is_ed25519_point(
      std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(bytes.data()), 32)));
}

}  // namespace

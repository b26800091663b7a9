#include "shell/updater_host.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using mv::updater::BundleKind;

TEST(ShellUpdaterHost, TestBuildsTakeTheBundleKindFromTheEnvironment) {
  const struct {
    const char* value;
    std::optional<BundleKind> kind;
  } cases[] = {{"appimage", BundleKind::AppImage}, {"deb", BundleKind::Deb},
               {"rpm", BundleKind::Rpm},           {"nsis", BundleKind::Nsis},
               {"", std::nullopt},                 {"snap", std::nullopt}};
  for (const auto& c : cases) {
    ASSERT_EQ(setenv("MV_TEST_BUNDLE_KIND", c.value, 1), 0);
    EXPECT_EQ(mv::shell::built_bundle_kind(), c.kind) << c.value;
  }
  unsetenv("MV_TEST_BUNDLE_KIND");
  EXPECT_EQ(mv::shell::built_bundle_kind(), std::nullopt);  // built without one
}

}  // namespace

/*
 * Tests the path from configuration to a ready updater against a fake host. Setup merges plugin
 * options into the configuration and stores the result in a registry; the plugin builder starts
 * from that state, and build turns a builder into an updater or an error. The tests check which
 * source wins at each stage, what is refused, and that preparing storage has no side effects on
 * disk.
 */
#include "updater/updater.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "support/fake_host.h"
#include "tests/test_support.h"

namespace mv::updater {
namespace {

using test::FakeHost;

// Gives each test a windows record and a short public key, so that values coming from options can
// be told from those of the configuration.
ConfigWire config_with(std::vector<std::string> endpoints) {
  ConfigWire config;
  config.pubkey = "K";
  config.endpoints = std::move(endpoints);
  config.windows = WindowsConfig{{"/S"}, InstallMode::Quiet};
  return config;
}

TEST(UpdaterSetup, AppliesEachOptionAndKeepsTheFirstState) {
  UpdaterPluginOptions options;
  options.max_artifact_size = 10;
  options.headers.append("X-Test", "1");
  options.installer_args = {"/D=x"};
  options.pubkey = "P";
  options.channel = "beta";
  options.app_id = "org.example";
  options.trust_list = TrustList{{{"lw-1", "Q", std::nullopt}}, {"lw-0"}};
  options.require_sidecar = true;
  options.allow_legacy_signatures = true;
  options.target = "linux-custom";
  options.state_folder = "/state";
  bool asked = false;
  options.comparator = std::make_shared<const std::function<bool(
      const webview::SemVer&, const RemoteRelease&)>>(
      [&asked](const webview::SemVer&, const RemoteRelease&) { return asked = true; });

  webview::StateRegistry registry;
  ASSERT_TRUE(updater_plugin_setup(registry, config_with({"https://u.test/"}), options).ok());
  auto state = registry.get<UpdaterState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->config.max_artifact_size, 10u);
  // Stored as "X-Test" and looked up in lower case: header names ignore case.
  EXPECT_EQ(*state->headers.get("x-test"), "1");
  // The configuration's "/S" stays first and the option's argument is appended, whereas the public
  // key below is replaced.
  EXPECT_EQ(state->config.windows->installer_args, (std::vector<std::string>{"/S", "/D=x"}));
  EXPECT_EQ(state->config.pubkey, "P");
  EXPECT_EQ(state->config.channel, "beta");
  EXPECT_EQ(state->config.app, "org.example");
  EXPECT_EQ(state->config.trust_list->revoked, std::vector<std::string>{"lw-0"});
  EXPECT_TRUE(state->config.require_sidecar);
  EXPECT_TRUE(state->config.allow_legacy_signatures);
  EXPECT_EQ(state->target, "linux-custom");
  EXPECT_EQ(state->state_folder, "/state");
  // Compares the pointers, so the state must share the caller's comparator and not wrap it in
  // another.
  EXPECT_EQ(state->comparator, options.comparator);

  // Installer arguments only extend a windows record that is there.
  ConfigWire bare = config_with({});
  bare.windows.reset();
  ASSERT_TRUE(updater_plugin_setup(registry, bare, {}).ok());
  // The second setup reports success yet leaves the stored state as it was, down to the same
  // object.
  EXPECT_EQ(registry.get<UpdaterState>(), state);

  // A fresh registry is needed, since the first one would keep its old state and hide what this
  // configuration produces.
  webview::StateRegistry other;
  ASSERT_TRUE(updater_plugin_setup(other, bare, options).ok());
  EXPECT_FALSE(other.get<UpdaterState>()->config.windows.has_value());
}

TEST(UpdaterBuilder, PluginBuilderFollowsTheState) {
  FakeHost host;
  host.appimage_value = "/home/u/Apps/morvast.AppImage";
  webview::StateRegistry registry;
  UpdaterPluginOptions options;
  options.headers.append("X-Test", "1");
  options.target = "linux-custom";
  options.state_folder = "/state";
  ASSERT_TRUE(updater_plugin_setup(registry, config_with({"https://u.test/"}), options).ok());

  auto builder = plugin_updater_builder(host, registry);
  ASSERT_TRUE(builder.ok());
  auto updater = updater_builder_build(std::move(*builder));
  ASSERT_TRUE(updater.ok()) << updater.error().text();
  // The host's AppImage path is what the updater takes as its executable when none is set by hand.
  EXPECT_EQ(updater->executable_path, "/home/u/Apps/morvast.AppImage");
  EXPECT_EQ(updater->target, "linux-custom");
  EXPECT_EQ(updater->storage->state_folder, "/state");
  EXPECT_EQ(*updater->headers.get("X-TEST"), "1");
  EXPECT_EQ(updater->arch, "x86_64");
  EXPECT_EQ(updater->endpoints, std::vector<std::string>{"https://u.test/"});
  EXPECT_EQ(updater->current_version, (webview::SemVer{1, 0, 4, "", ""}));
  EXPECT_EQ(updater->app_id, "com.larchfieldworks.morvast");

  // A registry that setup never filled holds no state to build from, so asking for a builder is an
  // error.
  EXPECT_FALSE(plugin_updater_builder(host, webview::StateRegistry()).ok());
}

TEST(UpdaterBuilder, BuildNeedsEndpointsAndTheRunningExecutable) {
  FakeHost host;
  // An empty endpoint list is accepted by the builder and refused only by build.
  auto updater = updater_builder_build(updater_builder_new(host, config_with({})));
  ASSERT_FALSE(updater.ok());
  EXPECT_EQ(updater.error().text(), "Updater does not have any endpoints set.");

  UpdaterBuilder given = updater_builder_new(host, config_with({}));
  // Endpoints set on the builder stand in for the configuration's, so the empty list there no
  // longer matters.
  given.endpoints = std::vector<std::string>{"https://other.test/"};
  given.set_executable_path("/opt/morvast");
  auto built = updater_builder_build(std::move(given));
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->endpoints, std::vector<std::string>{"https://other.test/"});
  EXPECT_EQ(built->executable_path, "/opt/morvast");

  // The running executable is asked even when a path was set.
  host.executable = UpdaterError::io_failure(IoError::from_errno(ENOENT));
  UpdaterBuilder unknown = updater_builder_new(host, config_with({"https://u.test/"}));
  unknown.set_executable_path("/opt/morvast");
  auto failed = updater_builder_build(std::move(unknown));
  ASSERT_FALSE(failed.ok());
  // The host's error comes through unchanged, with its kind and the system's text for ENOENT.
  EXPECT_EQ(failed.error().kind(), ErrorKind::IoFailure);
  EXPECT_EQ(failed.error().text(), "No such file or directory (os error 2)");
}

TEST(UpdaterBuilder, AppIdAndStorage) {
  FakeHost host;
  ConfigWire config = config_with({"https://u.test/"});
  // The id is taken from the first source that has one: the configuration's `app`, then the host's
  // identifier, then the fixed "morvast-app". The steps below remove or add one source at a time.
  EXPECT_EQ(updater_builder_new(host, config).app_id, "com.larchfieldworks.morvast");
  host.identifier_value.clear();
  EXPECT_EQ(updater_builder_new(host, config).app_id, "morvast-app");
  config.app = "org.example.app";
  EXPECT_EQ(updater_builder_new(host, config).app_id, "org.example.app");

  UpdaterBuilder first = updater_builder_new(host, config);
  UpdaterBuilder second = updater_builder_new(host, config);
  // Each builder gets a storage object of its own, though both point at the same folder under the
  // host's data folder.
  EXPECT_NE(first.storage, second.storage);
  EXPECT_EQ(first.storage->state_folder, *host.data_folder + "/lw-updater");
  EXPECT_EQ(first.storage->state_folder, second.storage->state_folder);
  EXPECT_TRUE(host.records().empty());

  const std::string state_folder = *first.storage->state_folder;
  host.data_folder = webview::failure("no home folder");
  // A data folder that cannot be resolved does not stop the builder: it goes on without a state
  // folder and logs a single warning.
  UpdaterBuilder homeless = updater_builder_new(host, config);
  EXPECT_FALSE(homeless.storage->state_folder.has_value());
  const auto records = host.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_EQ(records[0].target, "lw_updater::updater");
  EXPECT_EQ(records[0].message,
            "could not resolve the app data directory for updater state: no home folder");
  // Creating builders only works out the path; the folder itself must not appear on disk.
  EXPECT_FALSE(mv::test::lexists(state_folder));
}

}  // namespace
}  // namespace mv::updater

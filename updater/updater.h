// The updater plug-in's set-up and the two objects every update operation runs through:
// UpdaterBuilder, which collects per-call options, and Updater, the finished object a check
// works on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updater/config.h"
#include "updater/error.h"
#include "updater/headers.h"
#include "updater/host.h"
#include "updater/http_client.h"
#include "webview/semver.h"
#include "webview/state.h"
#include "webview/text_result.h"

namespace mv::updater {

struct RemoteRelease;

// Whether the offered release is to be offered, given the running version.
using VersionComparator =
    std::shared_ptr<const std::function<bool(const webview::SemVer&, const RemoteRelease&)>>;

// Options given when the plug-in is registered; each one set replaces (installer arguments:
// extend) the configuration's value during set-up. The program sets none.
struct UpdaterPluginOptions {
  std::optional<uint64_t> max_artifact_size;
  HeaderMap headers;
  std::vector<std::string> installer_args;
  std::optional<std::string> pubkey;
  std::optional<std::string> channel;
  std::optional<std::string> app_id;
  std::optional<TrustList> trust_list;
  std::optional<bool> require_sidecar;
  std::optional<bool> allow_legacy_signatures;
  std::optional<std::string> target;
  std::optional<std::string> state_folder;
  VersionComparator comparator;
};

// The plug-in's managed state: made once by set-up, read-only afterwards.
struct UpdaterState {
  HeaderMap headers;
  ConfigWire config;
  std::optional<std::string> target;
  std::optional<std::string> state_folder;
  VersionComparator comparator;
};

// Where "install-id" and "sequences.json" live; shared by a builder, its Updater and the
// offers a check yields.
struct UpdaterStorage {
  std::optional<std::string> state_folder;
};

constexpr std::string_view kUpdaterArch = "x86_64";
constexpr std::string_view kStateFolderName = "lw-updater";

// Applies `options` to `config` and registers the UpdaterState; a state already registered
// stays, and this one is dropped.
webview::TextResult<void> updater_plugin_setup(webview::StateRegistry& state, ConfigWire config,
                                               const UpdaterPluginOptions& options = {});

struct UpdaterBuilder {
  UpdaterHost* host = nullptr;
  std::string app_id;
  webview::SemVer current_version;
  ConfigWire config;
  std::shared_ptr<UpdaterStorage> storage;
  HeaderMap headers;
  std::optional<std::string> executable_path;
  std::optional<std::string> target;
  std::optional<std::vector<std::string>> endpoints;
  std::optional<std::string> proxy;
  std::optional<std::chrono::milliseconds> timeout;
  bool no_proxy = false;
  VersionComparator comparator;

  UpdaterBuilder& set_target(std::string value);
  // A new storage on `folder`.
  UpdaterBuilder& set_state_folder(std::string folder);
  UpdaterBuilder& set_executable_path(std::string path);
  UpdaterBuilder& add_header(std::string name, std::string value);
  UpdaterBuilder& set_timeout(std::chrono::milliseconds value);
  UpdaterBuilder& set_proxy(std::string url);
  UpdaterBuilder& set_version_comparator(VersionComparator value);
};

// A builder for `config`: the app id from the configuration, else the application identifier
// when not empty, else the package name; the storage on "lw-updater" in the data folder (none,
// with a warning, when that folder cannot be resolved).
UpdaterBuilder updater_builder_new(UpdaterHost& host, ConfigWire config);

// The builder that the plug-in's check and the application's update check share, from the
// registered UpdaterState.
UpdaterResult<UpdaterBuilder> plugin_updater_builder(UpdaterHost& host,
                                                     const webview::StateRegistry& state);

struct Updater {
  UpdaterHost* host = nullptr;
  std::vector<std::string> endpoints;  // never empty
  std::string executable_path;
  HeaderMap headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  bool no_proxy = false;
  std::optional<std::string> target;
  std::string arch{kUpdaterArch};
  webview::SemVer current_version;
  std::string app_id;
  ConfigWire config;
  std::shared_ptr<UpdaterStorage> storage;
  VersionComparator comparator;
  // The connect time-out and stall limit of its requests (tests shorten them).
  TransferLimits limits;
};

// NoEndpoints for an empty endpoint list; IoFailure when the running executable is unknown,
// which is asked even when a path was set.
UpdaterResult<Updater> updater_builder_build(UpdaterBuilder builder);

}  // namespace mv::updater

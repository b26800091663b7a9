/*
 * Carries configuration from plug-in registration to a finished Updater. updater_plugin_setup
 * merges the options into the configuration and registers the result as shared state;
 * plugin_updater_builder reads that state into a builder; updater_builder_build checks the builder
 * and moves it into an Updater. Values set later win over earlier ones, so the order of the calls
 * on a builder matters. The storage object is shared by pointer along the way, while the
 * configuration is copied out of the state for each builder.
 */
#include "updater/updater.h"

#include "updater/update.h"

namespace mv::updater {

// The configuration is taken by value, so the merge does not touch the caller's copy. An option
// left unset keeps the configured value.
webview::TextResult<void> updater_plugin_setup(webview::StateRegistry& state, ConfigWire config,
                                               const UpdaterPluginOptions& options) {
  if (options.max_artifact_size) config.max_artifact_size = *options.max_artifact_size;
  if (options.pubkey) config.pubkey = *options.pubkey;
  if (options.channel) config.channel = *options.channel;
  if (options.app_id) config.app = *options.app_id;
  if (options.trust_list) config.trust_list = *options.trust_list;
  // Installer arguments are appended after the configured ones, and only when the configuration
  // has a windows section to hold them.
  if (config.windows) {
    config.windows->installer_args.insert(config.windows->installer_args.end(),
                                          options.installer_args.begin(),
                                          options.installer_args.end());
  }
  if (options.require_sidecar) config.require_sidecar = *options.require_sidecar;
  if (options.allow_legacy_signatures) {
    config.allow_legacy_signatures = *options.allow_legacy_signatures;
  }
  auto updater_state = std::make_shared<UpdaterState>();
  updater_state->headers = options.headers;
  updater_state->config = std::move(config);
  updater_state->target = options.target;
  updater_state->state_folder = options.state_folder;
  updater_state->comparator = options.comparator;
  // A second registration keeps the first state: the one every builder has read so far.
  state.manage(std::move(updater_state));
  return {};
}

UpdaterBuilder& UpdaterBuilder::set_target(std::string value) {
  target = std::move(value);
  return *this;
}

// Makes a new storage object instead of changing the current one, because copies of this builder
// share that object and would otherwise change folder too.
UpdaterBuilder& UpdaterBuilder::set_state_folder(std::string folder) {
  storage = std::make_shared<UpdaterStorage>(UpdaterStorage{std::move(folder)});
  return *this;
}

UpdaterBuilder& UpdaterBuilder::set_executable_path(std::string path) {
  executable_path = std::move(path);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::add_header(std::string name, std::string value) {
  headers.append(std::move(name), std::move(value));
  return *this;
}

UpdaterBuilder& UpdaterBuilder::set_timeout(std::chrono::milliseconds value) {
  timeout = value;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::set_proxy(std::string url) {
  proxy = std::move(url);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::set_version_comparator(VersionComparator value) {
  comparator = std::move(value);
  return *this;
}

UpdaterBuilder updater_builder_new(UpdaterHost& host, ConfigWire config) {
  UpdaterBuilder builder;
  builder.host = &host;
  // Read the app id before the configuration is moved into the builder further down.
  if (config.app) {
    builder.app_id = *config.app;
  } else {
    builder.app_id = host.identifier();
    if (builder.app_id.empty()) builder.app_id = host.package_name();
  }
  builder.current_version = host.version();
  builder.config = std::move(config);
  // The storage object exists even when no data folder can be found; then only its state_folder
  // stays empty, and building goes on after the warning.
  builder.storage = std::make_shared<UpdaterStorage>();
  webview::TextResult<std::string> data = host.app_data_folder();
  if (data) {
    builder.storage->state_folder = *data + "/" + std::string(kStateFolderName);
  } else {
    host.log(LogLevel::Warn, kUpdaterTarget,
             "could not resolve the app data directory for updater state: " + data.error());
  }
  return builder;
}

UpdaterResult<UpdaterBuilder> plugin_updater_builder(UpdaterHost& host,
                                                     const webview::StateRegistry& state) {
  std::shared_ptr<UpdaterState> updater_state = state.get<UpdaterState>();
  if (!updater_state) {
    return UpdaterError::framework_failure("the updater plug-in's state is not registered");
  }
  // The defaults come first and the registered settings go on top, so a registered state folder
  // replaces the one in the data folder.
  UpdaterBuilder builder = updater_builder_new(host, updater_state->config);
  builder.headers = updater_state->headers;
  if (updater_state->target) builder.set_target(*updater_state->target);
  if (updater_state->state_folder) builder.set_state_folder(*updater_state->state_folder);
  // A registered comparator wins over allow_downgrades. A builder made directly by
  // updater_builder_new gets no comparator, and evaluate_release then reads the flag itself.
  if (updater_state->comparator) {
    builder.set_version_comparator(updater_state->comparator);
  } else if (builder.config.allow_downgrades) {
    builder.set_version_comparator(version_differs_comparator());
  }
  // When the host reports an AppImage, its path takes the place of the running executable's path
  // in updater_builder_build.
  if (std::optional<std::string> image = host.appimage()) builder.set_executable_path(*image);
  return builder;
}

// Takes the builder by value and empties it by moves. The arch and limits of the Updater keep
// their defaults, as a builder has no fields for them.
UpdaterResult<Updater> updater_builder_build(UpdaterBuilder builder) {
  Updater updater;
  // Endpoints set on the builder replace the configured list entirely, so an empty list set there
  // fails even when the configuration has entries. The configured list is copied, which leaves
  // config whole for the move below.
  updater.endpoints = builder.endpoints ? std::move(*builder.endpoints) : builder.config.endpoints;
  if (updater.endpoints.empty()) return UpdaterError::no_endpoints();
  UpdaterResult<std::string> running = builder.host->executable_path();
  if (!running) return running.error();
  updater.executable_path =
      builder.executable_path ? std::move(*builder.executable_path) : std::move(*running);
  updater.host = builder.host;
  updater.headers = std::move(builder.headers);
  updater.timeout = builder.timeout;
  updater.proxy = std::move(builder.proxy);
  updater.no_proxy = builder.no_proxy;
  updater.target = std::move(builder.target);
  updater.current_version = std::move(builder.current_version);
  updater.app_id = std::move(builder.app_id);
  updater.config = std::move(builder.config);
  updater.storage = std::move(builder.storage);
  updater.comparator = std::move(builder.comparator);
  return updater;
}

}  // namespace mv::updater

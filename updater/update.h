// Release selection: evaluate_release decides whether a read manifest is offered to this
// installation (version policy, platform entry, the signed sidecar) and builds the Update that
// the download, signature check and installers work on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "updater/config.h"
#include "updater/error.h"
#include "updater/headers.h"
#include "updater/http_client.h"
#include "updater/log_text.h"
#include "updater/release.h"
#include "updater/rfc3339.h"
#include "updater/sidecar.h"
#include "updater/updater.h"
#include "webview/record_reader.h"

namespace mv::updater {

// An offered release. Built once by evaluate_release, then only read or copied.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<DateTime> pub_date;
  std::optional<std::string> notes;
  // The manifest as received: members in their order, numbers as their text.
  shell::JsonValue raw_json;
  std::string target;
  Url download_url;
  std::string signature;
  std::optional<Url> store_url;
  std::string executable_path;
  HeaderMap headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  bool no_proxy = false;
  ConfigWire config;
  std::shared_ptr<UpdaterStorage> storage;
  TransferLimits limits;
  SidecarStatus sidecar;
  UpdaterHost* host = nullptr;
};

// The HTTP client options of a check (from an Updater) or a download (from an Update): the
// configuration's certificate flags, the time-out, the proxy choice and the transfer limits.
template <class Source>
HttpClientOptions client_options_of(const Source& source, std::string_view protocols) {
  HttpClientOptions options;
  options.protocols = protocols;
  options.accept_invalid_certs = source.config.dangerous_accept_invalid_certs;
  options.accept_invalid_hostnames = source.config.dangerous_accept_invalid_hostnames;
  options.timeout = source.timeout;
  options.no_proxy = source.no_proxy;
  options.proxy = source.proxy;
  options.limits = source.limits;
  return options;
}

// What the sidecar step is given.
struct SidecarRequest {
  const Updater& updater;
  const RemoteRelease& release;
  std::string_view version;  // the release's version text
  std::string_view platform_key;
  const ReleaseManifestPlatform& entry;
  DateTime now;
  LogQuoteBudget& quotes;  // what the check may still quote in the log
};

// The sidecar step's answer: refused (the error), not offered yet (no status), or the status.
using SidecarVerdict = UpdaterResult<std::optional<SidecarStatus>>;
using SidecarCheck = std::function<SidecarVerdict(const SidecarRequest&)>;

// Fills the slot evaluate_release calls. While it is empty every release is refused with
// SidecarMissing, so that nothing unverified is ever offered.
void set_sidecar_check(SidecarCheck check);

// True when any of major, minor, patch, pre-release and build differ: any other version is
// offered, an older one included.
bool version_differs(const webview::SemVer& running, const RemoteRelease& release);

// An Update, nothing (no update), or the error that refuses the release. `raw_json` is the
// manifest as received; `target` the override or "linux"; `quotes` what the check it is part
// of may still quote in the log (without it, a budget of its own).
UpdaterResult<std::optional<Update>> evaluate_release(const Updater& updater,
                                                      RemoteRelease release,
                                                      const shell::JsonValue& raw_json,
                                                      std::string target, LogQuoteBudget& quotes);
UpdaterResult<std::optional<Update>> evaluate_release(const Updater& updater,
                                                      RemoteRelease release,
                                                      const shell::JsonValue& raw_json,
                                                      std::string target);

// The artifact against the Update's signature, key and signature policies.
UpdaterResult<void> verify_artifact_signature(const Update& update, std::string_view artifact);

// The version comparator that allows downgrades, as the builder installs it.
VersionComparator version_differs_comparator();

}  // namespace mv::updater

/*
 * Decides whether a release read from a manifest is offered, and turns an accepted one into an
 * Update. evaluate_release applies the version policy, then finds the platform entry, then runs
 * the sidecar check, and stops at the first step that says no. The sidecar check is a function
 * held in one process-wide slot behind a mutex. The finished Update carries copies of the
 * updater's settings, so the artifact's signature can later be verified from the Update alone.
 */
#include "updater/update.h"

#include <mutex>

#include "updater/signature.h"

namespace mv::updater {

namespace {

// A function-local static is built on first use, so the lock is ready even for a caller that runs
// during static initialisation.
std::mutex& slot_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hold slot_mutex() while using the returned reference. The slot starts out with
// check_release_sidecar, so that check runs unless set_sidecar_check has replaced it.
SidecarCheck& slot() {
  static SidecarCheck check = [](const SidecarRequest& r) { return check_release_sidecar(r); };
  return check;
}

SidecarVerdict run_sidecar_check(const SidecarRequest& request) {
  SidecarCheck check;
  {
    // Only the copy is made under the lock. The check itself runs outside it, so it may take long,
    // or call set_sidecar_check, without blocking or deadlocking on this mutex.
    std::lock_guard lock(slot_mutex());
    check = slot();
  }
  // Calling an empty std::function would throw, so an empty slot becomes an error here.
  if (!check) return UpdaterError::sidecar_missing();
  return check(request);
}

// The build part counts too: 1.2.0+1 and 1.2.0+2 are different versions here.
bool same_version(const webview::SemVer& a, const webview::SemVer& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch &&
         a.pre_release == b.pre_release && a.build == b.build;
}

}  // namespace

void set_sidecar_check(SidecarCheck check) {
  std::lock_guard lock(slot_mutex());
  slot() = std::move(check);
}

bool version_differs(const webview::SemVer& running, const RemoteRelease& release) {
  return !same_version(running, release.version);
}

VersionComparator version_differs_comparator() {
  return std::make_shared<const std::function<bool(const webview::SemVer&, const RemoteRelease&)>>(
      version_differs);
}

UpdaterResult<std::optional<Update>> evaluate_release(const Updater& updater,
                                                      RemoteRelease release,
                                                      const shell::JsonValue& raw_json,
                                                      std::string target) {
  LogQuoteBudget quotes;
  return evaluate_release(updater, std::move(release), raw_json, std::move(target), quotes);
}

UpdaterResult<std::optional<Update>> evaluate_release(const Updater& updater,
                                                      RemoteRelease release,
                                                      const shell::JsonValue& raw_json,
                                                      std::string target, LogQuoteBudget& quotes) {
  const std::string version = webview::semver_text(release.version);
  const std::string running = webview::semver_text(updater.current_version);

  // A comparator decides alone: neither allow_downgrades nor the version order is looked at once
  // one is set. Its "no" means no update, not an error.
  if (updater.comparator) {
    if (!(*updater.comparator)(webview::SemVer(updater.current_version), release)) {
      return std::optional<Update>();
    }
  } else if (updater.config.allow_downgrades) {
    if (same_version(release.version, updater.current_version)) return std::optional<Update>();
  } else {
    // With 2.0.0 running, a release 1.9.0 is refused with an error, 2.0.0 gives no update, and
    // 2.1.0 goes on to the platform lookup.
    const auto order = webview::semver_order(release.version, updater.current_version);
    if (order < 0) return UpdaterError::downgrade_refused(version, running);
    if (order == 0) return std::optional<Update>();
  }

  std::string matched_key;
  std::optional<ReleaseManifestPlatform> entry;
  // An explicit target is looked up as it stands, and its lookup error is returned. There is no
  // fallback to the keys built below.
  if (updater.target) {
    UpdaterResult<ReleaseManifestPlatform> found = find_platform_entry(release, *updater.target);
    if (!found) return found.error();
    matched_key = *updater.target;
    entry = std::move(*found);
  } else {
    // The more specific key comes first, since the first hit wins: "linux-x86_64-" plus the bundle
    // name, then "linux-x86_64". A miss is not an error until every candidate has failed.
    std::vector<std::string> candidates;
    const std::string os_arch = "linux-" + updater.arch;
    if (auto name = bundle_key_name(updater.host->bundle_kind())) {
      candidates.push_back(os_arch + "-" + std::string(*name));
    }
    candidates.push_back(os_arch);
    for (const std::string& key : candidates) {
      updater.host->log(LogLevel::Debug, kUpdaterTarget,
                        "searching for updater target '" + key + "' in release data");
      UpdaterResult<ReleaseManifestPlatform> found = find_platform_entry(release, key);
      if (found) {
        matched_key = key;
        entry = std::move(*found);
        break;
      }
    }
    if (!entry) return UpdaterError::fallbacks_missing(std::move(candidates));
  }

  const DateTime now = updater.host->now_utc();
  // The request only refers to release, version, matched_key and entry, so nothing may be moved
  // out of them until the check has returned.
  SidecarVerdict verdict = run_sidecar_check(
      SidecarRequest{updater, release, version, matched_key, *entry, now, quotes});
  if (!verdict) return verdict.error();
  if (!verdict->has_value()) return std::optional<Update>();

  Update update;
  update.version = version;
  update.current_version = running;
  update.pub_date = release.pub_date;
  update.notes = std::move(release.notes);
  update.raw_json = raw_json;
  // This is the caller's target, not the key that matched in the manifest.
  update.target = std::move(target);
  update.download_url = std::move(entry->url);
  update.signature = std::move(entry->signature);
  update.store_url = std::move(entry->store_url);
  update.executable_path = updater.executable_path;
  update.headers = updater.headers;
  update.timeout = updater.timeout;
  update.proxy = updater.proxy;
  update.no_proxy = updater.no_proxy;
  update.config = updater.config;
  update.storage = updater.storage;
  update.limits = updater.limits;
  update.sidecar = std::move(**verdict);
  // A plain pointer: the host must outlive the Update and its copies.
  update.host = updater.host;
  return std::optional<Update>(std::move(update));
}

// The key and both policies come from the configuration copied into the Update, while the
// signature comes from the platform entry and the version from the release.
UpdaterResult<void> verify_artifact_signature(const Update& update, std::string_view artifact) {
  SignatureCheck check;
  check.pubkey = update.config.pubkey;
  check.signature = update.signature;
  check.version = update.version;
  check.require_signed_version = update.config.require_signed_version;
  check.allow_legacy_signatures = update.config.allow_legacy_signatures;
  return verify_artifact_signature(check, artifact);
}

}  // namespace mv::updater

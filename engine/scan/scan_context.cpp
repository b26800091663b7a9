#include "scan/scan_context.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "scan/file_info.h"
#include "util/c_entry.h"
#include "util/home_dir.h"
#include "util/paths.h"
#include "util/removal.h"
#include "util/trash_folders.h"

namespace mv {
namespace {

constexpr std::string_view kDefaultExcludeNames[] = {
    "node_modules", "bower_components", ".zig-cache", "zig-cache",   "zig-out",
    "__pycache__",  ".mypy_cache",      ".pytest_cache", ".ruff_cache", ".tox",
    ".gradle",      ".svelte-kit",      ".next",      ".nuxt",       ".turbo",
    ".parcel-cache", "DerivedData",     ".DS_Store",  "Thumbs.db",   "desktop.ini",
};

constexpr std::string_view kCredentialNames[] = {
    ".ssh",         ".gnupg",         "Keychains",    ".password-store",  ".vault-token",
    ".aws",         ".azure",         "gcloud",       ".kube",            ".docker",
    ".terraform.d", ".netrc",         ".git-credentials", ".npmrc",       ".pypirc",
    ".pgpass",      ".my.cnf",        ".boto",        ".s3cfg",           ".env",
    ".envrc",       ".codex",         ".claude",      ".claude.json",     ".gemini",
    ".zsh_history", ".bash_history",
};

// The credential table as a compact JSON array, made at compile time from the table itself.
// No name needs escaping.
constexpr size_t credential_json_size() {
  size_t n = 2;  // the brackets
  for (auto name : kCredentialNames) n += name.size() + 3;  // quotes and a comma
  return n;  // the last comma's place holds the NUL
}

constexpr std::array<char, credential_json_size()> make_credential_json() {
  std::array<char, credential_json_size()> out{};
  size_t at = 0;
  out[at++] = '[';
  bool first = true;
  for (auto name : kCredentialNames) {
    if (!first) out[at++] = ',';
    first = false;
    out[at++] = '"';
    for (char c : name) out[at++] = c;
    out[at++] = '"';
  }
  out[at++] = ']';
  out[at] = '\0';
  return out;
}

constexpr auto kCredentialJson = make_credential_json();

template <class Apply>
void with_context(MvScanContext* ctx, Apply apply) {
  if (ctx) apply(*ctx);
}

// Flags arrive as bytes from any caller; only the lowest bit counts.
void set_flag(MvScanContext* ctx, bool ScanSettings::*field, uint8_t on) {
  if (ctx) ctx->settings.*field = (on & 1) != 0;
}
void set_flag(MvScanContext* ctx, bool ScanContext::*field, uint8_t on) {
  if (ctx) ctx->*field = (on & 1) != 0;
}

// The identities of the folders among `paths`, once each. A path that is no folder (now) is
// left to the path check alone.
std::vector<DevIno> folder_identities(std::span<const std::string> paths) {
  std::vector<DevIno> ids;
  for (const std::string& path : paths) {
    struct statx st;
    if (path.find('\0') != std::string::npos ||
        ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
                STATX_TYPE | STATX_INO, &st) != 0 ||
        !S_ISDIR(st.stx_mode)) {
      continue;
    }
    const DevIno id{statx_device(st), st.stx_ino};
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

// Appends `value` to `list`; -1 when memory runs out, with the list as it was.
int32_t append(std::vector<std::string>& list, std::string_view value) {
  return c_entry(-1, [&] {
    list.emplace_back(value);
    return 0;
  });
}

}  // namespace

const std::span<const std::string_view> default_exclude_names{kDefaultExcludeNames};
const std::span<const std::string_view> credential_names{kCredentialNames};

Error build_scan_config(ScanContext& context, ScanConfig* out) {
  try {
    std::span<const std::string_view> defaults, credentials;
    if (context.use_default_excludes) defaults = default_exclude_names;
    if (context.skip_credentials) credentials = credential_names;
    std::vector<std::string_view>& names = out->exclude_name_list;
    names.clear();
    names.reserve(defaults.size() + credentials.size() + context.never_scan_names.size());
    for (auto name : defaults) names.push_back(name);
    for (auto name : credentials) names.push_back(name);
    for (const auto& name : context.never_scan_names) names.push_back(name);

    out->never_scan_path_list.clear();
    out->never_scan_path_list.reserve(context.never_scan_paths.size());
    for (const auto& path : context.never_scan_paths) out->never_scan_path_list.push_back(path);
    out->trash_folders = TrashFolders(home_dir()).existing(context.roots);
    for (const auto& path : out->trash_folders) out->never_scan_path_list.push_back(path);
    out->trash_folder_ids = folder_identities(out->trash_folders);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }

  ScanSettings& to = out->settings;
  to = context.settings;
  to.exclude_names = out->exclude_name_list;
  to.never_scan_paths = out->never_scan_path_list;
  to.never_scan_folders = out->trash_folder_ids;
  to.progress = &context.progress_block;
  // Turning the default excludes on also skips folders marked as caches.
  to.skip_cachedir_folders = context.use_default_excludes;
  return Error::None;
}

}  // namespace mv

using mv::c_entry;
using mv::ScanContext;
using mv::ScanSettings;
using mv::set_flag;
using mv::with_context;

extern "C" {

MvScanContext* mv_options_new(void) {
  return c_entry(static_cast<MvScanContext*>(nullptr), [] { return new MvScanContext(); });
}

void mv_options_free(MvScanContext* ctx) { delete ctx; }

void mv_options_set_min_size(MvScanContext* ctx, uint64_t bytes) {
  with_context(ctx, [&](auto& c) { c.settings.min_size = bytes; });
}
void mv_options_set_max_size(MvScanContext* ctx, uint64_t bytes) {
  with_context(ctx, [&](auto& c) { c.settings.max_size = bytes; });
}
void mv_options_set_threads(MvScanContext* ctx, uint32_t threads) {
  with_context(ctx, [&](auto& c) { c.settings.threads = threads; });
}
void mv_options_set_include_hidden(MvScanContext* ctx, uint8_t on) {
  set_flag(ctx, &ScanSettings::include_hidden, on);
}
void mv_options_set_follow_symlinks(MvScanContext* ctx, uint8_t on) {
  set_flag(ctx, &ScanSettings::follow_symlinks, on);
}
void mv_options_set_use_sha256(MvScanContext* ctx, uint8_t on) {
  set_flag(ctx, &ScanSettings::use_sha256, on);
}
void mv_options_set_same_volume(MvScanContext* ctx, uint8_t on) {
  set_flag(ctx, &ScanSettings::same_volume, on);
}
void mv_options_set_skip_app_libraries(MvScanContext* ctx, uint8_t on) {
  set_flag(ctx, &ScanSettings::skip_app_libraries, on);
}
void mv_options_set_analyze_dirs(MvScanContext* ctx, uint8_t on) {
  set_flag(ctx, &ScanSettings::analyze_dirs, on);
}
void mv_options_set_use_default_excludes(MvScanContext* ctx, uint8_t on) {
  set_flag(ctx, &ScanContext::use_default_excludes, on);
}
void mv_options_set_skip_credentials(MvScanContext* ctx, uint8_t on) {
  set_flag(ctx, &ScanContext::skip_credentials, on);
}
void mv_options_set_mode(MvScanContext* ctx, uint32_t mode) {
  // Unknown modes are ignored, not reported: the mode stays as it was.
  if (mode <= static_cast<uint32_t>(mv::ScanMode::DiskSpace))
    with_context(ctx, [&](auto& c) { c.mode = static_cast<mv::ScanMode>(mode); });
}

int32_t mv_options_add_root(MvScanContext* ctx, const char* path) {
  if (!ctx || !path) return -1;
  // Relative, missing and empty roots are all kept: a run canonicalises its roots and counts
  // the ones it cannot walk.
  return mv::append(ctx->roots, mv::trim_trailing_slashes(path));
}

int32_t mv_options_add_never_scan_name(MvScanContext* ctx, const char* name) {
  if (!ctx || !name) return -1;
  std::string_view n(name);
  if (n.empty() || n.find('/') != std::string_view::npos) return -1;
  return mv::append(ctx->never_scan_names, n);
}

int32_t mv_options_add_never_scan_path(MvScanContext* ctx, const char* path) {
  if (!ctx || !path) return -1;
  std::string_view p = mv::trim_trailing_slashes(path);
  // The whole file system cannot be left out.
  if (p.empty() || p.front() != '/' || p.size() == 1) return -1;
  return mv::append(ctx->never_scan_paths, p);
}

void mv_options_cancel(MvScanContext* ctx) {
  with_context(ctx, [](auto& c) { c.progress_block.cancel.store(1, std::memory_order_relaxed); });
}

const char* mv_credential_excludes(void) { return mv::kCredentialJson.data(); }

const char* mv_version(void) { return "0.1.0"; }

int32_t mv_rename_path(const char* from, const char* to) {
  if (!from || !to) return -1;
  return c_entry(-1, [&] { return mv::remove_rename(from, to) == 0 ? 0 : -1; });
}

int32_t mv_unlink_path(const char* path) {
  if (!path) return -1;
  return c_entry(-1, [&] { return mv::remove_unlink(path) == 0 ? 0 : -1; });
}

}  // extern "C"

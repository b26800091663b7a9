/*
 * Turns the options of one scan into an engine context. set_up_scan creates the context, hands it
 * to an owner, applies the plain setters and then adds the texts. Each text passes through
 * add_text, and the first one refused ends the set-up with its message, so a half-filled context
 * never reaches the caller.
 */
#include "commands/scan_options.h"

#include "shell/engine_bridge.h"

namespace mv::commands {
namespace {

using webview::failure;

// Hands `text` to an add function of the context; on the engine's refusal, refused().
template <class Refused>
TextResult<void> add_text(MvScanContext* context, int32_t (*add)(MvScanContext*, const char*),
                          const std::string& text, Refused refused) {
  // c_str() ends at the first NUL, so without this check "/a", NUL, "b" would reach the engine as
  // "/a", another folder.
  if (TextResult<void> clean = shell::refuse_nul_bytes(text); !clean) return clean;
  if (add(context, text.c_str()) != 0) return failure(refused());
  return {};
}

void apply_setters(MvScanContext* c, ScanKind kind, const ScanOptions& o) {
  // The enumerator's number is the engine's mode, so DiskSpace passes 2; renumbering ScanKind
  // would change the scan that runs.
  mv_options_set_mode(c, static_cast<uint32_t>(kind));
  switch (kind) {
    case ScanKind::Duplicates:
      // Passed even when 0, unlike max_size and threads, where 0 means not set and the call is
      // skipped.
      mv_options_set_min_size(c, o.min_size);
      if (o.max_size != 0) mv_options_set_max_size(c, o.max_size);
      mv_options_set_include_hidden(c, o.include_hidden);
      if (o.threads != 0) mv_options_set_threads(c, o.threads);
      mv_options_set_analyze_dirs(c, o.analyze_dirs);
      mv_options_set_use_default_excludes(c, o.use_default_excludes);
      mv_options_set_skip_credentials(c, o.skip_credentials);
      return;
    case ScanKind::Compare:
      // Empty files are compared too.
      mv_options_set_min_size(c, 0);
      mv_options_set_include_hidden(c, o.include_hidden);
      return;
    case ScanKind::DiskSpace:
      mv_options_set_include_hidden(c, o.include_hidden);
      if (o.threads != 0) mv_options_set_threads(c, o.threads);
      mv_options_set_skip_credentials(c, o.skip_credentials);
      return;
  }
}

}  // namespace

ScanOptions comparison_options(std::string folder_a, std::string folder_b, bool include_hidden) {
  ScanOptions options;
  options.paths = {std::move(folder_a), std::move(folder_b)};
  options.include_hidden = include_hidden;
  return options;
}

TextResult<void> scan_add_never_scan(MvScanContext* context, const ScanOptions& options) {
  for (const std::string& name : options.excludes) {
    // `refused` runs inside add_text, before it returns, so capturing `name` by reference is
    // enough.
    TextResult<void> added = add_text(context, mv_options_add_never_scan_name, name, [&] {
      return "Could not use the Never Scan name \"" + name +
             "\": use a single file or folder name, not a path.";
    });
    if (!added) return added;
  }
  for (const std::string& path : options.exclude_paths) {
    TextResult<void> added = add_text(context, mv_options_add_never_scan_path, path, [&] {
      return "Could not use the Never Scan path \"" + path + "\": use an absolute path.";
    });
    if (!added) return added;
  }
  return {};
}

TextResult<void> scan_add_root(MvScanContext* context, std::string_view path) {
  // A string_view need not end in a NUL, while add_text needs a string whose c_str() does.
  const std::string text(path);
  return add_text(context, mv_options_add_root, text,
                  [&] { return "Could not add " + text + " to the scan."; });
}

TextResult<std::unique_ptr<shell::OwnedScanContext>> set_up_scan(ScanKind kind,
                                                                 const ScanOptions& options) {
  MvScanContext* created = mv_options_new();
  if (created == nullptr) return failure("Could not start the scanner.");
  // Owned from here, so that every way out frees it.
  std::unique_ptr<shell::OwnedScanContext> owner = shell::adopt<shell::OwnedScanContext>(created);
  // Borrowed: `owner` keeps the context alive and frees it.
  MvScanContext* context = owner->get();
  apply_setters(context, kind, options);
  // A comparison leaves the never-scan lists out even when the options hold some.
  if (kind != ScanKind::Compare) {
    if (TextResult<void> r = scan_add_never_scan(context, options); !r) return failure(r.error());
  }
  // List order matters for a comparison: comparison_options puts folder_a first. An empty list
  // adds no root and is no failure here.
  for (const std::string& root : options.paths) {
    if (TextResult<void> r = scan_add_root(context, root); !r) return failure(r.error());
  }
  return owner;
}

}  // namespace mv::commands

// The options of every scan the page can start, and the set-up of the engine's scan context
// from them. Each kind of scan calls its own subset of the context's setters in a fixed
// order, then adds the never-scan names, the never-scan paths and the roots; a setter left
// out keeps the context's own default.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mv.h"
#include "shell/command_state.h"
#include "webview/record_reader.h"

namespace mv::commands {

using webview::TextResult;

struct ScanOptions {
  std::vector<std::string> paths;  // root folders, in the order given
  uint64_t min_size = 0;
  uint64_t max_size = 0;  // 0: no maximum
  bool include_hidden = false;
  uint32_t threads = 0;  // 0: the engine decides
  bool analyze_dirs = false;
  bool use_default_excludes = false;
  bool skip_credentials = false;
  std::vector<std::string> excludes;       // never-scan names, matched anywhere
  std::vector<std::string> exclude_paths;  // never-scan absolute paths
};

// The kinds of scan, valued as the context's modes.
enum class ScanKind : uint32_t { Duplicates = 0, Compare = 1, DiskSpace = 2 };

// The options of a folder comparison: `folder_a`, then `folder_b` as its roots.
ScanOptions comparison_options(std::string folder_a, std::string folder_b, bool include_hidden);

// Adds every never-scan name, then every never-scan path, in list order; the first failure's
// text, and nothing after it is added.
TextResult<void> scan_add_never_scan(MvScanContext* context, const ScanOptions& options);
// Adds one root; the failure text.
TextResult<void> scan_add_root(MvScanContext* context, std::string_view path);

// A new context set up for a scan of `kind` from `options`: its setters, its never-scan
// entries and its roots. A comparison reads only `paths` and `include_hidden`; a disk-space
// scan ignores `min_size`, `max_size`, `analyze_dirs` and `use_default_excludes`. On failure
// the context is freed and the text is the first failure: "Could not start the scanner.", a
// NUL inside a text, a never-scan name or path, or a root the engine refused.
TextResult<std::unique_ptr<shell::OwnedScanContext>> set_up_scan(ScanKind kind,
                                                                 const ScanOptions& options);

}  // namespace mv::commands

namespace mv::shell {

template <>
struct Record<commands::ScanOptions> {
  using R = commands::ScanOptions;
  static constexpr std::string_view name = "ScanOptions";
  static constexpr auto fields = std::tuple{field("paths", &R::paths, kRequired),
                                            field("min_size", &R::min_size, kRequired),
                                            field("max_size", &R::max_size, kRequired),
                                            field("include_hidden", &R::include_hidden, kRequired),
                                            field("threads", &R::threads, kRequired),
                                            field("analyze_dirs", &R::analyze_dirs),
                                            field("use_default_excludes", &R::use_default_excludes),
                                            field("skip_credentials", &R::skip_credentials),
                                            field("excludes", &R::excludes),
                                            field("exclude_paths", &R::exclude_paths)};
};

}  // namespace mv::shell

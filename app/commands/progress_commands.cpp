#include "commands/progress_commands.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "shell/command_state.h"
#include "util/json_writer.h"
#include "util/utf8.h"
#include "webview/paths.h"

namespace mv::commands {
namespace {

using shell::CommandAnswer;
using shell::CommandEnv;
using shell::json_answer;
using shell::JsonText;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

CommandAnswer get_version(const CommandEnv&) {
  const char* version = mv_version();
  return json_answer(std::string_view(version ? version : "unknown"));
}

CommandAnswer credential_excludes(const CommandEnv&) {
  const char* text = mv_credential_excludes();
  auto names = shell::read_json_text<std::vector<std::string>>(text ? text : "");
  if (!names) return webview::failure(names.error());
  return json_answer(*names);
}

CommandAnswer get_home_dir(const CommandEnv&) {
  webview::TextResult<std::string> home = webview::home_folder();
  if (!home) return JsonText{"null"};
  // A folder that cannot be resolved (missing, not searchable) is answered as found.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(home->c_str(), nullptr),
                                                       &std::free);
  return json_answer(std::string_view(resolved ? resolved.get() : home->c_str()));
}

CommandAnswer scan_progress(shell::ResultsState& state) {
  ScanProgressSnapshot snapshot;
  // An empty or broken slot reads as zero progress. The lock is held for the reading only,
  // which never waits on the scan.
  if (auto guard = state.running_scan.lock(); guard && **guard) {
    snapshot = read_scan_progress((**guard)->get());
  }
  return JsonText{write_scan_progress_json(snapshot)};
}

CommandAnswer cancel_scan(shell::ResultsState& state) {
  bool cancelled = false;
  // The scan's own task ends it and empties the slot; nothing waits for that here.
  if (auto guard = state.running_scan.lock(); guard && **guard) {
    mv_options_cancel((**guard)->get());
    cancelled = true;
  }
  return json_answer(cancelled);
}

}  // namespace

ScanProgressSnapshot read_scan_progress(const MvScanContext* context) {
  ProgressReading reading{};
  mv_progress_read(context, &reading);
  ScanProgressSnapshot snapshot;
  snapshot.phase = reading.phase;
  snapshot.files_found = reading.files_found;
  snapshot.done = reading.done;
  snapshot.total = reading.total;
  snapshot.bytes_done = reading.bytes_done;
  snapshot.bytes_total = reading.bytes_total;
  snapshot.stalled_ms = reading.stalled_ms;

  std::array<uint8_t, kProgressPathBytes> buffer{};
  bool cut = false;
  const uint64_t written = mv_progress_current_path(context, buffer.data(), buffer.size(), &cut);
  if (written == 0) return snapshot;
  const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()),
                               std::min<uint64_t>(written, buffer.size()));
  // The engine copies the path's end, so a cut may leave the tail of a character in front:
  // each of its bytes shows as U+FFFD after the ellipsis.
  std::string path(cut ? kEllipsis : std::string_view());
  append_sanitized_utf8(path, bytes);
  snapshot.current_path = std::move(path);
  return snapshot;
}

std::string write_scan_progress_json(const ScanProgressSnapshot& s) {
  ByteBuffer buffer;
  JsonWriter w(buffer);
  w.begin_object();
  w.key("phase").u64(s.phase);
  w.key("files_found").u64(s.files_found);
  w.key("done").u64(s.done);
  w.key("total").u64(s.total);
  w.key("bytes_done").u64(s.bytes_done);
  w.key("bytes_total").u64(s.bytes_total);
  w.key("stalled_ms").u64(s.stalled_ms);
  w.key("current_path");
  shell::write_json_value(w, s.current_path);
  w.end_object();
  return shell::finish_json_text(w, buffer);
}

void register_progress_commands(shell::CommandDispatcher& dispatcher) {
  dispatcher.add_sync("get_version", get_version);
  dispatcher.add_sync("credential_excludes", credential_excludes);
  dispatcher.add_sync("get_home_dir", get_home_dir);
  dispatcher.add_sync("scan_progress", [](const CommandEnv& env) {
    return scan_progress(env.get<shell::ScanState>());
  });
  dispatcher.add_sync("cancel_scan", [](const CommandEnv& env) {
    return cancel_scan(env.get<shell::ScanState>());
  });
  dispatcher.add_sync("space_scan_progress", [](const CommandEnv& env) {
    return scan_progress(env.get<shell::SpaceState>());
  });
  dispatcher.add_sync("cancel_space_scan", [](const CommandEnv& env) {
    return cancel_scan(env.get<shell::SpaceState>());
  });
}

}  // namespace mv::commands

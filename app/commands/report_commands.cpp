#include "commands/report_commands.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/scan_commands.h"
#include "commands/scan_options.h"
#include "shell/engine_bridge.h"
#include "util/arena.h"
#include "util/json_writer.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace mv::commands {
namespace {

using shell::CommandAnswer;
using shell::CommandEnv;
using shell::JsonText;
using shell::JsonValue;
using webview::failure;

// The texts of one kind of report.
struct ReportTexts {
  std::string_view no_report;
  std::string_view unreadable;  // followed by the JSON reader's description
  std::string_view stopped;     // followed by the worker failure's description
};

constexpr ReportTexts kDuplicateTexts{
    .no_report = "Could not complete the scan.",
    .unreadable = "Could not read the scan result: ",
    .stopped = kScanStoppedText,
};
constexpr ReportTexts kComparisonTexts{
    .no_report = "Could not compare the folders.",
    .unreadable = "Could not read the comparison result: ",
    .stopped = "The comparison stopped after an internal error: ",
};

// The value of the last member named `key`, as a map would keep it; null when there is none.
const JsonValue* member(const JsonValue& object, std::string_view key) {
  for (size_t i = object.keys.size(); i-- > 0;) {
    if (object.keys[i] == key) return &object.items[i];
  }
  return nullptr;
}
JsonValue* member(JsonValue& object, std::string_view key) {
  return const_cast<JsonValue*>(member(std::as_const(object), key));
}

// Replaces every member named `key` with one holding `value`.
void set_member(JsonValue& object, std::string_view key, JsonValue value) {
  for (size_t i = object.keys.size(); i-- > 0;) {
    if (object.keys[i] == key) {
      object.keys.erase(object.keys.begin() + static_cast<ptrdiff_t>(i));
      object.items.erase(object.items.begin() + static_cast<ptrdiff_t>(i));
    }
  }
  object.keys.emplace_back(key);
  object.items.push_back(std::move(value));
}

uint64_t savings_of(const JsonValue& group) {
  if (group.type != JsonValue::Type::Object) return 0;
  const JsonValue* savings = member(group, "savings");
  if (!savings || savings->type != JsonValue::Type::Number) return 0;
  // Digits only: a sign, a fraction or an exponent is not a whole byte count.
  const std::string& text = savings->text;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Each root as the scan reads it, in the order given: the report names files by these folders,
// so a page that opened a folder through a link finds its rows in them.
JsonValue resolved_roots(const std::vector<std::string>& roots) {
  JsonValue list;
  list.type = JsonValue::Type::Array;
  for (const std::string& root : roots) {
    JsonValue entry;
    entry.type = JsonValue::Type::String;
    Result<std::string_view> resolved = canonical_path_copy(heap(), root);
    // Without memory for the copy the root stands as given: no row is marked, none wrongly.
    append_sanitized_utf8(entry.text, resolved ? *resolved : std::string_view(root));
    if (resolved) free_bytes(heap(), *resolved);
    list.items.push_back(std::move(entry));
  }
  return list;
}

// Keeps the kMaxReportGroups groups that free the most space; adds "groups_total",
// "truncated" and "resolved_roots". A report of another shape is left as it is.
void finish_duplicate_report(JsonValue& report, const std::vector<std::string>& roots) {
  if (report.type != JsonValue::Type::Object) return;
  JsonValue* groups = member(report, "groups");
  if (!groups || groups->type != JsonValue::Type::Array) return;
  const size_t total = groups->items.size();
  // Only a report over the cap is reordered; a smaller one keeps the engine's order.
  if (total > kMaxReportGroups) {
    sort_groups_by_savings(groups->items);
    groups->items.resize(kMaxReportGroups);
  }
  JsonValue count;
  count.type = JsonValue::Type::Number;
  count.text = std::to_string(total);
  set_member(report, "groups_total", std::move(count));
  JsonValue truncated;
  truncated.type = JsonValue::Type::Bool;
  truncated.boolean = total > kMaxReportGroups;
  set_member(report, "truncated", std::move(truncated));
  set_member(report, "resolved_roots", resolved_roots(roots));
}

std::string response_text(const JsonValue* data, std::string_view error) {
  ByteBuffer buffer;
  JsonWriter w(buffer);
  w.begin_object();
  w.key("success").boolean(data != nullptr);
  w.key("data");
  if (data) {
    shell::write_sorted_json(w, *data);
  } else {
    w.null();
  }
  w.key("error");
  if (data) {
    w.null();
  } else {
    w.string(error);
  }
  w.end_object();
  return shell::finish_json_text(w, buffer);
}

std::string failed_response(std::string_view error) { return response_text(nullptr, error); }

// The engine's report of the context's run, copied as valid UTF-8 so that it outlives the
// context; nothing when the engine answered nothing.
std::optional<std::string> run_scan_report(MvScanContext* context) {
  const char* report = mv_run_json(context);
  if (!report) return std::nullopt;
  return shell::engine_text_copy(report);
}

// Runs the scan of `kind` to its report, on the calling (blocking) thread, and answers the
// whole ReportResponse.
std::string run_report(ScanKind kind, const ScanOptions& options, const ReportTexts& texts) {
  std::optional<std::string> text;
  {
    TextResult<std::unique_ptr<shell::OwnedScanContext>> context = set_up_scan(kind, options);
    if (!context) return failed_response(context.error());
    text = run_scan_report((*context)->get());
    // The context, and the engine's copy of the report with it, goes before the parse.
  }
  if (!text) return failed_response(texts.no_report);
  TextResult<JsonValue> report = shell::parse_json(*text);
  if (!report) return failed_response(std::string(texts.unreadable) + report.error());
  text.reset();
  if (kind == ScanKind::Duplicates) finish_duplicate_report(*report, options.paths);
  return response_text(&*report, {});
}

CommandAnswer report_command(const CommandEnv& env, ScanKind kind, const ScanOptions& options,
                             const ReportTexts& texts) {
  TextResult<std::string> response =
      env.runtime->run_blocking([&] { return run_report(kind, options, texts); });
  if (!response) return JsonText{failed_response(std::string(texts.stopped) + response.error())};
  return JsonText{std::move(response).value()};
}

}  // namespace

void sort_groups_by_savings(std::vector<JsonValue>& groups) {
  std::vector<std::pair<uint64_t, size_t>> keys;
  keys.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) keys.emplace_back(savings_of(groups[i]), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<JsonValue> sorted;
  sorted.reserve(groups.size());
  for (const auto& key : keys) sorted.push_back(std::move(groups[key.second]));
  groups = std::move(sorted);
}

void register_report_commands(shell::CommandDispatcher& dispatcher) {
  dispatcher.add_task("scan_duplicates", [](const CommandEnv& env, ScanOptions options) {
    return report_command(env, ScanKind::Duplicates, options, kDuplicateTexts);
  });
  dispatcher.add_task("compare_folders", [](const CommandEnv& env, std::string folder_a,
                                            std::string folder_b, bool include_hidden) {
    return report_command(
        env, ScanKind::Compare,
        comparison_options(std::move(folder_a), std::move(folder_b), include_hidden),
        kComparisonTexts);
  });
}

}  // namespace mv::commands

// What the command tests on the real engine share: a run of the program's command states with
// the commands registered, a small folder of duplicates to scan with the per-user cache folder
// in a temporary folder (and a folder of a few files for the disk-space scans), and readers of
// the JSON the commands answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "command_harness.h"
#include "commands/commands.h"
#include "commands/delete_commands.h"
#include "commands/progress_commands.h"
#include "commands/report_commands.h"
#include "commands/results_commands.h"
#include "commands/scan_commands.h"
#include "webview/record_reader.h"
#include "webview_test_support.h"

namespace mv::test {

using shell::JsonValue;

// Big enough for the engine to find the copies, small enough to write in no time.
inline const std::string kContent(64 * 1024, 'x');

// The value of `key` in the object `v`, or null.
inline const JsonValue* member(const JsonValue& v, std::string_view key) {
  for (size_t i = 0; i < v.keys.size(); ++i) {
    if (v.keys[i] == key) return &v.items[i];
  }
  return nullptr;
}

inline JsonValue parsed(const std::string& text) {
  auto value = shell::parse_json(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : JsonValue{};
}

// The number at `key` of the JSON object `text`, as written; "" when there is none.
inline std::string number_at(const std::string& text, std::string_view key) {
  JsonValue v = parsed(text);
  const JsonValue* found = member(v, key);
  return found && found->type == JsonValue::Type::Number ? found->text : "";
}

// How long a real scan may take to reach a point a test waits for.
inline constexpr std::chrono::seconds kScanPatience{60};

// The arguments of start_scan over the one folder `root`, folders analysed.
inline std::string options_json(const std::string& root) {
  return R"({"options":{"paths":[")" + root +
         R"("],"min_size":1,"max_size":0,"include_hidden":false,"threads":0,"analyze_dirs":true}})";
}

// The command states of one run of the program; a second one over the same cache folder is
// the program after a restart.
struct ProgramRun : CommandHarness {
  // The program's own folders, as start-up finds them: set the XDG folders before.
  ProgramRun() : CommandHarness(shell::program_folders()) {
    commands::register_commands(dispatcher);
  }

  // What removed_status says was removed from the open duplicates results.
  std::string removed_count() {
    const Answer status = call_task("removed_status");
    return status.ok ? number_at(status.text, "count") : status.text;
  }
};

// What each failure of a delete or trash report names: path -> reason.
inline std::map<std::string, std::string> failure_reasons(const Answer& report) {
  std::map<std::string, std::string> out;
  EXPECT_TRUE(report.ok) << report;
  if (!report.ok) return out;
  const JsonValue v = parsed(report.text);
  if (const JsonValue* failed = member(v, "failed")) {
    // Each failure is [path, reason].
    for (const JsonValue& f : failed->items) out[f.items.at(0).text] = f.items.at(1).text;
  }
  return out;
}

// The item `name` that space_children lists directly under `folder`, or none.
inline std::optional<JsonValue> space_item(ProgramRun& run, const std::string& folder,
                                           const std::string& name) {
  const Answer answer =
      run.call_task("space_children", R"({"query":{"path":")" + folder + R"("}})");
  EXPECT_TRUE(answer.ok) << answer;
  const JsonValue v = parsed(answer.text);
  if (const JsonValue* groups = member(v, "groups")) {
    for (const JsonValue& group : groups->items) {
      for (const JsonValue& item : member(group, "items")->items) {
        if (member(item, "name")->text == name) return item;
      }
    }
  }
  ADD_FAILURE() << name << " not listed under " << folder << ": " << answer;
  return std::nullopt;
}

// Whether the disk-space results mark the item `name` directly under `folder` protected.
inline bool protected_in_space(ProgramRun& run, const std::string& folder,
                               const std::string& name) {
  std::optional<JsonValue> item = space_item(run, folder, name);
  return item && member(*item, "protected")->boolean;
}

// R/a and R/b are identical folders, R/c holds their file's content too, R/u is unique; the
// per-user cache folder, where scans are stored, is a temporary folder of its own.
class ScannedFolder : public ::testing::Test {
 protected:
  ScannedFolder() {
    for (const char* copy : {"a/f", "b/f", "c"}) write_file(root / copy, kContent);
    write_file(root / "u", "unique");
  }

  std::string store_path() const { return cache / "com.larchfieldworks.morvast/scans/last.mvs"; }

  TempDir root;
  TempDir cache;
  ScopedEnv cache_env{"XDG_CACHE_HOME", cache.path().c_str()};
};

// The arguments of start_space_scan over the one folder `root`, as the Disk Space page sends
// them.
inline std::string space_options_json(const std::string& root) {
  return R"({"options":{"paths":[")" + root +
         R"("],"min_size":0,"max_size":0,"include_hidden":true,"threads":0,)"
         R"("skip_credentials":true,"excludes":[],"exclude_paths":[]}})";
}

// R/a holds two files, R/b one and R itself one more, of distinct sizes; the per-user cache
// folder, where scans are stored, is a temporary folder of its own.
class SpaceFolder : public ::testing::Test {
 protected:
  static constexpr int kFiles = 4;

  SpaceFolder() {
    write_file(root / "a/one", std::string(4000, 'a'));
    write_file(root / "a/two", std::string(3000, 'b'));
    write_file(root / "b/three", std::string(2000, 'c'));
    write_file(root / "four", std::string(1000, 'd'));
  }

  std::string store_path() const { return cache / "com.larchfieldworks.morvast/scans/space.mvs"; }

  TempDir root;
  TempDir cache;
  ScopedEnv cache_env{"XDG_CACHE_HOME", cache.path().c_str()};
};

}  // namespace mv::test

/*
 * Answers the page's three settings commands. Each body checks the shape of its arguments, finds
 * the record's path, calls the matching function of the settings record and turns the outcome into
 * JSON through answer(). The checks come before record_path, which may create a folder, so a
 * refused call leaves the disk as it was. The bodies block on file work, and registration
 * therefore wraps each in a worker.
 */
#include "commands/settings_commands.h"

#include <string>
#include <utility>

#include "commands/command_answers.h"
#include "commands/scan_commands.h"
#include "commands/settings_record.h"
#include "webview/command_args.h"

namespace mv::commands {
namespace {

using shell::CommandAnswer;
using shell::CommandEnv;
using shell::JsonText;
using webview::failure;

TextResult<void> refuse(std::string_view command, std::string_view key, std::string reason) {
  return failure(webview::invalid_args_text(command, key, reason));
}

// An argument that must be an object when given.
TextResult<void> check_object(std::string_view command, std::string_view key,
                              const std::optional<JsonValue>& value) {
  // An argument left out passes; one that is present must be an object.
  if (!value || value->type == JsonValue::Type::Object) return {};
  return refuse(command, key, shell::record_detail::invalid_type(*value, "a map"));
}

// An object whose every member is a list, as "add" and "remove" are.
TextResult<void> check_lists(std::string_view key, const std::optional<JsonValue>& value) {
  // The command's name is fixed because only settings_change takes such arguments.
  if (TextResult<void> object = check_object("settings_change", key, value); !object) {
    return object;
  }
  // `keys` and `items` run in parallel. Applying a change skips a member that is not a list
  // without a word, so the first such member is refused here, its key leading the reason: "add"
  // given as {"names": 5} yields "names: " and the type error.
  for (size_t i = 0; value && i < value->keys.size(); ++i) {
    if (value->items[i].type == JsonValue::Type::Array) continue;
    return refuse("settings_change", key,
                  value->keys[i] + ": " +
                      shell::record_detail::invalid_type(value->items[i], "a sequence"));
  }
  return {};
}

// The record's path, its folder made when missing.
TextResult<std::string> record_path() {
  TextResult<std::string> path = settings_file_path();
  if (!path) return path;
  // "/data/app/settings.json" gives "/data/app". The folder must exist even for a load, as the
  // lock file and a first record are made in it.
  if (TextResult<void> made = create_folders(path->substr(0, path->rfind('/'))); !made) {
    return failure(made.error());
  }
  return path;
}

CommandAnswer answer(TextResult<SettingsOutcome> outcome) {
  if (!outcome) return failure(outcome.error());
  ByteBuffer buffer;
  JsonWriter w(buffer);
  w.begin_object().key("record");
  // There is no record when no file exists and no fallback was given, or when another window kept
  // the lock and no readable record lay there.
  if (outcome->record) {
    shell::write_parsed_value(w, *outcome->record);
  } else {
    w.null();
  }
  w.key("notice");
  // `set_aside` holds the new path of a file that was moved away; empty means none was.
  if (outcome->set_aside.empty()) {
    w.null();
  } else {
    w.string(set_aside_notice(outcome->set_aside));
  }
  w.end_object();
  return JsonText{shell::finish_json_text(w, buffer)};
}

}  // namespace

// `fallback` matters only when no usable file is found: it is then written as the first record,
// never over an existing one.
CommandAnswer settings_load(const std::optional<JsonValue>& fallback) {
  if (TextResult<void> ok = check_object("settings_load", "fallback", fallback); !ok) {
    return failure(ok.error());
  }
  TextResult<std::string> path = record_path();
  if (!path) return failure(path.error());
  return answer(load_settings(*path, fallback));
}

// The parts apply in the order set, add, remove, so an entry both added and removed in one call
// ends up absent.
CommandAnswer settings_change(const std::optional<JsonValue>& set,
                              const std::optional<JsonValue>& add,
                              const std::optional<JsonValue>& remove) {
  if (TextResult<void> ok = check_object("settings_change", "set", set); !ok) {
    return failure(ok.error());
  }
  // The pairs hold pointers, so the arguments are not copied for the check.
  for (const auto& [key, value] : {std::pair{"add", &add}, std::pair{"remove", &remove}}) {
    if (TextResult<void> ok = check_lists(key, *value); !ok) return failure(ok.error());
  }
  SettingsChange change;
  if (set) change.set = *set;
  if (add) change.add = *add;
  if (remove) change.remove = *remove;
  TextResult<std::string> path = record_path();
  if (!path) return failure(path.error());
  return answer(change_settings(*path, change));
}

CommandAnswer settings_replace(const JsonValue& record) {
  if (record.type != JsonValue::Type::Object) {
    return failure(webview::invalid_args_text(
        "settings_replace", "record", shell::record_detail::invalid_type(record, "a map")));
  }
  TextResult<std::string> path = record_path();
  if (!path) return failure(path.error());
  // The file ends up holding this record alone: keys the page leaves out are gone, where
  // settings_change would keep them.
  return answer(replace_settings(*path, record));
}

// The names registered here are repeated in the bodies' refusal texts, so a rename must change
// both.
void register_settings_commands(shell::CommandDispatcher& dispatcher) {
  // On blocking workers: the lock may be held by another window for the length of its write.
  dispatcher.add_task("settings_load",
                      [](const CommandEnv& env, std::optional<JsonValue> fallback) {
                        return run_blocking_command(env, kSettingsStoppedText,
                                                    [&] { return settings_load(fallback); });
                      });
  dispatcher.add_task("settings_change",
                      [](const CommandEnv& env, std::optional<JsonValue> set,
                         std::optional<JsonValue> add, std::optional<JsonValue> remove) {
                        return run_blocking_command(env, kSettingsStoppedText, [&] {
                          return settings_change(set, add, remove);
                        });
                      });
  dispatcher.add_task("settings_replace", [](const CommandEnv& env, JsonValue record) {
    return run_blocking_command(env, kSettingsStoppedText,
                                [&] { return settings_replace(record); });
  });
}

}  // namespace mv::commands

// The user's settings record as every window shares it: one JSON object in "settings.json" in
// the per-user data folder. Windows are processes of their own, so a window's copy of the
// record may be older than the file: every change is merged into the record as the file holds
// it at that moment (a key replaced, a list changed entry by entry), under an exclusive flock
// of the file's lock file, and written through a flushed temporary and a rename. No window so
// writes back another's keys or list entries.
//
// A file at the name that does not read as a JSON object is not the program's: it is renamed
// aside, never written over, and the record goes on as if there were none. One of another
// user's is never set aside or replaced: every command on the record fails naming it.
//
// Every load, change and replace holds the lock, waiting for it while another window holds it;
// a change or replace that waited too long fails, and such a load answers the file as it lies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "webview/record_reader.h"
#include "webview/text_result.h"

namespace mv::commands {

using shell::JsonValue;
using webview::TextResult;

// "settings.json" in the data folder. Fails with "Could not find the data folder: {}".
TextResult<std::string> settings_file_path();
// The folder that holds the file at `path`.
std::string folder_of(const std::string& path);

// The largest record file that reads as the program's; a record that would be larger is
// refused before it is written, as the next read would set it aside.
inline constexpr uint64_t kSettingsRecordLimit = 16u << 20;

// What a command on the record ends with.
struct SettingsOutcome {
  std::optional<JsonValue> record;  // the record now in the file; none when there is no file
  std::string set_aside;            // where an unreadable file was moved to, or empty
};

// An empty object or array.
inline JsonValue empty_json(JsonValue::Type type) {
  JsonValue v;
  v.type = type;
  return v;
}

// One change of the record, applied in this order: each member of `set` replaces that key;
// for each member of `add`, a list, its entries that the key's list lacks are appended (a key
// that holds no list starts from an empty one); for each member of `remove`, every entry of
// the key's list equal to one of its entries goes. Entries are equal when they are the same
// JSON value: members in any order, numbers as written. Members of `add` and `remove` that are
// not lists change nothing; the command refuses them before.
struct SettingsChange {
  JsonValue set = empty_json(JsonValue::Type::Object);
  JsonValue add = empty_json(JsonValue::Type::Object);
  JsonValue remove = empty_json(JsonValue::Type::Object);
};

// The record at `path`. With no file, `fallback` (an object) becomes the file when given, by a
// rename that never replaces: when another window's file got there first, that file is the
// answer. Without a fallback, no file is made.
TextResult<SettingsOutcome> load_settings(const std::string& path,
                                          const std::optional<JsonValue>& fallback);
// `change` merged into the record at `path` and written back. With no readable file there,
// the change starts from `fallback` (an object) when given, as a first start does, else {}.
TextResult<SettingsOutcome> change_settings(const std::string& path, const SettingsChange& change,
                                            const std::optional<JsonValue>& fallback);
// `record` written whole over the record at `path`.
TextResult<SettingsOutcome> replace_settings(const std::string& path, const JsonValue& record);

// The absolute, NUL-free entries of "protectedFolders" in the record at `path`; none when there
// is no file or it is not the program's (it is left as it is). Fails when the system could not
// read a file that is there, and naming another user's file there.
TextResult<std::vector<std::string>> recorded_protected_folders(const std::string& path);

// The sentence a window shows once when its command set an unreadable file aside.
std::string set_aside_notice(const std::string& aside);

#ifdef MORVAST_TEST_HOOKS
// Runs `hook` (when set) right before a fallback is made the file, after the look that found
// none: a test puts another window's file there to meet the rename that never replaces.
void test_set_before_first_file(void (*hook)());
// Replaces how long a command waits for the record's lock (zero: back to the bound).
void test_set_settings_lock_wait(std::chrono::milliseconds wait);
#endif

}  // namespace mv::commands

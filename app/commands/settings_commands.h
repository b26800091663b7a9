// The commands through which every window reads and changes the shared settings record
// (settings_record.h): settings_load when a window needs the record as the file holds it,
// settings_change for a change merged into it, settings_replace for a reset. Each answers
// {"record", "notice"}: the record now in the file, and the sentence to show once when an
// unreadable file was set aside (null otherwise).
#pragma once

#include <optional>
#include <string_view>

#include "shell/dispatcher.h"
#include "webview/record_reader.h"

namespace mv::commands {

// A worker that ended without a result; the runtime's description follows.
inline constexpr std::string_view kSettingsStoppedText =
    "The settings could not be read or saved after an internal error: ";

// The bodies, on the calling thread: arguments as the page sent them, refused with the
// bridge's argument text when they are not of the record's shape, before the file is touched.
shell::CommandAnswer settings_load(const std::optional<shell::JsonValue>& fallback);
shell::CommandAnswer settings_change(const std::optional<shell::JsonValue>& set,
                                     const std::optional<shell::JsonValue>& add,
                                     const std::optional<shell::JsonValue>& remove);
shell::CommandAnswer settings_replace(const shell::JsonValue& record);

// settings_load, settings_change and settings_replace, each on a blocking worker.
void register_settings_commands(shell::CommandDispatcher& dispatcher);

}  // namespace mv::commands

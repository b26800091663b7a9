// Reading a command's named arguments from its JSON argument object, with the texts the page
// receives when an argument cannot be read.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/json_reader.h"
#include "webview/command.h"
#include "webview/text_result.h"

namespace mv::webview {

// The texts of an argument that cannot be read, shared by every reader of command arguments.
// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);

// Reads `request.args` by `fields` with `reader`; views read into the fields point into the
// reader. Fails with "invalid args `{key}` for command `{name}`: {reason}"; the reason of a
// missing argument is "command {name} missing required key {key}". Arguments that are not an
// object fail on the first field of the table.
TextResult<void> read_command_args(const CommandRequest& request, json::Reader& reader,
                                   std::initializer_list<json::Field> fields);

}  // namespace mv::webview

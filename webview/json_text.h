// Writing one compact JSON text into a string, with the writer's error checked.
#pragma once

#include <functional>
#include <string>

#include "util/json_writer.h"
#include "util/result.h"
#include "webview/command.h"

namespace mv::webview {

using JsonWrite = std::function<void(JsonWriter&)>;

// The text that `write` puts into a fresh writer, or the writer's error (OutOfMemory when its
// buffer could not grow): a stopped writer holds a truncated text that must not be sent.
Result<std::string> write_json_text(const JsonWrite& write);

// Answers with the text of `write`, or fails with "the answer could not be written: {error}".
void answer_json(const Responder& responder, const JsonWrite& write);

}  // namespace mv::webview

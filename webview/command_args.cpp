/*
 * Turns a command's argument text into typed fields, or into one sentence that says which argument
 * failed and why. The reader parses the text and hands the root value to a callback, which insists
 * on an object and fills the caller's fields. On an error, two flags set around that callback and
 * the reader's fault field decide the key and the reason for the sentence.
 */
#include "webview/command_args.h"

#include <string>

namespace mv::webview {
namespace {

// Only the missing and duplicate cases put `key` into the reason, as the caller wraps each reason
// in a text that names it anyway. A `dialog.message` call without its message thus ends in
// "command dialog.message missing required key message".
std::string reason_of(Error e, std::string_view command, std::string_view key) {
  switch (e) {
    case Error::MissingField:
      return missing_key_text(command, key);
    case Error::UnexpectedToken:
      return "invalid type: the value is not of the type the argument takes";
    case Error::DuplicateField:
      return "duplicate field `" + std::string(key) + "`";
    case Error::Overflow:
      return "the number is out of range";
    case Error::InvalidNumber:
      return "the number is not a whole number";
    case Error::InvalidEnumTag:
      return "unknown variant";
    case Error::SyntaxError:
    case Error::UnexpectedEndOfInput:
    case Error::InvalidUtf8:
      return "the arguments are not valid JSON";
    default:
      return std::string(error_name(e));
  }
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

TextResult<void> read_command_args(const CommandRequest& request, json::Reader& reader,
                                   std::initializer_list<json::Field> fields) {
  bool not_object = false;
  // Stays false when the reader gives up before handing over a root value, so the callback could
  // not judge its kind.
  bool reached = false;
  Error e = reader.read(request.args, [&](json::Value& root) -> Error {
    reached = true;
    MV_TRY_ASSIGN(json::Kind kind, root.kind());
    if (kind != json::Kind::Object) {
      not_object = true;
      return Error::UnexpectedToken;
    }
    return json::read_fields(root, fields);
  });
  if (e == Error::None) return {};
  if (!reached) {
    // The reader takes only objects and arrays as documents; a lone scalar is still JSON.
    size_t first = request.args.find_first_not_of(" \t\r\n");
    // For the text 42 the first character is '4', so the reason becomes "not an object". Blank
    // text or a broken object keeps the reader's own error.
    not_object =
        first != std::string::npos && request.args[first] != '{' && request.args[first] != '[';
  }
  std::string_view key = reader.fault_field();
  // The size check matters because the first element of an empty field list must not be read.
  if (key.empty() && fields.size() != 0) key = fields.begin()->key;
  std::string reason = not_object ? "invalid type: the arguments are not an object, expected a map"
                                  : reason_of(e, request.name, key);
  return failure(invalid_args_text(request.name, key, reason));
}

}  // namespace mv::webview

/*
 * Runs the caller's write function on a local buffer and releases the text only if the writer
 * reports no error, so a responder gets a whole text or a failure.
 */
#include "webview/json_text.h"

namespace mv::webview {

Result<std::string> write_json_text(const JsonWrite& write) {
  ByteBuffer buffer;
  JsonWriter w(buffer);
  write(w);
  if (w.error() != Error::None) return w.error();
  return std::string(buffer.view());
}

void answer_json(const Responder& responder, const JsonWrite& write) {
  Result<std::string> text = write_json_text(write);
  if (!text) {
    responder.fail("the answer could not be written: " + std::string(error_name(text.error())));
    return;
  }
  responder.json(std::move(text).value());
}

}  // namespace mv::webview

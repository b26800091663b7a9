/*
 * Passes NUL-checked requests to the engine and turns its raw text pointers into owned strings or
 * failures, with a null answer leading to the store's last error.
 */
#include "shell/engine_bridge.h"

#include <cstring>

#include "util/utf8.h"

namespace mv::shell {

using webview::failure;

std::string engine_text_copy(const char* text) {
  std::string copy;
  append_sanitized_utf8(copy, std::string_view(text, std::strlen(text)));
  return copy;
}

TextResult<void> refuse_nul_bytes(std::string_view text) {
  // The position counts bytes from zero, so a NUL right after "ab" is reported at 2.
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return {};
  return failure("nul byte found in provided data at position: " + std::to_string(nul));
}

TextResult<std::string> engine_query_json(MvStoreHandle* store, EngineQuery entry,
                                          std::string_view request) {
  if (TextResult<void> clean = refuse_nul_bytes(request); !clean) return failure(clean.error());
  // The view may not be NUL-terminated, and this copy has to outlive the engine call below.
  const std::string terminated(request);
  return engine_text_result(store, entry(store, terminated.c_str()));
}

TextResult<std::string> engine_text_result(const MvStoreHandle* store, const char* answer) {
  if (answer == nullptr) return failure(engine_error_text(store));
  return engine_text_copy(answer);
}

std::string engine_error_text(const MvStoreHandle* store) {
  const char* text = mv_last_error(store);
  return text ? engine_text_copy(text) : std::string(kResultsUnreadableText);
}

}  // namespace mv::shell

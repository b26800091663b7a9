#include "query/query_frame.h"

#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "util/c_entry.h"

namespace mv {
namespace {

// The message of a failed call: the entry's own, or the error code's.
void set_call_error(QueryCall& call, Error code) {
  if (!call.failure_message().empty()) {
    set_error_text(call.handle, call.failure_message());
  } else {
    set_error_from_code(call.handle, code);
  }
}

// Steps 4 and 5 for one begun call: the work, the answer's NUL, the error's text.
const char* finish_answer(StoreHandle& handle, QueryWork work) {
  ByteBuffer answer(&handle.call_arena);
  JsonWriter json(answer);
  QueryCall call(handle, json);
  Error error = c_entry(Error::OutOfMemory, [&] { return work(call); });
  if (error == Error::None) {
    answer.push_back('\0');
    error = json.error();
  }
  if (error != Error::None) {
    set_call_error(call, error);
    return nullptr;
  }
  return answer.release();
}

}  // namespace

const char* answer_query(MvStoreHandle* store, const char* request,
                         std::string_view unreadable_message, RequestReader read, QueryWork work,
                         json::ReadOptions options) {
  if (store == nullptr || request == nullptr) return nullptr;
  begin_handle_call(*store);
  // The record `read` fills views the reader's copy of the text, so the reader lives until
  // the work is done. Every failure of the reading, memory included, is the entry's message.
  std::optional<json::Reader> reader;
  const Error error = c_entry(Error::OutOfMemory, [&] {
    reader.emplace(options);
    return reader->read(std::string_view(request, std::strlen(request)), read);
  });
  if (error != Error::None) {
    set_error_text(*store, unreadable_message);
    return nullptr;
  }
  return finish_answer(*store, work);
}

const char* answer_query(MvStoreHandle* store, QueryWork work) {
  if (store == nullptr) return nullptr;
  begin_handle_call(*store);
  return finish_answer(*store, work);
}

int32_t apply_to_store(MvStoreHandle* store, const char* text, QueryWork work) {
  if (store == nullptr || text == nullptr) return -1;
  begin_handle_call(*store);
  ByteBuffer unused(&store->call_arena);
  JsonWriter json(unused);
  QueryCall call(*store, json);
  const Error error = c_entry(Error::OutOfMemory, [&] { return work(call); });
  if (error == Error::None) return 0;
  set_call_error(call, error);
  return -1;
}

}  // namespace mv

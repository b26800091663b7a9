// The C entries that show and change the protected locations of an open store.
#include "mv.h"
#include "query/protected_locations.h"
#include "query/query_frame.h"
#include "store/side_files.h"

namespace mv {
namespace {

// Each entry passes a lambda to the query frame, which refuses a null store or text, begins the
// handle's call, and turns an error into -1 or a null answer plus the handle's error text. The
// lambdas work on the store's protect settings, with the call's arena holding messages and the
// JSON answer.
int32_t change_home_folder(MvStoreHandle* store, const char* path) {
  return apply_to_store(store, path, [&](QueryCall& call) {
    const ProtectStatus status = call.handle.protect.apply_home_folder(path, call.arena());
    return status.ok() ? Error::None : call.fail(status.message);
  });
}

}  // namespace
}  // namespace mv

using mv::Error;
using mv::QueryCall;

extern "C" {

const char* mv_protected_locations(MvStoreHandle* store) {
  return mv::answer_query(store, [](QueryCall& call) -> Error {
    MV_TRY_ASSIGN(const char* text, call.handle.protect.protected_locations_json(call.arena()));
    // Already a complete JSON object, so it goes in as it stands.
    call.json.raw_json(text);
    return Error::None;
  });
}

int32_t mv_set_protected_locations(MvStoreHandle* store, const char* json) {
  return mv::apply_to_store(store, json, [&](QueryCall& call) -> Error {
    mv::Result<mv::StringList> list = mv::parse_string_list(call.arena(), json);
    if (!list) {
      // Running out of memory keeps its own code rather than blaming the list's format.
      return list.error() == Error::OutOfMemory ? Error::OutOfMemory
                                                : call.fail(mv::kProtectedListNotArrayMessage);
    }
    // Replaces the whole list: "[]" clears it, and one relative entry leaves the old list in
    // force.
    const mv::ProtectStatus status =
        call.handle.protect.apply_protected_locations(*list, call.arena());
    return status.ok() ? Error::None : call.fail(status.message);
  });
}

int32_t set_home_folder(MvStoreHandle* store, const char* path) {
  return mv::change_home_folder(store, path);
}

int32_t mv_set_home_folder(MvStoreHandle* store, const char* path) {
  return mv::change_home_folder(store, path);
}

}  // extern "C"

// The one way in for every query, plan and deletion over an open results store. Each such C
// entry is a thin wrapper around answer_query (a JSON text answer) or apply_to_store (0 or -1),
// which take these steps in order:
//
//  1. A null handle or request answers null (or -1) and leaves the last-error text alone.
//  2. The handle's call arena is reset and its folder-kind cache emptied: the previous answer
//     of the handle is invalid from here on.
//  3. The request is read with the shared reader's strict rules: keys in any order, a key the
//     entry does not read skipped with its value, any key given twice refused, missing keys at
//     their defaults, integers exact u64 (no sign, fraction or exponent), enumerations by their
//     exact names, only whitespace after the document. Whatever makes the reading fail, even
//     memory, the answer is null with the entry's own message, and nothing of the handle
//     changes but that text and the arenas.
//  4. The entry does its work and writes its answer with the shared writer: minified, integers
//     in decimal, every string (every path) made valid UTF-8 first. The frame appends the NUL;
//     the text lives in the call arena until the next call on the handle.
//  5. An error code ends the call through set_error_from_code, unless the entry gave a message
//     of its own (QueryCall::fail); std::bad_alloc anywhere gives "out of memory".
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "mv.h"
#include "query/protected_locations.h"
#include "store/store_handle.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace mv {

// The message each entry leaves when its request cannot be read.
inline constexpr std::string_view kGroupQueryUnreadable = "group query is not valid JSON";
inline constexpr std::string_view kFacetQueryUnreadable = "facet query is not valid JSON";
inline constexpr std::string_view kSetQueryUnreadable = "set query is not valid JSON";
inline constexpr std::string_view kOverlapQueryUnreadable = "overlap query is not valid JSON";
inline constexpr std::string_view kPlanQueryUnreadable =
    "plan query is not valid JSON (it needs \"filters\")";
inline constexpr std::string_view kFiltersUnreadable = "filters are not valid JSON";
inline constexpr std::string_view kSelectionUnreadable = "selection is not valid JSON";

// One call on a handle, as the entry's work sees it.
class QueryCall {
 public:
  QueryCall(StoreHandle& store, JsonWriter& writer) : handle(store), json(writer) {}

  StoreHandle& handle;
  // The answer; unused by apply_to_store. Paths go through string(), which makes them valid
  // UTF-8, never raw_string().
  JsonWriter& json;

  // Per-call memory, freed by the next call on the handle.
  Allocator* arena() const { return &handle.call_arena; }
  // The protected locations of this call, looking folders up through its folder-kind cache.
  ProtectContext protect() const { return handle.protect.context(handle.aux_arena); }

  // Ends the call with `message` (which must live until the entry returns) in place of the
  // text of an error code; return what it returns.
  Error fail(std::string_view message) {
    message_ = message;
    return Error::Invalid;
  }
  std::string_view failure_message() const { return message_; }

 private:
  std::string_view message_;
};

// Reads the request's document (its root value) into the entry's own record.
using RequestReader = json::FunctionRef<Error(json::Value& root)>;
// The entry's work: writes the answer to call.json, or returns an error.
using QueryWork = json::FunctionRef<Error(QueryCall& call)>;

// An entry that takes a JSON request and answers JSON text. `options` are the forms beyond
// the strict rules of step 3 that the entry accepts (the disk-space entries take some).
const char* answer_query(MvStoreHandle* store, const char* request,
                         std::string_view unreadable_message, RequestReader read, QueryWork work,
                         json::ReadOptions options = {});

// An entry that takes no JSON request (its arguments are plain values) and answers JSON text.
const char* answer_query(MvStoreHandle* store, QueryWork work);

// An entry that changes what the handle keeps and answers 0, or -1 with the last-error text.
// `text` is the entry's text argument, refused when null; the work parses it itself.
int32_t apply_to_store(MvStoreHandle* store, const char* text, QueryWork work);

// A row to order: its sort key and its index in the store.
struct KeyedIndex {
  uint64_t key;
  uint64_t index;
};

// Descending keys, ties in store order: the same as a stable sort, as indices are unique.
inline bool key_descending(const KeyedIndex& a, const KeyedIndex& b) {
  return a.key != b.key ? a.key > b.key : a.index < b.index;
}

// The rows [first, end) of one page over `total` rows: from `offset`, at most `limit` rows
// and never more than `max`.
struct PageBounds {
  uint64_t first;
  uint64_t end;
};

inline PageBounds page_bounds(uint64_t total, uint64_t offset, uint64_t limit, uint64_t max) {
  const uint64_t first = std::min(offset, total);
  return PageBounds{first, first + std::min(std::min(limit, max), total - first)};
}

}  // namespace mv

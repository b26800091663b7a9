#include "commands/space_records.h"

#include "util/json_writer.h"

namespace mv::commands {
namespace {

using shell::write_json_value;

template <class T>
void member(JsonWriter& w, std::string_view key, const T& value) {
  w.key(key);
  write_json_value(w, value);
}

// Every question begins with its target, null when not given.
template <class Query>
void begin_request(JsonWriter& w, const Query& query) {
  w.begin_object();
  member(w, "node", query.node);
  member(w, "path", query.path);
}

// The text of a request whose members `write` adds after the target.
template <class Query, class Write>
std::string request_text(const Query& query, Write&& write) {
  ByteBuffer buffer;
  JsonWriter w(buffer);
  begin_request(w, query);
  write(w);
  w.end_object();
  return shell::finish_json_text(w, buffer);
}

}  // namespace

std::string space_request(const SpaceChildrenQuery& q) {
  return request_text(q, [&](JsonWriter& w) {
    member(w, "by", q.by);
    member(w, "limit", q.limit);
    member(w, "per_group", q.per_group);
    member(w, "depth", q.depth);
    member(w, "nested_limit", q.nested_limit);
    // The engine reads a missing offset as 0 and a missing group as every group.
    if (q.offset != 0) member(w, "offset", q.offset);
    if (q.group) member(w, "group", *q.group);
  });
}

std::string space_request(const SpaceLargestQuery& q) {
  return request_text(q, [&](JsonWriter& w) {
    member(w, "kind", q.kind);
    member(w, "type", q.type);
    member(w, "limit", q.limit);
  });
}

std::string space_request(const SpaceSuggestQuery& q) {
  return request_text(q, [&](JsonWriter& w) {
    member(w, "limit", q.limit);
    member(w, "stale_days", q.stale_days);
    member(w, "stale_min_bytes", q.stale_min_bytes);
    // Without it the engine takes the current time.
    if (q.now) member(w, "now", *q.now);
  });
}

std::string space_request(const SpaceSkippedQuery& q) {
  return request_text(q, [&](JsonWriter& w) {
    member(w, "reason", q.reason);
    member(w, "limit", q.limit);
    member(w, "offset", q.offset);
  });
}

std::string space_trash_request(const std::vector<SpaceItem>& items) {
  ByteBuffer buffer;
  JsonWriter w(buffer);
  w.begin_object();
  member(w, "items", items);
  w.end_object();
  return shell::finish_json_text(w, buffer);
}

}  // namespace mv::commands

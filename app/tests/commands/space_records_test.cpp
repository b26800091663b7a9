// The disk-space questions and trash items as the page sends them and as the engine receives
// them.
#include "commands/space_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using mv::commands::SpaceChildrenQuery;
using mv::commands::SpaceItem;
using mv::commands::SpaceLargestQuery;
using mv::commands::SpaceSkippedQuery;
using mv::commands::SpaceSuggestQuery;
using mv::shell::read_json_text;

// The engine's request for `json` read as a T, or the reader's complaint.
template <class T>
std::string request_for(const std::string& json) {
  // The reader returns either a record or an error text. Both outcomes are folded into one string,
  // so a table row can expect a request or a complaint with the same comparison.
  auto record = read_json_text<T>(json);
  return record ? mv::commands::space_request(*record) : "complaint: " + record.error();
}

// Trash items arrive as a bare JSON array rather than a single record, so they can't go through
// request_for: the whole vector is read at once and space_trash_request wraps it under "items".
// One unreadable item leaves no request, only the complaint.
std::string trash_request_for(const std::string& json) {
  auto items = read_json_text<std::vector<SpaceItem>>(json);
  return items ? mv::commands::space_trash_request(*items) : "complaint: " + items.error();
}

using Reader = std::function<std::string(const std::string&)>;
// Giving the five readers one type lets rows for different records stand in the same table. The
// rows hold references to these objects.
const Reader children = request_for<SpaceChildrenQuery>;
const Reader largest = request_for<SpaceLargestQuery>;
const Reader suggest = request_for<SpaceSuggestQuery>;
const Reader skipped = request_for<SpaceSkippedQuery>;
const Reader trash = trash_request_for;

// The closing brace is left off on purpose, because the optional fields come last. A row appends
// "}" for the plain defaults, or more text first: kChildren plus `,"offset":5}` is the request for
// {"offset":5}.
const std::string kChildren = R"({"node":null,"path":null,"by":"folder","limit":150,)"
                              R"("per_group":40,"depth":1,"nested_limit":16)";

// Requests are compared as whole text, so field order and the choice between null and absence both
// count. A null "type" is still sent for the largest question, while a null "group" or "now" is
// dropped. In the last trash row, ["dir",2] gains its field names, {"id":4,"kind":"file"} comes
// out with kind first, and the repeated item 4 is sent twice.
TEST(SpaceRecords, TheEngineReceivesEachQuestionWithItsDefaultsAndNothingClamped) {
  const struct {
    const Reader& read;
    std::string json;
    std::string request;
  } cases[] = {
      {children, "{}", kChildren + "}"},
      {largest, "{}", R"({"node":null,"path":null,"kind":"files","type":null,"limit":100})"},
      {suggest, "{}",
       R"({"node":null,"path":null,"limit":50,"stale_days":365,"stale_min_bytes":104857600})"},
      {skipped, "{}", R"({"node":null,"path":null,"reason":null,"limit":100,"offset":0})"},
      // "offset" and "group" only when they say something; "depth" 0 is sent as it is.
      {children, R"({"offset":0,"group":null})", kChildren + "}"},
      {children, R"({"offset":5})", kChildren + R"(,"offset":5})"},
      {children, R"({"group":"media","offset":5})", kChildren + R"(,"offset":5,"group":"media"})"},
      {children, R"({"depth":0,"by":{"size":null},"limit":10000})",
       R"({"node":null,"path":null,"by":"size","limit":10000,"per_group":40,"depth":0,)"
       R"("nested_limit":16})"},
      // The array form, missing trailing fields defaulted; a node past 32 bits is the
      // engine's to refuse.
      {children, R"([null,"/x","type"])",
       R"({"node":null,"path":"/x","by":"type","limit":150,"per_group":40,"depth":1,)"
       R"("nested_limit":16})"},
      {children, R"({"node":4294967296,"path":"/a\"b"})",
       R"({"node":4294967296,"path":"/a\"b","by":"folder","limit":150,"per_group":40,)"
       R"("depth":1,"nested_limit":16})"},
      {largest, R"({"type":null,"kind":"folders"})",
       R"({"node":null,"path":null,"kind":"folders","type":null,"limit":100})"},
      {largest, R"({"type":"code","node":7})",
       R"({"node":7,"path":null,"kind":"files","type":"code","limit":100})"},
      {suggest, R"({"now":-5,"stale_days":0})",
       R"({"node":null,"path":null,"limit":50,"stale_days":0,"stale_min_bytes":104857600,)"
       R"("now":-5})"},
      {suggest, R"({"now":null})",
       R"({"node":null,"path":null,"limit":50,"stale_days":365,"stale_min_bytes":104857600})"},
      {skipped, R"({"reason":{"other_volume":null},"offset":200,"limit":200})",
       R"({"node":null,"path":null,"reason":"other_volume","limit":200,"offset":200})"},
      {trash, "[]", R"({"items":[]})"},
      {trash, R"([{"kind":"file","id":4},["dir",2],{"id":4,"kind":"file"}])",
       R"({"items":[{"kind":"file","id":4},{"kind":"dir","id":2},{"kind":"file","id":4}]})"},
  };
  // The input is printed on failure because the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.request) << c.json;
}

// The numeric rows sit just outside each type's range: 256 is 2^8 for u8, 4294967296 is 2^32 for
// u32, 9223372036854775808 is 2^63 for i64, and -1 is below any unsigned type. In array form a
// children question has nine fields, so the tenth element is refused. A short array is filled with
// defaults there, but ["dir"] is refused because a trash item needs both kind and id.
TEST(SpaceRecords, RefusesWhatIsNotExactlyTheRecord) {
  // "folder" is a valid "by" for the children question, yet a trash item's kind must be "dir" or
  // "file".
  const std::string folder = "unknown variant `folder`, expected one of `dir`, `file`";
  const struct {
    const Reader& read;
    std::string json;
    // Holds the reader's words alone; the loop adds the "complaint: " prefix.
    std::string complaint;
  } cases[] = {
      {children, R"({"depth":256})", "invalid value: integer `256`, expected u8"},
      {children, R"({"limit":null})", "invalid type: null, expected u64"},
      {children, R"({"limit":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {children, R"({"limit":"5"})", R"(invalid type: string "5", expected u64)"},
      {children, R"({"offset":-1})", "invalid value: integer `-1`, expected u64"},
      {children, R"({"by":"Size"})",
       "unknown variant `Size`, expected one of `folder`, `type`, `size`"},
      {children, R"({"limit":1,"limit":2})", "duplicate field `limit`"},
      {children, R"([null,null,"folder",1,2,3,4,5,null,"surplus"])",
       "invalid length 10, expected fewer elements in array"},
      {largest, R"({"type":"Code"})",
       "unknown variant `Code`, expected one of `media`, `documents`, `code`, `archives`, "
       "`applications`, `system`, `other`"},
      {suggest, R"({"stale_days":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {suggest, R"({"now":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {skipped, R"({"reason":"hidden"})",
       "unknown variant `hidden`, expected one of `unreadable`, `denied`, `privacy`, `partial`, "
       "`other_volume`, `app_library`, `credentials`, `excluded`"},
      {trash, R"([{"kind":"folder","id":3}])", folder},
      {trash, R"([{"id":3}])", "missing field `kind`"},
      {trash, R"([{"kind":"dir"}])", "missing field `id`"},
      {trash, R"([["dir"]])", "invalid length 1, expected struct SpaceItem with 2 elements"},
      {trash, R"([["dir",1,2]])", "invalid length 3, expected fewer elements in array"},
      {trash, R"({"kind":"dir","id":1})", "invalid type: map, expected a sequence"},
  };
  // Input that is wrongly accepted fails here too, since a request begins with a brace and can't
  // equal a prefixed complaint.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), "complaint: " + c.complaint) << c.json;
}

}  // namespace

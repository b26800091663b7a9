// The query records as the page sends them and as the engine receives them.
#include "commands/duplicate_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using mv::commands::FacetQuery;
using mv::commands::Filters;
using mv::commands::FolderQuery;
using mv::commands::GroupQuery;
using mv::commands::PlanQuery;
using mv::shell::read_json_text;
using mv::shell::to_json_text;

// What a Filters record gives when the page sets none of its fields, as the `{}` and `[]` cases
// below show. Results are compared as whole strings, so key order and the lack of spaces are part
// of the expectation.
constexpr const char* kFilters =
    R"({"text":"","min_bytes":0,"redundant_only":false,"under":null,"name":null,"ext":null})";
// The same for the keep record; the compiler joins the two raw literals into one string. A changed
// default has to be changed here and in the cases that spell the record out by hand.
constexpr const char* kKeep =
    R"({"prefer_under":[],"avoid_under":[],"fallback":"oldest","by_type":[],"pins":[],)"
    R"("delete_only_under":[]})";

// The engine's request for `json` read as a T, or the reader's complaint.
template <class T>
std::string request_for(const std::string& json) {
  auto record = read_json_text<T>(json);
  // Both outcomes become one string, so a table can state either and a mismatch prints the
  // complaint itself. The prefix keeps them apart, since a record's text starts with `{`.
  return record ? to_json_text(*record) : "complaint: " + record.error();
}

using Reader = std::function<std::string(const std::string&)>;
// The std::function type hides which record a reader parses, which lets one table mix all five.
// The tables hold references to these objects, so they must outlast both tests.
const Reader group = request_for<GroupQuery>;
const Reader folder = request_for<FolderQuery>;
const Reader facet = request_for<FacetQuery>;
const Reader plan = request_for<PlanQuery>;
const Reader filters = request_for<Filters>;

// Two string literals cannot be joined with `+`, as one operand must be a std::string. This makes
// the first piece of a case one.
std::string s(const char* text) { return text; }

// Comparing the complete text checks field order, defaults and dropped keys at once. The order
// comes from the record, not the input: the third case sends `ext` before `text` and a pin's
// `path` before its `hash`, and gets them back the other way round. An array fills a record by
// position: `[5,6,"count",{"redundant_only":true}]` sets offset, limit, sort and filters, while
// bulk and keep take their defaults.
TEST(DuplicateRecords, TheEngineReceivesEveryFieldInOrderWithItsDefault) {
  const struct {
    const Reader& read;
    // An enumerated value may be a string or an object with one null member, so `{"count":null}`
    // reads as `count`. The offset 18446744073709551615 is 2^64 - 1, the largest u64, and must
    // survive digit for digit, which a detour through a double would not allow.
    std::string json;
    std::string request;
  } cases[] = {
      {group, R"({"offset":0,"limit":50,"sort":"size"})",
       s(R"({"offset":0,"limit":50,"sort":"size","filters":)") + kFilters +
           R"(,"bulk":null,"keep":)" + kKeep + "}"},
      // An empty bulk object selects with default filters, which null does not; keys the
      // record does not have go nowhere; no value is clamped.
      {group,
       R"({"keep":{"fallback":"newest"},"bulk":{},"page":3,"sort":{"count":null},)"
       R"("limit":0,"offset":18446744073709551615})",
       s(R"({"offset":18446744073709551615,"limit":0,"sort":"count","filters":)") + kFilters +
           R"(,"bulk":)" + kFilters +
           R"(,"keep":{"prefer_under":[],"avoid_under":[],"fallback":"newest","by_type":[],)"
           R"("pins":[],"delete_only_under":[]}})"},
      {group,
       R"({"offset":1,"limit":2,"sort":"savings","filters":{"ext":"","under":"/a","text":"x\"\\\n\u0001é"},)"
       R"("keep":{"pins":[{"path":"/a/1","hash":"ab"}],"delete_only_under":["/t"],)"
       R"("by_type":[{"ext":".jpg","fallback":"shortest_path"}],"prefer_under":["/p"]}})",
       R"({"offset":1,"limit":2,"sort":"savings","filters":{"text":"x\"\\\n\u0001é","min_bytes":0,)"
       R"("redundant_only":false,"under":"/a","name":null,"ext":""},"bulk":null,"keep":)"
       R"({"prefer_under":["/p"],"avoid_under":[],"fallback":"oldest","by_type":[{"ext":".jpg",)"
       R"("prefer_under":[],"avoid_under":[],"fallback":"shortest_path"}],)"
       R"("pins":[{"hash":"ab","path":"/a/1"}],"delete_only_under":["/t"]}})"},
      {group, R"([5,6,"count",{"redundant_only":true}])",
       R"({"offset":5,"limit":6,"sort":"count","filters":{"text":"","min_bytes":0,)"
       R"("redundant_only":true,"under":null,"name":null,"ext":null},"bulk":null,"keep":)" +
           s(kKeep) + "}"},
      {folder, R"({"offset":0,"limit":100,"filters":{"min_bytes":1048576}})",
       R"({"offset":0,"limit":100,"filters":{"text":"","min_bytes":1048576,)"
       R"("redundant_only":false,"under":null,"name":null,"ext":null},"sort":"reclaim"})"},
      {folder, R"([7,8,["t"],"size"])",
       R"({"offset":7,"limit":8,"filters":{"text":"t","min_bytes":0,"redundant_only":false,)"
       R"("under":null,"name":null,"ext":null},"sort":"size"})"},
      {facet, R"({"limit":100,"by":"type","kind":"overlaps"})",
       s(R"({"kind":"overlaps","by":"type","filters":)") + kFilters + R"(,"limit":100})"},
      {plan, R"({"filters":{"name":"a.txt"}})",
       R"({"filters":{"text":"","min_bytes":0,"redundant_only":false,"under":null,)"
       R"("name":"a.txt","ext":null},"excluded":[],"keep":)" +
           s(kKeep) + R"(,"under":null,"limit":20})"},
      {plan, R"([{},["/x"],{},"/u",0])",
       s(R"({"filters":)") + kFilters + R"(,"excluded":["/x"],"keep":)" + kKeep +
           R"(,"under":"/u","limit":0})"},
      {filters, "{}", kFilters},
      {filters, "[]", kFilters},
  };
  // A failed EXPECT lets the loop go on, so one run shows each broken case, named by its input.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.request) << c.json;
}

// For an array that is too short, the complaint gives the number of elements sent and the record's
// full field count, optional fields included: `[0,1]` lacks the sort and is told of 6 elements,
// though the test above reads a group query from four. An array that is too long gets a sentence
// that names no record.
TEST(DuplicateRecords, ComplainsInTheReadersWords) {
  // Holds the three required fields of a group query and ends with the object still open. A case
  // appends `keep` and the closing brace, so the complaint has to come from inside `keep`.
  const std::string head = R"({"offset":0,"limit":1,"sort":"size",)";
  const struct {
    const Reader& read;
    // The accepted names depend on the record: `reclaim` sorts folders but not groups, `savings`
    // groups but not folders.
    std::string json;
    const char* complaint;
  } cases[] = {
      // Required fields.
      {group, R"({"limit":1,"sort":"size"})", "missing field `offset`"},
      {group, R"({"offset":0,"sort":"size"})", "missing field `limit`"},
      {group, R"({"offset":0,"limit":1})", "missing field `sort`"},
      {folder, R"({"offset":0})", "missing field `limit`"},
      {facet, R"({"by":"name","limit":1})", "missing field `kind`"},
      {facet, R"({"kind":"sets","limit":1})", "missing field `by`"},
      {facet, R"({"kind":"sets","by":"name"})", "missing field `limit`"},
      {plan, R"({"limit":20})", "missing field `filters`"},
      {group, head + R"("keep":{"by_type":[{"fallback":"oldest"}]}})", "missing field `ext`"},
      {group, head + R"("keep":{"pins":[{"path":"/a"}]}})", "missing field `hash`"},
      {group, head + R"("keep":{"pins":[{"hash":"ab"}]}})", "missing field `path`"},
      {plan, R"({"filters":{},"filters":{}})", "duplicate field `filters`"},
      {group, head + R"("keep":{"pins":[],"pins":[]}})", "duplicate field `pins`"},
      // Array forms.
      {group, "[0,1]", "invalid length 2, expected struct GroupQuery with 6 elements"},
      {folder, "[0]", "invalid length 1, expected struct FolderQuery with 4 elements"},
      {facet, R"(["sets","name",{}])",
       "invalid length 3, expected struct FacetQuery with 4 elements"},
      {plan, "[]", "invalid length 0, expected struct PlanQuery with 5 elements"},
      {group, head + R"("keep":{"by_type":[[]]}})",
       "invalid length 0, expected struct KeepTypeRule with 4 elements"},
      {group, head + R"("keep":{"pins":[["ab"]]}})",
       "invalid length 1, expected struct KeepPin with 2 elements"},
      {group, R"([0,1,"size",{},null,{},0])", "invalid length 7, expected fewer elements in array"},
      {filters, R"(["",0,false,null,null,null,0])",
       "invalid length 7, expected fewer elements in array"},
      {group, head + R"("keep":[[],[],"oldest",[],[],[],[]]})",
       "invalid length 7, expected fewer elements in array"},
      // Enumerations.
      {group, R"({"offset":0,"limit":1,"sort":"reclaim"})",
       "unknown variant `reclaim`, expected one of `savings`, `size`, `count`"},
      {folder, R"({"offset":0,"limit":1,"sort":"savings"})",
       "unknown variant `savings`, expected one of `reclaim`, `size`, `count`"},
      {group, head + R"("keep":{"fallback":"largest"}})",
       "unknown variant `largest`, expected one of `oldest`, `newest`, `shortest_path`"},
      {facet, R"({"kind":"files","by":"name","limit":1})",
       "unknown variant `files`, expected one of `groups`, `sets`, `overlaps`"},
      {facet, R"({"kind":"sets","by":{"size":null},"limit":1})",
       "unknown variant `size`, expected one of `location`, `name`, `type`"},
      // Wrong types, whole records included.
      {group, R"({"offset":0,"limit":"50","sort":"size"})",
       R"(invalid type: string "50", expected u64)"},
      {folder, R"({"offset":-1,"limit":1})", "invalid value: integer `-1`, expected u64"},
      {plan, R"({"filters":{},"limit":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {filters, R"({"text":null})", "invalid type: null, expected a string"},
      {filters, R"({"ext":false})", "invalid type: boolean `false`, expected a string"},
      {plan, R"({"filters":{},"excluded":null})", "invalid type: null, expected a sequence"},
      {group, "null", "invalid type: null, expected struct GroupQuery"},
      {folder, "3", "invalid type: integer `3`, expected struct FolderQuery"},
      {facet, R"("sets")", R"(invalid type: string "sets", expected struct FacetQuery)"},
      {plan, "true", "invalid type: boolean `true`, expected struct PlanQuery"},
      {filters, R"("x")", R"(invalid type: string "x", expected struct Filters)"},
      {group, head + R"("keep":"oldest"})",
       R"(invalid type: string "oldest", expected struct KeepSpec)"},
      {group, head + R"("keep":{"by_type":[".jpg"]}})",
       R"(invalid type: string ".jpg", expected struct KeepTypeRule)"},
      {group, head + R"("keep":{"pins":[7]}})",
       "invalid type: integer `7`, expected struct KeepPin"},
  };
  // An input that is wrongly accepted yields a record's text, which lacks the prefix and so fails
  // the comparison.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), s("complaint: ") + c.complaint) << c.json;
}

}  // namespace

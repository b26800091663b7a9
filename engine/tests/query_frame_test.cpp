/*
 * Tests the frame that store queries run in: answer_query reads a JSON request, runs the entry's
 * work and returns the JSON text, or null with a message kept on the handle. apply_to_store runs
 * work the same way but reports 0 or -1. The fixture opens a small two-group store, and a sample
 * entry stands for a real query, with answers and errors folded into one string for the case
 * tables. The message outlives later successful calls, so the order of calls matters wherever it
 * is checked. The last test covers the conversion of seconds to milliseconds.
 */
#include "query/query_frame.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <new>
#include <string>

#include "mv.h"
#include "query/filters.h"
#include "query/group_selection.h"
#include "engine_handles.h"
#include "store_fixture.h"
#include "test_support.h"
#include "util/format.h"

namespace mv {
namespace {

using test::StoreFixture;
using test::TempDir;
using test::HandlePtr;

// An entry shaped like the group query: it reads "limit", "sort" and "filters" and answers the
// limit with the first path of every selected group.
const char* sample_entry(MvStoreHandle* store, const char* request) {
  // These defaults stand for keys the request omits, so "{}" answers a limit of 50. The limit is
  // only echoed, never applied: a limit of 3 or 50 lists the same paths.
  uint64_t limit = 50;
  GroupSort sort = GroupSort::savings;
  Filters filters;
  // The first callback fills the locals above and the second uses them, so the work starts only
  // once the whole request has been read.
  return answer_query(
      store, request, kGroupQueryUnreadable,
      [&](json::Value& root) {
        return json::read_fields(
            root, {json::field("limit", limit), json::field("sort", sort, kGroupSortNames),
                   json::field("filters", filters, parse_filters)});
      },
      [&](QueryCall& call) -> Error {
        MV_TRY_ASSIGN(std::span<const uint32_t> groups, select_groups(call.handle, sort, filters));
        // The object is opened before the loop can fail. An error from a later group leaves it
        // half written, and the caller must then get null, not this text.
        call.json.begin_object().key("limit").u64(limit).key("paths").begin_array();
        for (uint32_t g : groups) {
          MV_TRY_ASSIGN(DuplicateGroupRecord group,
                        read_record<DuplicateGroupRecord>(call.handle, StoreSection::groups, g));
          // front() below needs at least one live member, so this relies on the selection to hold
          // no emptied groups.
          MV_TRY_ASSIGN(std::span<const MemberView> live, list_group_members(call.handle, group));
          call.json.string(live.front().path);
        }
        call.json.end_array().end_object();
        return Error::None;
      });
}

// The entry has already run when this body starts, so the message read here is the one that call
// left. Returning a string copies the answer, which keeps it usable after further calls on the
// handle.
std::string answer_or_error(MvStoreHandle* store, const char* answer) {
  if (answer != nullptr) return answer;
  const char* error = mv_last_error(store);
  return std::string("error: ") + (error != nullptr ? error : "none");
}

class QueryFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreFixture f;
    // The literal is split after \xff because a hex escape would otherwise take the following "1"
    // as another digit. The byte is not valid UTF-8, which tests how paths are written out.
    // Savings of 20 against 10 put /big first.
    f.groups = {{20,
                 {"/big/\xff"
                  "1",
                  "/big/2"}},
                {10, {"/small/1", "/small/2"}}};
    handle_ = test::open_store_bytes(dir_, f.bytes());
    // A fatal failure in SetUp keeps the test body from running, so tests use the handle without
    // checking it.
    ASSERT_NE(handle_, nullptr);
  }

  std::string ask(const char* request) {
    return answer_or_error(handle_.get(), sample_entry(handle_.get(), request));
  }

  TempDir dir_;
  // Declared after dir_ so that it is destroyed first, while the directory still exists.
  HandlePtr handle_;
};

TEST_F(QueryFrame, RequestRules) {
  const std::string both =
      "\"/big/\xEF\xBF\xBD"
      "1\",\"/small/1\"";  // paths made valid UTF-8
  const std::string bad = "error: group query is not valid JSON";
  // 18446744073709551615 is the largest uint64_t, and one more is refused, not wrapped to 0.
  // Blanks around the request are fine, but any other text after it is not. A repeated key fails
  // even when the entry would skip it, as "x" shows.
  const struct {
    const char* request;
    std::string answer;
  } cases[] = {
      {"{}", "{\"limit\":50,\"paths\":[" + both + "]}"},
      {" \n{\"limit\":18446744073709551615}\t ",
       "{\"limit\":18446744073709551615,\"paths\":[" + both + "]}"},
      {R"({"filters":{"text":"SMALL"},"sort":"size"})", "{\"limit\":50,\"paths\":[\"/small/1\"]}"},
      // A key the entry does not read is skipped, whatever its value.
      {R"({"other":[{"a":[1,{"b":null}]}],"limit":3})", "{\"limit\":3,\"paths\":[" + both + "]}"},
      {R"({"limit":18446744073709551616})", bad},
      {R"({"limit":-1})", bad},
      {R"({"limit":20.5})", bad},
      {R"({"limit":"20"})", bad},
      {R"({"sort":"Savings"})", bad},
      {R"({"sort":1})", bad},
      {R"({"filters":{"text":"a"},"filters":{"text":"a"}})", bad},
      {R"({"x":1,"x":1})", bad},
      {R"({"filters":null})", bad},
      {R"({"filters":{"text":null}})", bad},
      {R"({"limit":3} x)", bad},
      {R"({"limit":3}{})", bad},
      {R"({"limit":3,})", bad},
      {"[]", bad},
      {"", bad},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.answer) << c.request;
}

TEST_F(QueryFrame, UnreadableRequestChangesNothingButTheMessage) {
  ASSERT_EQ(ask(R"({"filters":{"text":"small"}})"), "{\"limit\":50,\"paths\":[\"/small/1\"]}");
  // A reference, so the checks below see the cache as it is after the bad request. An unchanged
  // data pointer shows that the selection was not built again.
  const SelectionCache& cache = handle_->selection_cache;
  const uint32_t* selection = cache.groups.data();
  const uint64_t removed_version = handle_->removed.version;

  // The filters are good and come before the bad limit, so this would catch an entry that acts on
  // the part it has already read.
  EXPECT_EQ(ask(R"({"filters":{"text":"big"},"limit":-1})"),
            "error: group query is not valid JSON");
  EXPECT_TRUE(cache.valid);
  EXPECT_EQ(cache.text, "small");
  EXPECT_EQ(cache.groups.data(), selection);
  EXPECT_EQ(handle_->removed.version, removed_version);

  // Null handle or request: null, and the last message stays.
  EXPECT_EQ(sample_entry(nullptr, "{}"), nullptr);
  EXPECT_EQ(sample_entry(handle_.get(), nullptr), nullptr);
  EXPECT_STREQ(mv_last_error(handle_.get()), "group query is not valid JSON");
  // A successful call keeps it too.
  EXPECT_EQ(ask("{}").front(), '{');
  EXPECT_STREQ(mv_last_error(handle_.get()), "group query is not valid JSON");
}

TEST_F(QueryFrame, ErrorsAfterTheRequestGetTheirTexts) {
  const struct {
    const char* what;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    Error (*work)(QueryCall&);
    std::string message;
  } cases[] = {
      {"corrupt store", [](QueryCall&) { return Error::OutOfRange; },
       "scan results file is corrupted"},
      {"invalid store", [](QueryCall&) { return Error::Invalid; }, "scan results file is invalid"},
      {"other code", [](QueryCall&) { return Error::NotFound; }, "NotFound"},
      {"entry's own message",
       [](QueryCall& call) { return call.fail("A delete is already running"); },
       "A delete is already running"},
      {"thrown out of memory",
       [](QueryCall& call) -> Error {
         // Starts writing before it throws, so the unfinished object must be dropped and the
         // exception must not leave the call.
         call.json.begin_object();
         throw std::bad_alloc();
       },
       "out of memory"},
  };
  // Each failure goes through all three routes: with a request, without one, and through
  // apply_to_store, which returns -1 where the others return null.
  for (const auto& c : cases) {
    EXPECT_EQ(answer_query(
                  handle_.get(), "{}", kSetQueryUnreadable,
                  [](json::Value&) { return Error::None; }, c.work),
              nullptr)
        << c.what;
    EXPECT_STREQ(mv_last_error(handle_.get()), c.message.c_str()) << c.what;
    EXPECT_EQ(answer_query(handle_.get(), c.work), nullptr) << c.what;
    EXPECT_STREQ(mv_last_error(handle_.get()), c.message.c_str()) << c.what;
    EXPECT_EQ(apply_to_store(handle_.get(), "x", c.work), -1) << c.what;
    EXPECT_STREQ(mv_last_error(handle_.get()), c.message.c_str()) << c.what;
  }
  // A store whose member paths lie outside the blob fails the selection, never crashes.
  StoreFixture f;
  f.groups = {{20, {"/a", "/b"}}};
  std::string bytes = f.bytes();
  // The section table tells where the member records start. Overwriting the first eight bytes
  // there moves the first member's path to offset 1048576, far past the few bytes of paths stored.
  const uint64_t members_at =
      StoreFixture::get_u64(bytes, StoreFixture::section_at(StoreSection::members));
  StoreFixture::put_u64(bytes, members_at, 1 << 20);
  test::write_file(dir_ / "bad.mvs", bytes);
  HandlePtr bad(mv_store_open((dir_ / "bad.mvs").c_str(), "[]"));
  // Opening still succeeds: the bad offset only shows once the selection reads the member.
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(answer_or_error(bad.get(), sample_entry(bad.get(), "{}")),
            "error: scan results file is corrupted");
}

TEST_F(QueryFrame, EntriesWithoutARequest) {
  const char* answer = answer_query(handle_.get(), [](QueryCall& call) {
    call.json.begin_array().u64(1).string("\x01").end_array();
    return Error::None;
  });
  EXPECT_STREQ(answer, "[1,\"\\u0001\"]");
  EXPECT_EQ(answer_query(nullptr, [](QueryCall&) { return Error::None; }), nullptr);
  EXPECT_EQ(apply_to_store(handle_.get(), "x", [](QueryCall&) { return Error::None; }), 0);
  EXPECT_EQ(apply_to_store(nullptr, "x", [](QueryCall&) { return Error::None; }), -1);
  EXPECT_EQ(apply_to_store(handle_.get(), nullptr, [](QueryCall&) { return Error::None; }), -1);
  // A null text makes apply_to_store return -1 without leaving a message.
  EXPECT_EQ(mv_last_error(handle_.get()), nullptr);
}

TEST(AnswerTime, MillisecondsSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The last two rows are the first values that overflow: 9223372036854776 * 1000 is just above
  // the int64_t maximum, which ends in 775807, so the result stays at that limit. The negative row
  // does the same at the minimum.
  const struct {
    int64_t seconds, ms;
  } cases[] = {{0, 0},
               {1700000000, 1700000000000},
               {-2, -2000},
               {kMax / 1000 + 1, kMax},
               {kMin / 1000 - 1, kMin}};
  for (const auto& c : cases) EXPECT_EQ(seconds_to_ms(c.seconds), c.ms) << c.seconds;
}

}  // namespace
}  // namespace mv

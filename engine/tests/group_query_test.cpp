/*
 * Checks the JSON answers of mv_get_groups against small stores with known groups. A test fills a
 * StoreFixture, writes its bytes into a TempDir and opens them as a real store handle, so a
 * request passes through the public C entry point. One test and the failure cases compare the raw
 * answer text, while the others read it back through page() into Row values and compare fields.
 * Protected locations and removed paths are state of the handle, so they must be set before the
 * request that should show them.
 */
#include "query/group_query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mv.h"
#include "store/removed_paths.h"
#include "described_store.h"
#include "engine_handles.h"
#include "store_fixture.h"
#include "test_support.h"

namespace mv {
namespace {

using test::StoreFixture;
using test::TempDir;
using test::HandlePtr;
using test::open_store_bytes;

// The answer, or "null: " and the last-error text.
std::string answer(MvStoreHandle* store, const std::string& request) {
  return test::answer_text(store, mv_get_groups(store, request.c_str()));
}

// The elements of a std::vector<bool> are packed bits with no bool& to read into, so each value
// goes through a local bool first. The first element that is not a bool ends the read with its
// error.
Error read_bools(json::Value& v, std::vector<bool>& out) {
  return v.for_each_element([&](json::Value& e) {
    bool b = false;
    MV_TRY(e.get(b));
    out.push_back(b);
    return Error::None;
  });
}

// One element of the answer's "rows". files, mtimes, locked, targets and clones are parallel:
// index i in each of them speaks of the same copy. count and savings cover the whole group, even
// when fewer copies are listed.
struct Row {
  std::string_view hash;
  uint64_t count = 0, size = 0, savings = 0;
  std::vector<std::string_view> files;
  std::vector<int64_t> mtimes;
  std::optional<std::string_view> keeper;
  std::vector<bool> locked, targets;
  std::vector<uint64_t> clones;
  bool bulk = false;
};

Error read_row(json::Value& v, Row& r) {
  return json::read_fields(
      v,
      {json::field("hash", r.hash, json::kRequired), json::field("count", r.count),
       json::field("size", r.size), json::field("savings", r.savings),
       json::field("files", r.files), json::field("mtimes", r.mtimes),
       json::field("keeper", r.keeper, json::kRequired),
       json::field("locked", r.locked, read_bools), json::field("targets", r.targets, read_bools),
       json::field("clones", r.clones), json::field("bulk", r.bulk, json::kRequired)});
}

// An answer read back; its views point into `reader`.
struct Page {
  json::Reader reader;
  std::vector<Row> rows;
  uint64_t total = 0;
  uint64_t offset = 0;
};

// The Page is built on the heap and filled in place, so the reader that the rows' views point into
// never moves. A failed read is recorded with EXPECT and the page is still returned, perhaps half
// filled, so callers check the number of rows before indexing them.
std::unique_ptr<Page> page(MvStoreHandle* store, const std::string& request) {
  auto p = std::make_unique<Page>();
  const std::string text = answer(store, request);
  const Error e = p->reader.read(text, [&](json::Value& root) {
    return json::read_fields(root, {json::field(
                                        "rows", p->rows,
                                        +[](json::Value& v, std::vector<Row>& rows) {
                                          return v.for_each_element([&](json::Value& e) {
                                            return read_row(e, rows.emplace_back());
                                          });
                                        }),
                                    json::field("total", p->total, json::kRequired),
                                    json::field("offset", p->offset, json::kRequired)});
  });
  EXPECT_EQ(e, Error::None) << request << " -> " << text;
  return p;
}

TEST(GetGroups, WritesEveryKeyOfARowInOrder) {
  TempDir dir;
  StoreFixture f;
  // The byte 0xff is not valid UTF-8, so the answer must show it as U+FFFD, the bytes EF BF BD,
  // and still be valid JSON.
  f.groups = {{7, {"/r/a/x", "/r/b/x", "/r/c/x"}}, {3, {"/s/\xff", "/s/y"}}};
  HandlePtr store = open_store_bytes(dir, f.bytes());
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(mv_set_protected_locations(store.get(), R"(["/r/c"])"), 0);

  // The fixture's digests repeat the group's number from one in all 32 bytes, which gives 64 hex
  // digits of "01" and then of "02".
  std::string d1, d2;
  for (int i = 0; i < 32; ++i) d1 += "01", d2 += "02";
  // The comparison is of the exact text, so key order and spacing count. In the first group
  // savings is 7 * (3 - 1) = 14, /r/b/x is kept by preference and /r/c/x is locked, which leaves
  // /r/a/x as the one target. The second group has no preferred copy and keeps its first.
  EXPECT_EQ(answer(store.get(), R"({"keep":{"prefer_under":["/r/b"]},"bulk":{"under":"/s"}})"),
            "{\"rows\":["
            "{\"hash\":\"" +
                d1 +
                "\",\"count\":3,\"size\":7,\"savings\":14,"
                "\"files\":[\"/r/a/x\",\"/r/b/x\",\"/r/c/x\"],\"mtimes\":[1000000,1001000,1002000],"
                "\"keeper\":\"/r/b/x\",\"locked\":[false,false,true],"
                "\"targets\":[true,false,false],\"clones\":[0,0,0],\"bulk\":false},"
                "{\"hash\":\"" +
                d2 +
                "\",\"count\":2,\"size\":3,\"savings\":3,"
                "\"files\":[\"/s/\xEF\xBF\xBD\",\"/s/y\"],\"mtimes\":[1000000,1001000],"
                "\"keeper\":\"/s/\xEF\xBF\xBD\",\"locked\":[false,false],"
                "\"targets\":[false,true],\"clones\":[0,0],\"bulk\":true}"
                "],\"total\":2,\"offset\":0}");
}

TEST(GetGroups, PagesThroughTheSelection) {
  TempDir dir;
  StoreFixture f;
  // 250 groups, sizes falling as a scan writes them; the last has three copies.
  for (int i = 0; i < 250; ++i) {
    const std::string base = "/g/" + std::to_string(i);
    // Sizes run from 1000 down to 751, so a row's size tells which group it is: group i has size
    // 1000 - i.
    f.groups.push_back({1000 - static_cast<uint64_t>(i), {base + "/a", base + "/b"}});
  }
  // This makes the last group, of size 751, the one with the highest count, so sorting by count
  // must move it ahead of the group of size 1000.
  f.groups.back().paths.push_back("/g/249/c");
  HandlePtr store = open_store_bytes(dir, f.bytes());
  ASSERT_NE(store, nullptr);

  // The cases pin a default limit of 50 and a cap of 200. An offset past the end gives no rows but
  // is still echoed with the full total. With offset 10 and the largest 64-bit limit, a plain sum
  // would wrap to 9, yet 200 rows are due. Under "/g/7" only group 7 matches, not /g/70, hence
  // size 1000 - 7 = 993.
  const struct {
    const char* request;
    size_t rows;
    std::vector<uint64_t> first_sizes;  // of the first rows (at most two)
    uint64_t total;
    uint64_t offset;
  } cases[] = {
      {"{}", 50, {1000, 999}, 250, 0},
      {R"({"limit":500})", 200, {1000, 999}, 250, 0},
      {R"({"limit":0})", 0, {}, 250, 0},
      {R"({"offset":240})", 10, {760, 759}, 250, 240},
      {R"({"offset":1000,"limit":5})", 0, {}, 250, 1000},
      {R"({"offset":10,"limit":18446744073709551615})", 200, {990, 989}, 250, 10},
      {R"({"offset":18446744073709551615,"limit":18446744073709551615})",
       0,
       {},
       250,
       18446744073709551615u},
      {R"({"sort":"count","limit":3})", 3, {751, 1000}, 250, 0},
      {R"({"sort":"size","offset":1,"limit":1})", 1, {999}, 250, 1},
      {R"({"filters":{"under":"/g/7"},"offset":0})", 1, {993}, 1, 0},
      {R"({"ignored":[{"a":[1,{"b":null}]}],"limit":1})", 1, {1000}, 250, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::unique_ptr<Page> p = page(store.get(), c.request);
    EXPECT_EQ(p->rows.size(), c.rows);
    EXPECT_EQ(p->total, c.total);
    EXPECT_EQ(p->offset, c.offset);
    // A case that expects rows must give at least the first size, because row 0 has no row before
    // it to count down from. Sorted by count, row 2 is expected at 1000 - 1 = 999.
    for (size_t i = 0; i < p->rows.size(); ++i) {
      // Past the rows given, the page goes on in the order of the store.
      const uint64_t expected =
          i < c.first_sizes.size() ? c.first_sizes[i] : p->rows[i - 1].size - 1;
      EXPECT_EQ(p->rows[i].size, expected) << "row " << i;
    }
    for (const Row& row : p->rows) {
      EXPECT_FALSE(row.bulk);
      EXPECT_EQ(row.hash.size(), 64u);
      EXPECT_EQ(row.hash.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    }
  }
}

TEST(GetGroups, ListsFiftyCopiesAndCountsThemAll) {
  TempDir dir;
  StoreFixture f;
  f.groups.push_back({10, {}});
  for (int i = 0; i < 120; ++i) f.groups[0].paths.push_back("/c/" + std::to_string(i));
  HandlePtr store = open_store_bytes(dir, f.bytes());
  ASSERT_NE(store, nullptr);

  // The newest copy is the last, beyond the listed ones: still named as the keeper.
  std::unique_ptr<Page> p = page(store.get(), R"({"keep":{"fallback":"newest"}})");
  ASSERT_EQ(p->rows.size(), 1u);
  const Row& row = p->rows[0];
  EXPECT_EQ(row.count, 120u);
  // Savings count the unlisted copies too: 10 * (120 - 1) = 1190.
  EXPECT_EQ(row.savings, 1190u);
  EXPECT_EQ(row.files.size(), 50u);
  EXPECT_EQ(row.mtimes.size(), 50u);
  EXPECT_EQ(row.locked.size(), 50u);
  // The keeper is copy 119, outside the 50 listed, so none of the listed copies is spared as a
  // target.
  EXPECT_EQ(row.targets, std::vector<bool>(50, true));
  EXPECT_EQ(row.clones.size(), 50u);
  EXPECT_EQ(row.files[49], "/c/49");
  EXPECT_EQ(row.keeper, "/c/119");
}

TEST(GetGroups, RemovedCopiesLeaveTheirRows) {
  TempDir dir;
  StoreFixture f;
  f.groups = {{10, {"/a/1", "/a/2", "/a/3"}}, {5, {"/b/1", "/b/2"}}};
  HandlePtr store = open_store_bytes(dir, f.bytes());
  ASSERT_NE(store, nullptr);
  // Takes a path out as a removal would. The selection cache is cleared after the path is
  // recorded, so that the next request selects again with the removal in view.
  auto remove = [&](std::string_view path) {
    const std::string_view paths[] = {path};
    record_removed_paths(store->removed, paths);
    clear_selection_cache(*store);
  };

  remove("/a/1");
  std::unique_ptr<Page> p = page(store.get(), "{}");
  ASSERT_EQ(p->rows.size(), 2u);
  // Two copies of 10 bytes are left, so savings fall from 20 to 10 * (2 - 1) = 10, and the first
  // remaining copy becomes the keeper.
  EXPECT_EQ(p->rows[0].count, 2u);
  EXPECT_EQ(p->rows[0].savings, 10u);
  EXPECT_EQ(p->rows[0].files, (std::vector<std::string_view>{"/a/2", "/a/3"}));
  EXPECT_EQ(p->rows[0].keeper, "/a/2");

  remove("/a/3");
  p = page(store.get(), "{}");
  // With one copy left the group holds no duplicates any more: it leaves both the rows and the
  // total, and the /b group moves up to row 0.
  ASSERT_EQ(p->rows.size(), 1u);
  EXPECT_EQ(p->total, 1u);
  EXPECT_EQ(p->rows[0].files, (std::vector<std::string_view>{"/b/1", "/b/2"}));
}

TEST(GetGroups, BulkFlagFollowsTheSecondFilter) {
  TempDir dir;
  StoreFixture f;
  f.groups = {{100, {"/p/Photo/a", "/q/a"}}, {5, {"/p/Photo/b", "/q/b"}}};
  HandlePtr store = open_store_bytes(dir, f.bytes());
  ASSERT_NE(store, nullptr);
  // A missing or null bulk marks nothing, while an empty object sets no condition and marks both
  // rows. The text is matched without regard to case or outer spaces. Bulk marks rows and never
  // drops them: with "filters" on photo both rows stay, and the name "b" marks the second.
  const struct {
    const char* request;
    std::vector<bool> bulk;
  } cases[] = {
      {"{}", {false, false}},
      {R"({"bulk":null})", {false, false}},
      {R"({"bulk":{}})", {true, true}},
      {R"({"bulk":{"text":" PHOTO "}})", {true, true}},
      {R"({"bulk":{"text":"photo","min_bytes":50}})", {true, false}},
      // The text may hold on another path than the folder.
      {R"({"bulk":{"under":"/q","text":"photo"}})", {true, true}},
      {R"({"bulk":{"ext":".jpg"}})", {false, false}},
      {R"({"bulk":{"name":"b"},"filters":{"text":"photo"}})", {false, true}},
      {R"({"bulk":{"redundant_only":true}})", {true, true}},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Page> p = page(store.get(), c.request);
    std::vector<bool> bulk;
    for (const Row& row : p->rows) bulk.push_back(row.bulk);
    EXPECT_EQ(bulk, c.bulk) << c.request;
  }
}

TEST(GetGroups, RefusesWhatItCannotRead) {
  TempDir dir;
  StoreFixture f;
  f.groups = {{10, {"/a/1", "/a/2"}}};
  HandlePtr store = open_store_bytes(dir, f.bytes());
  ASSERT_NE(store, nullptr);
  // Wrong types, a repeated key, an unknown sort or fallback, an incomplete pin and text after the
  // object all give the same message. Null is refused for filters and keep, although bulk accepts
  // it.
  const char* const requests[] = {
      R"({"limit":-1})",
      R"({"limit":20.5})",
      R"({"offset":"1"})",
      R"({"sort":"Size"})",
      R"({"filters":{},"filters":{}})",
      R"({"filters":null})",
      R"({"keep":null})",
      R"({"keep":{"fallback":"largest"}})",
      R"({"keep":{"pins":[{"path":"/a/1"}]}})",
      R"({"bulk":[]})",
      R"({} x)",
      "[]",
      "",
  };
  for (const char* request : requests) {
    EXPECT_EQ(answer(store.get(), request), "null: group query is not valid JSON") << request;
  }
  // These calls bypass answer(), whose std::string request can't stand for a null pointer.
  EXPECT_EQ(mv_get_groups(nullptr, "{}"), nullptr);
  EXPECT_EQ(mv_get_groups(store.get(), nullptr), nullptr);
}

TEST(GetGroups, ACorruptedMemberFailsTheCall) {
  TempDir dir;
  StoreFixture f;
  f.groups = {{10, {"/a/1", "/a/2"}}};
  std::string bytes = f.bytes();
  // The header stores the start of the members section at section_at, so the value read there is
  // the file offset of the first member record, that of /a/1.
  const uint64_t members_at =
      StoreFixture::get_u64(bytes, StoreFixture::section_at(StoreSection::members));
  // An offset of 1 << 20, 1048576, lies far past the end of this small file. The store still
  // opens, so the damage has to be caught when the group's members are read, and the whole call
  // fails rather than leaving out the row.
  StoreFixture::put_u64(bytes, members_at + offsetof(GroupMemberRecord, path_offset), 1 << 20);
  HandlePtr store = open_store_bytes(dir, bytes);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(answer(store.get(), "{}"), "null: scan results file is corrupted");
}

}  // namespace
}  // namespace mv

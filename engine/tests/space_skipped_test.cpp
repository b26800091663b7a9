// The skipped-entries query: its request, the subtree's range of the stored table, paging and
// the total, removals, and paths rebuilt for each item.
#include <gtest/gtest.h>

#include <string>

#include "mv.h"
#include "space_stores.h"

namespace mv {
namespace {

using test::json_member;
using test::SpaceRecords;
using test::TempDir;

std::string skipped(MvStoreHandle* handle, const std::string& request) {
  return test::text_of(handle, mv_space_skipped(handle, request.c_str()));
}

// Under the root "/": x (excluded) in /, a partial /p, /p/s with one denied and 600 unreadable
// entries, and /q with one excluded entry.
SpaceRecords tree() {
  SpaceRecords r;
  for (const char* p : {"/", "/p", "/p/s", "/q"}) r.folder(p);
  r.skip("/x", SkipReason::Excluded);
  r.skip("/p", SkipReason::Partial, true);
  r.skip("/p/s/no", SkipReason::Denied, true);
  for (int i = 0; i < 600; ++i) r.skip("/p/s/u" + std::to_string(1000 + i), SkipReason::Unreadable);
  r.skip("/q/e", SkipReason::Excluded);
  return r;
}

TEST(SpaceSkipped, ListsTheTargetsEntriesPageByPage) {
  TempDir dir;
  test::HandlePtr handle = test::open_space_store(dir, tree());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(skipped(handle.get(), R"({"reason":"excluded"})"),
            "{\"items\":[{\"reason\":\"excluded\",\"path\":\"/x\",\"name\":\"x\",\"node\":0,"
            "\"dir\":false},{\"reason\":\"excluded\",\"path\":\"/q/e\",\"name\":\"e\",\"node\":3,"
            "\"dir\":false}],\"total\":2,\"offset\":0}");
  EXPECT_EQ(skipped(handle.get(), R"({"reason":7})"),
            skipped(handle.get(), R"({"reason":"excluded"})"));
  EXPECT_EQ(skipped(handle.get(), R"({"path":"/p","limit":2})"),
            "{\"items\":[{\"reason\":\"partial\",\"path\":\"/p\",\"name\":\"\",\"node\":1,"
            "\"dir\":true},{\"reason\":\"unreadable\",\"path\":\"/p/s/u1000\",\"name\":\"u1000\","
            "\"node\":2,\"dir\":false}],\"total\":602,\"offset\":0}");
  const struct {
    const char* request;
    const char* total;
    size_t items;
  } pages[] = {
      {R"({"node":2,"offset":601})", "601", 0},
      {R"({"node":2,"limit":0})", "601", 0},
      {R"({"node":2,"limit":1000})", "601", 500},
      {R"({"node":2,"offset":590,"limit":"20"})", "601", 11},
      {R"({"node":2,"limit":20.0})", "601", 20},
      {R"({"node":2,"limit":2e1,"extra":[1,{"a":2}]})", "601", 20},
      {R"({"path":"/q/"})", "1", 1},
      {R"({})", "604", 100},
  };
  for (const auto& p : pages) {
    const std::string answer = skipped(handle.get(), p.request);
    EXPECT_EQ(json_member(answer, "total"), p.total) << p.request;
    size_t items = 0;
    for (size_t at = answer.find("\"reason\""); at != std::string::npos;
         at = answer.find("\"reason\"", at + 1)) {
      ++items;
    }
    EXPECT_EQ(items, p.items) << p.request;
  }
  EXPECT_EQ(json_member(skipped(handle.get(), R"({"node":2,"offset":601})"), "offset"), "601");
}

TEST(SpaceSkipped, LeavesOutEntriesOfRemovedFolders) {
  TempDir dir;
  test::HandlePtr handle = test::open_space_store(dir, tree());
  ASSERT_NE(handle, nullptr);
  test::record_removed(handle.get(), {"/p"});
  EXPECT_EQ(json_member(skipped(handle.get(), "{}"), "total"), "2");
  EXPECT_EQ(skipped(handle.get(), R"({"node":2})"),
            "null: that folder is not in these results (or was removed)");
  EXPECT_EQ(skipped(handle.get(), R"({"path":"/nowhere"})"),
            "null: that folder is not in these results (or was removed)");
}

TEST(SpaceSkipped, CountsOnlyTheStoredEntriesOfAReason) {
  TempDir dir;
  SpaceRecords r;
  r.folder("/r");
  for (int i = 0; i < 1500; ++i) r.skip("/r/u" + std::to_string(i), SkipReason::Unreadable);
  test::HandlePtr handle = test::open_space_store(dir, r);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(json_member(skipped(handle.get(), R"({"reason":"unreadable"})"), "total"), "1000");
  const std::string overview = test::text_of(handle.get(), mv_space_overview(handle.get()));
  EXPECT_EQ(json_member(overview, "unreadable"), "1500");
}

TEST(SpaceSkipped, RefusesEveryUnreadableRequestAlike) {
  TempDir dir;
  test::HandlePtr handle = test::open_space_store(dir, tree());
  ASSERT_NE(handle, nullptr);
  const std::string before = skipped(handle.get(), "{}");
  for (const char* request :
       {R"({"limit":1,"limit":2})", R"({"limit":20.5})", R"({"limit":-1})",
        R"({"node":4294967296})", R"({"reason":8})", R"({"reason":"Excluded"})", R"({} x)", R"([])",
        R"({"offset":"1x"})", R"({"path":3})", "{"}) {
    EXPECT_EQ(skipped(handle.get(), request), "null: skipped-entries query is not valid JSON")
        << request;
  }
  EXPECT_EQ(skipped(handle.get(), "{}"), before);
  EXPECT_EQ(mv_space_skipped(handle.get(), nullptr), nullptr);
  EXPECT_STREQ(mv_last_error(handle.get()), "skipped-entries query is not valid JSON")
      << "a null request leaves the text alone";
}

TEST(SpaceSkipped, FindsAFolderNamedByAnInvalidByteThroughItsShownPath) {
  TempDir dir;
  const std::string root = dir / "r";
  test::make_sparse_file(root + "/\xff/.ssh/id", 5);
  const std::string store = dir / "s.mvs";
  test::Context ctx(mv_options_new());
  mv_options_set_mode(ctx.get(), 2);
  mv_options_set_skip_credentials(ctx.get(), 1);
  ASSERT_EQ(mv_options_add_root(ctx.get(), root.c_str()), 0);
  ASSERT_EQ(mv_scan_to_store(ctx.get(), store.c_str()), 0);
  test::HandlePtr handle(mv_store_open(store.c_str(), nullptr));
  ASSERT_NE(handle, nullptr);
  const std::string shown = root + "/\xef\xbf\xbd";
  const std::string answer = skipped(handle.get(), "{\"path\":\"" + shown + "\"}");
  EXPECT_EQ(json_member(answer, "total"), "1") << answer;
  EXPECT_EQ(json_member(answer, "path"), "\"" + shown + "/.ssh\"");
}

}  // namespace
}  // namespace mv

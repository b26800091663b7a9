/*
 * Runs bulk delete plans and summaries over small described stores and compares the whole JSON
 * answer as text, so the order of keys and facets counts as well as the numbers. A request picks
 * groups by its filters, a keep rule chooses the copy that stays, and excluded paths are held back
 * from the rest. The totals count the storage that would really come free, while a facet adds up
 * the full size of its files. Malformed requests and a damaged record must give a null answer with
 * a message.
 */
#include "query/bulk_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "described_store.h"
#include "mv.h"
#include "test_support.h"

namespace mv {
namespace {

using test::answer_text;
using test::digest_of;
using test::HandlePtr;
using test::open_described_store;
using test::TempDir;

// Members are listed oldest first; /usr is a protected location.
//   a: one protected copy; the oldest unprotected is kept, one copy goes (100).
//   b: two copies go, one directly in /data (2 x 10).
//   c: the keeper shares storage with a copy that goes, which frees nothing (7 for c/3).
//   d: both copies that go share one storage, which they free once (3).
//   e: every copy protected: nothing goes.
const char* const kPlanStore = R"({"groups": [
    {"size": 100, "digest": "aa00000000000000000000000000000000000000000000000000000000000000",
     "members": [{"path": "/usr/share/a", "mtime": 1}, {"path": "/data/a/a", "mtime": 2},
                 {"path": "/data/b/a", "mtime": 3}]},
    {"size": 10, "digest": "bb00000000000000000000000000000000000000000000000000000000000000",
     "members": [{"path": "/data/a/x", "mtime": 1}, {"path": "/data/b/x", "mtime": 2},
                 {"path": "/data/x", "mtime": 3}]},
    {"size": 7, "digest": "cc00000000000000000000000000000000000000000000000000000000000000",
     "members": [{"path": "/data/c/1", "mtime": 1, "clone_id": 5},
                 {"path": "/data/c/2", "mtime": 2, "clone_id": 5}, {"path": "/data/c/3", "mtime": 3}]},
    {"size": 3, "digest": "dd00000000000000000000000000000000000000000000000000000000000000",
     "members": [{"path": "/data/d/1", "mtime": 1}, {"path": "/data/d/2", "mtime": 2, "clone_id": 9},
                 {"path": "/data/d/3", "mtime": 3, "clone_id": 9}]},
    {"size": 50, "digest": "ee00000000000000000000000000000000000000000000000000000000000000",
     "members": [{"path": "/usr/a/p", "mtime": 1}, {"path": "/usr/b/p", "mtime": 2}]}]})";

// Builds the tail of an expected answer. The base comes in as JSON, quotes included, so that it
// can also be null, and the last brace closes the whole answer, so nothing may follow this part.
// The total counts the keys found, not those listed: with a limit of 0 the list is empty and the
// total stays 4.
std::string from(const std::string& base, const std::string& facets, int total) {
  return R"("from":{"base":)" + base + R"(,"facets":[)" + facets + R"(],"total":)" +
         std::to_string(total) + "}}";
}

TEST(BulkPlan, CountsWhatTheRuleWouldDelete) {
  TempDir dir;
  HandlePtr store = open_described_store(dir, kPlanStore, false, R"(["/data"])");
  ASSERT_NE(store, nullptr);
  // The plan frees 100 + 20 + 7 + 3 = 130 bytes, yet the facets give 14 for c and 6 for d, size
  // times count, and so add up to 140. The 3 locked copies are /usr/share/a and the two of group
  // e.
  const std::string all_from =
      R"({"key":"/data/b","count":2,"bytes":110},{"key":"/data/c","count":2,"bytes":14},)"
      R"({"key":"/data","count":1,"bytes":10},{"key":"/data/d","count":2,"bytes":6})";
  // With the newest copy kept, c loses the two copies on storage 5, which free 7 together, and d
  // loses d/1 for 3 bytes and d/2 for none, as d/3 keeps that storage in use; the total is 130
  // again by another route.
  const struct {
    const char* request;
    // With delete_only_under set to /data/b, only a and b have something to delete, 100 + 10
    // bytes, and c, d and e count as untouched.
    std::string answer;
  } cases[] = {
      {R"({"filters":{}})", R"({"groups":4,"files":7,"bytes":130,"locked":3,"untouched":1,)" +
                                from("\"/data\"", all_from, 4)},
      // Both copies sharing storage 9 are needed to free it: with one kept back it stays.
      {R"({"filters":{},"excluded":["/data/d/3"]})",
       R"({"groups":4,"files":6,"bytes":127,"locked":3,"untouched":1,)" +
           from("\"/data\"",
                R"({"key":"/data/b","count":2,"bytes":110},{"key":"/data/c","count":2,"bytes":14},)"
                R"({"key":"/data","count":1,"bytes":10},{"key":"/data/d","count":1,"bytes":3})",
                4)},
      // Every target of a group excluded: untouched, its protected copy still counted.
      {R"({"excluded":["/data/b/a","/nowhere"],"filters":{}})",
       R"({"groups":3,"files":6,"bytes":30,"locked":3,"untouched":2,)" +
           from("\"/data\"",
                R"({"key":"/data/c","count":2,"bytes":14},{"key":"/data","count":1,"bytes":10},)"
                R"({"key":"/data/b","count":1,"bytes":10},{"key":"/data/d","count":2,"bytes":6})",
                4)},
      {R"({"filters":{},"limit":0})", R"({"groups":4,"files":7,"bytes":130,"locked":3,"untouched":1,)" +
                                          from("\"/data\"", "", 4)},
      {R"({"filters":{},"limit":1})",
       R"({"groups":4,"files":7,"bytes":130,"locked":3,"untouched":1,)" +
           from("\"/data\"", R"({"key":"/data/b","count":2,"bytes":110})", 4)},
      // Copies outside the base are counted but listed under no key.
      {R"({"filters":{},"under":"/data/b/"})",
       R"({"groups":4,"files":7,"bytes":130,"locked":3,"untouched":1,)" +
           from("\"/data/b/\"", R"({"key":"/data/b","count":2,"bytes":110})", 1)},
      {R"({"filters":{"under":"/data/c"},"under":null})",
       R"({"groups":1,"files":2,"bytes":7,"locked":0,"untouched":0,)" +
           from("\"/data\"", R"({"key":"/data/c","count":2,"bytes":14})", 1)},
      {R"({"filters":{},"keep":{"delete_only_under":["/data/b"]}})",
       R"({"groups":2,"files":2,"bytes":110,"locked":3,"untouched":3,)" +
           from("\"/data\"", R"({"key":"/data/b","count":2,"bytes":110})", 1)},
      {R"({"filters":{},"keep":{"fallback":"newest"}})",
       R"({"groups":4,"files":7,"bytes":130,"locked":3,"untouched":1,)" +
           from("\"/data\"",
                R"({"key":"/data/a","count":2,"bytes":110},{"key":"/data/c","count":2,"bytes":14},)"
                R"({"key":"/data/b","count":1,"bytes":10},{"key":"/data/d","count":2,"bytes":6})",
                4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_text(store.get(), mv_bulk_plan(store.get(), c.request)), c.answer)
        << c.request;
  }

  // Groups whose copies are all protected are selected, with nothing to delete.
  EXPECT_EQ(answer_text(store.get(), mv_bulk_summary(store.get(), "{}")),
            R"({"groups":5,"files":7,"bytes":130})");
  // Filters pick whole groups: a has one copy under /usr, so its target /data/b/a counts although
  // it lies elsewhere, while e adds a group but no file.
  EXPECT_EQ(answer_text(store.get(), mv_bulk_summary(store.get(), R"({"under":"/usr"})")),
            R"({"groups":2,"files":1,"bytes":100})");
  EXPECT_EQ(answer_text(store.get(), mv_bulk_summary(store.get(), R"({"min_bytes":1000})")),
            R"({"groups":0,"files":0,"bytes":0})");
}

TEST(BulkPlan, WithoutAnUnderTheRootsAreThePlaces) {
  TempDir dir;
  // With two roots and no under, the base is null and each root is a key, written without its
  // trailing slash. The 4 copies below them are listed; /data/x and the two in /data/d show only
  // in the total of 7 files.
  HandlePtr store = open_described_store(dir, kPlanStore, false, R"(["/data/b","/data/c/"])");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(answer_text(store.get(), mv_bulk_plan(store.get(), R"({"filters":{}})")),
            R"({"groups":4,"files":7,"bytes":130,"locked":3,"untouched":1,)" +
                from("null",
                     R"({"key":"/data/b","count":2,"bytes":110},{"key":"/data/c","count":2,"bytes":14})",
                     2));
}

TEST(BulkPlan, ExcludedCopiesMatchAsTheGroupQueryWritesThem) {
  TempDir dir;
  // /e/ followed by the byte 0xff, which answers show as U+FFFD.
  HandlePtr store = open_described_store(dir, R"({"groups": [{"size": 4, )" + digest_of('a') +
                                                  R"(, "members": [{"path": "/e/ok", "mtime": 1},
          {"path": {"b64": "L2Uv/w=="}, "mtime": 2}, {"path": "/e/z", "mtime": 3}]}]})",
                                         false, R"(["/e"])");
  ASSERT_NE(store, nullptr);
  // The oldest copy, /e/ok, stays, so the two others would go. The excluded name, sent as the JSON
  // escape for U+FFFD, matches the path that ends in 0xff, which leaves /e/z alone to delete, 4
  // bytes.
  EXPECT_EQ(answer_text(store.get(),
                        mv_bulk_plan(store.get(), R"({"filters":{},"excluded":["/e/\ufffd"]})")),
            R"({"groups":1,"files":1,"bytes":4,"locked":0,"untouched":0,)" +
                from("\"/e\"", R"({"key":"/e","count":1,"bytes":4})", 1));
}

TEST(BulkPlan, UnreadableRequestsAndCorruptRecords) {
  TempDir dir;
  HandlePtr store = open_described_store(dir, kPlanStore);
  ASSERT_NE(store, nullptr);
  const std::string plan_message = "null: plan query is not valid JSON (it needs \"filters\")";
  // Filters may not be missing, null or given twice, and nothing may follow the object. A fault
  // inside the filters gives the plan's own message, not the one a summary gives.
  for (const char* request :
       {"{}", R"({"filters":null})", R"({"filters":{},"filters":{}})", R"({"filters":{}} x)",
        R"({"filters":{},"keep":{"fallback":"best"}})", R"({"filters":{},"excluded":"/a"})",
        R"({"filters":{},"limit":-1})", R"({"filters":{"text":null}})", "[]"}) {
    EXPECT_EQ(answer_text(store.get(), mv_bulk_plan(store.get(), request)), plan_message)
        << request;
  }
  // For a summary the whole request is the filters object, so a bare null or a second value after
  // it is refused.
  for (const char* request : {"{", R"({"text":null})", "{} {}", "null", R"({"min_bytes":"1"})"}) {
    EXPECT_EQ(answer_text(store.get(), mv_bulk_summary(store.get(), request)),
              "null: filters are not valid JSON")
        << request;
  }
  EXPECT_EQ(mv_bulk_plan(nullptr, "{}"), nullptr);
  EXPECT_EQ(mv_bulk_summary(store.get(), nullptr), nullptr);

  TempDir raw_dir;
  HandlePtr raw = open_described_store(raw_dir, R"({"groups": [{"size": 5, )" + digest_of('a') +
                                                    R"(, "members": [{"path": "/b"}, {"path": "/c", "path_offset": 99999}]}]})",
                                       true);
  // The store opens in spite of the bad path offset; the damage comes to light when a query reads
  // the member.
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(answer_text(raw.get(), mv_bulk_plan(raw.get(), R"({"filters":{}})")),
            "null: scan results file is corrupted");
  EXPECT_EQ(answer_text(raw.get(), mv_bulk_summary(raw.get(), "{}")),
            "null: scan results file is corrupted");
}

}  // namespace
}  // namespace mv

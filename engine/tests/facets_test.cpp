/*
 * Checks the exact JSON text that mv_get_facets returns, and the counting done by FacetTable on
 * its own. The query tests build scan results with group_json or data_store, open them as a store
 * through open_described_store, and compare answer_text with rows made by facet; a null answer is
 * compared as "null: " plus its message. Expected bytes are savings, that is, size times copies
 * less one, summed over the rows that hold the key. Removals recorded in a store affect its later
 * queries, so they come after the queries that need the full data.
 */
#include "query/facets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "described_store.h"
#include "mv.h"
#include "store/removed_paths.h"
#include "test_support.h"

namespace mv {
namespace {

using test::answer_text;
using test::digest_of;
using test::HandlePtr;
using test::open_described_store;
using test::TempDir;

// Paths go in unescaped, so they must hold no quotes or backslashes. digest_of supplies a whole
// JSON member, key included, which is why no key stands before it here. Four paths of size 10 save
// 10 * 3 = 30.
std::string group_json(char digest, uint64_t size, const std::vector<std::string>& paths) {
  std::string out = "{\"size\":" + std::to_string(size) + "," + digest_of(digest) + ",\"members\":[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"path\":\"" + paths[i] + "\"}";
  }
  return out + "]}";
}

// Savings 30 and 10; a set reclaiming 200; pairs whose larger shared bytes are 9 and 4.
std::string data_store() {
  // The names cover the awkward extensions: .JPG and .jpg fall under one type, while x, .bashrc
  // and notes. have the empty one.
  return R"({"groups": [)" +
         group_json('a', 10, {"/data/a/1.JPG", "/data/a/2.jpg", "/data/a/sub/3.jpg", "/data/b/4.jpg"}) +
         "," + group_json('b', 5, {"/data/c/x", "/data/c/.bashrc", "/data/notes."}) + R"(],
      "dir_analysis": {"sets": [{)" +
         digest_of('c') + R"(, "bytes": 100,
          "folders": [{"path": "/data/s/1"}, {"path": "/data/s/2"}, {"path": "/data/t/1"}]}],
        "overlaps": [
          {"relation": "overlap", "a": {"path": "/data/o/a", "shared_bytes": 7},
                                  "b": {"path": "/data/p/b", "shared_bytes": 9}},
          {"relation": "same_content", "a": {"path": "/data/o/c", "shared_bytes": 4},
                                       "b": {"path": "/data/o/d", "shared_bytes": 4}}]}})";
}

// Member order and spacing must match the answer to the byte, since whole texts are compared.
std::string facet(const char* key, uint64_t count, uint64_t bytes) {
  return std::string("{\"key\":\"") + key + "\",\"count\":" + std::to_string(count) +
         ",\"bytes\":" + std::to_string(bytes) + "}";
}

TEST(Facets, KeysCountsAndBase) {
  TempDir dir;
  // The root is given with a slash at its end, yet the default base is expected as "/data"; a base
  // taken from the "under" filter keeps the slash it was written with.
  HandlePtr store = open_described_store(dir, data_store(), false, R"(["/data/"])");
  ASSERT_NE(store, nullptr);
  // min_bytes compares the size of one copy, not the savings: at 6 the 5-byte group drops out
  // although it saves 10. Pairs add their larger side, so /data/o gets 9 + 4 = 13 from two rows.
  // The set has two folders named 1 but counts once under that name. A limit cuts the rows listed
  // and leaves the total alone.
  const struct {
    const char* request;
    std::string answer;
  } cases[] = {
      // Files are placed by their folder; a row counts once per key; the base itself is a key,
      // and it comes before the keys it is a prefix of.
      {"{}", R"({"base":"/data","facets":[)" + facet("/data/a", 1, 30) + "," +
                 facet("/data/b", 1, 30) + "," + facet("/data", 1, 10) + "," +
                 facet("/data/c", 1, 10) + R"(],"total":4})"},
      {R"({"filters":{"under":"/data/"}})", R"({"base":"/data/","facets":[)" +
                                                facet("/data/a", 1, 30) + "," +
                                                facet("/data/b", 1, 30) + "," +
                                                facet("/data", 1, 10) + "," +
                                                facet("/data/c", 1, 10) + R"(],"total":4})"},
      // Only paths in the folder give keys.
      {R"({"filters":{"under":"/data/a"}})", R"({"base":"/data/a","facets":[)" +
                                                 facet("/data/a", 1, 30) + "," +
                                                 facet("/data/a/sub", 1, 30) + R"(],"total":2})"},
      {R"({"by":"type"})",
       R"({"base":null,"facets":[)" + facet(".jpg", 1, 30) + "," + facet("", 1, 10) +
           R"(],"total":2})"},
      {R"({"by":"name","filters":{"ext":""}})",
       R"({"base":null,"facets":[)" + facet(".bashrc", 1, 10) + "," + facet("notes.", 1, 10) +
           "," + facet("x", 1, 10) + R"(],"total":3})"},
      {R"({"filters":{"min_bytes":6}})",
       R"({"base":"/data","facets":[)" + facet("/data/a", 1, 30) + "," + facet("/data/b", 1, 30) +
           R"(],"total":2})"},
      {R"({"kind":"sets"})", R"({"base":"/data","facets":[)" + facet("/data/s", 1, 200) + "," +
                                 facet("/data/t", 1, 200) + R"(],"total":2})"},
      {R"({"kind":"sets","by":"name"})",
       R"({"base":null,"facets":[)" + facet("1", 1, 200) + "," + facet("2", 1, 200) +
           R"(],"total":2})"},
      {R"({"kind":"overlaps"})", R"({"base":"/data","facets":[)" + facet("/data/o", 2, 13) + "," +
                                     facet("/data/p", 1, 9) + R"(],"total":2})"},
      {R"({"kind":"overlaps","filters":{"redundant_only":true}})",
       R"({"base":"/data","facets":[)" + facet("/data/o", 1, 4) + R"(],"total":1})"},
      {R"({"kind":"overlaps","filters":{"text":"P/B"}})",
       R"({"base":"/data","facets":[)" + facet("/data/o", 1, 9) + "," + facet("/data/p", 1, 9) +
           R"(],"total":2})"},
      {R"({"kind":"groups","limit":1})",
       R"({"base":"/data","facets":[)" + facet("/data/a", 1, 30) + R"(],"total":4})"},
      {R"({"limit":0})", R"({"base":"/data","facets":[],"total":4})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_text(store.get(), mv_get_facets(store.get(), c.request)), c.answer)
        << c.request;
  }

  // Trashed folders leave their rows: the set shrinks, the group loses its /data/b copy.
  const std::vector<std::string_view> trashed = {"/data/t", "/data/b/"};
  // This changes what the store answers from here on, so it must follow the table of cases above.
  // One path ends in a slash and one does not; both forms must work.
  record_removed_paths(store->removed, trashed);
  // Two of the three folders remain, so the set reclaims 100 * (2 - 1) = 100 and /data/t is no
  // longer a key.
  EXPECT_EQ(answer_text(store.get(), mv_get_facets(store.get(), R"({"kind":"sets"})")),
            R"({"base":"/data","facets":[)" + facet("/data/s", 1, 100) + R"(],"total":1})");
  // Three copies of 10 bytes remain, which save 20.
  EXPECT_EQ(answer_text(store.get(), mv_get_facets(store.get(), R"({"filters":{"min_bytes":6}})")),
            R"({"base":"/data","facets":[)" + facet("/data/a", 1, 20) + R"(],"total":1})");
}

// With two roots the base is null and each root is a key, written without its last slash. The file
// in /data/a/sub counts under /data/a, and the second group lies outside both roots, so it gives
// no key.
TEST(Facets, WithoutABaseTheRootsAreTheKeys) {
  TempDir dir;
  HandlePtr store = open_described_store(dir, data_store(), false, R"(["/data/a/","/data/b"])");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(answer_text(store.get(), mv_get_facets(store.get(), "{}")),
            R"({"base":null,"facets":[)" + facet("/data/a", 1, 30) + "," +
                facet("/data/b", 1, 30) + R"(],"total":2})");
}

TEST(Facets, OrderAndLimits) {
  TempDir dir;
  std::vector<std::string> many;
  // These 121 distinct names and the four short ones below make 125 keys, more than the largest
  // answer of 100 rows.
  for (int i = 0; i < 121; ++i) many.push_back("/n/f" + std::to_string(1000 + i));
  // Groups d and e save 5 each under the shared name c, so c ties at 10 bytes with a, ab and b but
  // has two rows. The tied groups are stored as b, ab, a, so stored order cannot pass for byte
  // order.
  HandlePtr store = open_described_store(
      dir, R"({"groups": [)" + group_json('a', 10, {"/x/b", "/y/b"}) + "," +
               group_json('b', 10, {"/x/ab", "/y/ab"}) + "," +
               group_json('c', 10, {"/x/a", "/y/a"}) + "," + group_json('d', 5, {"/x/c", "/y/c"}) +
               "," + group_json('e', 5, {"/z/c", "/w/c"}) + "," + group_json('f', 1, many) + "]}");
  ASSERT_NE(store, nullptr);
  // Equal bytes: more rows first, then the keys in byte order.
  EXPECT_EQ(answer_text(store.get(), mv_get_facets(store.get(),
                                                   R"({"by":"name","filters":{"min_bytes":5}})")),
            R"({"base":null,"facets":[)" + facet("c", 2, 10) + "," + facet("a", 1, 10) + "," +
                facet("ab", 1, 10) + "," + facet("b", 1, 10) + R"(],"total":4})");
  // No limit means 50 rows, and 500 is cut to 100; 100 and 99 check both sides of that cap.
  const struct {
    const char* request;
    size_t written;
  } limits[] = {{R"({"by":"name"})", 50}, {R"({"by":"name","limit":500})", 100},
                {R"({"by":"name","limit":100})", 100}, {R"({"by":"name","limit":99})", 99}};
  for (const auto& c : limits) {
    const std::string answer = answer_text(store.get(), mv_get_facets(store.get(), c.request));
    size_t written = 0;
    // Each row opens with this text and no key contains it, so the matches count the rows.
    for (size_t at = answer.find("{\"key\""); at != std::string::npos;
         at = answer.find("{\"key\"", at + 1)) {
      ++written;
    }
    EXPECT_EQ(written, c.written) << c.request;
    EXPECT_TRUE(answer.ends_with(R"(],"total":125})")) << c.request;
  }

  // Without folder analysis there are no set or pair rows.
  for (const char* kind : {R"({"kind":"sets"})", R"({"kind":"overlaps","by":"type"})"}) {
    EXPECT_EQ(answer_text(store.get(), mv_get_facets(store.get(), kind)),
              R"({"base":null,"facets":[],"total":0})")
        << kind;
  }
}

// Each round adds 1000 rows of three distinct keys, the first of them given twice, so a key
// counted per mention would end at 4 instead of 2.
TEST(FacetTable, CountsEachKeyOncePerRowThroughEveryGrowth) {
  std::vector<std::string> keys;
  // The strings are complete before any view of them is taken; a later push_back could move them
  // and leave the views dangling.
  for (int i = 0; i < 3000; ++i) keys.push_back("/k/" + std::to_string(i));
  FacetTable table(heap());
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < keys.size(); i += 3) {
      // A row with a repeated key and up to three others.
      std::vector<std::string_view> row = {keys[i], keys[i]};
      for (size_t j = i + 1; j < std::min(i + 3, keys.size()); ++j) row.push_back(keys[j]);
      // The second round would wrap 5 + UINT64_MAX to 4; the sum must stop at UINT64_MAX instead.
      ASSERT_EQ(add_facet_keys(table, round == 0 ? 5 : UINT64_MAX, row), Error::None);
    }
  }
  ASSERT_EQ(flush_facet_keys(table), Error::None);
  // The second round must find the existing keys and add none.
  ASSERT_EQ(table.entries.entries().size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const FacetEntry& e = table.entries.entries()[i];  // in the order first seen
    EXPECT_EQ(e.key, keys[i]);
    EXPECT_EQ(e.counts.count, 2u) << e.key;
    EXPECT_EQ(e.counts.bytes, UINT64_MAX) << e.key;
  }
}

TEST(Facets, UnreadableRequestsAndCorruptRecords) {
  TempDir dir;
  // The relation is a number where a name belongs. That spoils the overlaps query only: the groups
  // of the same store can still be queried.
  HandlePtr store = open_described_store(
      dir, R"({"groups": [)" + group_json('a', 10, {"/x/b", "/y/b"}) + R"(],
          "dir_analysis": {"overlaps": [{"relation": 4, "a": {"path": "/x"}, "b": {"path": "/y"}}]}})",
      true);
  ASSERT_NE(store, nullptr);
  // Wrong case, an unknown value, a negative limit, a wrong type, a repeated key and cut-off text
  // are refused with the same message.
  for (const char* request : {R"({"kind":"Sets"})", R"({"by":"size"})", R"({"limit":-5})",
                              R"({"filters":[]})", R"({"kind":"sets","kind":"sets"})", "{"}) {
    EXPECT_EQ(answer_text(store.get(), mv_get_facets(store.get(), request)),
              "null: facet query is not valid JSON")
        << request;
  }
  EXPECT_EQ(answer_text(store.get(), mv_get_facets(store.get(), R"({"kind":"overlaps"})")),
            "null: scan results file is invalid");
  EXPECT_EQ(answer_text(store.get(), mv_get_facets(store.get(), R"({"by":"name"})")),
            R"({"base":null,"facets":[)" + facet("b", 1, 10) + R"(],"total":1})");
  EXPECT_EQ(mv_get_facets(nullptr, "{}"), nullptr);
}

}  // namespace
}  // namespace mv

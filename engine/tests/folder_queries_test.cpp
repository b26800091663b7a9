/*
 * Checks the identical-set and overlap queries end to end: each test describes a store in JSON,
 * opens it in a temporary directory, calls the mv_get functions and compares the answer text.
 * Small helpers cut single fields out of that text by prefix, so most checks look only at order,
 * counts or paths, while a few pin the whole answer. Removals go through one helper and pile up on
 * the handle, so the rows of a case table that remove paths depend on the rows before them.
 */
#include "query/folder_queries.h"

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

// What follows each `prefix` in `text` up to the next ',', '}' or '"', in order.
std::vector<std::string> values_after(const std::string& text, std::string_view prefix) {
  // This is a plain text search, not a JSON parse, so a prefix must be specific enough to occur
  // only where the wanted field does. A value that contains one of the three stop characters would
  // be cut short there.
  std::vector<std::string> out;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const size_t start = at + prefix.size();
    // When no stop character follows, find_first_of gives npos and the count becomes huge; substr
    // then clamps it and the rest of the text is taken. A quoted value works only when the prefix
    // includes its opening quote, since otherwise the search stops at once and yields an empty
    // string.
    out.push_back(text.substr(start, text.find_first_of(",}\"", start) - start));
  }
  return out;
}

// The index is the set's position in the store, not its place in the answer, so it shows how a
// sort or filter rearranged the stored sets.
std::vector<std::string> row_indices(const std::string& answer) {
  return values_after(answer, "{\"index\":");
}
std::vector<std::string> paths_in(const std::string& answer) {
  return values_after(answer, "\"path\":\"");
}
// Including the key "a" in the prefix leaves out the paths of side b, giving one entry per pair.
std::vector<std::string> a_sides(const std::string& answer) {
  return values_after(answer, "\"a\":{\"path\":\"");
}

std::string total_of(const std::string& answer) {
  const std::vector<std::string> t = values_after(answer, "\"total\":");
  // The total follows the rows in an answer, so the last match is the one wanted. "none" keeps an
  // answer without a total, such as an error, distinct from a total of 0.
  return t.empty() ? "none" : t.back();
}

// Records the paths as removed on the open handle, then drops its cached selections. The tests
// repeat the same request before and after a removal, so a selection kept from earlier must not
// answer the later call. Nothing here undoes a removal; it lasts as long as the handle.
void remove_paths(StoreHandle& handle, std::vector<std::string_view> paths) {
  record_removed_paths(handle.removed, paths);
  clear_selection_cache(handle);
}

// Builds one set whose folders all share the digest, the size and a file count of 2. Folder i gets
// the modification time 5 + i, which the answers show multiplied by 1000: the first folder reads
// 5000, the second 6000.
std::string set_json(char digest, uint64_t bytes, std::vector<std::string> folders) {
  std::string out = "{";
  out += digest_of(digest) + ",\"file_count\":2,\"bytes\":" + std::to_string(bytes) +
         ",\"folders\":[";
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"path\":\"" + folders[i] + "\",\"newest_mtime\":" + std::to_string(5 + i) + "}";
  }
  return out + "]}";
}

// Stored by reclaimable bytes, as a scan stores them: 200, 150, 150, 120.
std::string four_sets() {
  // Reclaimable bytes are the size of one folder times the copies beyond the first: 100 * 2, 150 *
  // 1, 150 * 1 and 40 * 3. The sizes and folder counts are chosen so that sorting by reclaimable
  // bytes, by size and by count gives three different orders.
  return R"({"dir_analysis": {"sets": [)" +
         set_json('a', 100, {"/data/x/a", "/data/y/a", "/data/z/a"}) + "," +
         set_json('b', 150, {"/srv/p", "/srv/q"}) + "," + set_json('d', 150, {"/n/1", "/n/2"}) +
         "," + set_json('c', 40, {"/m/1", "/m/2", "/m/3", "/m/4"}) + "]}}";
}

TEST(IdenticalSets, OrdersFiltersAndRemovals) {
  // The directory is declared before the handle in each test, so the handle is destroyed first,
  // while the directory object still exists.
  TempDir dir;
  HandlePtr store = open_described_store(dir, four_sets());
  ASSERT_NE(store, nullptr);
  // Size and min_bytes look at one folder's bytes, not at what the set would free: the first set
  // frees 200 but holds 100, so min_bytes 150 drops it. Paging comes after sorting: by size the
  // order is 1, 2, 0, 3, and offset 1 with limit 2 gives 2, 0. After the first removal the order
  // is 150, 150, 120, 100, which puts set 0 last. A removed folder no longer satisfies "under"
  // either.
  const struct {
    std::vector<std::string_view> removed;  // added to what earlier cases removed
    const char* request;
    std::vector<std::string> indices;
  } cases[] = {
      {{}, "{}", {"0", "1", "2", "3"}},
      {{}, R"({"sort":"size"})", {"1", "2", "0", "3"}},  // equal bytes keep the store order
      {{}, R"({"sort":"count"})", {"3", "0", "1", "2"}},
      {{}, R"({"limit":2,"offset":1})", {"1", "2"}},
      {{}, R"({"sort":"size","limit":2,"offset":1})", {"2", "0"}},
      {{}, R"({"filters":{"min_bytes":150}})", {"1", "2"}},
      {{}, R"({"filters":{"under":"/data/y"}})", {"0"}},
      {{}, R"({"filters":{"text":"SRV"}})", {"1"}},
      {{}, R"({"filters":{"redundant_only":true}})", {"0", "1", "2", "3"}},
      // One folder of the first set trashed: 2 live, reclaim 100, recomputed and re-sorted.
      {{"/data/y/a"}, "{}", {"1", "2", "3", "0"}},
      {{}, R"({"filters":{"under":"/data/y"}})", {}},
      // Its folders' parent trashed: the set is gone.
      {{"/data/"}, "{}", {"1", "2", "3"}},
      {{}, R"({"sort":"count"})", {"3", "1", "2"}},
  };
  for (const auto& c : cases) {
    // Cases without removals leave the earlier ones in force, so reordering the table changes what
    // later rows should expect.
    if (!c.removed.empty()) remove_paths(*store, c.removed);
    const std::string answer = answer_text(store.get(), mv_get_identical_sets(store.get(), c.request));
    EXPECT_EQ(row_indices(answer), c.indices) << c.request << "\n" << answer;
  }
  const std::string filtered =
      answer_text(store.get(), mv_get_identical_sets(store.get(), R"({"filters":{"under":"/m"}})"));
  // The total counts the sets that pass the filter, here one of the four in the store.
  EXPECT_EQ(total_of(filtered), "1");
}

TEST(IdenticalSets, RowsAndMembersShowOnlyLiveFolders) {
  TempDir dir;
  HandlePtr store = open_described_store(
      dir, R"({"dir_analysis": {"sets": [)" +
               set_json('a', 30, {"/srv/x/a", "/srv/y/a", "/usr/lib/a"}) + "]}}");
  ASSERT_NE(store, nullptr);
  // The answer spells the digest out as 64 characters, all equal to the letter given to set_json.
  const std::string hex(64, 'a');
  // Pins every field and its order. Three folders of 30 bytes free 60, their only common parent is
  // the root, and the folder under /usr is the one reported as locked.
  EXPECT_EQ(answer_text(store.get(), mv_get_identical_sets(store.get(), "{}")),
            R"({"rows":[{"index":0,"digest":")" + hex +
                R"(","count":3,"common_parent":"/","file_count":2,"bytes":30,"reclaimable":60,)"
                R"("dirs":[{"path":"/srv/x/a","newest_mtime":5000,"skipped_entries":0,)"
                R"("locked":false,"rank":0},)"
                R"({"path":"/srv/y/a","newest_mtime":6000,"skipped_entries":0,"locked":false,)"
                R"("rank":0},)"
                R"({"path":"/usr/lib/a","newest_mtime":7000,"skipped_entries":0,"locked":true,)"
                R"("rank":0}]}],)"
                R"("total":1,"offset":0})");

  // Losing the /usr folder changes the derived fields too: the count falls to 2, the reclaimable
  // bytes to 30, and the common parent narrows from "/" to "/srv". The index stays 0.
  remove_paths(*store, {"/usr/lib/a"});
  EXPECT_EQ(answer_text(store.get(), mv_get_identical_sets(store.get(), R"({"offset":0})")),
            R"({"rows":[{"index":0,"digest":")" + hex +
                R"(","count":2,"common_parent":"/srv","file_count":2,"bytes":30,"reclaimable":30,)"
                R"("dirs":[{"path":"/srv/x/a","newest_mtime":5000,"skipped_entries":0,)"
                R"("locked":false,"rank":0},)"
                R"({"path":"/srv/y/a","newest_mtime":6000,"skipped_entries":0,"locked":false,)"
                R"("rank":0}]}],)"
                R"("total":1,"offset":0})");
  EXPECT_EQ(answer_text(store.get(), mv_get_set_members(store.get(), 0)),
            R"([{"path":"/srv/x/a","newest_mtime":5000,"skipped_entries":0,"locked":false,)"
            R"("rank":0},)"
            R"({"path":"/srv/y/a","newest_mtime":6000,"skipped_entries":0,"locked":false,)"
            R"("rank":0}])");

  // One live folder is no set any more, though its members can still be listed.
  remove_paths(*store, {"/srv/y/a"});
  // The set drops out of the rows and out of the total alike, so a caller paging by the total does
  // not look for a row that never comes.
  EXPECT_EQ(answer_text(store.get(), mv_get_identical_sets(store.get(), "{}")),
            R"({"rows":[],"total":0,"offset":0})");
  EXPECT_EQ(paths_in(answer_text(store.get(), mv_get_set_members(store.get(), 0))),
            std::vector<std::string>{"/srv/x/a"});
}

TEST(IdenticalSets, ARowListsEightFoldersAndTheMembersAll) {
  TempDir dir;
  std::vector<std::string> folders;
  // Numbering from 100 keeps all names the same length, so the path order and the order of
  // creation agree for the comparison at the end.
  for (int i = 0; i < 12; ++i) folders.push_back("/f/" + std::to_string(100 + i));
  HandlePtr store =
      open_described_store(dir, R"({"dir_analysis": {"sets": [)" + set_json('a', 9, folders) + "]}}");
  ASSERT_NE(store, nullptr);
  const std::string row = answer_text(store.get(), mv_get_identical_sets(store.get(), "{}"));
  // Only the folder list inside the row is capped. The count stays 12 and the reclaimable bytes
  // cover all copies, 9 * 11 = 99, so a caller can tell from the count that more members exist.
  EXPECT_EQ(paths_in(row).size(), 8u) << row;
  EXPECT_NE(row.find("\"count\":12,"), std::string::npos) << row;
  EXPECT_NE(row.find("\"reclaimable\":99,"), std::string::npos) << row;
  const std::string all = answer_text(store.get(), mv_get_set_members(store.get(), 0));
  EXPECT_EQ(paths_in(all), folders);
}

// The interface keeps a set's first folder of the lowest rank when the user locked none, so a
// folder in a cache or under /tmp goes before its copy elsewhere, whatever the path order.
TEST(IdenticalSets, FoldersAreRankedByWhatMayEmptyThem) {
  TempDir dir;
  // Names a cache directory outside .cache, written with a trailing slash. The folder below it is
  // expected to get rank 2, the same as the one in .cache. The variable is set before the store is
  // opened.
  test::ScopedEnv cache_home("XDG_CACHE_HOME", "/var/cache/mv-user/");
  HandlePtr store = open_described_store(
      dir, R"({"dir_analysis": {"sets": [)" +
               set_json('a', 30,
                        {"/home/u/.cache/app/sdk", "/home/u/Downloads/sdk", "/tmp/x/sdk",
                         "/var/cache/mv-user/sdk"}) +
               "]}}");
  ASSERT_NE(store, nullptr);
  // Ranks follow the stored folder order: the .cache copy, Downloads, /tmp, then the directory
  // from the variable. Downloads is second by path but has the lowest rank.
  const std::vector<std::string> ranks = {"2", "0", "4", "2"};
  const std::string row = answer_text(store.get(), mv_get_identical_sets(store.get(), "{}"));
  // The set row and the member list must report the same ranks, or the two views could lead to
  // keeping different folders.
  EXPECT_EQ(values_after(row, "\"rank\":"), ranks) << row;
  EXPECT_NE(row.find(R"({"path":"/home/u/Downloads/sdk","newest_mtime":6000,)"
                     R"("skipped_entries":0,"locked":false,"rank":0})"),
            std::string::npos)
      << row;
  EXPECT_EQ(values_after(answer_text(store.get(), mv_get_set_members(store.get(), 0)), "\"rank\":"),
            ranks);
}

TEST(FolderQueries, LimitsAndOffsetsOfBothPages) {
  TempDir dir;
  std::string sets, pairs;
  // With 205 records the store holds more than the largest page of 200, so both the default of 50
  // and the cap become visible. The sets all share one digest and must still come back as separate
  // rows.
  for (int i = 0; i < 205; ++i) {
    const std::string n = std::to_string(i);
    if (i != 0) {
      sets += ',';
      pairs += ',';
    }
    sets += set_json('a', 10, {"/s/" + n + "/a", "/s/" + n + "/b"});
    pairs += R"({"relation":"a_in_b","a":{"path":"/p/)" + n + R"(/a"},"b":{"path":"/p/)" + n +
             R"(/b"}})";
  }
  HandlePtr store = open_described_store(
      dir, R"({"dir_analysis": {"sets": [)" + sets + R"(], "overlaps": [)" + pairs + "]}}");
  ASSERT_NE(store, nullptr);
  // A limit of 0 is honoured as no rows, not replaced by the default. In the last case offset plus
  // limit would wrap around to 99 in 64 bits, so the page end cannot be found by a plain addition;
  // the right answer is 205 - 100 = 105 rows. An offset past the end gives no rows and is echoed
  // unchanged.
  const struct {
    const char* request;
    size_t rows;
    const char* tail;
  } cases[] = {
      {"{}", 50, R"("total":205,"offset":0})"},
      {R"({"limit":500})", 200, R"("total":205,"offset":0})"},
      {R"({"limit":0})", 0, R"("total":205,"offset":0})"},
      {R"({"limit":10,"offset":200})", 5, R"("total":205,"offset":200})"},
      {R"({"offset":18446744073709551615})", 0, R"("total":205,"offset":18446744073709551615})"},
      {R"({"sort":"count","limit":18446744073709551615,"offset":100})", 105,
       R"("total":205,"offset":100})"},
  };
  for (const auto& c : cases) {
    const std::string set_page =
        answer_text(store.get(), mv_get_identical_sets(store.get(), c.request));
    EXPECT_EQ(row_indices(set_page).size(), c.rows) << c.request;
    // The total and the offset close the answer, so checking the ending covers both without
    // spelling out up to 200 rows. The total stays 205 whatever the page.
    EXPECT_TRUE(set_page.ends_with(c.tail)) << c.request << "\n" << set_page.substr(0, 200);
    const std::string pair_page = answer_text(store.get(), mv_get_overlaps(store.get(), c.request));
    // Overlap rows carry no index, so they are counted by their opening text. The extracted values
    // are empty strings and only their number matters.
    EXPECT_EQ(values_after(pair_page, "{\"relation\":\"a_in_b").size(), c.rows) << c.request;
    EXPECT_TRUE(pair_page.ends_with(c.tail)) << c.request << "\n" << pair_page.substr(0, 200);
  }
  // Pages follow one another in the store's order.
  const std::string second = answer_text(
      store.get(), mv_get_overlaps(store.get(), R"({"limit":2,"offset":7})"));
  EXPECT_EQ(a_sides(second),
            (std::vector<std::string>{"/p/7/a", "/p/8/a"}));
}

TEST(Overlaps, FiltersRemovalsAndTheRow) {
  TempDir dir;
  HandlePtr store = open_described_store(dir, R"({"dir_analysis": {"overlaps": [
      {"relation": "a_in_b",
       "a": {"path": "/o/a1", "files": 3, "bytes": 40000, "newest_mtime": 2, "skipped_entries": 1,
             "identical_copies": 3, "shared_files": 3, "shared_bytes": 40000, "complete": true},
       "b": {"path": "/usr/b1", "files": 5, "bytes": 95000, "newest_mtime": 3, "shared_files": 4,
             "identical_copies": 2, "complete": false,
             "shared_bytes": 90000, "only_count": 7, "only": ["/usr/b1/x", "/usr/b1/y"]}},
      {"relation": "overlap", "a": {"path": "/o/a2", "shared_bytes": 10},
                              "b": {"path": "/o/b2", "shared_bytes": 10}},
      {"relation": "same_content", "a": {"path": "/p/a3", "shared_bytes": 60000},
                                   "b": {"path": "/p/b3", "shared_bytes": 60000}}]}})");
  ASSERT_NE(store, nullptr);
  // Fields left out of the description come back as 0 or an empty list, such as skipped_entries on
  // side b. The only_count of 7 stands beside two listed paths: the list may be shorter than the
  // count. Times are again multiplied by 1000.
  EXPECT_EQ(
      answer_text(store.get(), mv_get_overlaps(store.get(), R"({"limit":1})")),
      R"({"rows":[{"relation":"a_in_b",)"
      R"("a":{"path":"/o/a1","locked":false,"files":3,"bytes":40000,"newest_mtime":2000,)"
      R"("skipped_entries":1,"complete":true,"identical_copies":3,"shared_files":3,)"
      R"("shared_bytes":40000,"only_count":0,"only":[]},)"
      R"("b":{"path":"/usr/b1","locked":true,"files":5,"bytes":95000,"newest_mtime":3000,)"
      R"("skipped_entries":0,"complete":false,"identical_copies":2,"shared_files":4,)"
      R"("shared_bytes":90000,"only_count":7,"only":["/usr/b1/x","/usr/b1/y"]}}],)"
      R"("total":3,"offset":0})");

  // A pair passes a path filter when either side matches: "B1" is found only in side b, regardless
  // of case. The min_bytes filter looks at shared bytes, so 95000 matches nothing although side b
  // holds exactly that many in total. The redundant_only filter drops the plain "overlap" relation
  // and keeps the other two.
  const struct {
    std::vector<std::string_view> removed;  // added to what earlier cases removed
    const char* request;
    std::vector<std::string> a_sides;
  } cases[] = {
      {{}, "{}", {"/o/a1", "/o/a2", "/p/a3"}},
      {{}, R"({"filters":{"redundant_only":true}})", {"/o/a1", "/p/a3"}},
      // The larger side's shared bytes count: 90000 passes, 40000 would not.
      {{}, R"({"filters":{"min_bytes":50000}})", {"/o/a1", "/p/a3"}},
      {{}, R"({"filters":{"min_bytes":95000}})", {}},
      {{}, R"({"filters":{"under":"/p"}})", {"/p/a3"}},
      {{}, R"({"filters":{"text":"B1"}})", {"/o/a1"}},
      {{}, R"({"filters":{"name":"b2"}})", {"/o/a2"}},
      {{}, R"({"sort":"count","offset":1})", {"/o/a2", "/p/a3"}},
      // A pair whose side a is gone disappears, though side b still matches.
      {{"/o/a1"}, R"({"filters":{"under":"/usr/b1"}})", {}},
      {{"/p"}, "{}", {"/o/a2"}},
  };
  for (const auto& c : cases) {
    if (!c.removed.empty()) remove_paths(*store, c.removed);
    const std::string answer = answer_text(store.get(), mv_get_overlaps(store.get(), c.request));
    EXPECT_EQ(a_sides(answer), c.a_sides)
        << c.request << "\n" << answer;
  }
}

// A folder that lost a file since the scan is no longer the folder the scan compared: it
// leaves its set and its pairs, as a removed folder does, whichever way the removal was named.
TEST(FolderQueries, AFolderThatLostSomethingSinceTheScanIsNoCopy) {
  TempDir dir;
  HandlePtr store = open_described_store(
      dir, R"({"dir_analysis": {"sets": [)" +
               set_json('a', 100, {"/d/x/a", "/d/y/a", "/d/z/a"}) + "," +
               set_json('b', 50, {"/e/p", "/e/q"}) + R"(], "overlaps": [
      {"relation": "a_in_b", "a": {"path": "/e/p"}, "b": {"path": "/o/big"}},
      {"relation": "same_content", "a": {"path": "/f/1"}, "b": {"path": "/f/2"}}]}})");
  ASSERT_NE(store, nullptr);
  // Set 0 loses /d/y/a through a file inside it and falls to two folders. A path below /o/big
  // drops the pair that has it as side b. A file deep under /e/q leaves the second set with one
  // folder, so that set goes. Last, "/f/2/" names the folder itself with a trailing slash and ends
  // the remaining pair.
  const struct {
    std::vector<std::string_view> removed;  // added to what earlier cases removed
    std::vector<std::string> counts;        // of the set rows, in answer order
    std::vector<std::string> first_members;
    std::vector<std::string> a_sides;
  } cases[] = {
      {{}, {"3", "2"}, {"/d/x/a", "/d/y/a", "/d/z/a"}, {"/e/p", "/f/1"}},
      {{"/d/y/a/f.txt"}, {"2", "2"}, {"/d/x/a", "/d/z/a"}, {"/e/p", "/f/1"}},
      // A name that merely begins with the folder's is another folder.
      {{"/f/10/x", "/d/x/ab/c"}, {"2", "2"}, {"/d/x/a", "/d/z/a"}, {"/e/p", "/f/1"}},
      {{"/o/big/deep/"}, {"2", "2"}, {"/d/x/a", "/d/z/a"}, {"/f/1"}},
      {{"/e/q/sub/g"}, {"2"}, {"/d/x/a", "/d/z/a"}, {"/f/1"}},
      {{"/f/2/"}, {"2"}, {"/d/x/a", "/d/z/a"}, {}},
  };
  for (const auto& c : cases) {
    if (!c.removed.empty()) remove_paths(*store, c.removed);
    const std::string sets = answer_text(store.get(), mv_get_identical_sets(store.get(), "{}"));
    EXPECT_EQ(values_after(sets, "\"count\":"), c.counts) << sets;
    // Few enough sets exist to fit one default page, so the total must equal the number of rows.
    EXPECT_EQ(total_of(sets), std::to_string(c.counts.size()));
    EXPECT_EQ(paths_in(answer_text(store.get(), mv_get_set_members(store.get(), 0))),
              c.first_members);
    const std::string pairs = answer_text(store.get(), mv_get_overlaps(store.get(), "{}"));
    EXPECT_EQ(a_sides(pairs), c.a_sides) << pairs;
  }
  // The reclaimable bytes are those of the folders left.
  EXPECT_EQ(values_after(answer_text(store.get(), mv_get_identical_sets(store.get(), "{}")),
                         "\"reclaimable\":"),
            std::vector<std::string>{"100"});
}

TEST(FolderQueries, StoreWithoutFolderAnalysisAnswersNoRows) {
  TempDir dir;
  HandlePtr store = open_described_store(
      dir, R"({"groups": [{"size": 5, )" + digest_of('a') +
               R"(, "members": [{"path": "/a/x"}, {"path": "/b/x"}]}]})");
  ASSERT_NE(store, nullptr);
  // Having no folder analysis is an ordinary state for the list queries: they answer an empty page
  // and still echo the offset.
  EXPECT_EQ(answer_text(store.get(), mv_get_identical_sets(store.get(), R"({"sort":"size"})")),
            R"({"rows":[],"total":0,"offset":0})");
  EXPECT_EQ(answer_text(store.get(), mv_get_overlaps(store.get(), R"({"offset":3})")),
            R"({"rows":[],"total":0,"offset":3})");
  // Asking for the members of a set is different: with no sets even index 0 is out of range, which
  // is reported as an error and not as an empty list.
  EXPECT_EQ(answer_text(store.get(), mv_get_set_members(store.get(), 0)),
            "null: scan results file is corrupted");
}

TEST(FolderQueries, UnreadableRequestsAndCorruptRecords) {
  TempDir dir;
  HandlePtr store = open_described_store(dir, four_sets());
  ASSERT_NE(store, nullptr);
  // Requests are read strictly: names are case-sensitive, null is no substitute for an object,
  // numbers must be whole and not negative, a key may not appear twice, and nothing may follow the
  // object. Both queries reject the same inputs, each with its own message.
  for (const char* request : {R"({"sort":"Size"})", R"({"filters":null})", R"({"limit":-1})",
                              R"({"limit":2.5})", R"({"offset":1,"offset":1})", "{} x", "[]", ""}) {
    EXPECT_EQ(answer_text(store.get(), mv_get_identical_sets(store.get(), request)),
              "null: set query is not valid JSON")
        << request;
    EXPECT_EQ(answer_text(store.get(), mv_get_overlaps(store.get(), request)),
              "null: overlap query is not valid JSON")
        << request;
  }
  // Unknown keys are skipped whatever they hold.
  EXPECT_EQ(total_of(answer_text(store.get(),
                                 mv_get_identical_sets(store.get(), R"({"x":[{"y":[1]}]})"))),
            "4");
  // The set index runs to the number of sets, exclusive.
  EXPECT_EQ(paths_in(answer_text(store.get(), mv_get_set_members(store.get(), 3))).size(), 4u);
  // Index 4 is the first one past the end. The largest 64-bit value is included because a check
  // that adds 1 to the index would wrap to 0 and let it through.
  for (uint64_t index : {uint64_t{4}, uint64_t{5}, UINT64_MAX}) {
    EXPECT_EQ(answer_text(store.get(), mv_get_set_members(store.get(), index)),
              "null: scan results file is corrupted")
        << index;
  }
  // A null handle or a null request gives a null result. These calls are compared directly,
  // without reading an error text from a store.
  EXPECT_EQ(mv_get_identical_sets(nullptr, "{}"), nullptr);
  EXPECT_EQ(mv_get_overlaps(store.get(), nullptr), nullptr);
  EXPECT_EQ(mv_get_set_members(nullptr, 0), nullptr);

  // Each case damages one record. A null expectation means that query must still answer rows, so
  // damage in the overlaps does not block the sets, nor the other way round. An unknown relation
  // number is reported as invalid, while a path or a run reaching past its data is reported as
  // corrupted; the last case claims two listed paths where one is stored.
  const struct {
    const char* what;
    std::string dir_analysis;
    const char* sets;
    const char* overlaps;
  } faults[] = {
      {"relation 4",
       R"("sets": [)" + set_json('a', 1, {"/a", "/b"}) +
           R"(], "overlaps": [{"relation": 4, "a": {"path": "/x"}, "b": {"path": "/y"}}])",
       nullptr, "null: scan results file is invalid"},
      {"set folder path past the blob",
       R"("sets": [{)" + digest_of('a') +
           R"(, "folders": [{"path": "/a"}, {"path": "/b", "path_len": 4000}]}])",
       "null: scan results file is corrupted", nullptr},
      {"side path past the blob",
       R"("overlaps": [{"a": {"path": "/x", "path_offset": 99999}, "b": {"path": "/y"}}])",
       nullptr, "null: scan results file is corrupted"},
      {"only-here run past the table",
       R"("overlaps": [{"a": {"path": "/x", "only": ["/x/1"], "only_listed": 2},
                         "b": {"path": "/y"}}])",
       nullptr, "null: scan results file is corrupted"},
  };
  for (const auto& f : faults) {
    // Each fault gets its own directory and store, so one damaged description cannot affect the
    // next.
    TempDir raw_dir;
    HandlePtr raw =
        open_described_store(raw_dir, R"({"dir_analysis": {)" + f.dir_analysis + "}}", true);
    ASSERT_NE(raw, nullptr) << f.what;
    const std::string sets = answer_text(raw.get(), mv_get_identical_sets(raw.get(), "{}"));
    const std::string pairs = answer_text(raw.get(), mv_get_overlaps(raw.get(), "{}"));
    if (f.sets != nullptr) {
      EXPECT_EQ(sets, f.sets) << f.what;
      // The member list reads the same damaged folder path as the set row, so it must fail with
      // the same message instead of returning the folders that are still readable.
      EXPECT_EQ(answer_text(raw.get(), mv_get_set_members(raw.get(), 0)), f.sets) << f.what;
    } else {
      EXPECT_TRUE(sets.starts_with("{\"rows\":")) << f.what << ": " << sets;
    }
    if (f.overlaps != nullptr) {
      EXPECT_EQ(pairs, f.overlaps) << f.what;
    } else {
      EXPECT_TRUE(pairs.starts_with("{\"rows\":")) << f.what << ": " << pairs;
    }
  }
}

}  // namespace
}  // namespace mv

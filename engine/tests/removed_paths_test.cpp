#include "store/removed_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "counting_resource.h"
#include "test_support.h"

namespace mv {
namespace {

using test::TempDir;

std::set<std::string> contents(const RemovedPathSet& set) {
  return std::set<std::string>(set.paths.begin(), set.paths.end());
}

TEST(RemovedJournal, LoadKeepsGoodJournalsAndDiscardsMalformedOnesWhole) {
  const struct {
    std::string_view journal;
    std::set<std::string> paths;
    bool overflowed;
  } cases[] = {
      {R"({"overflowed":false,"paths_b64":["YQ=="]})", {"a"}, false},
      // A bad length or padding is skipped; the empty string is the empty path.
      {R"({"paths_b64":["YQ=","","YWI=","YR==","YQ==","YQ=="]})", {"", "ab", "a"}, false},
      {R"({"overflowed":true,"paths_b64":[]})", {}, true},
      {R"({"paths_b64":["YQ=="],"later":{"x":[1,{"y":null}]}})", {"a"}, false},
      {R"({"overflowed":true})", {}, true},
      {R"({})", {}, false},
      {R"({"paths_b64":["YQ==",3]})", {}, false},
      {R"({"overflowed":true,"overflowed":true,"paths_b64":["YQ=="]})", {}, false},
      {R"({"paths_b64":[],"paths_b64":[]})", {}, false},
      {R"({"overflowed":null,"paths_b64":["YQ=="]})", {}, false},
      {R"({"overflowed":"true"})", {}, false},
      {R"({"paths_b64":"YQ=="})", {}, false},
      {R"(["YQ=="])", {}, false},
      {R"({"overflowed":true} x)", {}, false},
      {R"({"paths_b64":["YQ==")", {}, false},
  };
  TempDir dir;
  const std::string store = dir / "last.mvs";
  for (const auto& c : cases) {
    test::write_file(dir / "last.removed.json", c.journal);
    RemovedPathSet set;
    const std::vector<std::string_view> stale = {"stale"};
    record_removed_paths(set, stale);  // a load starts from an empty set
    set.overflowed = !c.overflowed;
    load_removed_journal(set, store, false);
    EXPECT_EQ(contents(set), c.paths) << c.journal;
    EXPECT_EQ(set.overflowed, c.overflowed) << c.journal;
    EXPECT_EQ(set.version, 2u);
    EXPECT_EQ(set.journal_path, dir / "last.removed.json");
  }
}

TEST(RemovedJournal, MissingJournalGivesAnEmptySetAndFreshStoreDeletesIt) {
  TempDir dir;
  const std::string store = dir / "s.mvs";
  const std::string journal = dir / "s.removed.json";
  RemovedPathSet set;
  load_removed_journal(set, store, false);
  EXPECT_TRUE(set.paths.empty());
  EXPECT_FALSE(set.overflowed);

  test::write_file(journal, R"({"overflowed":true,"paths_b64":["YQ=="]})");
  load_removed_journal(set, store, true);
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_TRUE(set.paths.empty());
  EXPECT_FALSE(set.overflowed);
  EXPECT_EQ(set.version, 2u);

  // The path is kept, so the first removal against the new scan writes a new journal.
  const std::vector<std::string_view> removed = {"F/a"};
  EXPECT_TRUE(record_removed_paths(set, removed));
  EXPECT_EQ(test::read_file(journal), R"({"overflowed":false,"paths_b64":["Ri9h"]})");
}

TEST(RemovedJournal, RecordedPathsSurviveAReopenByteForByte) {
  TempDir dir;
  const std::string store = dir / "s.mvs";
  const std::string journal = dir / "s.removed.json";
  const std::vector<std::string_view> removed = {std::string_view("/x/\xff\x00y", 6), "/x/b",
                                                 "/x/b"};
  {
    RemovedPathSet set;
    load_removed_journal(set, store, true);
    EXPECT_TRUE(record_removed_paths(set, removed));
    EXPECT_EQ(set.version, 2u);
    EXPECT_EQ(set.paths.size(), 2u);
  }
  struct stat st {};
  ASSERT_EQ(stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RemovedPathSet again;
  load_removed_journal(again, store, false);
  EXPECT_EQ(contents(again), (std::set<std::string>{std::string(removed[0]), "/x/b"}));
  EXPECT_TRUE(is_removed(again, removed[0]));
  for (std::string_view other : {"/x", "/x/b/", "/X/B", "/x/\xff"}) {
    EXPECT_FALSE(is_removed(again, other)) << other;
  }
}

TEST(RemovedJournal, OverflowsAtTheFirstDistinctPathPastTheCapacityForGood) {
  TempDir dir;
  const std::string store = dir / "big.mvs";
  RemovedPathSet set;
  load_removed_journal(set, store, true);

  std::vector<std::string> names;
  for (uint64_t i = 0; i < kRemovedPathCapacity; ++i) names.push_back("/d/" + std::to_string(i));
  const std::vector<std::string_view> full(names.begin(), names.end());
  ASSERT_TRUE(record_removed_paths(set, full));
  ASSERT_EQ(set.paths.size(), kRemovedPathCapacity);

  // Recording a known path again needs no room.
  const std::vector<std::string_view> known = {full[7]};
  EXPECT_TRUE(record_removed_paths(set, known));
  EXPECT_EQ(set.paths.size(), kRemovedPathCapacity);

  const std::vector<std::string_view> one_more = {"/d/new"};
  EXPECT_FALSE(record_removed_paths(set, one_more));
  EXPECT_TRUE(set.overflowed);
  EXPECT_TRUE(set.paths.empty());

  const uint64_t version = set.version;
  EXPECT_FALSE(record_removed_paths(set, known));
  EXPECT_EQ(set.version, version + 1);
  EXPECT_TRUE(set.paths.empty());
  EXPECT_EQ(test::read_file(dir / "big.removed.json"), R"({"overflowed":true,"paths_b64":[]})");

  RemovedPathSet reopened;
  load_removed_journal(reopened, store, false);
  EXPECT_TRUE(reopened.overflowed);
}

TEST(RemovedJournal, RunningOutOfMemoryOverflowsTheSet) {
  test::CountingResource alloc(0);
  RemovedPathSet set(&alloc);
  const std::vector<std::string_view> removed = {"/a"};
  EXPECT_FALSE(record_removed_paths(set, removed));
  EXPECT_TRUE(set.overflowed);
  EXPECT_TRUE(set.paths.empty());
}

TEST(RemovedJournal, WithoutAJournalPathRecordsOnlyInMemory) {
  RemovedPathSet set;
  const std::vector<std::string_view> removed = {"/a"};
  EXPECT_TRUE(record_removed_paths(set, removed));
  EXPECT_TRUE(is_removed(set, "/a"));
  EXPECT_EQ(set.version, 1u);
}

}  // namespace
}  // namespace mv

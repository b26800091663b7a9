/*
 * Checks how records that name the same inode are folded into one file, and what is then counted.
 * Most tests fill a WalkConfig by hand, run dedupe_hard_links and compare the record list and
 * totals; one walks real linked files first. The record with the smallest path represents its
 * inode, and the others are dropped, or kept and marked when details are on. The same call also
 * completes the folder tallies, and a large random list must come out alike for one thread and for
 * several.
 */
#include "scan/hard_links.h"

#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "util/engine_thread.h"

namespace mv {
namespace {

// The path is a bare pointer, so its string must outlive the File. The default size of 10 lets the
// table test derive the expected bytes from the file count.
struct File {
  const char* path;
  uint64_t inode;
  uint32_t link_count;
  uint64_t size = 10;
};

// Appends to the records already there, which the second-call test relies on. The device is the
// same for all of them, so the inode alone decides which records are one file.
void fill(WalkConfig& cfg, const std::vector<File>& files) {
  for (const File& f : files) {
    FileRecord r;
    r.path = f.path;
    r.identity.device = 7;
    r.identity.inode = f.inode;
    r.identity.link_count = f.link_count;
    r.size = f.size;
    cfg.files.push_back(r);
  }
}

// Each record as "path" or "path -> representative path", with the link count.
std::vector<std::string> outcome(const WalkConfig& cfg) {
  std::vector<std::string> out;
  for (const FileRecord& r : cfg.files) {
    std::string s(r.path);
    // The representative is an index into cfg.files, so it has to fit the list as it stands after
    // dropped records are gone.
    if (r.is_extra_link) s += " -> " + std::string(cfg.files[r.identity.link_representative].path);
    out.push_back(s + " #" + std::to_string(r.identity.link_count));
  }
  return out;
}

// The representative's link count is raised to the number of paths found when fewer were reported:
// 1 and 0 both become 2, while the extra record keeps its own value. Records that stay keep their
// relative order, so /r/0 comes out between /r/1 and /r/3.
TEST(HardLinks, OneRepresentativePerInode) {
  struct Case {
    const char* name;
    std::vector<File> files;
    bool details;
    std::vector<std::string> expected;
    uint64_t counted;
  };
  const std::vector<Case> cases = {
      {"two names, details off", {{"/r/b/x", 1, 2}, {"/r/a/x", 1, 2}}, false, {"/r/a/x #2"}, 1},
      {"two names, details on",
       {{"/r/a/x", 1, 2}, {"/r/b/x", 1, 2}},
       true,
       {"/r/a/x #2", "/r/b/x -> /r/a/x #2"},
       1},
      {"smallest path found last",
       {{"/r/c", 1, 3}, {"/r/b", 1, 3}, {"/r/a", 1, 3}},
       true,
       {"/r/c -> /r/a #3", "/r/b -> /r/a #3", "/r/a #3"},
       1},
      {"a prefix is smaller", {{"/r/ab", 1, 2}, {"/r/a", 1, 2}}, false, {"/r/a #2"}, 1},
      // One file under two paths with one link (a bind mount) is still one file.
      {"link count 1 shared by two paths",
       {{"/r/m/f", 1, 1}, {"/r/bind/f", 1, 1}, {"/r/other", 2, 1}},
       true,
       {"/r/m/f -> /r/bind/f #1", "/r/bind/f #2", "/r/other #1"},
       2},
      {"unreported link count",
       {{"/r/y", 1, 0}, {"/r/x", 1, 0}},
       true,
       {"/r/y -> /r/x #0", "/r/x #2"},
       1},
      {"order of the kept records",
       {{"/r/1", 1, 1}, {"/r/2", 2, 2}, {"/r/0", 2, 2}, {"/r/3", 3, 1}},
       false,
       {"/r/1 #1", "/r/0 #2", "/r/3 #1"},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkConfig cfg;
    cfg.collapse_hard_links = true;
    cfg.record_details = c.details;
    fill(cfg, c.files);
    ASSERT_EQ(dedupe_hard_links(cfg), Error::None);
    EXPECT_EQ(outcome(cfg), c.expected);
    // Counts files, not records: with details on, two names of one inode leave two records but
    // count as one file of 10 bytes.
    EXPECT_EQ(cfg.files_counted, c.counted);
    EXPECT_EQ(cfg.bytes_counted, c.counted * 10);
  }
}

// The two records share an inode but have sizes 3 and 4, so a total of 7 shows that both were
// counted.
TEST(HardLinks, WithoutCollapsingOnlyCounts) {
  WalkConfig cfg;
  fill(cfg, {{"/r/a", 1, 2, 3}, {"/r/b", 1, 2, 4}});
  ASSERT_EQ(dedupe_hard_links(cfg), Error::None);
  EXPECT_EQ(outcome(cfg), (std::vector<std::string>{"/r/a #2", "/r/b #2"}));
  EXPECT_EQ(cfg.files_counted, 2u);
  EXPECT_EQ(cfg.bytes_counted, 7u);
}

// The first call leaves /r/a alone. /r/c has the same inode and would be folded by another pass,
// yet it stays and the count remains 1. Records therefore have to be complete before the first
// call.
TEST(HardLinks, SecondCallChangesNothing) {
  WalkConfig cfg;
  cfg.collapse_hard_links = true;
  fill(cfg, {{"/r/a", 1, 2}, {"/r/b", 1, 2}});
  ASSERT_EQ(dedupe_hard_links(cfg), Error::None);
  fill(cfg, {{"/r/c", 1, 2}});
  ASSERT_EQ(dedupe_hard_links(cfg), Error::None);
  EXPECT_EQ(cfg.files.size(), 2u);
  EXPECT_EQ(cfg.files_counted, 1u);
}

TEST(HardLinks, SkippedSubfoldersCompleteTheTallies) {
  WalkConfig cfg;
  cfg.folder_tallies = {{"/r", 1, false}, {"/r/a", 0, false}, {"/r/a", 0, false}, {"/", 0, false}};
  // An entry marked true adds one skipped entry to its folder, so /r goes from 1 to 3; one marked
  // false sets had_error. "/nowhere" has no tally and is dropped, as the list must end up empty.
  cfg.incomplete = {{"/r", true}, {"/r", true}, {"/r/a", false}, {"/", true}, {"/nowhere", true}};
  ASSERT_EQ(dedupe_hard_links(cfg), Error::None);
  EXPECT_TRUE(cfg.incomplete.empty());
  const struct {
    uint32_t skipped;
    bool error;
  } expected[] = {{3, false}, {0, false}, {0, true}, {1, false}};  // of two "/r/a", the later
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(cfg.folder_tallies[i].skipped_entries, expected[i].skipped) << i;
    EXPECT_EQ(cfg.folder_tallies[i].had_error, expected[i].error) << i;
  }
}

TEST(HardLinks, WalkedHardLinksCollapse) {
  test::TempDir t;
  test::write_file(t / "a/x", "twelve bytes");
  test::write_file(t / "c/solo", "abc");
  ::mkdir((t / "b").c_str(), 0755);
  ASSERT_EQ(::link((t / "a/x").c_str(), (t / "b/x").c_str()), 0);
  for (bool details : {false, true}) {
    SCOPED_TRACE(details ? "details on" : "details off");
    WalkConfig cfg;
    cfg.collapse_hard_links = true;
    cfg.record_details = details;
    ASSERT_EQ(walk_root(cfg, t.path()), Error::None);
    ASSERT_EQ(dedupe_hard_links(cfg), Error::None);
    EXPECT_EQ(cfg.files.size(), details ? 3u : 2u);
    EXPECT_EQ(cfg.files_counted, 2u);
    // The linked content counts once: 12 bytes plus the 3 of c/solo.
    EXPECT_EQ(cfg.bytes_counted, 15u);
    // With details off b/x is no longer in the list, so this check takes effect in the second
    // round.
    for (const FileRecord& r : cfg.files) {
      if (r.path == t / "b/x") {
        EXPECT_EQ(cfg.files[r.identity.link_representative].path, t / "a/x");
      }
    }
  }
}

// Large lists are collapsed by several threads, each over a share of the keys: the outcome
// must be the one thread's, record for record.
TEST(HardLinks, ManyRecordsCollapseAsOneThreadDoes) {
  // A fixed seed gives the same records on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::vector<std::string> paths;
  std::vector<File> files;
  for (int i = 0; i < 50000; ++i) {
    paths.push_back("/r/d" + std::to_string(rng() % 300) + "/f" + std::to_string(rng() % 100000));
  }
  // A second loop, because growing the paths vector can move its strings and leave earlier c_str()
  // pointers dangling.
  for (int i = 0; i < 50000; ++i) {
    // Shared inodes lie below 2000 and the others above 10000, so the two kinds cannot meet. About
    // 16,667 records fall on 2000 inodes, some eight names for each.
    const uint64_t inode = i % 3 == 0 ? rng() % 2000 : 10000 + i;  // a third share 2000 inodes
    files.push_back({paths[i].c_str(), inode, static_cast<uint32_t>(1 + rng() % 3), 1});
  }
  for (bool details : {false, true}) {
    SCOPED_TRACE(details ? "details on" : "details off");
    std::vector<std::string> outcomes[3];
    uint64_t counted[3];
    // The third run asks for far more failed thread starts than its 8 threads, so the work must
    // still be finished without them. Without the test hooks it repeats the second run.
    const struct {
      uint32_t threads;
      int failing_starts;
    } runs[] = {{1, 0}, {8, 0}, {8, 1000}};
    for (int k = 0; k < 3; ++k) {
      WalkConfig cfg;
      cfg.collapse_hard_links = true;
      cfg.record_details = details;
      cfg.threads = runs[k].threads;
      cfg.parallel_post_walk = true;
      fill(cfg, files);
#ifdef MORVAST_TEST_HOOKS
      test_fail_next_thread_starts(runs[k].failing_starts);
#endif
      EXPECT_EQ(dedupe_hard_links(cfg), Error::None);
#ifdef MORVAST_TEST_HOOKS
      // Set back at once, so that failures not used up do not reach later thread starts.
      test_fail_next_thread_starts(0);
#endif
      outcomes[k] = outcome(cfg);
      counted[k] = cfg.files_counted;
    }
    std::set<uint64_t> inodes;
    for (const File& f : files) inodes.insert(f.inode);
    // Ties the first run to a count made independently; the other runs are compared with that run
    // alone.
    EXPECT_EQ(counted[0], inodes.size());
    for (int k = 1; k < 3; ++k) {
      EXPECT_EQ(counted[k], counted[0]);
      // A plain comparison keeps the 50,000-record lists out of the failure message.
      EXPECT_TRUE(outcomes[k] == outcomes[0]) << "run " << k;
    }
  }
}

}  // namespace
}  // namespace mv

/*
 * Builds scan runs by hand and checks what form_duplicate_groups makes of them: which files group,
 * how members and groups are ordered, and what the counters say. Each test turns Spec rows into
 * file records with a parallel identity entry, groups them without touching a disk, and compares
 * run.groups and run.counters with values worked out from the rows. Later tests compare threaded
 * results with a single-threaded reference and fail allocations one by one. Runs end with
 * scan_run_deinit, which has a test of its own for releasing memory and for being called twice.
 */
#include "scan/scan_results.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "counting_resource.h"
#include "util/engine_thread.h"

namespace mv {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// One row of test input. The path is a view, so the characters behind it must live until file()
// has run.
struct Spec {
  std::string_view path;
  uint64_t size;
  int64_t mtime;
  uint8_t content;  // first digest byte; 0 = no digest
  // Files left at 0 count as separate copies, even though they all carry the same value.
  uint64_t clone_identity = 0;
};

FileRecord file(const Spec& s) {
  FileRecord f;
  f.path = s.path;
  f.size = s.size;
  f.mtime = s.mtime;
  // With content 0 the record keeps has_digest unset. Otherwise two specs with equal content get
  // equal digests, because byte 31 is the same for all of them and only byte 0 varies.
  if (s.content != 0) {
    f.has_digest = true;
    f.digest[0] = s.content;
    f.digest[31] = 0x5a;
  }
  return f;
}

// Files and identities grow together, so the entry at index i of one belongs to index i of the
// other. Pushing to only one of them would shift the clone identities of all later files.
void add_file(ScanRun& run, const Spec& s) {
  run.files.push_back(file(s));
  run.identities.emplace_back().clone_identity = s.clone_identity;
}

void add_files(ScanRun& run, std::initializer_list<Spec> specs) {
  for (const Spec& s : specs) add_file(run, s);
}

std::vector<std::string> member_paths(const DuplicateGroup& g) {
  std::vector<std::string> out;
  for (const GroupMember& m : g.members) out.push_back(m.path.str());
  return out;
}

TEST(FormDuplicateGroups, OldestCopyFirst) {
  ScanRun run;
  add_files(run, {{"/r/c", 1000, 30, 1}, {"/r/a", 1000, 10, 1}, {"/r/b", 1000, 20, 1}});
  ASSERT_EQ(form_duplicate_groups(run), Error::None);

  ASSERT_EQ(run.groups.size(), 1u);
  const DuplicateGroup& g = run.groups[0];
  EXPECT_EQ(member_paths(g), (std::vector<std::string>{"/r/a", "/r/b", "/r/c"}));
  std::vector<int64_t> mtimes;
  for (const GroupMember& m : g.members) mtimes.push_back(m.mtime);
  EXPECT_EQ(mtimes, (std::vector<int64_t>{10, 20, 30}));
  EXPECT_EQ(g.size, 1000u);
  EXPECT_EQ(g.distinct_copies, 3u);
  // One copy is kept, so the savings are 1000 * (3 - 1) = 2000. The duplicate_files counter leaves
  // out one member in the same way and gives 2.
  EXPECT_EQ(g.savings, 2000u);
  EXPECT_EQ(g.digest[0], 1);
  EXPECT_EQ(run.counters.duplicate_groups, 1u);
  EXPECT_EQ(run.counters.duplicate_files, 2u);
  EXPECT_EQ(run.counters.space_savings, 2000u);
  scan_run_deinit(run);
}

TEST(FormDuplicateGroups, EqualTimesOrderByPathBytes) {
  ScanRun run;
  // 0xff sorts after ASCII: bytes compare unsigned.
  add_files(run, {{"/b", 5, 7, 1},
                  {"/a/\xff", 5, 7, 1},
                  {"/a/xy", 5, 7, 1},
                  {"/a/x", 5, 7, 1},
                  {"/a/x", 5, -3, 2},
                  {"/0", 5, 9, 2}});
  ASSERT_EQ(form_duplicate_groups(run), Error::None);
  // Content 1 has four 5-byte files and saves 15, content 2 has two and saves 5, so the larger
  // group comes first.
  ASSERT_EQ(run.groups.size(), 2u);
  EXPECT_EQ(member_paths(run.groups[0]),
            (std::vector<std::string>{"/a/x", "/a/xy", "/a/\xff", "/b"}));
  // Times are signed: the one before 1970 is the oldest.
  EXPECT_EQ(member_paths(run.groups[1]), (std::vector<std::string>{"/a/x", "/0"}));
  scan_run_deinit(run);
}

TEST(FormDuplicateGroups, GroupsBySavingsThenDigest) {
  ScanRun run;
  // Three 5000-byte savings from different sizes and member counts, ordered by digest.
  add_files(run, {{"/s1", 2500, 0, 0x03},
                  {"/s2", 2500, 0, 0x03},
                  {"/s3", 2500, 0, 0x03},
                  {"/n1", 9000, 0, 0x7f},
                  {"/n2", 9000, 0, 0x7f},
                  {"/z1", 5000, 0, 0x02},
                  {"/z2", 5000, 0, 0x02},
                  {"/f1", 1250, 0, 0x01},
                  {"/f2", 1250, 0, 0x01},
                  {"/f3", 1250, 0, 0x01},
                  {"/f4", 1250, 0, 0x01},
                  {"/f5", 1250, 0, 0x01}});
  ASSERT_EQ(form_duplicate_groups(run), Error::None);
  // The savings are 9000 * 1 for n, 1250 * 4 for f, 5000 * 1 for z and 2500 * 2 for s. The last
  // three tie at 5000, and their first digest bytes 1, 2 and 3 settle the order. All times are
  // equal, so the first member is the one with the lowest path.
  std::vector<std::pair<uint64_t, std::string>> order;
  for (const DuplicateGroup& g : run.groups) order.emplace_back(g.savings, g.members[0].path.str());
  EXPECT_EQ(order, (std::vector<std::pair<uint64_t, std::string>>{
                       {9000, "/n1"}, {5000, "/f1"}, {5000, "/z1"}, {5000, "/s1"}}));
  EXPECT_EQ(run.counters.duplicate_groups, 4u);
  // Each group leaves out one member: 1 + 4 + 1 + 2 = 8.
  EXPECT_EQ(run.counters.duplicate_files, 8u);
  EXPECT_EQ(run.counters.space_savings, 24000u);
  scan_run_deinit(run);
}

TEST(FormDuplicateGroups, OneGroupPerContentOfASize) {
  ScanRun run;
  // The two contents alternate within one size, so members of a group are not neighbours in the
  // input. Both groups save 64, which leaves the digest to put content 3 before content 4.
  add_files(run, {{"/a", 64, 1, 3}, {"/b", 64, 2, 4}, {"/c", 64, 3, 3}, {"/d", 64, 4, 4}});
  ASSERT_EQ(form_duplicate_groups(run), Error::None);
  ASSERT_EQ(run.groups.size(), 2u);
  EXPECT_EQ(member_paths(run.groups[0]), (std::vector<std::string>{"/a", "/c"}));
  EXPECT_EQ(member_paths(run.groups[1]), (std::vector<std::string>{"/b", "/d"}));
  for (const DuplicateGroup& g : run.groups) EXPECT_EQ(g.savings, 64u);
  scan_run_deinit(run);
}

TEST(FormDuplicateGroups, FilesThatFormNoGroup) {
  // Each row holds a pair that must stay ungrouped for the reason in why. The empty files have
  // min_size 0, so the lower bound is not what keeps them out.
  const struct {
    const char* why;
    uint64_t min_size, max_size;
    Spec a, b;
    bool extra_link = false;
  } cases[] = {
      // Folder analysis gives small files digests; the bounds still keep them out of groups.
      {"below min_size", 1000, 0, {"/a", 10, 0, 1}, {"/b", 10, 0, 1}},
      {"above max_size", 1, 100, {"/a", 101, 0, 1}, {"/b", 101, 0, 1}},
      {"empty files", 0, 0, {"/a", 0, 0, 1}, {"/b", 0, 0, 1}},
      {"one without digest", 1, 0, {"/a", 10, 0, 1}, {"/b", 10, 0, 0}},
      {"different sizes", 1, 0, {"/a", 10, 0, 1}, {"/b", 11, 0, 1}},
      {"extra hard link", 1, 0, {"/a", 10, 0, 1}, {"/b", 10, 0, 1}, true},
  };
  for (const auto& c : cases) {
    ScanRun run;
    run.config.settings.min_size = c.min_size;
    run.config.settings.max_size = c.max_size;
    add_files(run, {c.a, c.b});
    // Only the second file is marked, which leaves a single file able to form a group.
    run.files[1].is_extra_link = c.extra_link;
    ASSERT_EQ(form_duplicate_groups(run), Error::None);
    EXPECT_TRUE(run.groups.empty()) << c.why;
    EXPECT_EQ(run.counters.duplicate_groups, 0u) << c.why;
    scan_run_deinit(run);
  }
  // On the bounds themselves the files still group.
  ScanRun run;
  // Both bounds are inclusive: size 10 passes with the minimum and the maximum at 10.
  run.config.settings.min_size = 10;
  run.config.settings.max_size = 10;
  add_files(run, {{"/a", 10, 0, 1}, {"/b", 10, 0, 1}});
  ASSERT_EQ(form_duplicate_groups(run), Error::None);
  EXPECT_EQ(run.groups.size(), 1u);
  scan_run_deinit(run);
}

TEST(FormDuplicateGroups, ClonesCountAsOneCopy) {
  ScanRun run;
  // Identity 7 is shared by two members, 9 by one only: only 7 makes a clone number.
  add_files(
      run,
      {{"/a", 100, 1, 1, 9}, {"/b", 100, 2, 1, 7}, {"/c", 100, 3, 1, 0}, {"/d", 100, 4, 1, 7}});
  ASSERT_EQ(form_duplicate_groups(run), Error::None);
  ASSERT_EQ(run.groups.size(), 1u);
  const DuplicateGroup& g = run.groups[0];
  std::vector<uint32_t> ids;
  for (const GroupMember& m : g.members) ids.push_back(m.clone_id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 0, 1}));
  // The clones /b and /d count as one copy beside /a and /c, giving 3 copies and savings of 100 *
  // (3 - 1) = 200.
  EXPECT_EQ(g.distinct_copies, 3u);
  EXPECT_EQ(g.savings, 200u);
  // This counter goes by members, not by distinct copies: 4 - 1 = 3, clones included.
  EXPECT_EQ(run.counters.duplicate_files, 3u);
  scan_run_deinit(run);
}

TEST(FormDuplicateGroups, SavingsSaturate) {
  ScanRun run;
  const uint64_t huge = uint64_t{1} << 63;
  add_files(run, {{"/a", huge, 0, 1},
                  {"/b", huge, 0, 1},
                  {"/c", huge, 0, 1},
                  {"/d", huge - 1, 0, 2},
                  {"/e", huge - 1, 0, 2}});
  ASSERT_EQ(form_duplicate_groups(run), Error::None);
  ASSERT_EQ(run.groups.size(), 2u);
  // Two spare copies of 2^63 bytes make 2^64, one more than uint64_t can hold, so the value stops
  // at the maximum instead of wrapping to 0. The total below must also stay there when the second
  // group's savings are added.
  EXPECT_EQ(run.groups[0].savings, kMax);
  EXPECT_EQ(run.groups[1].savings, huge - 1);
  EXPECT_EQ(run.counters.space_savings, kMax);
  scan_run_deinit(run);
}

TEST(FormDuplicateGroups, ManyFilesGiveTheSameGroupsOnOneThreadAndOnSeveral) {
  // Enough files for the grouping to split the work between threads; sizes, contents, times
  // and clone identities repeat at different periods, so groups of every shape occur, also
  // size runs that a split could cut through.
  std::vector<std::string> paths;
  // The factor and 30011 share no divisor and i stays below 30011, so all paths differ while their
  // order is unrelated to the index. They are kept in a vector because Spec only views them.
  for (uint64_t i = 0; i < 30000; ++i) paths.push_back("/t/" + std::to_string(i * 7919 % 30011));
  // Builds the same files on every call and returns the groups as text, so two calls differ only
  // in thread count and in whether a size order is passed.
  auto scan = [&](uint32_t threads, bool by_size) {
    ScanRun run;
    run.config.settings.threads = threads;
    for (uint64_t i = 0; i < paths.size(); ++i) {
      // File 8, for example, gets size 1 + 8 + 2 = 11 and content 1 + 0 = 1. Every fifth file has
      // no digest, and every thirteenth carries clone identity 1 or 2.
      const uint64_t size = 1 + i % 1500 + (i % 7 == 0 ? 0 : i % 3);
      const auto content = static_cast<uint8_t>(i % 5 == 0 ? 0 : 1 + i % 4);
      add_file(run, {paths[i], size, static_cast<int64_t>(i % 11), content,
                     i % 13 == 0 ? 1 + i % 2 : 0});
    }
    std::vector<uint32_t> order;
    if (by_size) {
      for (uint32_t i = 0; i < run.files.size(); ++i) order.push_back(i);
      // The order holds indexes into run.files, not records. The stable sort keeps files of equal
      // size in index order.
      std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return run.files[a].size < run.files[b].size;
      });
    }
    EXPECT_EQ(by_size ? form_duplicate_groups(run, order) : form_duplicate_groups(run),
              Error::None);
    std::vector<std::string> out;
    for (const DuplicateGroup& g : run.groups) {
      // One line per group takes in size, savings, first digest byte, member order and clone
      // numbers, so comparing the vectors compares all of these as well as the order of the
      // groups.
      std::string line = std::to_string(g.size) + " " + std::to_string(g.savings) + " " +
                         std::to_string(g.digest[0]) + ":";
      for (const GroupMember& m : g.members) {
        line.append(" ").append(std::string(m.path)).append("/");
        line.append(std::to_string(m.clone_id));
      }
      out.push_back(line);
    }
    EXPECT_EQ(run.counters.duplicate_groups, out.size());
    scan_run_deinit(run);
    return out;
  };
  const std::vector<std::string> one = scan(1, false);
  // Guards the comparisons below against passing on empty or nearly empty results.
  EXPECT_GT(one.size(), 1000u);
  EXPECT_EQ(scan(4, false), one);
  EXPECT_EQ(scan(8, true), one);
  EXPECT_EQ(scan(1, true), one);
#ifdef MORVAST_TEST_HOOKS
  test_fail_next_thread_starts(1);  // no thread starts: the calling thread plans every slice
  EXPECT_EQ(scan(8, true), one);
  // The hook is global to the process, so it is cleared before other tests start threads.
  test_fail_next_thread_starts(0);
#endif
}

TEST(FormDuplicateGroups, OutOfMemoryAnywhereIsReportedAndReleased) {
  // Fail each allocation in turn: every attempt either succeeds or reports OutOfMemory, and
  // deinit gives back everything, also the groups formed before the failure.
  // Allocations 0 and 1 are the test's own reserves below.
  for (size_t fail_from = 2;; ++fail_from) {
    test::CountingResource memory(fail_from);
    Error error;
    {
      ScanRun run(&memory);
      // Room for all six records up front means neither vector reallocates while they are added.
      run.files.reserve(6);
      run.identities.reserve(6);
      for (const Spec& s : {Spec{"/a", 8, 1, 1}, Spec{"/b", 8, 2, 1}, Spec{"/c", 9, 1, 2},
                            Spec{"/d", 9, 2, 2}, Spec{"/e", 9, 3, 2, 5}, Spec{"/f", 9, 4, 2, 5}}) {
        add_file(run, s);
      }
      error = form_duplicate_groups(run);
      if (error == Error::None) {
        // The pair of size 8 and the four files of size 9 form the two groups.
        EXPECT_EQ(run.groups.size(), 2u);
      } else {
        EXPECT_EQ(error, Error::OutOfMemory);
      }
      scan_run_deinit(run);
      // Checked while the run still exists, so the memory must have come back through
      // scan_run_deinit and not through the destructor.
      EXPECT_EQ(memory.outstanding(), 0u) << "after failing allocation " << fail_from;
    }
    if (error == Error::None) break;
    // Stops the loop if grouping never succeeds. Reaching a success before this limit is what ends
    // the test normally.
    ASSERT_LT(fail_from, 200u);
  }
}

TEST(ScanRunDeinit, GivesBackEverythingTheRunHolds) {
  test::CountingResource memory;
  ScanRun run(&memory);
  add_files(run, {{"/a", 8, 1, 1}, {"/b", 8, 2, 1}});
  run.skip_records.push_back(SkipRecord{"/c", SkipReason::Denied, false});
  // The Arena object comes from make_unique, not from the counting resource, so its release shows
  // in the path_arenas check below and not in outstanding().
  run.path_arenas.push_back(std::make_unique<Arena>());
  ASSERT_EQ(form_duplicate_groups(run), Error::None);
  run.dir_analysis.result_arena = std::make_unique<std::pmr::monotonic_buffer_resource>(&memory);
  // A monotonic resource takes memory from its upstream only when asked, so this allocation gives
  // the deinit something to return.
  EXPECT_NE(run.dir_analysis.result_arena->allocate(100), nullptr);
  run.dir_analysis_present = true;
  // Without memory held at this point, the zero expected after the deinit would prove nothing.
  ASSERT_GT(memory.outstanding(), 0u);

  scan_run_deinit(run);
  EXPECT_EQ(memory.outstanding(), 0u);
  EXPECT_TRUE(run.files.empty() && run.groups.empty() && run.path_arenas.empty());
  EXPECT_FALSE(run.dir_analysis_present);
  scan_run_deinit(run);  // again, as after a run that failed part-way: nothing to free
}

}  // namespace
}  // namespace mv

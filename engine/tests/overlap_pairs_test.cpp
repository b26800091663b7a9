/*
 * Checks which folders are reported as overlapping pairs and what is said about each side. The
 * tests describe files and folders through FolderRecords, where files with the same content label
 * count as equal; analysed runs the analysis on them, and the pairs found are compared by path,
 * then in some tests by relation and counts. Within a pair the smaller path comes first, so a and
 * b follow path order, not the order of building.
 */
#include "scan/overlap_pairs.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "folder_records.h"

namespace mv {
namespace {

using test::FolderRecords;
using test::numbered;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// ASSERT macros need a function returning void, so a failure is recorded with EXPECT and an empty
// analysis is returned. Callers that read overlaps[0] assert the list of pairs first and stop
// there.
DirAnalysis analysed(const FolderRecords& r, DirAnalysisLimits limits = {}) {
  auto analysis = r.analyse(false, limits);
  EXPECT_TRUE(analysis.ok());
  return analysis.ok() ? std::move(analysis).value() : DirAnalysis{};
}

TEST(OverlapPairs, Relations) {
  const struct {
    const char* name;
    std::function<void(FolderRecords&)> build;
    OverlapRelation relation;
    // Counts files whose content the other side lacks, not missing copies: two files with content
    // X in /A need a single X in /B, so a_only is 0.
    uint64_t a_only;
    uint64_t b_only;
  } cases[] = {
      {"b holds more",
       [](FolderRecords& r) {
         r.tree("/A", {{"x", "X"}, {"y", "Y"}, {"z", "Z"}});
         r.tree("/B", {{"x", "X"}, {"y", "Y"}, {"z", "Z"}, {"w", "W"}});
       },
       OverlapRelation::a_in_b, 0, 1},
      {"a holds more",
       [](FolderRecords& r) {
         r.tree("/A", {{"x", "X"}, {"y", "Y"}, {"z", "Z"}, {"w", "W"}});
         r.tree("/B", {{"x", "X"}, {"y", "Y"}, {"z", "Z"}});
       },
       OverlapRelation::b_in_a, 1, 0},
      {"same contents under other names",
       [](FolderRecords& r) {
         r.tree("/A", {{"x1", "X"}, {"y1", "Y"}});
         r.tree("/B", {{"x2", "X"}, {"sub/y2", "Y"}});
       },
       OverlapRelation::same_content, 0, 0},
      {"hard links of files never read share their content",
       [](FolderRecords& r) {
         r.folder("/A");
         const uint32_t f1 = r.unread("/A/f1", 1, 1);
         const uint32_t f2 = r.unread("/A/f2", 1, 2);
         r.folder("/B");
         // Unread files have no content to compare, so each link in /B is tied to its file in /A
         // by that file's index. The link's own index addresses both files and identities.
         for (uint32_t rep : {f1, f2}) {
           const uint32_t link = r.unread(test::numbered("/B/g", static_cast<int>(rep)), 1, 0);
           r.files[link].is_extra_link = true;
           r.identities[link].link_representative = rep;
         }
       },
       OverlapRelation::same_content, 0, 0},
      {"two copies on one side need one on the other",
       [](FolderRecords& r) {
         r.tree("/A", {{"x1", "X"}, {"x2", "X"}});
         r.tree("/B", {{"x", "X"}, {"y", "Y"}});
       },
       OverlapRelation::a_in_b, 0, 1},
      {"an incomplete side is never full",
       [](FolderRecords& r) {
         // The true marks /A as incomplete. Every recorded file is shared and both counts are 0,
         // but /A may hold more than was recorded, so only /B can be called contained.
         r.folder("/A", 0, true);
         r.tree("/A", {{"x", "X"}, {"y", "Y"}, {"z", "Z"}});
         r.tree("/B", {{"x", "X"}, {"y", "Y"}, {"z", "Z"}});
       },
       OverlapRelation::b_in_a, 0, 0},
      {"two incomplete sides only overlap",
       [](FolderRecords& r) {
         r.folder("/A", 0, true);
         r.tree("/A", {{"x", "X"}, {"y", "Y"}});
         r.folder("/B", 0, true);
         r.tree("/B", {{"x", "X"}, {"y", "Y"}});
       },
       OverlapRelation::overlap, 0, 0},
      {"each side holds something of its own",
       [](FolderRecords& r) {
         r.tree("/A", {{"x", "X"}, {"y", "Y"}, {"p", "P"}});
         r.tree("/B", {{"x", "X"}, {"y", "Y"}, {"q", "Q"}});
       },
       OverlapRelation::overlap, 1, 1},
  };
  for (const auto& c : cases) {
    FolderRecords r;
    c.build(r);
    const DirAnalysis analysis = analysed(r);
    ASSERT_EQ(test::pair_paths(analysis), (Pairs{{"/A", "/B"}})) << c.name;
    const OverlapPair& pair = analysis.overlaps[0];
    EXPECT_EQ(pair.relation, c.relation) << c.name;
    EXPECT_EQ(pair.a.only_count, c.a_only) << c.name;
    EXPECT_EQ(pair.b.only_count, c.b_only) << c.name;
  }
}

TEST(OverlapPairs, WhichFoldersPair) {
  const struct {
    const char* name;
    std::function<void(FolderRecords&)> build;
    Pairs pairs;
  } cases[] = {
      {"one shared content is too few",
       [](FolderRecords& r) {
         r.tree("/A", {{"x", "X"}, {"p", "P"}});
         r.tree("/B", {{"x", "X"}, {"q", "Q"}});
       },
       {}},
      {"a folder inside another",
       [](FolderRecords& r) {
         r.tree("/T", {{"A/x", "X"}, {"A/y", "Y"}, {"A/sub/x2", "X"}, {"A/sub/y2", "Y"}});
       },
       {}},
      {"the root folder holds every path, linked or not",
       [](FolderRecords& r) {
         r.folder("/");
         r.file("/x", "X");
         r.file("/y", "Y");
         r.tree("/m/s", {{"x", "X"}, {"y", "Y"}});
       },
       {}},
      {"a content held by 33 files seeds nothing",
       [](FolderRecords& r) {
         // 17 and 16 copies make 33, one more than the 32 that ThirtyTwoCopiesStillSeedAPair shows
         // to be still allowed.
         for (int i = 0; i < 17; ++i) r.tree("/A", {{numbered("a", i), "C"}});
         for (int i = 0; i < 16; ++i) r.tree("/B", {{numbered("b", i), "C"}});
       },
       {}},
      {"version-control folders are climbed through but never paired",
       [](FolderRecords& r) {
         // The objects folders match 2 of 2 and /r and /s only 2 of 3, yet the outer pair is the
         // one reported, since folders in .git are left out as pairs.
         r.tree("/r", {{".git/objects/x", "X"}, {".git/objects/y", "Y"}, {"own", "R"}});
         r.tree("/s", {{".git/objects/x2", "X"}, {".git/objects/y2", "Y"}, {"own", "S"}});
       },
       {{"/r", "/s"}}},
  };
  for (const auto& c : cases) {
    FolderRecords r;
    c.build(r);
    EXPECT_EQ(test::pair_paths(analysed(r)), c.pairs) << c.name;
  }
}

TEST(OverlapPairs, ThirtyTwoCopiesStillSeedAPair) {
  FolderRecords r;
  for (int i = 0; i < 16; ++i) r.tree("/A", {{numbered("a", i), "C"}});
  for (int i = 0; i < 16; ++i) r.tree("/B", {{numbered("b", i), "C"}});
  const DirAnalysis analysis = analysed(r);
  ASSERT_EQ(test::pair_paths(analysis), (Pairs{{"/A", "/B"}}));
  EXPECT_EQ(analysis.overlaps[0].relation, OverlapRelation::same_content);
  // Counted in files, not in distinct contents: one content in 16 files on each side gives 16, and
  // so passes the minimum that a single shared file misses.
  EXPECT_EQ(analysis.overlaps[0].a.shared_files, 16u);
}

TEST(OverlapPairs, SubfolderPairMustBeatItsParentsPair) {
  // /P/A and /Q/B share all ten contents (score 1); /P and /Q add `direct` files each, of
  // which `shared` are common, giving the parents' pair (10 + shared) / (10 + direct).
  const struct {
    int direct;
    int shared;
    Pairs pairs;
  } cases[] = {
      {0, 0, {{"/P", "/Q"}}},                      // parents hold nothing else: same score
      {54, 53, {{"/P", "/Q"}}},                    // 63/64: within 0.02
      {54, 52, {{"/P", "/Q"}, {"/P/A", "/Q/B"}}},  // 62/64: more than 0.02 below
      {54, 10, {{"/P/A", "/Q/B"}}},                // 20/64: the parents are no candidate
  };
  for (const auto& c : cases) {
    FolderRecords r;
    for (int i = 0; i < 10; ++i) {
      r.tree("/P", {{numbered("A/a", i), numbered("K", i)}});
      r.tree("/Q", {{numbered("B/b", i), numbered("K", i)}});
    }
    // With direct 54 and shared 52, files 0 to 51 have equal contents on both sides and the last
    // two differ, so the parents share 62 of 64. That is about 0.969, or 0.031 below the
    // subfolders' score of 1, and both pairs are reported.
    for (int i = 0; i < c.direct; ++i) {
      r.tree("/P", {{numbered("d", i), numbered(i < c.shared ? "S" : "P", i)}});
      r.tree("/Q", {{numbered("d", i), numbered(i < c.shared ? "S" : "Q", i)}});
    }
    EXPECT_EQ(test::pair_paths(analysed(r)), c.pairs) << c.direct << "/" << c.shared;
  }
}

TEST(OverlapPairs, IdenticalSetIsReportedThroughItsRepresentative) {
  FolderRecords r;
  // The larger path is added first, so the expected /X1 shows that the smaller path represents the
  // set, not the first one met.
  r.tree("/X2", {{"a", "A"}, {"b", "B"}, {"c", "C"}});
  r.tree("/X1", {{"a", "A"}, {"b", "B"}, {"c", "C"}});
  r.tree("/Y", {{"a2", "A"}, {"b2", "B"}, {"c2", "C"}, {"d", "D"}});
  const DirAnalysis analysis = analysed(r);
  ASSERT_EQ(test::pair_paths(analysis), (Pairs{{"/X1", "/Y"}}));
  const OverlapPair& pair = analysis.overlaps[0];
  EXPECT_EQ(pair.relation, OverlapRelation::a_in_b);
  EXPECT_EQ(pair.a.identical_copies, 2u);
  EXPECT_EQ(pair.b.identical_copies, 1u);
  EXPECT_EQ(pair.a.files, 3u);
  EXPECT_EQ(pair.a.shared_files, 3u);
  EXPECT_EQ(pair.a.shared_bytes, 3u);
  EXPECT_EQ(pair.b.files, 4u);
  EXPECT_EQ(pair.b.bytes, 4u);
  ASSERT_EQ(pair.b.only.size(), 1u);
  EXPECT_EQ(pair.b.only[0], "/Y/d");
}

TEST(OverlapPairs, OnlyListKeepsTheSmallestPaths) {
  FolderRecords r;
  r.tree("/A", {{"x", "X"}, {"y", "Y"}});
  std::vector<std::string> only;
  for (int k = 0; k < 150; ++k) {
    // 37 and 150 have no common factor, so each number from 0 to 149 comes up once: 0, 37, 74,
    // 111, 148, 35 and so on.
    const int i = k * 37 % 150;  // offered out of order
    char name[32];
    std::snprintf(name, sizeof(name), "s%d/f%03d", i % 3, i);
    r.tree("/A", {{name, numbered("O", i)}});
    only.push_back(std::string("/A/") + name);
  }
  r.tree("/B", {{"x2", "X"}, {"y2", "Y"}});
  const DirAnalysis analysis = analysed(r);
  ASSERT_EQ(test::pair_paths(analysis), (Pairs{{"/A", "/B"}}));
  const PairSide& a = analysis.overlaps[0].a;
  EXPECT_EQ(analysis.overlaps[0].relation, OverlapRelation::b_in_a);
  EXPECT_EQ(a.only_count, 150u);
  std::sort(only.begin(), only.end());
  // only_count stays at 150 while the list stops at 100. Each of s0, s1 and s2 holds 50 files, so
  // the sorted hundred is all of s0 and s1.
  only.resize(100);
  EXPECT_EQ(std::vector<std::string>(a.only.begin(), a.only.end()), only);
}

TEST(OverlapPairs, OrderAndCaps) {
  FolderRecords r;
  r.folder("/w");
  // With 100 bytes a file, /w and /x share 200 bytes and lead the result, although their paths
  // sort after /k.
  r.file("/w/g1", "G1", 100);
  r.file("/w/g2", "G2", 100);
  r.folder("/x");
  r.file("/x/h1", "G1", 100);
  r.file("/x/h2", "G2", 100);
  r.tree("/k", {{"c1", "C1"}, {"c2", "C2"}, {"d1", "D1"}, {"d2", "D2"}});
  r.tree("/y", {{"c1y", "C1"}, {"c2y", "C2"}});
  r.tree("/z", {{"d1z", "D1"}, {"d2z", "D2"}});
  r.tree("/m", {{"e1", "E1"}, {"e2", "E2"}});
  r.tree("/n", {{"e1n", "E1"}, {"e2n", "E2"}});
  r.tree("/u", {{"f1", "F1"}, {"f2", "F2"}, {"u", "U"}});  // scores 2/3
  r.tree("/v", {{"f1v", "F1"}, {"f2v", "F2"}, {"v", "V"}});
  const struct {
    // Also bounds how many candidates are measured. With 2, /w and /x are still measured and then
    // lead by shared bytes; with 1, /k with /y and /k with /z come before them at the same score,
    // so they drop out.
    uint64_t max_overlaps;
    // With room for one candidate, the pair met first still collects its second shared file;
    // without that it would fall below the two files a pair needs.
    uint64_t max_pair_candidates;
    Pairs pairs;
  } cases[] = {
      {500, 2000000, {{"/w", "/x"}, {"/k", "/y"}, {"/k", "/z"}, {"/m", "/n"}, {"/u", "/v"}}},
      {2, 2000000, {{"/w", "/x"}, {"/k", "/y"}}},
      // Only the two best candidates (score, then paths) are measured.
      {1, 2000000, {{"/k", "/y"}}},
      {500, 1, {{"/w", "/x"}}},  // the first pair met keeps counting
  };
  for (const auto& c : cases) {
    DirAnalysisLimits limits;
    limits.max_overlaps = c.max_overlaps;
    limits.max_pair_candidates = c.max_pair_candidates;
    EXPECT_EQ(test::pair_paths(analysed(r, limits)), c.pairs)
        << c.max_overlaps << "/" << c.max_pair_candidates;
  }
}

TEST(OverlapPairs, DeepChainsPairOnlyAtTheirTops) {
  FolderRecords r;
  for (const char* top : {"/d1", "/d2"}) {
    std::string chain = top;
    for (int i = 0; i < 10000; ++i) chain += "/c";
    const std::string_view all = r.keep(chain);
    // Ends at 3 for "/d1" and 2 further for each "/c", giving 10001 folders. The views must not
    // point into chain, which is gone before the analysis runs.
    for (size_t end = 3; end <= chain.size(); end += 2) r.tallies.push_back({all.substr(0, end)});
    r.file(chain + "/x", "X");
    r.file(chain + "/y", "Y");
    if (top == std::string("/d1")) r.file(chain + "/z", "Z");
  }
  const DirAnalysis analysis = analysed(r);
  // Any level of one chain shares x and y with any level of the other, about 100 million
  // combinations. Only the tops may remain.
  ASSERT_EQ(test::pair_paths(analysis), (Pairs{{"/d1", "/d2"}}));
  EXPECT_EQ(analysis.overlaps[0].relation, OverlapRelation::b_in_a);
}

}  // namespace
}  // namespace mv

/*
 * Checks the folder analysis on scan records held in memory: which folders are reported as
 * identical, with what figures and in what order, and which count as incomplete. Most tests fill a
 * FolderRecords, call analyse once the records are in place, and compare the reported paths with a
 * literal list. One test hashes real files with outside programs to check the digest encoding. The
 * rest cover extreme shapes, equal answers from one and several threads, the guard on entry
 * counts, and failing allocations.
 */
#include "scan/directory_analysis.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory_resource>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "folder_records.h"
#include "test_support.h"
#include "util/format.h"

namespace mv {
namespace {

using test::FolderRecords;
using Sets = std::vector<std::vector<std::string>>;

TEST(DirectoryAnalysis, NoFoldersGiveAnEmptyAnalysis) {
  FolderRecords r;
  r.file("/loose.txt", "A");  // a root file has no folder
  // The input is not empty, so the zero counts below show that folders come from the folder
  // records and are not made up from file paths.
  auto analysis = r.analyse();
  ASSERT_TRUE(analysis.ok());
  EXPECT_EQ(analysis->dirs_analyzed, 0u);
  EXPECT_EQ(analysis->dirs_incomplete, 0u);
  EXPECT_TRUE(analysis->sets.empty());
  EXPECT_TRUE(analysis->overlaps.empty());
}

// Each case builds its own records and names the sets it expects; an empty list means that no set
// may be reported.
TEST(DirectoryAnalysis, WhichFoldersFormSets) {
  const struct {
    const char* name;
    std::function<void(FolderRecords&)> build;
    Sets sets;
  } cases[] = {
      {"twin trees are reported at their tops only",
       [](FolderRecords& r) {
         // The x folders match each other and so do the y folders, but the match of /r1 and /r2
         // already implies both, so neither gets a set of its own.
         r.tree("/r1", {{"x/a.txt", "A"}, {"y/b.txt", "B"}});
         r.tree("/r2", {{"x/a.txt", "A"}, {"y/b.txt", "B"}});
       },
       {{"/r1", "/r2"}}},
      {"twins in one parent form a set though the parent has none",
       [](FolderRecords& r) {
         r.tree("/p", {{"a/f", "A"}, {"b/f", "A"}, {"c.txt", "C"}});
       },
       {{"/p/a", "/p/b"}}},
      {"a renamed file breaks the set",
       [](FolderRecords& r) {
         // Both x folders hold contents A and B, but B is named b.txt in one and c.txt in the
         // other. Names count, so neither the x folders nor their tops match.
         r.tree("/r1", {{"x/a.txt", "A"}, {"x/b.txt", "B"}});
         r.tree("/r2", {{"x/a.txt", "A"}, {"x/c.txt", "B"}});
       },
       {}},
      {"empty folders and folders of links only are never identical",
       [](FolderRecords& r) {
         // The two trees have the same shape and would match if compared entry by entry; having no
         // file below them is what keeps them out.
         for (const char* top : {"/e1", "/e2"}) {
           r.folder(top);
           r.folder(std::string(top) + "/sub");
         }
         for (const char* top : {"/l1", "/l2"}) {
           r.folder(top);
           r.link(std::string(top) + "/x", "target");
         }
       },
       {}},
      {"an extra hard link counts as its representative's content",
       [](FolderRecords& r) {
         r.folder("/h1");
         const uint32_t first = r.file("/h1/f", "A");
         r.folder("/h2");
         // The record has no digest and an identity unlike that of /h1/f. Only the two assignments
         // below tie it to content A; without them /h1 and /h2 would differ.
         const uint32_t extra = r.unread("/h2/f", 1, 9);
         r.files[extra].is_extra_link = true;
         // The representative is an index into the files, and files and identities run in
         // parallel, so one index serves both.
         r.identities[extra].link_representative = first;
       },
       {{"/h1", "/h2"}}},
      {"link texts are part of the digest",
       [](FolderRecords& r) {
         // All three folders hold the same file and a link of the same name. Only the target text
         // differs, so /l1 stays out while /l2 and /l3 match.
         r.tree("/l1", {{"f", "A"}});
         r.link("/l1/x", "one");
         r.tree("/l2", {{"f", "A"}});
         r.link("/l2/x", "two");
         r.tree("/l3", {{"f", "A"}});
         r.link("/l3/x", "two");
       },
       {{"/l2", "/l3"}}},
      {"an excluded entry leaves its folder complete and is counted",
       [](FolderRecords& r) {
         // The 1 is the folder's own number of left-out entries. It is reported as a figure and
         // does not enter the comparison, so /r1 still matches /r2.
         r.folder("/r1", 1);
         r.file("/r1/f", "A");
         r.skip("/r1/node_modules", SkipReason::Excluded);
         r.tree("/r2", {{"f", "A"}});
       },
       {{"/r1", "/r2"}}},
      {"a mount of another volume leaves its folder and those above unseen",
       [](FolderRecords& r) {
         r.tree("/a", {{"b/f", "A"}});
         // The files of /a and /c agree, so only this record can prevent a set: it makes /a/b
         // incomplete and, through it, /a.
         r.skip("/a/b/mnt", SkipReason::OtherVolume);
         r.tree("/c", {{"b/f", "A"}});
       },
       {}},
      {"an unreadable subfolder leaves its parent unseen",
       [](FolderRecords& r) {
         r.tree("/a", {{"f", "A"}});
         // Both trees have a subfolder of the same name with nothing recorded in it. The flag for
         // unreadable is the only difference, and it must be enough to keep /a and /c apart.
         r.folder("/a/locked", 0, true);
         r.tree("/c", {{"f", "A"}});
         r.folder("/c/locked");
       },
       {}},
  };
  for (const auto& c : cases) {
    FolderRecords r;
    c.build(r);
    auto analysis = r.analyse();
    ASSERT_TRUE(analysis.ok()) << c.name;
    EXPECT_EQ(test::set_paths(*analysis), c.sets) << c.name;
  }
}

// With no digest to compare, two unread files are equal only when device and inode both agree.
// Against 1:5, the case 1:6 differs in inode alone and 2:5 in device alone.
TEST(DirectoryAnalysis, UnreadFilesCompareByDeviceAndInode) {
  const struct {
    uint64_t device;
    uint64_t inode;
    bool forms_set;
  } cases[] = {{1, 5, true}, {1, 6, false}, {2, 5, false}};
  for (const auto& c : cases) {
    FolderRecords r;
    r.folder("/u1");
    r.unread("/u1/f", 1, 5);
    r.folder("/u2");
    r.unread("/u2/f", c.device, c.inode);
    auto analysis = r.analyse();
    ASSERT_TRUE(analysis.ok());
    const Sets expected = c.forms_set ? Sets{{"/u1", "/u2"}} : Sets{};
    EXPECT_EQ(test::set_paths(*analysis), expected) << c.device << ":" << c.inode;
  }
}

TEST(DirectoryAnalysis, VersionControlFoldersNeverFormSets) {
  const struct {
    const char* component;
    bool forms_set;
  } cases[] = {{".git", false}, {".svn", false}, {".hg", false}, {".gitx", true}, {".bzr", true}};
  for (const auto& c : cases) {
    FolderRecords r;
    // The parents differ, so only the folders below them could form a set.
    const std::string objects = std::string(c.component) + "/objects/";
    // For an ordinary name the set is reported at the component itself, not at objects below it.
    // For a version control name the objects folders must stay unreported too, although they are
    // identical.
    r.tree("/r", {{objects + "a", "A"}, {objects + "b", "B"}, {"own", "R"}});
    r.tree("/s", {{objects + "a", "A"}, {objects + "b", "B"}, {"own", "S"}});
    auto analysis = r.analyse();
    ASSERT_TRUE(analysis.ok());
    const Sets expected =
        c.forms_set ? Sets{{"/r/" + std::string(c.component), "/s/" + std::string(c.component)}}
                    : Sets{};
    EXPECT_EQ(test::set_paths(*analysis), expected) << c.component;
  }
}

TEST(DirectoryAnalysis, SetFiguresAndOrder) {
  FolderRecords r;
  // The /b folders are added before the /a folders, so the order expected below cannot come from
  // the order of input.
  for (const char* top : {"/b1", "/b2"}) r.tree(top, {{"f", "0123456789"}});
  for (const char* top : {"/a1", "/a2"}) r.tree(top, {{"f", "abcdefghij"}});
  // Newest file below the top, and left-out entries on one side only.
  r.folder("/c1", 1);
  // The newest time of /c1 has to come from sub/g, 300 against 100 for its own file; in /c2 and
  // /c3 the file at the top is the newer one, 200 against 50.
  r.file("/c1/f", "C", 10, 100);
  r.folder("/c1/sub", 2);
  r.file("/c1/sub/g", "D", 10, 300);
  for (const char* top : {"/c2", "/c3"}) {
    r.folder(top);
    r.file(std::string(top) + "/f", "C", 10, 200);
    r.folder(std::string(top) + "/sub");
    r.file(std::string(top) + "/sub/g", "D", 10, 50);
  }
  // 2^63 bytes twice over wraps to 0.
  for (const char* top : {"/w1", "/w2", "/w3"}) {
    r.folder(top);
    r.file(std::string(top) + "/big", "W", uint64_t{1} << 63);
  }
  auto analysis = r.analyse();
  ASSERT_TRUE(analysis.ok());
  // The set with 40 reclaimable bytes leads and the one whose figure wraps to 0 comes last, yet is
  // still reported.
  EXPECT_EQ(test::set_paths(*analysis),
            (Sets{{"/c1", "/c2", "/c3"}, {"/a1", "/a2"}, {"/b1", "/b2"}, {"/w1", "/w2", "/w3"}}));

  const IdenticalDirSet& c = analysis->sets[0];
  EXPECT_EQ(c.file_count, 2u);
  EXPECT_EQ(c.bytes, 20u);
  // One folder is kept and the other two could go: 2 times 20 bytes.
  EXPECT_EQ(c.reclaimable, 40u);
  EXPECT_EQ(c.folders[0].newest_mtime, 300);
  // Left-out entries add up over the tree: 1 in /c1 and 2 in /c1/sub. They do not stop it from
  // matching /c2, which has none.
  EXPECT_EQ(c.folders[0].skipped_entries, 3u);
  EXPECT_EQ(c.folders[1].newest_mtime, 200);
  EXPECT_EQ(c.folders[1].skipped_entries, 0u);
  EXPECT_EQ(analysis->sets[3].reclaimable, 0u);
}

TEST(DirectoryAnalysis, CountsIncompleteFolders) {
  FolderRecords r;
  r.folder("/");
  r.tree("/a", {{"b/c/f", "A"}});
  r.folder("/a/b/c/d", 0, true);  // unreadable: d, c, b, a and /
  r.tree("/x", {{"f", "X"}});
  r.skip("/x/steamapps", SkipReason::AppLibrary);  // x
  r.tree("/y", {{"sub/f", "Y"}});
  // This record alone must not make /y incomplete, or the set with /z expected at the end would be
  // lost.
  r.skip("/y/private", SkipReason::Denied);           // folded into the tally by the walker
  r.skip("/elsewhere/mnt", SkipReason::OtherVolume);  // outside every folder
  r.folder("/y/sub", 0, true);                        // a repeated tally, outside the tree
  r.tree("/z", {{"sub/f", "Y"}});
  auto analysis = r.analyse();
  ASSERT_TRUE(analysis.ok());
  // Five folders from / down to /a/b/c/d, then /x, /y, /y/sub, the repeated /y/sub, /z and /z/sub
  // make 11.
  EXPECT_EQ(analysis->dirs_analyzed, 11u);
  // The five from / to d, then /x and the repeated /y/sub, make 7. The first /y/sub and /y stay
  // complete.
  EXPECT_EQ(analysis->dirs_incomplete, 7u);
  // The repeated record neither joins /y nor takes the first one's file.
  EXPECT_EQ(test::set_paths(*analysis), (Sets{{"/y", "/z"}}));
}

// The digest is checked against a stream written by a separate script from the encoding
// alone, with content digests from the reference hashers.
TEST(DirectoryAnalysis, DigestMatchesAnIndependentEncoding) {
  for (const char* hasher : {"b3sum", "sha256sum"}) {
    // Skipping returns from the whole test, so when b3sum is missing the round with sha256sum does
    // not run either.
    if (!test::have_program(hasher) || !test::have_program("python3")) {
      GTEST_SKIP() << "needs " << hasher << " and python3";
    }
    test::TempDir tmp;
    // A folder's digest can only be read from a set, so the same tree is written twice to make
    // one.
    for (const char* top : {"r1", "r2"}) {
      const std::string root = tmp / top;
      test::write_file(root + "/readme.txt", "hello\n");
      test::write_file(root + "/empty", "");
      // A byte that is never valid in UTF-8 shows that names are encoded and sorted as raw bytes.
      test::write_file(root + "/\xff-not-utf8", "bytes");
      // "read" is a prefix of "readme.txt", a pair that a wrong comparison of lengths would put in
      // the other order.
      test::write_file(root + "/read", "a prefix sorts first");
      test::write_file(root + "/src/main.c", "int main(void) { return 0; }\n");
      test::write_file(root + "/src/lib/util.c", "int util;\n");
      std::filesystem::create_directories(root + "/src/lib/empty");
      ASSERT_EQ(symlink("../main.c", (root + "/src/lib/main-link").c_str()), 0);
    }

    FolderRecords r;
    namespace fs = std::filesystem;
    for (const char* top : {"r1", "r2"}) {
      r.folder(tmp / top);
      for (const auto& entry : fs::recursive_directory_iterator(tmp / top)) {
        const std::string path = entry.path().native();
        // Links must be tested first: is_directory follows them, and a link to a file would
        // otherwise reach the last branch and be hashed as a file.
        if (entry.is_symlink()) {
          r.link(path, fs::read_symlink(entry.path()).native());
        } else if (entry.is_directory()) {
          r.folder(path);
        } else {
          // Reading from standard input keeps the file's name out of the hasher's output, so the
          // digest is the first thing on the line. The single quotes hold because no fixture name
          // contains one.
          const std::string sum = test::run_command(std::string(hasher) + " < '" + path + "'");
          FileRecord& f = r.files[r.file(path, "", fs::file_size(entry.path()))];
          for (size_t i = 0; i < kDigestBytes; ++i) {
            // Two hexadecimal digits make one byte: "1f" at the start of the output becomes 31 in
            // digest[0].
            f.digest[i] = static_cast<uint8_t>(std::stoi(sum.substr(2 * i, 2), nullptr, 16));
          }
        }
      }
    }
    // The analysis must hash folders with the same algorithm as the file digests just filled in,
    // or the comparison with the outside hasher means nothing.
    auto analysis = r.analyse(std::string(hasher) == "sha256sum");
    ASSERT_TRUE(analysis.ok());
    ASSERT_EQ(test::set_paths(*analysis), (Sets{{tmp / "r1", tmp / "r2"}})) << hasher;
    // readme.txt, empty, the name with the odd byte, read, main.c and util.c; the link and the
    // empty folder are not files.
    EXPECT_EQ(analysis->sets[0].file_count, 6u);

    const std::string stream = tmp / "stream";
    test::run_command("python3 " +
                      test::shell_quoted(test::source_path("engine/tests/dir_digest_stream.py")) +
                      " " + hasher + " " + test::shell_quoted(tmp / "r1") + " " +
                      test::shell_quoted(stream));
    const std::string expected = test::run_command(std::string(hasher) + " < '" + stream + "'");
    char hex[kDigestHexChars];
    EXPECT_EQ(format_digest_hex(analysis->sets[0].digest, hex), expected.substr(0, kDigestHexChars))
        << hasher;
  }
}

TEST(DirectoryAnalysis, HostileShapesStayFast) {
  const auto started = test::process_cpu_time();
  // Two chains 10,000 folders deep; their paths are prefixes of one string each.
  FolderRecords deep;
  for (const char* top : {"/d1", "/d2"}) {
    std::string chain = top;
    for (int i = 0; i < 10000; ++i) chain += "/\xfe";
    // The tallies below hold views into this kept string. Separate copies of every prefix would
    // take about 100 MB for each chain.
    const std::string_view all = deep.keep(chain + "/f");
    // Each level adds two bytes, so the ends 3, 5, 7 and so on to 20,003 give the top folder and
    // the 10,000 below it.
    for (size_t end = 3; end <= chain.size(); end += 2) {
      deep.tallies.push_back({all.substr(0, end), 0, false});
    }
    deep.file(std::string(all), "A");
  }
  auto chains = deep.analyse();
  ASSERT_TRUE(chains.ok());
  EXPECT_EQ(test::set_paths(*chains), (Sets{{"/d1", "/d2"}}));

  // Two folders of 100,000 files each.
  FolderRecords wide;
  for (const char* top : {"/w1", "/w2"}) {
    wide.folder(top);
    for (int i = 0; i < 100000; ++i) {
      // Every file has its own name and content, shared only with its namesake in the other
      // folder, so comparing all files with all others would take billions of steps.
      wide.file(std::string(top) + "/" + std::to_string(i), std::to_string(i));
    }
  }
  auto crowd = wide.analyse();
  ASSERT_TRUE(crowd.ok());
  EXPECT_EQ(test::set_paths(*crowd), (Sets{{"/w1", "/w2"}}));
  EXPECT_LT(test::process_cpu_time() - started, std::chrono::seconds(20));
}

// Every figure and path of two analyses, in order.
void expect_same_analysis(const DirAnalysis& x, const DirAnalysis& y, const std::string& label) {
  // Adds the label to every failure below, which tells the many combinations of limits, hash and
  // thread count apart.
  SCOPED_TRACE(label);
  EXPECT_EQ(x.dirs_analyzed, y.dirs_analyzed);
  EXPECT_EQ(x.dirs_incomplete, y.dirs_incomplete);
  // Equal sizes are required before the loop indexes both lists. A failure here leaves this helper
  // only; the calling test goes on to its next combination.
  ASSERT_EQ(x.sets.size(), y.sets.size());
  for (size_t i = 0; i < x.sets.size(); ++i) {
    const IdenticalDirSet& a = x.sets[i];
    const IdenticalDirSet& b = y.sets[i];
    EXPECT_EQ(std::make_tuple(a.file_count, a.bytes, a.reclaimable),
              std::make_tuple(b.file_count, b.bytes, b.reclaimable));
    EXPECT_EQ(std::memcmp(a.digest, b.digest, kDigestBytes), 0) << i;
    ASSERT_EQ(a.folders.size(), b.folders.size());
    for (size_t k = 0; k < a.folders.size(); ++k) {
      EXPECT_EQ(std::make_tuple(a.folders[k].path, a.folders[k].newest_mtime,
                                a.folders[k].skipped_entries),
                std::make_tuple(b.folders[k].path, b.folders[k].newest_mtime,
                                b.folders[k].skipped_entries));
    }
  }
  // Turns one side of a pair into a tuple so that all its fields are compared at once; the listed
  // paths are copied into a vector of views to compare by text and order.
  const auto side = [](const PairSide& s) {
    return std::make_tuple(s.path, s.files, s.bytes, s.newest_mtime, s.skipped_entries,
                           s.identical_copies, s.shared_files, s.shared_bytes, s.only_count,
                           std::vector<std::string_view>(s.only.begin(), s.only.end()), s.complete);
  };
  ASSERT_EQ(x.overlaps.size(), y.overlaps.size());
  for (size_t i = 0; i < x.overlaps.size(); ++i) {
    EXPECT_EQ(side(x.overlaps[i].a), side(y.overlaps[i].a)) << i;
    EXPECT_EQ(side(x.overlaps[i].b), side(y.overlaps[i].b)) << i;
    EXPECT_EQ(x.overlaps[i].relation, y.overlaps[i].relation) << i;
  }
}

TEST(DirectoryAnalysis, WorkersGiveTheAnalysisOfOneThread) {
  // Large enough that every stage cuts its work into slices: 48,000 files in 2,448 folders,
  // listed out of folder order, with contents held by one to a few files, folders mirrored
  // into identical ones, unread files and hard links.
  FolderRecords r;
  for (int top = 0; top < 48; ++top) {
    r.folder(test::numbered("/p", top));
    for (int sub = 0; sub < 50; ++sub) {
      r.folder(test::numbered("/p", top) + test::numbered("/s", sub));
    }
  }
  // A fixed scrambling function rather than a random source: the same position always gives the
  // same value, so every run sees the same records.
  const auto mix = [](uint64_t x) {
    x = (x ^ (x >> 31)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<uint32_t>((x ^ (x >> 29)) >> 7);
  };
  // Files run outermost and tops innermost, so two files of one folder lie 2,400 records apart and
  // slices of the file list cut across folders.
  for (int f = 0; f < 20; ++f) {
    for (int sub = 0; sub < 50; ++sub) {
      for (int top = 0; top < 48; ++top) {
        const std::string path =
            test::numbered("/p", top) + test::numbered("/s", sub) + test::numbered("/f", f);
        // Tops 1 and 2 mirror top 0 in their first subfolders; tops 3 and 4 hold most of
        // what top 5 holds there.
        int source = top;
        if (top <= 2 && sub < 10) source = 0;
        // Top 3 keeps its own content where f % 4 is 0 and top 4 where it is 1, so each shares 15
        // of 20 files with top 5 in those subfolders: overlaps, not identical sets.
        if ((top == 3 || top == 4) && sub < 25 && f % 4 != top - 3) source = 5;
        // The value depends on the source and the position only, so mirrored files agree in
        // content, size and time, or are both unread with the same inode.
        const uint32_t value = mix((uint64_t(source) << 32) | uint64_t(sub * 20 + f));
        if (value % 97 == 5) {
          r.unread(path, 1, value % 1000);
        } else {
          r.file(path, test::numbered("c", static_cast<int>(value % 30000)), 100 + value % 7,
                 value % 11);
        }
      }
    }
  }
  for (size_t i = 3; i < r.files.size(); i += 101) {
    r.files[i].is_extra_link = true;
    // The representative is always an earlier record, as 34 for 104, and never one that this loop
    // marks as an extra link itself.
    r.identities[i].link_representative = static_cast<uint32_t>(i / 3);
  }

  const DirAnalysisLimits scan;
  const struct {
    const char* name;
    uint64_t max_pair_candidates;
    uint64_t max_overlaps;
    uint64_t max_copies;
  } cases[] = {
      {"the scan's limits", scan.max_pair_candidates, scan.max_overlaps, scan.max_copies},
      {"pair tracking full part-way", 3000, scan.max_overlaps, scan.max_copies},
      {"few copies and pairs kept", scan.max_pair_candidates, 40, 4},
  };
  for (const auto& c : cases) {
    DirAnalysisLimits one_thread;
    one_thread.max_pair_candidates = c.max_pair_candidates;
    one_thread.max_overlaps = c.max_overlaps;
    one_thread.max_copies = c.max_copies;
    for (const bool sha256 : {false, true}) {
      auto serial = r.analyse(sha256, one_thread);
      ASSERT_TRUE(serial.ok());
      // Two empty analyses would agree trivially, so the single-threaded answer must first hold
      // sets and a fair number of pairs, even under the cap of 40.
      EXPECT_FALSE(serial->sets.empty());
      EXPECT_GT(serial->overlaps.size(), 10u) << c.name;
      for (const uint32_t threads : {3u, 8u}) {
        DirAnalysisLimits limits = one_thread;
        limits.threads = threads;
        auto parallel = r.analyse(sha256, limits);
        ASSERT_TRUE(parallel.ok());
        expect_same_analysis(*serial, *parallel,
                             std::string(c.name) + (sha256 ? ", SHA-256, " : ", BLAKE3, ") +
                                 std::to_string(threads) + " threads");
      }
#ifdef MORVAST_TEST_HOOKS
      // When no thread starts, the calling thread does every worker's share alone.
      DirAnalysisLimits limits = one_thread;
      limits.threads = 8;
      // Far more failures than the 8 threads asked for, so that no start can succeed.
      test_fail_next_thread_starts(1000);
      auto alone = r.analyse(sha256, limits);
      // Cleared before the assertion, which may leave the test and would otherwise let the
      // failures spill into later tests.
      test_fail_next_thread_starts(0);
      ASSERT_TRUE(alone.ok());
      expect_same_analysis(*serial, *alone, std::string(c.name) + ", no thread started");
#endif
    }
  }
}

TEST(DirectoryAnalysis, TooManyEntriesBeforeReadingAnything) {
  // The guard looks at the sizes only, so the views never need to be valid that far.
  FileRecord file;
  FolderTally tally;
  LinkRecord link;
  // The largest 32-bit value, 4,294,967,295; a count this high must already be refused.
  const size_t too_many = 0xFFFFFFFF;
  const std::span<const FileRecord> files(&file, 1);
  const std::span<const FolderTally> tallies(&tally, 1);
  const std::span<const LinkRecord> links(&link, 1);
  // Each call makes a single list too long and leaves the others at one entry or none, so every
  // list has to be checked on its own.
  EXPECT_EQ(directory_analysis(heap(), {&file, too_many}, {}, tallies, links, false, {}).error(),
            Error::TooManyEntries);
  EXPECT_EQ(directory_analysis(heap(), files, {}, {&tally, too_many}, links, false, {}).error(),
            Error::TooManyEntries);
  EXPECT_EQ(directory_analysis(heap(), files, {}, tallies, {&link, too_many}, false, {}).error(),
            Error::TooManyEntries);
}

// Fails the n-th allocation and every one after it.
class FailingAllocator : public std::pmr::memory_resource {
 public:
  explicit FailingAllocator(int allowed) : allowed_(allowed) {}

 private:
  void* do_allocate(size_t bytes, size_t align) override {
    // The counter keeps falling below zero, so once one request has failed the later ones fail
    // too. With 2 allowed, the third is the first to fail.
    if (allowed_-- <= 0) throw std::bad_alloc();
    return heap()->allocate(bytes, align);
  }
  void do_deallocate(void* p, size_t bytes, size_t align) override {
    // Freeing works even after allocations have begun to fail, so that what was obtained earlier
    // can be given back.
    heap()->deallocate(p, bytes, align);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
  int allowed_;
};

TEST(DirectoryAnalysis, AllocationFailureAnywhereIsOutOfMemory) {
  FolderRecords r;
  r.tree("/r1", {{"x/a", "A"}, {"x/b", "B"}, {"c", "C"}});
  r.tree("/r2", {{"x/a", "A"}, {"x/b", "B"}, {"c", "C"}});
  r.tree("/r3", {{"y/a", "A"}, {"y/b", "B"}, {"d", "D"}});
  r.link("/r3/l", "t");
  // Sanitizers report anything a failed call leaves behind.
  for (int allowed = 0;; ++allowed) {
    // Each round lets one more allocation succeed, so the failure moves through the analysis until
    // a round completes. The allocator is declared before the result and so outlives it, as the
    // result's memory is returned to it.
    FailingAllocator allocator(allowed);
    // Working memory comes from the default resource, so it fails too.
    std::pmr::memory_resource* const previous = std::pmr::set_default_resource(&allocator);
    auto analysis = r.analyse(false, {}, &allocator);
    // Restored before any check runs, so that the test framework's own work does not meet the
    // failing allocator, and before the allocator dies with the round.
    std::pmr::set_default_resource(previous);
    if (analysis.ok()) {
      // One set is /r1 with /r2. The other exists because /r3/y holds the same files as the x
      // folders, and no match of the tops covers it.
      EXPECT_EQ(analysis->sets.size(), 2u);
      // /r3 resembles both /r1 and /r2, but as these are identical they give one pair, not two.
      EXPECT_EQ(analysis->overlaps.size(), 1u);
      break;
    }
    // Any other error, or a failure passed off as something else, ends the test and shows how many
    // allocations had been allowed.
    ASSERT_EQ(analysis.error(), Error::OutOfMemory) << allowed;
  }
}

}  // namespace
}  // namespace mv

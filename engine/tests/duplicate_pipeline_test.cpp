#include "scan/duplicate_pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "digest_fixtures.h"
#include "engine_handles.h"
#include "hash_test_files.h"
#include "mv.h"
#include "test_support.h"
#include "scan/file_digest.h"
#include "scan/walker.h"
#include "util/engine_thread.h"

namespace mv {
namespace {

using test::kMiB;

// One scan of `roots` with the given switches, keeping the run for inspection.
struct Scanned {
  explicit Scanned(std::function<void(ScanContext&)> setup = {}) {
    if (setup) setup(context);
  }
  ~Scanned() { scan_run_deinit(run); }

  Error scan(const std::vector<std::string>& roots, const PhaseObserver* observer = nullptr) {
    std::vector<std::string_view> views(roots.begin(), roots.end());
    EXPECT_EQ(build_scan_config(context, &run.config), Error::None);
    return run_duplicate_scan(run, views, observer);
  }

  // Each group as its member paths (relative to `base`) in member order.
  std::vector<std::vector<std::string>> groups(const std::string& base) const {
    std::vector<std::vector<std::string>> out;
    for (const DuplicateGroup& g : run.groups) {
      out.emplace_back();
      for (const GroupMember& m : g.members)
        out.back().push_back(m.path.str().substr(base.size() + 1));
    }
    return out;
  }

  const FileRecord* file(const std::string& path) const {
    for (const FileRecord& f : run.files) {
      if (f.path == path) return &f;
    }
    return nullptr;
  }

  ScanContext context;
  ScanRun run;
};

using Groups = std::vector<std::vector<std::string>>;

TEST(PrepareRoots, DropsEqualAndNestedRoots) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  std::filesystem::create_directories(dir / "c");
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "alias").c_str()), 0);
  const std::string a = std::filesystem::canonical(dir / "a");
  const std::string ab = a + "/b", c = std::filesystem::canonical(dir / "c");
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {{a, ab, a}, {a}},
      {{ab, a}, {a}},  // the container may come later
      {{a + "/", dir / "alias", c}, {a, c}},
      {{"/", c}, {"/"}},
      {{a, ab + "x", a + "/../a"}, {a, ab + "x"}},  // unresolvable: kept as given
      {{"", a}, {"", a}},
  };
  for (const Case& k : cases) {
    std::vector<std::string_view> views(k.given.begin(), k.given.end());
    Result<StringList> kept = prepare_roots(heap(), views);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(std::vector<std::string>(kept->begin(), kept->end()), k.kept) << k.given[0];
    free_string_list(*kept);
  }
}

TEST(DuplicateScan, GroupsOldestFirstAndBySavingsThenDigest) {
  test::TempDir dir;
  const std::string root = dir.path();
  const int64_t mtimes[] = {30, 10, 20};
  for (int i = 0; i < 3; ++i) {
    test::write_file(dir / test::numbered("k", i), std::string(1000, 'k'));
    test::set_mtime(dir / test::numbered("k", i), mtimes[i]);
  }
  // Two pairs of one size: equal savings, so the digests decide their order.
  for (const char* name : {"p1", "p2"}) test::write_file(dir / name, std::string(1500, 'p'));
  for (const char* name : {"q1", "q2"}) test::write_file(dir / name, std::string(1500, 'q'));
  test::write_file(dir / "unique", "only one of its size");
  test::write_file(dir / "empty1", "");
  test::write_file(dir / "empty2", "");
  ASSERT_EQ(::link((dir / "p1").c_str(), (dir / "p1-link").c_str()), 0);

  Scanned s;
  ASSERT_EQ(s.scan({root}), Error::None);
  ASSERT_EQ(s.run.groups.size(), 3u);
  EXPECT_EQ(s.groups(root)[0], (std::vector<std::string>{"k1", "k2", "k0"}));
  EXPECT_EQ(s.run.groups[0].savings, 2000u);
  EXPECT_LT(test::hex(s.run.groups[1].digest), test::hex(s.run.groups[2].digest));
  for (int g = 1; g < 3; ++g) EXPECT_EQ(s.run.groups[g].savings, 1500u);

  const ScanCounters& c = s.run.counters;
  EXPECT_EQ(c.files_scanned, 8u);  // the hard link is one of them; empty files are not recorded
  EXPECT_EQ(c.duplicate_groups, 3u);
  EXPECT_EQ(c.duplicate_files, 4u);
  EXPECT_EQ(c.space_savings, 5000u);
  EXPECT_EQ(c.unique_size_files, 1u);
  EXPECT_EQ(c.size_groups, 2u);
  EXPECT_EQ(c.candidate_files, 7u);
  EXPECT_GT(c.scan_time_ns, 0u);
  EXPECT_EQ(s.context.progress_block.phase.load(), static_cast<uint32_t>(ScanPhase::Done));
  EXPECT_EQ(s.context.progress_block.total.load(), s.run.files.size());
}

// Which path a pair of equal-sized files takes, seen from outside: a quick digest or not, and
// whether a pair that differs past the quick samples still gets digests (single full jobs do;
// the big-file pools give digests only to members with a partner).
// Every way a file's bytes can lie on disk, each as two copies (a label and a number): the
// groups are the labels and each digest is what b3sum says of the copies.
TEST(DuplicateScan, DigestsOfEveryFileLayoutAgreeWithB3sum) {
  if (!test::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  test::TempDir dir;
  const auto pair = [&](const std::string& label, const std::function<void(const std::string&)>& make) {
    for (const char* n : {".1", ".2"}) make(dir / (label + n));
  };
  pair("dense", [](const std::string& p) { test::write_file(p, test::random_text(5000, 1)); });
  pair("dense-64k", [](const std::string& p) { test::write_file(p, test::random_text(65536, 2)); });
  pair("dense-200k", [](const std::string& p) { test::write_file(p, test::random_text(200000, 3)); });
  pair("hole-inside", [](const std::string& p) {
    test::make_sparse_with_islands(p, 3 * kMiB, {{0, 4096}, {2 * kMiB + 5, 100}});
  });
  pair("hole-at-end", [](const std::string& p) {
    test::make_sparse_with_islands(p, 3 * kMiB, {{10, 4000}});
  });
  pair("all-hole", [](const std::string& p) { test::make_sparse_file(p, kMiB + 3); });
  // Blocks allocated past the end: more blocks than bytes, yet only the bytes count.
  pair("preallocated", [](const std::string& p) {
    test::write_file(p, test::random_text(10000, 4));
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4 * kMiB), 0);
    ::close(fd);
  });
  for (const uint64_t size : {64 * kMiB - 1, 64 * kMiB, 64 * kMiB + 1}) {
    pair("edge-" + std::to_string(size), [&](const std::string& p) {
      test::make_sparse_with_islands(p, size, {{0, 5000}, {32 * kMiB, 70000}, {size - 9, 9}});
    });
  }
  pair("empty", [](const std::string& p) { test::write_file(p, ""); });
  pair("linked", [](const std::string& p) { test::write_file(p, test::random_text(3000, 5)); });
  ASSERT_EQ(::link((dir / "linked.1").c_str(), (dir / "linked.1-link").c_str()), 0);

  Scanned s;
  ASSERT_EQ(s.scan({dir.path()}), Error::None);
  std::map<std::string, size_t> members;  // label -> copies in its group
  for (const DuplicateGroup& g : s.run.groups) {
    const std::string first(g.members.front().path);
    const std::string label = first.substr(dir.path().size() + 1, first.rfind('.') - dir.path().size() - 1);
    SCOPED_TRACE(label);
    for (const GroupMember& m : g.members) {
      const std::string path(m.path);
      EXPECT_EQ(path.substr(0, path.rfind('.')), dir / label);
      EXPECT_EQ(test::run_command("b3sum --no-names '" + path + "'").substr(0, 64),
                test::hex(g.digest));
    }
    members[label] = g.members.size();
  }
  const std::map<std::string, size_t> expected = {
      {"all-hole", 2},  {"dense", 2},        {"dense-200k", 2},        {"dense-64k", 2},
      {"edge-67108863", 2}, {"edge-67108864", 2}, {"edge-67108865", 2}, {"hole-at-end", 2},
      {"hole-inside", 2}, {"linked", 2},     {"preallocated", 2},
  };
  EXPECT_EQ(members, expected);
}

TEST(DuplicateScan, SizeThresholdsChooseTheHashing) {
  struct Case {
    uint64_t size;
    bool differ;  // at 1 MiB, or at the last byte of smaller files; no quick sample sees it
    uint64_t quick_hash_min_size;
    uint64_t quick_jobs;
    bool digests;
    bool sha256;
  };
  const Case cases[] = {
      {65536, false, 4096, 0, true, false},     {65537, false, 4096, 2, true, false},
      {65537, false, 100000, 0, true, false},   {64 * kMiB - 1, true, 4096, 2, true, false},
      {64 * kMiB, true, 4096, 2, false, false}, {64 * kMiB, true, 4096, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " sha256 " << c.sha256);
    test::TempDir dir;
    const uint64_t at = c.size > 2 * kMiB ? kMiB : c.size - 1;
    test::make_marked_file(dir / "x", c.size, {{at, 'x'}});
    test::make_marked_file(dir / "y", c.size, {{at, c.differ ? 'y' : 'x'}});
    Scanned s([&](ScanContext& ctx) {
      ctx.settings.quick_hash_min_size = c.quick_hash_min_size;
      ctx.settings.use_sha256 = c.sha256;
    });
    ASSERT_EQ(s.scan({dir.path()}), Error::None);
    EXPECT_EQ(s.run.counters.quick_hash_jobs, c.quick_jobs);
    EXPECT_EQ(s.run.counters.full_hash_jobs, 2u);
    EXPECT_EQ(s.file(dir / "x")->has_digest, c.digests);
    EXPECT_EQ(s.file(dir / "y")->has_digest, c.digests);
    EXPECT_EQ(s.run.groups.size(), c.differ ? 0u : 1u);
  }
}

TEST(DuplicateScan, LargeFilesDifferingAtEitherEnd) {
  struct Case {
    uint64_t offset;
    uint64_t full_jobs;  // 0: the quick digests already told them apart
  };
  const uint64_t size = 300 * kMiB;
  const Case cases[] = {{size - 1, 2}, {0, 0}};
  for (const Case& c : cases) {
    test::TempDir dir;
    test::make_marked_file(dir / "x", size, {{c.offset, 'x'}});
    test::make_marked_file(dir / "y", size, {{c.offset, 'y'}});
    Scanned s;
    ASSERT_EQ(s.scan({dir.path()}), Error::None);
    EXPECT_EQ(s.run.counters.quick_hash_jobs, 2u) << c.offset;
    EXPECT_EQ(s.run.counters.full_hash_jobs, c.full_jobs) << c.offset;
    EXPECT_TRUE(s.run.groups.empty()) << c.offset;
  }
}

TEST(DuplicateScan, Sha256DigestsOfSmallAndLargeGroups) {
  test::TempDir dir;
  test::write_file(dir / "s1", "small");
  test::write_file(dir / "s2", "small");
  for (const char* name : {"b1", "b2"})
    test::make_marked_file(dir / name, 70 * kMiB, {{69 * kMiB, 'e'}});
  Scanned s([](ScanContext& ctx) { ctx.settings.use_sha256 = true; });
  ASSERT_EQ(s.scan({dir.path()}), Error::None);
  ASSERT_EQ(s.run.groups.size(), 2u);
  EXPECT_EQ(test::hex(s.run.groups[0].digest), test::reference_digest("sha256sum", dir / "b1"));
  EXPECT_EQ(test::hex(s.run.groups[1].digest), test::reference_digest("sha256sum", dir / "s1"));
}

#ifdef MORVAST_TEST_HOOKS
TEST(DuplicateScan, WithoutThreadsTheScanThreadDoesEveryPass) {
  // Small files, files for the quick pass and a large group, on both hashes: when no thread
  // can start, every pass runs on the scan's own thread and finds the same groups.
  test::TempDir dir;
  for (const char* name : {"s1", "s2", "s3"}) test::write_file(dir / name, "small");
  for (const char* name : {"m1", "m2"}) test::make_marked_file(dir / name, 200000, {{5, 'm'}});
  test::make_marked_file(dir / "m3", 200000, {{150000, 'x'}});
  for (const char* name : {"b1", "b2"}) {
    test::make_marked_file(dir / name, 64 * kMiB + 1, {{kMiB, 'b'}});
  }
  for (const bool sha256 : {false, true}) {
    std::vector<std::vector<std::string>> found[2];
    for (const int failing : {0, 1000}) {
      test_fail_next_thread_starts(failing);
      Scanned s([&](ScanContext& ctx) {
        ctx.settings.use_sha256 = sha256;
        ctx.settings.threads = 4;
      });
      EXPECT_EQ(s.scan({dir.path()}), Error::None);
      test_fail_next_thread_starts(0);
      found[failing != 0] = s.groups(dir.path());
    }
    const std::vector<std::vector<std::string>> expected = {
        {"b1", "b2"}, {"m1", "m2"}, {"s1", "s2", "s3"}};
    auto sorted = [](std::vector<std::vector<std::string>> g) {
      std::sort(g.begin(), g.end());
      return g;
    };
    EXPECT_EQ(sorted(found[0]), expected) << sha256;
    EXPECT_EQ(found[1], found[0]) << sha256;
  }
}
#endif

// Threads of this process now, parked engine threads included.
size_t live_threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(DuplicateScan, AHugeThreadCountStartsNoMoreThreadsThanTheWalker) {
  // Asked for far more threads than any pool uses, a two-file scan must neither reserve room
  // for them nor start them; threads parked by earlier work are taken before new ones start.
  test::TempDir dir;
  test::write_file(dir / "a", "same");
  test::write_file(dir / "b", "same");
  for (const uint32_t threads : {1000u, 4294967295u}) {
    const size_t before = live_threads();
    Scanned s([&](ScanContext& ctx) { ctx.settings.threads = threads; });
    ASSERT_EQ(s.scan({dir.path()}), Error::None) << threads;
    EXPECT_EQ(s.groups(dir.path()), (Groups{{"a", "b"}})) << threads;
    EXPECT_LE(live_threads(), before + kMaxWalkWorkers) << threads;
#ifdef MORVAST_TEST_HOOKS
    // Two small files and, with the folder analysis, their one folder: no more work than that.
    EXPECT_LE(test_last_team_size(), s.run.config.settings.analyze_dirs ? 3u : 2u) << threads;
#endif
  }
}

TEST(DuplicateScan, RootsThatOverlapOrFail) {
  test::TempDir dir;
  test::write_file(dir / "a/x", "same");
  test::write_file(dir / "a/b/y", "same");
  const std::string a = dir / "a";
  struct Case {
    std::vector<std::string> roots;
    uint64_t overlapping;
    uint64_t failed;
  };
  const Case cases[] = {
      {{a, a + "/b", a}, 2, 0},
      {{a, dir / "missing"}, 0, 1},
      {{dir / "missing"}, 0, 1},
  };
  for (const Case& c : cases) {
    Scanned s;
    ASSERT_EQ(s.scan(c.roots), Error::None);
    EXPECT_EQ(s.run.counters.overlapping_roots, c.overlapping);
    EXPECT_EQ(s.run.failed_roots, c.failed);
    // Every file is listed once, so the pair is one group of two.
    const bool walked = c.roots[0] == a;
    EXPECT_EQ(s.run.files.size(), walked ? 2u : 0u);
    EXPECT_EQ(s.run.groups.size(), walked ? 1u : 0u);
  }
}

TEST(DuplicateScan, NothingRecordedEndsAtOnce) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  Scanned s;
  ASSERT_EQ(s.scan({dir / "empty"}), Error::None);
  EXPECT_EQ(s.run.counters.scan_time_ns, 0u);
  EXPECT_EQ(s.context.progress_block.phase.load(), static_cast<uint32_t>(ScanPhase::Done));
  EXPECT_EQ(s.context.progress_block.total.load(), 0u);
}

struct PhaseRecord {
  std::vector<std::tuple<ScanPhase, uint64_t, uint64_t>> seen;  // phase, total, bytes_total
  ProgressBlock* block = nullptr;
  ScanPhase cancel_at = ScanPhase::Idle;
  std::function<void(ScanPhase)> action;
};

void record_phase(void* raw, ScanPhase phase) {
  auto* r = static_cast<PhaseRecord*>(raw);
  r->seen.emplace_back(phase, r->block->total.load(), r->block->bytes_total.load());
  if (phase == r->cancel_at) r->block->cancel.store(1);
  if (r->action) r->action(phase);
}

TEST(DuplicateScan, PhasesAndTheirTotals) {
  test::TempDir dir;
  test::write_file(dir / "s1", std::string(100, 's'));
  test::write_file(dir / "s2", std::string(100, 's'));
  test::write_file(dir / "m1", std::string(100000, 'm'));
  test::write_file(dir / "m2", std::string(100000, 'm'));
  // Sparse: the full hash counts the bytes allocated, not the size.
  test::make_marked_file(dir / "b1", 64 * kMiB);
  test::make_marked_file(dir / "b2", 64 * kMiB);
  Scanned s;
  PhaseRecord r;
  r.block = &s.context.progress_block;
  PhaseObserver observer{record_phase, &r};
  ASSERT_EQ(s.scan({dir.path()}, &observer), Error::None);
  const uint64_t allocated = s.file(dir / "b1")->allocated;
  ASSERT_GT(allocated, 0u);
  ASSERT_LT(allocated, 64 * kMiB);
  using T = std::tuple<ScanPhase, uint64_t, uint64_t>;
  EXPECT_EQ(r.seen, (std::vector<T>{
                        {ScanPhase::Walking, 0, 0},
                        {ScanPhase::SizeGrouping, 6, 0},
                        {ScanPhase::QuickHash, 4, 2 * 4096 + 2 * 16 * 4096},
                        {ScanPhase::FullHash, 6, 2 * 100 + 2 * 100000 + 2 * allocated},
                        {ScanPhase::Grouping, 0, 0},
                        {ScanPhase::Done, 6, 0},
                    }));
  EXPECT_EQ(s.run.groups.size(), 3u);
}

TEST(DuplicateScan, ACancelStopsTheScanAndStaysSet) {
  test::TempDir dir;
  test::write_file(dir / "a", std::string(100000, 'a'));
  test::write_file(dir / "b", std::string(100000, 'a'));
  struct Case {
    ScanPhase cancel_at;
    ScanPhase stopped_in;  // the next check comes after the quick pool
  };
  const Case cases[] = {
      {ScanPhase::Walking, ScanPhase::Walking},
      {ScanPhase::SizeGrouping, ScanPhase::QuickHash},
      {ScanPhase::QuickHash, ScanPhase::QuickHash},
      {ScanPhase::FullHash, ScanPhase::FullHash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cancel_at));
    Scanned s;
    PhaseRecord r;
    r.block = &s.context.progress_block;
    r.cancel_at = c.cancel_at;
    PhaseObserver observer{record_phase, &r};
    EXPECT_EQ(s.scan({dir.path()}, &observer), Error::Cancelled);
    EXPECT_EQ(s.context.progress_block.cancel.load(), 1);
    EXPECT_EQ(std::get<0>(r.seen.back()), c.stopped_in);
    EXPECT_EQ(s.context.progress_block.phase.load(), static_cast<uint32_t>(c.stopped_in));
    EXPECT_TRUE(s.run.groups.empty());
  }
}

// Files changed after the walk leave their group; the others stay in it.
TEST(DuplicateScan, AFileChangedAfterTheWalkLeavesItsGroup) {
  struct Case {
    const char* name;
    uint64_t size;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"removed", 5000, [](const std::string& p) { std::filesystem::remove(p); }},
      {"grown", 5000, [](const std::string& p) { test::write_at(p, 5000, "more"); }},
      {"replaced by a folder", 5000,
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       }},
      {"big, truncated", 64 * kMiB, [](const std::string& p) { ::truncate(p.c_str(), 1000); }},
      {"big, grown", 64 * kMiB, [](const std::string& p) { test::write_at(p, 64 * kMiB, "+"); }},
  };
  for (const Case& c : cases) {
    for (bool sha256 : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << " sha256 " << sha256);
      test::TempDir dir;
      for (const char* name : {"a", "b", "c"}) test::make_marked_file(dir / name, c.size);
      Scanned s([&](ScanContext& ctx) { ctx.settings.use_sha256 = sha256; });
      PhaseRecord r;
      r.block = &s.context.progress_block;
      r.action = [&](ScanPhase phase) {
        if (phase == ScanPhase::FullHash) c.change(dir / "b");
      };
      PhaseObserver observer{record_phase, &r};
      ASSERT_EQ(s.scan({dir.path()}, &observer), Error::None);
      EXPECT_EQ(s.groups(dir.path()), (Groups{{"a", "c"}}));
    }
  }
}

#ifdef MORVAST_TEST_HOOKS
// Once the full hash begins, each file is changed once, right after its digest job found it
// still of its recorded size.
std::function<void(int)> g_change;
std::mutex g_changed_lock;
std::set<uint64_t> g_changed;  // inodes
void change_each_file_once(int fd) {
  struct stat st;
  if (!g_change || ::fstat(fd, &st) != 0) return;
  {
    std::lock_guard lock(g_changed_lock);
    if (!g_changed.insert(st.st_ino).second) return;
  }
  test::change_open_file(fd, g_change);
}

// Files cut or grown while they are read, as by log rotation, get no digest and form no group,
// though their contents end up alike.
TEST(DuplicateScan, FilesThatChangeWhileTheyAreReadFormNoGroup) {
  struct Case {
    const char* what;
    uint64_t size;
    bool equal;  // the two files start with equal contents
    std::function<void(int)> change;
  };
  const Case cases[] = {
      {"different, both emptied", 10000, false, [](int fd) { (void)::ftruncate(fd, 0); }},
      {"equal, both grown by 8", 9000, true,
       [](int fd) { (void)::pwrite(fd, "12345678", 8, 9000); }},
      {"big and equal, both grown by 8", 64 * kMiB, true,
       [](int fd) { (void)::pwrite(fd, "12345678", 8, 64 * kMiB); }},
  };
  test_set_after_size_check(change_each_file_once);
  for (const bool sha256 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (sha256 ? " sha256" : " blake3"));
      test::TempDir dir;
      for (const char* name : {"a", "b"}) {
        if (c.size >= 64 * kMiB) {
          test::make_marked_file(dir / name, c.size);
        } else {
          test::write_file(dir / name, test::random_text(c.size, c.equal ? 1 : name[0]));
        }
      }
      g_changed.clear();
      Scanned s([&](ScanContext& ctx) { ctx.settings.use_sha256 = sha256; });
      PhaseRecord r;
      r.block = &s.context.progress_block;
      r.action = [&](ScanPhase phase) {
        if (phase == ScanPhase::FullHash) g_change = c.change;
      };
      PhaseObserver observer{record_phase, &r};
      ASSERT_EQ(s.scan({dir.path()}, &observer), Error::None);
      g_change = nullptr;
      EXPECT_EQ(g_changed.size(), 2u) << "both files were changed while read";
      EXPECT_EQ(s.groups(dir.path()), Groups{});
      for (const char* name : {"a", "b"}) {
        ASSERT_NE(s.file(dir / name), nullptr);
        EXPECT_FALSE(s.file(dir / name)->has_digest) << name;
      }
    }
  }
  test_set_after_size_check(nullptr);
}

// The file whose bytes from g_change_at on are changed once they were read, and how.
uint64_t g_target_inode = 0;
uint64_t g_change_at = 0;
std::function<void(int read_fd, int write_fd, uint64_t at)> g_change_read;
std::atomic<int> g_changes{0};
void change_target_after_read(int fd, uint64_t start) {
  struct stat st;
  if (!g_change_read || start != g_change_at || ::fstat(fd, &st) != 0 ||
      st.st_ino != g_target_inode) {
    return;
  }
  if (g_changes.fetch_add(1) != 0) return;
  test::change_open_file(fd, [&](int w) { g_change_read(fd, w, start); });
}

// A file written in place after its bytes were read keeps its size, so only its times tell
// that the digest is of content it no longer has: it gets none, and its copy is left alone
// with it, while an untouched pair of the same size still groups.
TEST(DuplicateScan, AFileWrittenWhileItIsReadKeepsNoDigestThoughItsSizeStays) {
  const auto flip = [](int fd, int w, uint64_t at) {
    char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(at)), 1);
    byte = static_cast<char>(~byte);
    ASSERT_EQ(::pwrite(w, &byte, 1, static_cast<off_t>(at)), 1);
  };
  const auto rewrite = [](int, int w, uint64_t) {
    ASSERT_EQ(::ftruncate(w, 0), 0);
    const std::string other = test::random_text(10000, 99);
    ASSERT_EQ(::pwrite(w, other.data(), other.size(), 0), 10000);
  };
  enum class Shape { Dense, Sparse, Big };
  const struct {
    const char* what;
    Shape shape;
    uint64_t size;
    uint64_t change_at;
    std::function<void(int, int, uint64_t)> change;
  } cases[] = {
      {"small, a byte flipped", Shape::Dense, 10000, 0, flip},
      {"small, truncated and rewritten", Shape::Dense, 10000, 0, rewrite},
      {"sparse, a byte flipped", Shape::Sparse, kMiB, 0, flip},
      // Not the last segment, so the file is read again after the change.
      {"big, the second segment flipped", Shape::Big, 128 * kMiB + 65536, 64 * kMiB, flip},
  };
  test_set_after_read(change_target_after_read);
  for (const bool sha256 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (sha256 ? " sha256" : " blake3"));
      test::TempDir dir;
      for (const char* name : {"a1", "a2", "b1", "b2"}) {
        const std::string path = dir / name;
        const char label = name[0];
        switch (c.shape) {
          case Shape::Dense:
            test::write_file(path, test::random_text(c.size, label));
            break;
          case Shape::Sparse:
            test::make_sparse_with_islands(path, c.size, {{0, 4096}, {c.size / 2, 4096}});
            test::write_at(path, 100, std::string(1, label));
            break;
          case Shape::Big:
            test::make_marked_file(path, c.size, {{100, label}});
            break;
        }
        // Long past, so that the change moves the modification time also where the clock
        // of file times ticks too coarsely to tell the change from the file's making.
        test::set_mtime(path, 1000000000);
      }
      struct stat st;
      ASSERT_EQ(::stat((dir / "b2").c_str(), &st), 0);
      g_target_inode = st.st_ino;
      g_change_at = c.change_at;
      g_changes = 0;
      g_change_read = c.change;
      Scanned s([&](ScanContext& ctx) { ctx.settings.use_sha256 = sha256; });
      ASSERT_EQ(s.scan({dir.path()}), Error::None);
      g_change_read = nullptr;
      EXPECT_EQ(g_changes.load(), 1) << "b2 was changed after its read";
      EXPECT_EQ(s.groups(dir.path()), (Groups{{"a1", "a2"}}));
      ASSERT_NE(s.file(dir / "b2"), nullptr);
      EXPECT_FALSE(s.file(dir / "b2")->has_digest);
    }
  }
  test_set_after_read(nullptr);
}
#endif

std::string groups_text(const Groups& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += "{";
    for (const std::string& m : g) out += (out.back() == '{' ? "" : " ") + m;
    out += "}";
  }
  return out;
}

// The home Trash seen through a bind mount of home is still the Trash: a duplicate scan leaves
// it out, so its old copy cannot stand for the content, while a disk-space scan measures it.
TEST(DuplicateScan, TheHomeTrashUnderAnotherNameIsNotScanned) {
  test::TempDir t;
  const std::string home = t / "home", alias = t / "alias";
  const std::string content = test::random_text(5000, 7);
  const char* copies[] = {"/.local/share/Trash/files/f", "/a/f", "/b/f", "/c/f"};
  int64_t mtime = 10;  // the Trash's copy is the oldest
  for (const char* copy : copies) {
    test::write_file(home + copy, content);
    test::set_mtime(home + copy, mtime += 10);
  }
  test::write_file(home + "/.local/share/Trash/info/f.trashinfo", "[Trash Info]\n");
  ::mkdir(alias.c_str(), 0755);
  const std::string out = test::run_with_mounts({{home, alias, ""}}, [&]() -> std::string {
    test::ScopedEnv env_home("HOME", home.c_str());
    test::ScopedEnv data("XDG_DATA_HOME", (home + "/.local/share").c_str());
    std::string text;
    for (const std::vector<std::string>& roots :
         {std::vector<std::string>{alias}, {alias + "/.local/share/Trash", alias + "/a"}}) {
      Scanned s;
      if (s.scan(roots) != Error::None) return "scan failed";
      text += "duplicates " + groups_text(s.groups(alias)) + "\n";
    }
    test::Context ctx(mv_options_new());
    mv_options_set_mode(ctx.get(), 2);
    mv_options_add_root(ctx.get(), alias.c_str());
    const std::string store = t / "space.mvs";
    if (mv_scan_to_store(ctx.get(), store.c_str()) != 0) return "space scan failed";
    test::HandlePtr handle(mv_store_open(store.c_str(), nullptr));
    const char* raw = handle ? mv_store_summary(handle.get()) : nullptr;
    const std::string summary = raw ? raw : "no summary";
    const bool measured = summary.find("\"files_scanned\":5,") != std::string::npos;
    return text + "disk space " + (measured ? "measures the Trash" : summary) + "\n";
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out,
            "duplicates {a/f b/f c/f}\n"
            "duplicates {.local/share/Trash/files/f a/f}\n"  // a root is walked all the same
            "disk space measures the Trash\n");
}

TEST(DuplicateScan, FolderAnalysisSeesEveryFile) {
  test::TempDir dir;
  for (const char* top : {"r1", "r2"}) {
    const std::string t = dir / top;
    test::write_file(t + "/small", "tiny");
    test::write_file(t + "/empty", "");
    test::write_file(t + "/sub/big", std::string(2000, 'b'));
  }
  Scanned s([](ScanContext& ctx) {
    ctx.settings.analyze_dirs = true;
    ctx.settings.min_size = 1000;
  });
  ASSERT_EQ(s.scan({dir / "r1", dir / "r2"}), Error::None);
  // Files below the minimum size count for the folders but form no group.
  EXPECT_EQ(s.groups(dir.path()), (Groups{{"r1/sub/big", "r2/sub/big"}}));
  EXPECT_EQ(s.run.counters.empty_files, 2u);
  ASSERT_TRUE(s.run.dir_analysis_present);
  EXPECT_EQ(s.run.dir_analysis.dirs_analyzed, 4u);
  ASSERT_EQ(s.run.dir_analysis.sets.size(), 1u);
  const IdenticalDirSet& set = s.run.dir_analysis.sets[0];
  EXPECT_EQ(set.file_count, 3u);
  ASSERT_EQ(set.folders.size(), 2u);
  EXPECT_EQ(set.folders[0].path, dir / "r1");
  EXPECT_EQ(set.folders[1].path, dir / "r2");
}

}  // namespace
}  // namespace mv

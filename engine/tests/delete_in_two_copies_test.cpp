// Two copies of the program, as two windows are, deleting on one results file at once: each
// job's checks would find the other job's copy still there, so at most one job may run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "deletion_harness.h"
#include "engine_handles.h"
#include "mv.h"
#include "test_support.h"
#include "util/lock_file.h"

namespace mv {
namespace {

#ifdef MORVAST_TEST_HOOKS

using test::HandlePtr;
using test::JobInOtherCopy;
using test::TempDir;

constexpr int kPairs = 6;
constexpr const char* kRunning = "A delete is already running";

enum class Kind { files, folders };
enum class Taken { none, link, user_file, folder };

// tree/a/N and tree/b/N hold the same content, distinct for each N: a file, or a folder with
// a file in it. a and b themselves differ, so that the folder pairs are what the scan stores.
std::string make_pairs(const TempDir& t, Kind kind) {
  test::write_file(t / "tree/a/own", "a");
  test::write_file(t / "tree/b/own", "b");
  for (int n = 0; n < kPairs; ++n) {
    const std::string content = "content of pair " + std::to_string(n) + std::string(4000, 'x');
    for (const char* side : {"a", "b"}) {
      const std::string path = t / ("tree/" + std::string(side) + "/" + std::to_string(n));
      test::write_file(kind == Kind::files ? path : path + "/f", content);
    }
  }
  return t / "tree";
}

// Scans `root` into `store` and opens it as the window does right after the scan.
HandlePtr scan_and_open(const std::string& root, const std::string& store, bool sha256) {
  test::Context ctx(mv_options_new());
  EXPECT_EQ(mv_options_add_root(ctx.get(), root.c_str()), 0);
  mv_options_set_use_sha256(ctx.get(), sha256 ? 1 : 0);
  mv_options_set_analyze_dirs(ctx.get(), 1);
  EXPECT_EQ(mv_scan_to_store(ctx.get(), store.c_str()), 0);
  HandlePtr handle(mv_store_open(store.c_str(), ("[\"" + root + "\"]").c_str()));
  EXPECT_NE(handle, nullptr);
  return handle;
}

// Deletes every `side`/N of the pairs for good, keeping its other copy.
const char* delete_side(MvStoreHandle* h, Kind kind, const std::string& root, char side) {
  const char other = side == 'a' ? 'b' : 'a';
  std::string items;
  for (int n = 0; n < kPairs; ++n) {
    const std::string name = "/" + std::to_string(n);
    const std::string path = root + "/" + side + name;
    if (!items.empty()) items += ",";
    items += kind == Kind::files ? "\"" + path + "\""
                                 : R"({"path":")" + path + R"(","keepers":[")" + root + "/" +
                                       other + name + R"("]})";
  }
  if (kind == Kind::files) {
    return mv_delete_duplicates(h, (R"({"rule":null,"extra":[)" + items + "]}").c_str(), 0,
                                nullptr, nullptr);
  }
  return mv_delete_folders(h, ("[" + items + "]").c_str(), 0, nullptr, nullptr);
}

void take_name(const TempDir& t, const std::string& at, Taken taken) {
  switch (taken) {
    case Taken::none:
      break;
    case Taken::link:
      test::write_file(t / "elsewhere", "a user's file");
      test::make_link(t / "elsewhere", at);
      break;
    case Taken::user_file:
      test::write_file(at, "my notes");
      break;
    case Taken::folder:
      test::write_file(at + "/inside", "kept");
      break;
  }
}

// Two processes on one store delete crossed copies: the other copy deletes every a/N keeping
// b/N, this one every b/N keeping a/N. While the other's job runs, this one is refused and
// changes nothing; once the other has ended, or was killed in the middle, this one runs and
// its checks see what the other removed, so every pair keeps a copy. An entry that is not the
// program's at the lock file's name leaves the folder's lock to serve, and stays as it was.
TEST(DeleteInTwoCopies, CrossedJobsOnOneStoreKeepACopyOfEveryPair) {
  const struct {
    Kind kind;
    bool sha256;
    bool killed;
    Taken taken;
  } cases[] = {
      {Kind::files, false, false, Taken::none},      {Kind::files, false, true, Taken::none},
      {Kind::files, true, false, Taken::none},       {Kind::files, true, true, Taken::link},
      {Kind::folders, false, false, Taken::none},    {Kind::folders, false, true, Taken::none},
      {Kind::folders, false, false, Taken::user_file}, {Kind::files, false, true, Taken::folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "folders " << (c.kind == Kind::folders) << ", sha256 "
                                    << c.sha256 << ", killed " << c.killed << ", taken "
                                    << static_cast<int>(c.taken));
    TempDir t;
    const std::string root = make_pairs(t, c.kind);
    const std::string store = t / "results/last.mvs";
    std::filesystem::create_directories(t / "results");
    HandlePtr mine = scan_and_open(root, store, c.sha256);
    ASSERT_NE(mine, nullptr);
    take_name(t, lock_file_path(store, "mvdelete"), c.taken);
    const test::Manifest lock_names = test::take_manifest(t / "results");

    // Held just before its third removal: two of its copies are gone.
    constexpr int kHeldAt = 3;
    JobInOtherCopy other(
        store, [&](MvStoreHandle* h) { return delete_side(h, c.kind, root, 'a'); }, kHeldAt);
    ASSERT_EQ(other.wait_held(), "held");
    const test::Manifest held = test::take_manifest(root);
    EXPECT_EQ(delete_side(mine.get(), c.kind, root, 'b'), nullptr);
    EXPECT_STREQ(mv_last_error(mine.get()), kRunning);
    EXPECT_EQ(test::untouched_violations(held, test::take_manifest(root), {root}, {}), "");

    int removed_by_other = kHeldAt - 1;
    if (c.killed) {
      other.kill();
    } else {
      const std::string end = other.finish();
      EXPECT_TRUE(end.starts_with("report ")) << end;
      EXPECT_EQ(test::parse_report(end.c_str() + 7).deleted, uint64_t{kPairs});
      removed_by_other = kPairs;
    }
    const test::ReportView report = test::parse_report(delete_side(mine.get(), c.kind, root, 'b'));
    EXPECT_EQ(report.deleted, uint64_t(kPairs - removed_by_other));
    int a_left = 0;
    for (int n = 0; n < kPairs; ++n) {
      const std::string name = "/" + std::to_string(n);
      const bool a = test::lexists(root + "/a" + name), b = test::lexists(root + "/b" + name);
      EXPECT_TRUE(a != b) << n << ": a " << a << ", b " << b;
      a_left += a;
    }
    EXPECT_EQ(a_left, kPairs - removed_by_other);
    if (c.taken != Taken::none) {
      EXPECT_EQ(test::untouched_violations(lock_names, test::take_manifest(t / "results"),
                                           {lock_file_path(store, "mvdelete")}, {}),
                "");
    }
  }
}

#endif  // MORVAST_TEST_HOOKS

}  // namespace
}  // namespace mv

// Clean-up suggestions: the rules of the walk on hand-made stores, and on scanned folders the
// cache-tag check on disk and the answers as a developer reads them from mvstore.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "mv.h"
#include "space_stores.h"

namespace mv {
namespace {

using test::json_member;
using test::SpaceRecords;
using test::TempDir;

std::string suggest(MvStoreHandle* handle, const std::string& request) {
  return test::text_of(handle, mv_space_suggest(handle, request.c_str()));
}

// "key count bytes [names]" per kind.
std::string kinds_of(const std::string& answer) {
  std::string out;
  for (size_t at = answer.find("{\"key\":"); at != std::string::npos;
       at = answer.find("{\"key\":", at + 1)) {
    out += json_member(answer, "key", at) + " " + json_member(answer, "count", at) + " " +
           json_member(answer, "bytes", at) + " [";
    const std::string items = json_member(answer, "items", at);
    for (size_t n = items.find("\"path\":"); n != std::string::npos;
         n = items.find("\"path\":", n + 1)) {
      out += json_member(items, "path", n);
    }
    out += "]\n";
  }
  return out;
}

constexpr uint64_t kMiB = 1048576;

SpaceRecords tree() {
  SpaceRecords r;
  for (const char* p : {"/s1/node_modules",
                        "/s2",
                        "/s2/app",
                        "/s2/app/node_modules",
                        "/s2/app/node_modules/in",
                        "/s2/app/node_modules/in/node_modules",
                        "/s2/rs",
                        "/s2/rs/target",
                        "/s2/jv",
                        "/s2/jv/target",
                        "/s2/sw",
                        "/s2/sw/.build",
                        "/s2/no",
                        "/s2/no/target",
                        "/s2/no/.build",
                        "/s2/.cache",
                        "/s2/.cache/sub",
                        "/s2/.cache/sub/node_modules",
                        "/s2/.cache/empty",
                        "/s2/.cache/.git",
                        "/s2/.git",
                        "/s2/.git/node_modules",
                        "/s2/cc",
                        "/s2/cc/h",
                        "/s2/cc/o",
                        "/s2/cc/tmp",
                        "/s2/cc/z",
                        "/s2/Library",
                        "/s2/Library/Caches"}) {
    r.folder(p);
  }
  r.file("/s1/node_modules/big", 5 * kMiB);
  r.file("/s2/app/node_modules/in/node_modules/a", 100);
  r.file("/s2/rs/Cargo.toml", 0);
  r.file("/s2/rs/target/o", 200);
  r.file("/s2/jv/pom.xml", 0);
  r.file("/s2/jv/target/o", 300);
  r.file("/s2/sw/Package.swift", 0);
  r.file("/s2/sw/.build/o", 400);
  r.file("/s2/no/Cargo.toml.bak", 0);
  r.file("/s2/no/target/o", 50);
  r.file("/s2/no/.build/o", 60);
  r.file("/s2/.cache/sub/x", 10);
  r.file("/s2/.cache/sub/node_modules/y", 8);
  r.file("/s2/.cache/.git/h", 7);
  r.file("/s2/.cache/f", 5);
  r.file("/s2/.git/node_modules/z", 9);
  for (const char* p : {"/s2/cc/h/1", "/s2/cc/o/1", "/s2/cc/tmp/1", "/s2/cc/z/1"}) r.file(p, 1);
  r.file("/s2/Library/Caches/c1", 3);
  r.file("/s2/dl.part", 2 * kMiB).mtime = 1000;
  r.file("/s2/small.part", 900 * 1024).mtime = 1000;
  r.file("/s2/.part", 2 * kMiB);
  r.file("/s2/x.CRDOWNLOAD", kMiB);
  r.file("/s2/old.bin", 200).mtime = 1000;
  r.file("/s2/zero.bin", 500);
  r.file("/s2/photo.jpg", 900).mtime = 1000;
  r.file("/s2/older.bin", 199).mtime = 1000;
  return r;
}

TEST(SpaceSuggest, OffersWhatTheRulesFind) {
  TempDir dir;
  test::HandlePtr handle = test::open_space_store(dir, tree());
  ASSERT_NE(handle, nullptr);
  const std::string base = R"({"now":2000000000,"stale_min_bytes":200)";
  const std::string answer = suggest(handle.get(), base + "}");
  EXPECT_EQ(answer.substr(0, 47), "{\"stale_days\":365,\"stale_min_bytes\":200,\"kinds\"");
  EXPECT_EQ(kinds_of(answer),
            "\"build_output\" 5 1004 [\"/s2/sw/.build\"\"/s2/jv/target\"\"/s2/rs/target\""
            "\"/s2/app/node_modules\"\"/s2/cc\"]\n"
            "\"caches\" 3 26 [\"/s2/.cache/sub\"\"/s2/.cache/f\"\"/s2/Library/Caches/c1\"]\n"
            "\"partial_downloads\" 2 3145728 [\"/s2/dl.part\"\"/s2/x.CRDOWNLOAD\"]\n"
            "\"stale_large_files\" 1 200 [\"/s2/old.bin\"]\n");
  EXPECT_EQ(answer, suggest(handle.get(), base + "}")) << "with \"now\" the store decides";

  const std::string off = suggest(handle.get(), base + R"(,"stale_days":0})");
  EXPECT_EQ(json_member(off, "stale_days"), "0");
  EXPECT_EQ(kinds_of(off).substr(kinds_of(off).find("\"stale")), "\"stale_large_files\" 0 0 []\n");
  const std::string none = suggest(handle.get(), base + R"(,"limit":0})");
  EXPECT_EQ(kinds_of(none),
            "\"build_output\" 5 1004 []\n\"caches\" 3 26 []\n"
            "\"partial_downloads\" 2 3145728 []\n\"stale_large_files\" 1 200 []\n");
  const std::string never = suggest(handle.get(), R"({"now":-9223372036854775808})");
  EXPECT_EQ(kinds_of(never).substr(kinds_of(never).find("\"stale")),
            "\"stale_large_files\" 0 0 []\n");
  // A dependency folder asked about is only a container: what it holds is examined.
  const std::string inside = kinds_of(suggest(handle.get(), R"({"path":"/s2/app/node_modules"})"));
  EXPECT_EQ(inside.substr(0, inside.find('\n') + 1),
            "\"build_output\" 1 100 [\"/s2/app/node_modules/in/node_modules\"]\n");
}

TEST(SpaceSuggest, ListsAtMost200PerKindAndRefusesUnreadableRequests) {
  TempDir dir;
  SpaceRecords r;
  r.folder("/p");
  for (int i = 0; i < 205; ++i) r.file("/p/f" + std::to_string(i) + ".part", kMiB + i);
  test::HandlePtr handle = test::open_space_store(dir, r);
  ASSERT_NE(handle, nullptr);
  const std::string answer = suggest(handle.get(), R"({"limit":1000})");
  const std::string items = json_member(answer, "items", answer.find("\"partial_downloads\""));
  size_t n = 0;
  for (size_t at = items.find("\"kind\""); at != std::string::npos;
       at = items.find("\"kind\"", at + 1))
    ++n;
  EXPECT_EQ(n, 200u);
  EXPECT_EQ(json_member(answer, "count", answer.find("\"partial_downloads\"")), "205");
  for (const char* request : {R"({"stale_days":-1})", R"({"stale_days":4294967296})",
                              R"({"limit":1,"limit":2})", R"({"now":"soon"})", R"({} {})"}) {
    EXPECT_EQ(suggest(handle.get(), request), "null: suggestion query is not valid JSON")
        << request;
  }
  test::record_removed(handle.get(), {"/p"});
  EXPECT_EQ(suggest(handle.get(), R"({"node":0})"),
            "null: that folder is not in these results (or was removed)");
}

TEST(SpaceSuggest, LeavesOutWhatIsInTheTrash) {
  TempDir dir;
  std::filesystem::create_directories(dir / "sub");
  test::ScopedEnv data("XDG_DATA_HOME", "/u/data");
  test::ScopedEnv home("HOME", "/h");
  const std::string own = ".Trash-" + std::to_string(::getuid());
  const std::string named = dir / ("sub/" + own);
  SpaceRecords r;
  const std::string folders[] = {"/u",
                                 "/u/data",
                                 "/u/data/Trash",
                                 "/u/data/Trash/files",
                                 "/u/data/Trash/files/node_modules",
                                 "/u/data/Trash/files/.cache",
                                 "/u/data/Trash/info",
                                 "/u/keep",
                                 "/u/keep/node_modules",
                                 "/h/.local/share/Trash/files",
                                 "/" + own,
                                 "/.Trash/0",
                                 dir / "sub",
                                 named};
  for (const std::string& p : folders) r.folder(p);
  r.file("/u/data/Trash/files/node_modules/m", 5 * kMiB);
  r.file("/u/data/Trash/files/.cache/c", 1000);
  r.file("/u/data/Trash/files/old.bin", 300).mtime = 1000;
  r.file("/u/data/Trash/info/old.bin.trashinfo", 300).mtime = 1000;
  r.file("/u/keep/node_modules/m", kMiB);
  r.file("/u/keep/old.bin", 300).mtime = 1000;
  r.file("/h/.local/share/Trash/files/x.part", 2 * kMiB);
  r.file("/" + own + "/dl.part", 2 * kMiB);
  r.file("/.Trash/0/dl.part", 2 * kMiB);
  // Only bears the name: the folder holding it is no volume's top.
  r.file(named + "/big.part", 3 * kMiB);
  test::HandlePtr handle = test::open_space_store(dir, r);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(kinds_of(suggest(handle.get(), R"({"now":2000000000,"stale_min_bytes":200})")),
            "\"build_output\" 1 1048576 [\"/u/keep/node_modules\"]\n"
            "\"caches\" 0 0 []\n"
            "\"partial_downloads\" 1 3145728 [\"" + named + "/big.part\"]\n" +
                "\"stale_large_files\" 1 300 [\"/u/keep/old.bin\"]\n");
}

constexpr char kCacheTag[] = "Signature: 8a477f597d28d172789f06886806bc55\n";

std::string scan_into_store(const TempDir& dir, const std::string& root) {
  const std::string store = dir / "s.mvs";
  test::Context ctx(mv_options_new());
  mv_options_set_mode(ctx.get(), 2);
  EXPECT_EQ(mv_options_add_root(ctx.get(), root.c_str()), 0);
  EXPECT_EQ(mv_scan_to_store(ctx.get(), store.c_str()), 0);
  return store;
}

TEST(SpaceSuggest, JudgesATaggedFolderByItsStateOnDisk) {
  TempDir dir;
  const std::string root = dir / "r";
  test::write_file(root + "/good/CACHEDIR.TAG", kCacheTag);
  test::make_sparse_file(root + "/good/d", kMiB);
  test::write_file(root + "/badtag/CACHEDIR.TAG", "Signature: something else entirely, sorry\n");
  test::make_sparse_file(root + "/badtag/node_modules/m", 1000);
  test::write_file(root + "/venv/CACHEDIR.TAG", kCacheTag);
  test::write_file(root + "/venv/pyvenv.cfg", "home = /usr\n");
  test::make_sparse_file(root + "/venv/node_modules/m", 2000);
  test::write_file(root + "/gone/CACHEDIR.TAG", kCacheTag);
  test::make_sparse_file(root + "/gone/x", kMiB);
  const std::string store = scan_into_store(dir, root);
  std::filesystem::remove_all(root + "/gone");
  test::HandlePtr handle(mv_store_open(store.c_str(), nullptr));
  ASSERT_NE(handle, nullptr);
  const std::string kinds = kinds_of(suggest(handle.get(), "{}"));
  const std::string build = kinds.substr(0, kinds.find('\n'));
  EXPECT_NE(build.find("\"" + root + "/good\""), std::string::npos) << build;
  EXPECT_NE(build.find("\"" + root + "/badtag/node_modules\""), std::string::npos) << build;
  EXPECT_NE(build.find("\"" + root + "/venv/node_modules\""), std::string::npos) << build;
  EXPECT_EQ(build.find("gone"), std::string::npos) << build;
  EXPECT_EQ(build.substr(0, 17), "\"build_output\" 3 ");
}

TEST(SpaceSuggest, FromTheShellOnAScannedFolder) {
  TempDir dir;
  const std::string root = dir / "r";
  test::make_sparse_file(root + "/big.iso", 1073741824);
  test::make_sparse_file(root + "/node_modules/m", 5 * kMiB);
  test::make_sparse_file(root + "/.cache/p", 1000);
  test::make_sparse_file(root + "/.cache/q", 1000);
  test::make_sparse_file(root + "/dl.part", 2 * kMiB);
  test::make_sparse_file(root + "/small.part", 900 * 1024);
  test::make_sparse_file(root + "/old.bin", 200 * kMiB);
  const int64_t now = ::time(nullptr);
  test::set_mtime(root + "/old.bin", now - 3 * 365 * 86400);
  test::write_file(root + "/proj/Cargo.toml", "[package]\n");
  test::make_sparse_file(root + "/proj/target/t.o", kMiB);
  test::write_file(root + "/tagged/CACHEDIR.TAG", kCacheTag);
  test::make_sparse_file(root + "/tagged/d", kMiB);
  const std::string store = scan_into_store(dir, root);
  const std::string mvstore =
      test::build_path("tools/mvstore/mvstore") + " query " + test::shell_quoted(store);
  const std::string sizes = test::run_command(mvstore + " space-children '{\"by\":\"size\"}'");
  EXPECT_EQ(json_member(sizes, "key", sizes.find("\"groups\"")), "\"over_1g\"");
  const std::string kinds = kinds_of(
      test::run_command(mvstore + " space-suggest '{\"now\":" + std::to_string(now) + "}'"));
  std::string counts;
  for (size_t at = 0; at < kinds.size(); at = kinds.find('\n', at) + 1) {
    const size_t space = kinds.find(' ', kinds.find(' ', at) + 1);
    counts += kinds.substr(at, space - at) + "\n";
  }
  EXPECT_EQ(counts,
            "\"build_output\" 3\n\"caches\" 2\n\"partial_downloads\" 1\n"
            "\"stale_large_files\" 1\n")
      << kinds;
}

}  // namespace
}  // namespace mv

#include "query/folder_delete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "deletion_harness.h"
#include "query/delete_job.h"
#include "store/store_handle.h"
#include "test_support.h"
#include "util/json_writer.h"

namespace mv {
namespace {

using test::FakeTrash;
using test::Manifest;
using test::TempDir;
using Failures = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kProtected = "is, or holds, a protected location";
constexpr const char* kLink =
    "is reached through a link (or a folder above it changed since the scan)";
constexpr const char* kNotRealFolder = "not a real folder (a link or a file)";
constexpr const char* kNotIdentical =
    "no longer identical to a surviving copy (or it differs in files the scan ignored, such as "
    "dependency folders). Use the Trash instead.";

struct Item {
  std::string path;
  std::vector<std::string> keepers = {};
  std::optional<uint64_t> bytes = std::nullopt;
};

std::string request_of(const std::vector<Item>& items) {
  ByteBuffer out;
  JsonWriter json(out);
  json.begin_array();
  for (const Item& item : items) {
    json.begin_object().key("path").raw_string(item.path).key("keepers").begin_array();
    for (const std::string& k : item.keepers) json.raw_string(k);
    json.end_array();
    if (item.bytes) json.key("bytes").u64(*item.bytes);
    json.end_object();
  }
  json.end_array();
  return std::string(out.view());
}

const char* delete_folders(const test::TestStore& store, const std::vector<Item>& items,
                           int mode, FakeTrash* trash) {
  return mv_delete_folders(store.handle(), request_of(items).c_str(), mode,
                           trash ? &FakeTrash::callback : nullptr, trash);
}

TEST(DeleteFolders, RefusesWholeRequests) {
  TempDir dir;
  test::TestStore store(dir, {dir.path()});
  MvStoreHandle* h = store.handle();
  FakeTrash trash(dir / "trash");
  const struct {
    const char* request;
    int mode;
    bool callback;
    const char* error;
  } cases[] = {
      {"[", 1, true, "folder list is not valid JSON"},
      {R"({"path":"/a"})", 1, true, "folder list is not valid JSON"},
      {R"([{"path":"/a","path":"/b"}])", 1, true, "folder list is not valid JSON"},
      {R"([{"path":"/a","bytes":-1}])", 1, true, "folder list is not valid JSON"},
      {R"([] x)", 0, true, "folder list is not valid JSON"},
      {R"([{"path":"/a"}])", 1, false, "no Trash callback was provided"},
      {R"([{"path":"/a"}])", 2, true, "unknown delete mode"},
      {R"([{"path":"/a"}])", -1, false, "unknown delete mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(mv_delete_folders(h, c.request, c.mode, c.callback ? &FakeTrash::callback : nullptr,
                                &trash),
              nullptr);
    EXPECT_EQ(store.last_error(), c.error);
    EXPECT_EQ(h->delete_job_busy.load(), 0);
  }
  EXPECT_EQ(mv_delete_folders(nullptr, "[]", 1, &FakeTrash::callback, &trash), nullptr);
  EXPECT_EQ(mv_delete_folders(h, nullptr, 1, &FakeTrash::callback, &trash), nullptr);

  // A running job keeps its flags; an unknown mode is refused before the job slot is tried.
  ASSERT_TRUE(claim_delete_job(*h));
  mv_cancel_delete(h);
  EXPECT_EQ(mv_delete_folders(h, "[]", 1, &FakeTrash::callback, &trash), nullptr);
  EXPECT_EQ(store.last_error(), "A delete is already running");
  EXPECT_EQ(mv_delete_folders(h, "[]", 3, &FakeTrash::callback, &trash), nullptr);
  EXPECT_EQ(store.last_error(), "unknown delete mode");
  EXPECT_EQ(h->delete_job_busy.load(), 1);
  EXPECT_EQ(h->delete_job_cancel.load(), 1);
  release_delete_job(*h);
  EXPECT_TRUE(trash.call_sizes.empty());
}

TEST(DeleteFolders, TrashRefusesWhatIsNotARealUnprotectedFolder) {
  TempDir t;
  TempDir store_dir;
  const std::string home = t / "home/u";
  const std::string roots = t / "roots";
  test::write_file(home + "/x/notes.txt", "notes");
  test::write_file(home + "/docs/letter.txt", "letter");
  for (const char* f : {"a/one.txt", "a/deep/two.txt", "b/three.txt", "c/inner/four.txt",
                        "p/kept/sub/five.txt", "file.txt"}) {
    test::write_file(roots + "/" + f, f);
  }
  ASSERT_EQ(symlink((roots + "/a").c_str(), (roots + "/link").c_str()), 0);
  test::TestStore store(store_dir, {roots}, home);
  const std::string kept = roots + "/p/kept";
  ASSERT_TRUE(store.handle()->protect.apply_protected_locations(
      std::vector<std::string_view>{kept}, &store.handle()->call_arena).ok());
  FakeTrash trash(t / "trash");
  trash.refuse = {roots + "/b"};
  const std::string too_long = roots + "/" + std::string(4096, 'x');
  const std::string with_nul = roots + "/b" + std::string(1, '\0') + "x";

  const std::vector<std::pair<Item, const char*>> cases = {
      {{""}, kProtected},
      {{"/"}, kProtected},
      {{"/usr/share"}, kProtected},
      {{t / "home"}, kProtected},  // holds the home folder
      {{roots + "/p"}, kProtected},
      {{kept + "/sub"}, kProtected},
      {{roots + "/link"}, kNotRealFolder},
      {{roots + "/file.txt"}, kNotRealFolder},
      {{roots + "/missing"}, "cannot be read"},
      {{with_nul}, "cannot be read"},
      {{too_long}, "path is too long"},
      {{home + "/x/.."}, kLink},  // the home folder itself
      {{roots + "/a/."}, kLink},
      {{roots + "/link/deep"}, kLink},
      {{"."}, "not an absolute folder path"},
      {{roots + "/a/", {}, 100}, nullptr},
      {{roots + "/c"}, nullptr},
      {{roots + "/c/inner"}, kLink},  // went with its parent
      {{roots + "/b"}, "could not be moved to the Trash"},
  };
  std::vector<Item> items;
  Failures failures;
  for (const auto& [item, reason] : cases) {
    items.push_back(item);
    if (reason) failures.emplace_back(item.path, reason);
  }
  const Manifest before = test::take_manifest(t.path());
  const test::ReportView report =
      test::parse_report(delete_folders(store, items, kDeleteModeTrash, &trash));
  const Manifest after = test::take_manifest(t.path());

  EXPECT_EQ(report.deleted, 2u);
  EXPECT_EQ(report.freed_bytes, 100u);
  EXPECT_EQ(report.failed_count, failures.size());
  EXPECT_EQ(report.failed, failures);
  EXPECT_FALSE(report.cancelled);
  EXPECT_EQ(trash.moved, (std::vector<std::string>{roots + "/a", roots + "/c"}));
  EXPECT_EQ(test::journal_paths(store.path()), (std::set<std::string>{roots + "/a", roots + "/c"}));
  test::expect_deletion_safe(before, after,
                             {{roots}, {roots + "/a", roots + "/c"}, {home, kept}, trash.folder()});
  DeleteProgress progress{};
  mv_delete_progress(store.handle(), &progress);
  EXPECT_EQ(progress.running, 0);
  EXPECT_EQ(progress.done, cases.size());
  EXPECT_EQ(progress.total, cases.size());
}

TEST(DeleteFolders, ACancelBeforeTheJobStopsItAtOnce) {
  TempDir t;
  TempDir store_dir;
  test::write_file(t / "roots/a/one.txt", "1");
  test::write_file(t / "roots/b/two.txt", "2");
  test::TestStore store(store_dir, {t / "roots"});
  FakeTrash trash(t / "trash");
  const std::vector<Item> items = {{t / "roots/a"}, {t / "roots/b"}};

  mv_cancel_delete(store.handle());  // no job runs: the flag waits for the next one
  const Manifest before = test::take_manifest(t.path());
  const test::ReportView cancelled =
      test::parse_report(delete_folders(store, items, kDeleteModeTrash, &trash));
  EXPECT_EQ(test::untouched_violations(before, test::take_manifest(t.path()), {t.path()}, {}), "");
  EXPECT_EQ(cancelled.deleted, 0u);
  EXPECT_TRUE(cancelled.cancelled);
  DeleteProgress progress{};
  mv_delete_progress(store.handle(), &progress);
  EXPECT_EQ(progress.done, 0u);
  EXPECT_EQ(progress.total, 2u);
  EXPECT_TRUE(trash.call_sizes.empty());

  // The ended job cleared the flag.
  const test::ReportView next =
      test::parse_report(delete_folders(store, items, kDeleteModeTrash, &trash));
  EXPECT_EQ(next.deleted, 2u);
  EXPECT_FALSE(next.cancelled);
}

UniqueFd open_folder(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool is_empty_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec) && std::filesystem::is_empty(path, ec);
}

TEST(FolderTrees, RemoveTreeEmptiesTheFolderWithoutFollowingLinks) {
  TempDir t;
  const std::string victim = t / "victim";
  test::write_file(victim + "/a.txt", "a");
  test::write_file(victim + "/sub/b.txt", "b");
  test::write_file(victim + "/sub/deeper/c.txt", "c");
  ::mkdir((victim + "/empty").c_str(), 0755);
  ASSERT_EQ(::mkfifo((victim + "/sub/fifo").c_str(), 0644), 0);
  test::write_file(t / "outside/o.txt", "o");
  ASSERT_EQ(symlink((t / "outside").c_str(), (victim + "/sub/to-folder").c_str()), 0);
  ASSERT_EQ(symlink((t / "outside/o.txt").c_str(), (victim + "/to-file").c_str()), 0);
  test::write_file(t / "copies/a.txt", "a");
  test::write_file(t / "copies/b.txt", "b");
  test::write_file(t / "copies/c.txt", "c");

  UniqueFd fd = open_folder(victim);
  EXPECT_FALSE(tree_is_plain(fd.get()));  // the links and the FIFO
  EXPECT_TRUE(tree_is_removable(fd.get()));
  const Manifest before = test::take_manifest(t.path());
  EXPECT_EQ(remove_tree(fd.get()), 0);
  const Manifest after = test::take_manifest(t.path());
  EXPECT_TRUE(is_empty_folder(victim));
  test::expect_deletion_safe(before, after, {{victim}, {victim}, {}, ""});

  test::write_file(victim + "/only/files.txt", "f");
  ::mkdir((victim + "/only/empty").c_str(), 0755);
  EXPECT_TRUE(tree_is_plain(open_folder(victim).get()));
}

TEST(FolderTrees, NothingOnAnotherMountIsEntered) {
  TempDir t;
  const std::string tmpfs = t / "tmpfs-victim", bind = t / "bind-victim";
  for (const std::string& v : {tmpfs, bind}) {
    test::write_file(v + "/before.txt", "before");
    ::mkdir((v + "/m").c_str(), 0755);
  }
  test::write_file(t / "elsewhere/kept.txt", "kept");
  const std::string out = test::run_with_mounts(
      {{"tmpfs", tmpfs + "/m", "tmpfs"}, {t / "elsewhere", bind + "/m", ""}},
      [&]() -> std::string {
        test::write_file(tmpfs + "/m/on-tmpfs.txt", "tmpfs");
        std::string text;
        for (const std::string& v : {tmpfs, bind}) {
          const Manifest before = test::take_manifest(v + "/m");
          UniqueFd fd = open_folder(v);
          text += "plain " + std::to_string(tree_is_plain(fd.get())) + ", removed " +
                  std::to_string(remove_tree(fd.get())) + ", ";
          text += test::untouched_violations(before, test::take_manifest(v + "/m"), {v + "/m"}, {});
          text += "\n";
        }
        return text;
      });
  if (out.rfind("SKIP:", 0) == 0) GTEST_SKIP() << out;
  const std::string exdev = std::to_string(EXDEV);
  EXPECT_EQ(out, "plain 0, removed " + exdev + ", \nplain 0, removed " + exdev + ", \n");
  EXPECT_EQ(test::read_file(t / "elsewhere/kept.txt"), "kept");
}

TEST(FolderTrees, RemovableOnlyWhereThisAccountMayWriteThroughout) {
  TempDir t;
  const std::string tree = t / "tree";
  test::write_file(tree + "/open/a.txt", "a");
  test::write_file(tree + "/locked/b.txt", "b");
  test::write_file(tree + "/unlisted/c.txt", "c");
  test::run_command("chown -R 65534:65534 '" + tree + "'");
  const std::string out = test::as_nobody(tree, [&]() -> std::string {
    const struct {
      const char* name;
      std::string folder;
      mode_t mode;
    } cases[] = {
        {"as made", tree, 0755},
        {"read-only inside", tree + "/locked", 0555},
        {"cannot be listed inside", tree + "/unlisted", 0300},
        {"read-only itself", tree, 0555},
    };
    std::string text;
    for (const auto& c : cases) {
      ::chmod(c.folder.c_str(), c.mode);
      text += c.name + std::string(": ") +
              std::to_string(tree_is_removable(open_folder(tree).get())) + "\n";
      ::chmod(c.folder.c_str(), 0755);
    }
    return text;
  });
  if (out.rfind("SKIP:", 0) == 0) GTEST_SKIP() << out;
  EXPECT_EQ(out,
            "as made: 1\nread-only inside: 0\ncannot be listed inside: 0\nread-only itself: 0\n");
}

}  // namespace
}  // namespace mv

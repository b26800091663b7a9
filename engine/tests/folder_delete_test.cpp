#include "query/folder_delete.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "deletion_harness.h"
#include "described_store.h"
#include "engine_handles.h"
#include "query/copy_compare.h"
#include "query/delete_job.h"
#include "scan/file_digest.h"
#include "store/removed_paths.h"
#include "store/store_handle.h"
#include "test_support.h"
#include "util/json_writer.h"
#include "util/paths.h"

namespace mv {
namespace {

using test::FakeTrash;
using test::Manifest;
using test::TempDir;
using test::Failures;
using test::shown;

constexpr const char* kProtected = "is, or holds, a protected location";
constexpr const char* kLink =
    "is reached through a link (or a folder above it changed since the scan)";
constexpr const char* kNotRealFolder = "not a real folder (a link or a file)";
constexpr const char* kNotIdentical =
    "no longer identical to a surviving copy (or it differs in files the scan ignored, such as "
    "dependency folders). Use the Trash instead.";
constexpr const char* kKeepersGone =
    "its surviving copies were deleted since the scan; rescan to see them";
constexpr const char* kNoUsableKeeper =
    "none of its surviving copies can serve as one: each is being removed too, lies in the Trash "
    "or cannot be read";

// The reasons a Trash of the folder, and so its permanent deletion, is refused for a file:
// the file changed, its copy in the keeper changed or went, or the keeper's file at its place
// holds other bytes.
std::string changed(const std::string& below) {
  return below + " changed since the scan; rescan to compare the folders again";
}
std::string copy_changed(const std::string& below) {
  return "its surviving copy of " + changed(below);
}
std::string no_identical(const std::string& below) {
  return below +
         " has no identical file at its place in its surviving copy; move it from the Browser if "
         "it should go";
}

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

// Every folder the items name, as a store holds folders: without a trailing '/'.
std::vector<std::string> folders_of(const std::vector<Item>& items) {
  std::vector<std::string> out;
  const auto add = [&](const std::string& path) {
    // A store never holds a path a system call could not take.
    if (path.size() < kPathLimitBytes) out.push_back(std::string(trim_trailing_slashes(path)));
  };
  for (const Item& item : items) {
    add(item.path);
    for (const std::string& k : item.keepers) add(k);
  }
  return out;
}

const char* delete_folders(const test::TestStore& store, const std::vector<Item>& items, int mode,
                           FakeTrash* trash) {
  return mv_delete_folders(store.handle(), request_of(items).c_str(), mode,
                           trash ? &FakeTrash::callback : nullptr, trash);
}

// The failures of a report, with the temporary folder's path shown as "$".
std::string failures_text(const test::ReportView& report, const std::string& base) {
  std::string out;
  for (const auto& [path, reason] : report.failed) {
    out += shown(path, base) + ": " + reason + "\n";
  }
  return out;
}

TEST(DeleteFolders, RefusesWholeRequests) {
  TempDir dir;
  test::TestStore store(dir, {dir.path()});
  MvStoreHandle* h = store.handle();
  FakeTrash trash(dir / "trash");
  test::write_file(dir / "a/one.txt", "1");
  const Manifest before = test::take_manifest(dir.path());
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

  test::expect_refused_while_a_delete_runs(h, {1, 3}, [&](int mode) {
    return mv_delete_folders(h, "[]", mode, &FakeTrash::callback, &trash);
  });
  test::expect_untouched(trash, before, dir.path());
}

TEST(DeleteFolders, TrashRefusesWhatIsNotARealUnprotectedFolder) {
  TempDir t;
  TempDir store_dir;
  const std::string home = t / "home/u";
  const std::string roots = t / "roots";
  test::write_file(home + "/x/notes.txt", "notes");
  test::write_file(home + "/docs/letter.txt", "letter");
  test::write_file(home + "/.local/share/Trash/files/old/x.txt", "x");
  // Empty: an empty file needs no copy, so only the checks of the folder itself refuse.
  for (const char* f : {"a/one.txt", "a/deep/two.txt", "b/three.txt", "c/inner/four.txt",
                        "p/kept/sub/five.txt", "file.txt"}) {
    test::write_file(roots + "/" + f, "");
  }
  ASSERT_EQ(symlink((roots + "/a").c_str(), (roots + "/link").c_str()), 0);
  const std::string kept = roots + "/p/kept";
  // The copy each item keeps, which the Trash needs.
  const std::string copy = t / "copy";
  test::write_file(copy + "/one.txt", "1");
  FakeTrash trash(t / "trash");
  trash.refuse = {roots + "/b"};
  const std::string too_long = roots + "/" + std::string(4096, 'x');
  const std::string with_nul = roots + "/b" + std::string(1, '\0') + "x";

  const std::vector<std::pair<Item, const char*>> cases = {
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
      {{home + "/.local/share/Trash/files/old"}, "is already in the Trash; empty the Trash instead"},
  };
  std::vector<Item> items;
  Failures failures;
  for (const auto& [item, reason] : cases) {
    items.push_back(Item{item.path, {copy}, item.bytes});
    if (reason) failures.emplace_back(item.path, reason);
  }
  // In a request of their own: either holds every copy, which would refuse all the others.
  const std::vector<Item> everything = {{"", {copy}}, {"/", {copy}}};
  std::vector<std::string> folders = folders_of(items);
  for (const std::string& f : folders_of(everything)) folders.push_back(f);
  test::TestStore store(store_dir, {roots}, home, folders);
  ASSERT_TRUE(store.handle()
                  ->protect
                  .apply_protected_locations(std::vector<std::string_view>{kept},
                                             &store.handle()->call_arena)
                  .ok());
  const Manifest before = test::take_manifest(t.path());
  const test::ReportView whole =
      test::parse_report(delete_folders(store, everything, kDeleteModeTrash, &trash));
  EXPECT_EQ(whole.failed, (Failures{{"", kProtected}, {"/", kProtected}}));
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
  test::expect_deletion_safe(
      before, after, {{roots}, {roots + "/a", roots + "/c"}, {home, kept, copy}, trash.folder()});
  DeleteProgress progress{};
  mv_delete_progress(store.handle(), &progress);
  EXPECT_EQ(progress.running, 0);
  EXPECT_EQ(progress.done, cases.size());
  EXPECT_EQ(progress.total, cases.size());
}

TEST(DeleteFolders, TrashRefusesAFolderThatAVolumeWasMountedInSinceTheScan) {
  TempDir t;
  TempDir store_dir;
  const std::string r = t / "roots";
  // Empty: an empty file needs no copy, so only the mounts refuse.
  for (const char* f : {"a/m/.keep", "b/m/.keep", "c/.keep", "d/one.txt"}) {
    test::write_file(r + "/" + f, "");
  }
  test::write_file(t / "elsewhere/kept.txt", "kept");
  const std::string k = t / "copy";
  test::write_file(k + "/one.txt", "1");
  const std::vector<Item> items = {{r + "/a", {k}}, {r + "/b", {k}}, {r + "/c", {k}}, {r + "/d", {k}}};
  test::TestStore store(store_dir, {r}, std::nullopt, folders_of(items));
  const std::string out = test::run_with_mounts(
      {{"tmpfs", r + "/a/m", "tmpfs"},
       {t / "elsewhere", r + "/b/m", ""},
       {"tmpfs", r + "/c", "tmpfs"}},
      [&]() -> std::string {
        test::write_file(r + "/a/m/on-tmpfs.txt", "tmpfs");
        FakeTrash trash(t / "trash");
        const test::ReportView report =
            test::parse_report(delete_folders(store, items, kDeleteModeTrash, &trash));
        std::string text = failures_text(report, t.path());
        for (const std::string& p : trash.moved) text += "moved " + shown(p, t.path()) + "\n";
        if (!test::lexists(r + "/a/m/on-tmpfs.txt")) text += "lost the tmpfs file\n";
        return text;
      });
  MV_SKIP_IF_ASKED(out);
  const std::string held = std::string(": ") + kProtected + "\n";
  EXPECT_EQ(out,
            "$/roots/a" + held + "$/roots/b" + held + "$/roots/c" + held + "moved $/roots/d\n");
  EXPECT_EQ(test::read_file(t / "elsewhere/kept.txt"), "kept");
}

// A Trash whose first move has a second thread mount a volume at `target`.
struct MountingTrash {
  FakeTrash trash;
  std::string target;
  std::string refused;  // why the mount failed
  bool mounted = false;

  static int callback(void* self, const char* const* paths, size_t count, char* error,
                      size_t capacity) {
    auto& t = *static_cast<MountingTrash*>(self);
    const int answer = FakeTrash::callback(&t.trash, paths, count, error, capacity);
    if (!std::exchange(t.mounted, true)) t.refused = test::mount_tmpfs_from_other_thread(t.target);
    return answer;
  }
};

TEST(DeleteFolders, TrashRefusesAFolderThatAVolumeWasMountedInDuringTheJob) {
  TempDir t;
  TempDir store_dir;
  const std::string r = t / "roots";
  // Empty: an empty file needs no copy, so only the mount refuses.
  for (const char* f : {"a/.keep", "b/m/.keep", "c/.keep"}) test::write_file(r + "/" + f, "");
  const std::string k = t / "copy";
  test::write_file(k + "/one.txt", "1");
  const std::vector<Item> items = {{r + "/a", {k}}, {r + "/b", {k}}, {r + "/c", {k}}};
  test::TestStore store(store_dir, {r}, std::nullopt, folders_of(items));
  const std::string out = test::run_with_mounts({}, [&]() -> std::string {
    MountingTrash trash{FakeTrash(t / "trash"), r + "/b/m", "", false};
    const test::ReportView report = test::parse_report(
        mv_delete_folders(store.handle(), request_of(items).c_str(), kDeleteModeTrash,
                          &MountingTrash::callback, &trash));
    if (!trash.refused.empty()) return trash.refused;
    std::string text = failures_text(report, t.path());
    for (const std::string& p : trash.trash.moved) text += "moved " + shown(p, t.path()) + "\n";
    return text;
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, "$/roots/b: " + std::string(kProtected) + "\nmoved $/roots/a\nmoved $/roots/c\n");
}

TEST(DeleteFolders, ACancelBeforeTheJobStopsItAtOnce) {
  TempDir t;
  TempDir store_dir;
  // Empty: an empty file needs no copy, so the second job trashes both.
  test::write_file(t / "roots/a/one.txt", "");
  test::write_file(t / "roots/b/two.txt", "");
  test::write_file(t / "copy/one.txt", "1");
  const std::vector<Item> items = {{t / "roots/a", {t / "copy"}}, {t / "roots/b", {t / "copy"}}};
  test::TestStore store(store_dir, {t / "roots"}, std::nullopt, folders_of(items));
  FakeTrash trash(t / "trash");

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
  test::expect_deletion_safe(before, test::take_manifest(t.path()),
                             {{t / "roots"}, {t / "roots/a", t / "roots/b"}, {t / "copy"},
                              trash.folder()});
}

#ifdef MORVAST_TEST_HOOKS
// A folder and its copy, each holding a notes.txt that the results keep no record of, so that
// the Trash reads it beside its copy: `during` runs before each read of the job's Trash.
struct TrashWhileReading {
  using During = void (*)(TrashWhileReading& run);

  explicit TrashWhileReading(During during) {
    for (const char* side : {"roots/a", "copy"}) test::write_file(t / side + "/notes.txt", "notes");
    store.emplace(store_dir, std::vector<std::string>{t / "roots"}, std::nullopt,
                  folders_of(items));
    before = test::take_manifest(t.path());
    static TrashWhileReading* running = nullptr;
    static During running_during = nullptr;
    running = this;
    running_during = during;
    test_set_before_copy_read([] { running_during(*running); });
    report = test::parse_report(delete_folders(*store, items, kDeleteModeTrash, &trash));
    test_set_before_copy_read(nullptr);
  }

  TempDir t;
  TempDir store_dir;
  const std::vector<Item> items = {{t / "roots/a", {t / "copy"}}};
  std::optional<test::TestStore> store;
  FakeTrash trash{t / "trash"};
  Manifest before;
  test::ReportView report;
};

// A cancel that comes while the Trash reads a file the results hold no record of beside its
// copy: the folder stays where it is, refused for nothing, and the job says it stopped.
TEST(DeleteFolders, ACancelWhileTheTrashReadsLeavesTheFolder) {
  TrashWhileReading run([](TrashWhileReading& r) { mv_cancel_delete(r.store->handle()); });
  EXPECT_TRUE(run.report.cancelled);
  EXPECT_EQ(run.report.deleted, 0u);
  EXPECT_EQ(run.report.failed_count, 0u);
  EXPECT_EQ(run.report.skipped_changed, 0u);
  EXPECT_TRUE(run.trash.call_sizes.empty());
  EXPECT_EQ(test::untouched_violations(run.before, test::take_manifest(run.t.path()),
                                       {run.t.path()}, {}),
            "");
  EXPECT_TRUE(test::journal_paths(run.store->path()).empty());
  DeleteProgress progress{};
  mv_delete_progress(run.store->handle(), &progress);
  EXPECT_EQ(progress.done, 1u);
  EXPECT_EQ(progress.total, 1u);
}

// A file of the folder rewritten while the Trash reads it beside its copy proves nothing,
// even with the same bytes: the folder stays, refused for that file.
TEST(DeleteFolders, AFileWrittenWhileTheTrashReadsItKeepsTheFolder) {
  TrashWhileReading run([](TrashWhileReading& r) {
    // Past the file system's time step, so that the rewrite shows in the stamp.
    ::usleep(20000);
    test::write_file(r.t / "roots/a/notes.txt", "notes");
  });
  EXPECT_EQ(test::shown_failures(run.report, run.t.path()),
            (Failures{{"$/roots/a", changed("notes.txt")}}));
  EXPECT_EQ(run.report.skipped_changed, 1u);
  EXPECT_TRUE(run.trash.call_sizes.empty());
  EXPECT_EQ(test::read_file(run.t / "roots/a/notes.txt"), "notes");
}
#endif

// A copy this account may not read is no copy it can vouch for, and a rescan would not mend
// that: the reason says so.
TEST(DeleteFolders, TheTrashNamesAFileItCannotReadToCompare) {
  TempDir t;
  TempDir store_dir;
  for (const char* side : {"roots/a", "roots/copy"}) {
    test::write_file(t / side + "/notes.txt", "notes");
  }
  test::run_command("chown -R 65534:65534 '" + t.path() + "/roots'");
  ASSERT_EQ(::chown((t / "roots/copy/notes.txt").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((t / "roots/copy/notes.txt").c_str(), 0600), 0);
  const std::vector<Item> items = {{t / "roots/a", {t / "roots/copy"}}};
  test::TestStore store(store_dir, {t / "roots"}, std::nullopt, folders_of(items));
  const std::string out = test::as_nobody(t / "roots", [&]() -> std::string {
    FakeTrash trash(t / "roots/trash");
    const test::ReportView report =
        test::parse_report(delete_folders(store, items, kDeleteModeTrash, &trash));
    return failures_text(report, t.path()) + "deleted " + std::to_string(report.deleted);
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out,
            "$/roots/a: notes.txt cannot be read to compare it with its surviving copy\ndeleted 0");
  EXPECT_TRUE(std::filesystem::exists(t / "roots/a/notes.txt"));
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
      {{"tmpfs", tmpfs + "/m", "tmpfs"}, {t / "elsewhere", bind + "/m", ""}}, [&]() -> std::string {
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
  MV_SKIP_IF_ASKED(out);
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
  const Manifest before = test::take_manifest(t.path());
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
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out,
            "as made: 1\nread-only inside: 0\ncannot be listed inside: 0\nread-only itself: 0\n");
  EXPECT_EQ(test::untouched_violations(before, test::take_manifest(t.path()), {t.path()}, {}), "");
}

// ---- permanent deletion

// "$" in a case's paths stands for its temporary folder.
std::string expand(const std::string& text, const std::string& base) {
  std::string out = text;
  for (size_t at = out.find('$'); at != std::string::npos; at = out.find('$', at + base.size())) {
    out.replace(at, 1, base);
  }
  return out;
}

void write_tree(const std::string& folder) {
  test::write_file(folder + "/x.txt", "x");
  test::write_file(folder + "/.hidden", "h");
  test::write_file(folder + "/sub/y.bin", "yy");
}

// One permanent job over a fixture of the folder $/roots/a and its copy $/roots/k (each made
// by write_tree), a home folder $/home/u holding x/ and its backup $/backup/u.
struct PermanentRun {
  test::ReportView report;
  std::vector<std::string> gone;
  std::set<std::string> journal;
  std::string violations;
};

PermanentRun run_permanent(const TempDir& t, const std::function<void()>& setup,
                           const std::vector<Item>& given) {
  write_tree(t / "roots/a");
  write_tree(t / "roots/k");
  write_tree(t / "home/u");
  ::mkdir((t / "home/u/x").c_str(), 0755);
  write_tree(t / "backup/u");
  ::mkdir((t / "backup/u/x").c_str(), 0755);
  if (setup) setup();
  std::vector<Item> items;
  test::SafetyRules rules{{t / "roots"}, {}, {t / "home"}, ""};
  for (const Item& g : given) {
    Item item{expand(g.path, t.path()), {}, g.bytes};
    for (const std::string& k : g.keepers) item.keepers.push_back(expand(k, t.path()));
    rules.planned.push_back(item.path);
    items.push_back(item);
  }
  // A copy named inside a folder of the request goes with it; every other one stays.
  for (const Item& item : items) {
    for (const std::string& k : item.keepers) {
      bool inside = false;
      for (const std::string& p : rules.planned)
        inside = inside || (k != p && path_is_under(k, p));
      if (!inside) rules.keep.push_back(k);
    }
  }
  TempDir store_dir;
  test::TestStore store(store_dir, {t / "roots"}, t / "home/u", folders_of(items));
  const Manifest before = test::take_manifest(t.path());
  PermanentRun run;
  run.report = test::parse_report(delete_folders(store, items, kDeleteModePermanent, nullptr));
  const Manifest after = test::take_manifest(t.path());
  run.gone = test::gone_items(before, after);
  for (std::string& g : run.gone) g = shown(g, t.path());
  for (const std::string& j : test::journal_paths(store.path()))
    run.journal.insert(shown(j, t.path()));
  run.violations = test::deletion_violations(before, after, rules);
  return run;
}

TEST(DeleteFolders, PermanentOnlyWhenASurvivingCopyStillMatches) {
  const std::string not_identical = kNotIdentical;
  const std::string keepers_gone = kKeepersGone;
  // Where the Trash would find no copy to judge either.
  const std::string no_usable = kNoUsableKeeper;
  const struct {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::vector<Item> items;
    std::vector<std::string> gone;
    uint64_t freed;
    Failures failures;  // "$" paths; each "no longer identical" also counts as skipped
  } cases[] = {
      {"identical copy", nullptr, {{"$/roots/a", {"$/roots/k"}, 300}}, {"$/roots/a"}, 300, {}},
      {"trailing slash, no bytes", nullptr, {{"$/roots/a/", {"$/roots/k/"}}}, {"$/roots/a"}, 0, {}},
      {"extra empty folders on both sides",
       [](const TempDir& t) {
         ::mkdir((t / "roots/a/empty").c_str(), 0755);
         ::mkdir((t / "roots/k/sub/other").c_str(), 0755);
       },
       {{"$/roots/a", {"$/roots/k"}}},
       {"$/roots/a"},
       0,
       {}},
      // Its Trash would take the file's only copy, and says so.
      {"the copy lacks a hidden file",
       [](const TempDir& t) { ::unlink((t / "roots/k/.hidden").c_str()); },
       {{"$/roots/a", {"$/roots/k"}}},
       {},
       0,
       {{"$/roots/a", no_identical(".hidden")}}},
      // Its Trash reads the file the results hold no record of, and finds it differs.
      {"one byte differs",
       [](const TempDir& t) { test::write_file(t / "roots/k/sub/y.bin", "yz"); },
       {{"$/roots/a", {"$/roots/k"}}},
       {},
       0,
       {{"$/roots/a", no_identical("sub/y.bin")}}},
      {"an extra empty file",
       [](const TempDir& t) { test::write_file(t / "roots/a/new", ""); },
       {{"$/roots/a", {"$/roots/k"}}},
       {},
       0,
       {{"$/roots/a", not_identical}}},
      // What only the copy holds stays with it.
      {"the copy holds more files",
       [](const TempDir& t) {
         test::write_file(t / "roots/k/new", "");
         test::write_file(t / "roots/k/more/z.bin", "z");
       },
       {{"$/roots/a", {"$/roots/k"}}},
       {"$/roots/a"},
       0,
       {}},
      {"no copy named",
       nullptr,
       {{"$/roots/a"}},
       {},
       0,
       {{"$/roots/a", "no surviving copy was named"}}},
      {"the copy does not exist",
       nullptr,
       {{"$/roots/a", {"$/roots/none"}}},
       {},
       0,
       {{"$/roots/a", keepers_gone}}},
      {"a copy inside the folder, then a good one",
       [](const TempDir& t) {
         write_tree(t / "roots/a/inner");
         write_tree(t / "roots/k/inner");
       },
       {{"$/roots/a", {"$/roots/a/inner", "$/roots/k"}}},
       {"$/roots/a"},
       0,
       {}},
      {"the folder inside its copy",
       [](const TempDir& t) { write_tree(t / "roots/k/a"); },
       {{"$/roots/k/a", {"$/roots/k"}}},
       {},
       0,
       {{"$/roots/k/a", no_usable}}},
      {"copies that are folders of the request",
       nullptr,
       {{"$/roots/a", {"$/roots/k"}}, {"$/roots/k", {"$/roots/a"}}},
       {},
       0,
       {{"$/roots/a", no_usable}, {"$/roots/k", no_usable}}},
      {"a copy beside the folder whose name begins with the folder's",
       [](const TempDir& t) { write_tree(t / "roots/ab"); },
       {{"$/roots/a", {"$/roots/ab"}}},
       {"$/roots/a"},
       0,
       {}},
      {"the copy lies in another folder of the request",
       [](const TempDir& t) { write_tree(t / "roots/k/in"); },
       {{"$/roots/a", {"$/roots/k/in"}}, {"$/roots/k", {"$/roots/none"}}},
       {},
       0,
       {{"$/roots/a", no_usable}, {"$/roots/k", keepers_gone}}},
      {"the copy holds another folder of the request",
       nullptr,
       {{"$/roots/a", {"$/roots/k"}}, {"$/roots/k/sub", {"$/roots/none"}}},
       {},
       0,
       {{"$/roots/a", no_usable}, {"$/roots/k/sub", keepers_gone}}},
      {"the copy is in the Trash",
       [](const TempDir& t) { write_tree(t / "home/u/.local/share/Trash/files/k"); },
       {{"$/roots/a", {"$/home/u/.local/share/Trash/files/k"}}},
       {},
       0,
       {{"$/roots/a", no_usable}}},
      {"a copy reached through a link",
       [](const TempDir& t) {
         ASSERT_EQ(symlink((t / "roots/k").c_str(), (t / "klink").c_str()), 0);
       },
       {{"$/roots/a", {"$/klink"}}},
       {},
       0,
       {{"$/roots/a", no_usable}}},
      // The comparison sees regular files only; what it cannot see must not go unseen.
      {"holds a link",
       [](const TempDir& t) {
         for (const char* f : {"roots/a/l", "roots/k/l"})
           ASSERT_EQ(symlink("x.txt", (t / f).c_str()), 0);
       },
       {{"$/roots/a", {"$/roots/k"}}},
       {},
       0,
       {{"$/roots/a", not_identical}}},
      {"holds a FIFO",
       [](const TempDir& t) {
         for (const char* f : {"roots/a/sub/p", "roots/k/sub/p"})
           ASSERT_EQ(::mkfifo((t / f).c_str(), 0600), 0);
       },
       {{"$/roots/a", {"$/roots/k"}}},
       {},
       0,
       {{"$/roots/a", not_identical}}},
      {"x/.. names the home folder",
       nullptr,
       {{"$/home/u/x/..", {"$/backup/u"}}},
       {},
       0,
       {{"$/home/u/x/..", kLink}}},
      {"relative", nullptr, {{".", {"$/roots/k"}}}, {}, 0, {{".", "not an absolute folder path"}}},
      {"the second inside the first",
       nullptr,
       {{"$/roots/a", {"$/roots/k"}}, {"$/roots/a/sub", {"$/roots/k/sub"}}},
       {"$/roots/a"},
       0,
       {{"$/roots/a/sub", kLink}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const PermanentRun run =
        run_permanent(t, c.setup ? std::function<void()>([&] { c.setup(t); }) : nullptr, c.items);
    const Failures failures = test::shown_failures(run.report, t.path());
    uint64_t skipped = 0;
    for (const auto& [path, reason] : run.report.failed) {
      skipped += reason == not_identical || reason == keepers_gone || reason == no_usable ||
                 reason.ends_with(changed("")) || reason.ends_with(no_identical(""));
    }
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(run.report.skipped_changed, skipped);
    EXPECT_EQ(run.report.deleted, c.gone.size());
    EXPECT_EQ(run.report.freed_bytes, c.freed);
    EXPECT_EQ(run.gone, c.gone);
    EXPECT_EQ(run.journal, std::set<std::string>(c.gone.begin(), c.gone.end()));
    EXPECT_EQ(run.violations, "");
  }
}

// A keeper is trusted, in both modes, only while nothing of the folder's went from it since
// the scan: the Trash is emptied some day, and a copy whose files went is no copy. $/roots/a and its copy
// $/roots/k each hold 2 files of 6 bytes in all, as the scan found them; $/roots/big holds a's
// files and one more (3 files, 11 bytes), a's pair side.
TEST(DeleteFolders, AKeeperMustStillHoldWhatTheScanFoundInIt) {
  constexpr int64_t kScannedMtime = 1600000000;
  const std::string gone_reason = kKeepersGone;
  // No keeper to judge a file by: a Trash that would send the user to the Trash cannot say so.
  const std::string no_usable = kNoUsableKeeper;
  using Change = std::function<void(const TempDir&, StoreHandle&)>;
  const auto unlink_at = [](const char* f) {
    return Change([f](const TempDir& t, StoreHandle&) { ASSERT_EQ(::unlink((t / f).c_str()), 0); });
  };
  const auto recorded = [](const char* f) {
    return Change([f](const TempDir& t, StoreHandle& h) {
      const std::string path = t / f;
      record_removed_paths(h.removed, std::vector<std::string_view>{path});
    });
  };
  const Change moved_away = [](const TempDir& t, StoreHandle&) {
    ASSERT_EQ(::rename((t / "roots/k").c_str(), (t / "roots/k.moved").c_str()), 0);
  };
  const Change linked = [](const TempDir& t, StoreHandle&) {
    ASSERT_EQ(::symlink((t / "roots/k").c_str(), (t / "roots/klink").c_str()), 0);
  };
  const struct {
    const char* name;
    int mode;
    std::vector<Change> changes;  // after the store opened
    std::vector<Item> items;
    std::vector<std::string> gone;
    Failures failures;  // each but "no surviving copy was named" also counts as skipped
  } cases[] = {
      {"untouched copy", kDeleteModeTrash, {}, {{"$/roots/a", {"$/roots/k"}}}, {"$/roots/a"}, {}},
      {"no copy named",
       kDeleteModeTrash,
       {},
       {{"$/roots/a"}},
       {},
       {{"$/roots/a", "no surviving copy was named"}}},
      {"copy moved away", kDeleteModeTrash, {moved_away}, {{"$/roots/a", {"$/roots/k"}}}, {},
       {{"$/roots/a", gone_reason}}},
      // Gone or changed on the disk alone: the file that lost its copy is named.
      {"copy emptied in part", kDeleteModeTrash, {unlink_at("roots/k/sub/two.txt")},
       {{"$/roots/a", {"$/roots/k"}}}, {}, {{"$/roots/a", copy_changed("sub/two.txt")}}},
      {"copy's file shrank",
       kDeleteModeTrash,
       {[](const TempDir& t, StoreHandle&) { test::write_file(t / "roots/k/one.txt", "o"); }},
       {{"$/roots/a", {"$/roots/k"}}},
       {},
       {{"$/roots/a", copy_changed("one.txt")}}},
      // Still on the disk: only the results know it went (another window's Trash, say).
      {"a file of the copy recorded removed", kDeleteModeTrash, {recorded("roots/k/sub/two.txt")},
       {{"$/roots/a", {"$/roots/k"}}}, {}, {{"$/roots/a", gone_reason}}},
      {"copy holds more than it did",
       kDeleteModeTrash,
       {[](const TempDir& t, StoreHandle&) { test::write_file(t / "roots/k/new.txt", "new"); }},
       {{"$/roots/a", {"$/roots/k"}}},
       {"$/roots/a"},
       {}},
      {"copy reached through a link", kDeleteModeTrash, {linked},
       {{"$/roots/a", {"$/roots/klink"}}}, {}, {{"$/roots/a", no_usable}}},
      // The pair side's figures count for it, not the set's.
      {"a gone copy, then the contained side", kDeleteModeTrash, {moved_away},
       {{"$/roots/a", {"$/roots/k", "$/roots/big"}}}, {"$/roots/a"}, {}},
      // What went from the copy was none of the folder's files.
      {"contained side lost a file of its own", kDeleteModeTrash,
       {unlink_at("roots/big/three.txt")}, {{"$/roots/a", {"$/roots/big"}}}, {"$/roots/a"}, {}},
      {"a gone copy and one through a link", kDeleteModeTrash,
       {recorded("roots/k/one.txt"), linked}, {{"$/roots/a", {"$/roots/k", "$/roots/klink"}}},
       {}, {{"$/roots/a", no_usable}}},
      {"each the other's copy",
       kDeleteModeTrash,
       {},
       {{"$/roots/a", {"$/roots/k"}}, {"$/roots/k", {"$/roots/a"}}},
       {},
       {{"$/roots/a", no_usable}, {"$/roots/k", no_usable}}},
      // Identical on the disk, yet the results say a file of the copy went.
      {"permanent, a file of the copy recorded removed", kDeleteModePermanent,
       {recorded("roots/k/sub/two.txt")}, {{"$/roots/a", {"$/roots/k"}}}, {},
       {{"$/roots/a", gone_reason}}},
      {"permanent, copy moved away", kDeleteModePermanent, {moved_away},
       {{"$/roots/a", {"$/roots/k"}}}, {}, {{"$/roots/a", gone_reason}}},
      // Gone on the disk alone: the delete names the file as its Trash would.
      {"permanent, copy emptied in part", kDeleteModePermanent,
       {unlink_at("roots/k/sub/two.txt")}, {{"$/roots/a", {"$/roots/k"}}}, {},
       {{"$/roots/a", copy_changed("sub/two.txt")}}},
      // Nothing of the folder is lost with it: the copy holds all it still has.
      {"permanent, both lost the same file", kDeleteModePermanent,
       {unlink_at("roots/k/sub/two.txt"), unlink_at("roots/a/sub/two.txt")},
       {{"$/roots/a", {"$/roots/k"}}}, {"$/roots/a"}, {}},
      // Written since the scan, so its Trash would be refused too, for that file.
      {"permanent, one byte differs",
       kDeleteModePermanent,
       {[](const TempDir& t, StoreHandle&) { test::write_file(t / "roots/k/one.txt", "onx"); }},
       {{"$/roots/a", {"$/roots/k"}}},
       {},
       {{"$/roots/a", copy_changed("one.txt")}}},
      {"permanent, no copy named",
       kDeleteModePermanent,
       {},
       {{"$/roots/a"}},
       {},
       {{"$/roots/a", "no surviving copy was named"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // Each file of a also in the copies' duplicate groups, as the scan recorded them.
    std::string groups;
    for (const char* file : {"one.txt", "sub/two.txt"}) {
      groups += std::string(groups.empty() ? "" : ",") + R"({"size":3,)" +
                test::digest_of(file[0] == 'o' ? 'b' : 'c') + R"(,"members":[)";
      const char* separator = "";
      for (const char* side : {"roots/a", "roots/k", "roots/big"}) {
        const std::string path = t / side + "/" + file;
        test::write_file(path, file[0] == 'o' ? "one" : "two");
        test::set_mtime(path, kScannedMtime);
        groups += std::string(std::exchange(separator, ",")) + R"({"path":")" + path +
                  R"(","mtime":)" + std::to_string(kScannedMtime) + "}";
      }
      groups += "]}";
    }
    test::write_file(t / "roots/big/three.txt", "three");
    const std::string description =
        R"({"groups":[)" + groups + R"(],"dir_analysis":{"sets":[{)" + test::digest_of('a') +
        R"(,"file_count":2,"bytes":6,"folders":[{"path":")" + (t / "roots/a") +
        R"("},{"path":")" + (t / "roots/k") + R"("},{"path":")" + (t / "roots/klink") +
        R"("}]}],"overlaps":[{"relation":"a_in_b","a":{"path":")" + (t / "roots/a") +
        R"(","files":2,"bytes":6},"b":{"path":")" + (t / "roots/big") +
        R"(","files":3,"bytes":11}}]}})";
    TempDir store_dir;
    const std::string roots = R"([")" + (t / "roots") + R"("])";
    test::HandlePtr h = test::open_described_store(store_dir, description, false, roots.c_str());
    ASSERT_NE(h, nullptr);
    for (const Change& change : c.changes) change(t, *h);
    std::vector<Item> items;
    for (const Item& given : c.items) {
      Item item{expand(given.path, t.path()), {}, given.bytes};
      for (const std::string& k : given.keepers) item.keepers.push_back(expand(k, t.path()));
      items.push_back(item);
    }
    FakeTrash trash(t / "trash");
    const test::ReportView report = test::parse_report(
        mv_delete_folders(h.get(), request_of(items).c_str(), c.mode, &FakeTrash::callback, &trash));
    EXPECT_EQ(test::shown_failures(report, t.path()), c.failures);
    uint64_t skipped = 0;
    for (const auto& [path, reason] : c.failures) skipped += reason != "no surviving copy was named";
    EXPECT_EQ(report.skipped_changed, skipped);
    std::vector<std::string> gone;
    for (const Item& item : items) {
      if (!test::lexists(item.path)) gone.push_back(shown(item.path, t.path()));
    }
    EXPECT_EQ(gone, c.gone);
    EXPECT_EQ(report.deleted, c.gone.size());
    if (c.mode == kDeleteModePermanent) {
      EXPECT_TRUE(trash.moved.empty());
    }
  }
}

// A store rooted at $/roots of the duplicate groups `groups` (a description's array without its
// brackets) and one identical set of $/roots/a and $/roots/k: `files` files, `bytes` in all.
test::HandlePtr open_set_store(const TempDir& t, const TempDir& store_dir,
                               const std::string& groups, uint64_t files, uint64_t bytes) {
  const std::string description =
      R"({"groups":[)" + groups + R"(],"dir_analysis":{"sets":[{)" + test::digest_of('a') +
      R"(,"file_count":)" + std::to_string(files) + R"(,"bytes":)" + std::to_string(bytes) +
      R"(,"folders":[{"path":")" + (t / "roots/a") + R"("},{"path":")" + (t / "roots/k") +
      R"("}]}]}})";
  const std::string roots = R"([")" + (t / "roots") + R"("])";
  return test::open_described_store(store_dir, description, false, roots.c_str());
}

// A file of the folder whose group has no member in the keeper, beside a file of the keeper
// the results list nowhere (another name of a listed file, say): read, it passes; rewritten at
// its size since the scan, the refusal says the copy changed, which a rescan would show.
TEST(DeleteFolders, AnUnlistedCopyRewrittenSinceTheScanIsNamedAsChanged) {
  for (const bool rewritten : {false, true}) {
    SCOPED_TRACE(rewritten ? "rewritten" : "untouched");
    TempDir t;
    for (const char* f : {"roots/a/x.txt", "roots/z/x.txt", "roots/k/x.txt"}) {
      test::write_file(t / f, "xxx");
      test::set_mtime(t / f, 1600000000);
    }
    const std::string group = R"({"size":3,)" + test::digest_of('b') + R"(,"members":[{"path":")" +
                              (t / "roots/a/x.txt") + R"(","mtime":1600000000},{"path":")" +
                              (t / "roots/z/x.txt") + R"(","mtime":1600000000}]})";
    TempDir store_dir;
    test::HandlePtr h = open_set_store(t, store_dir, group, 1, 3);
    ASSERT_NE(h, nullptr);
    if (rewritten) test::write_file(t / "roots/k/x.txt", "xyz");
    FakeTrash trash(t / "trash");
    const test::ReportView report = test::parse_report(mv_delete_folders(
        h.get(), request_of({{t / "roots/a", {t / "roots/k"}}}).c_str(), kDeleteModeTrash,
        &FakeTrash::callback, &trash));
    const Failures refused =
        rewritten ? Failures{{"$/roots/a", copy_changed("x.txt")}} : Failures{};
    EXPECT_EQ(test::shown_failures(report, t.path()), refused);
    EXPECT_EQ(report.deleted, rewritten ? 0u : 1u);
  }
}

// A keeper of many files is walked beside the folder, and judged as any other: untouched, the
// folder goes; one of its copies edited, nothing goes and the file is named.
TEST(DeleteFolders, TheTrashJudgesALargeKeeperFileByFile) {
  constexpr int kFiles = 1500;
  constexpr int64_t kScannedMtime = 1600000000;
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited" : "untouched");
    TempDir t;
    std::string groups;
    for (int i = 0; i < kFiles; ++i) {
      const std::string below = std::to_string(i % 3) + "/f" + std::to_string(i);
      char digest[65];
      std::snprintf(digest, sizeof digest, "%064x", i + 1);
      groups += std::string(i ? "," : "") + R"({"size":8,"digest":")" + digest +
                R"(","members":[)";
      const char* separator = "";
      for (const char* side : {"/roots/a/", "/roots/k/"}) {
        const std::string path = t.path() + side + below;
        char text[12];  // room for any int, though i stays below 10^8
        std::snprintf(text, sizeof text, "%08d", i);
        test::write_file(path, text);
        test::set_mtime(path, kScannedMtime);
        groups += std::string(std::exchange(separator, ",")) + R"({"path":")" + path +
                  R"(","mtime":)" + std::to_string(kScannedMtime) + "}";
      }
      groups += "]}";
    }
    TempDir store_dir;
    test::HandlePtr h = open_set_store(t, store_dir, groups, kFiles, 8 * kFiles);
    ASSERT_NE(h, nullptr);
    if (edited) test::write_file(t / "roots/k/2/f1001", "edited!!");
    FakeTrash trash(t / "trash");
    const test::ReportView report = test::parse_report(
        mv_delete_folders(h.get(), request_of({{t / "roots/a", {t / "roots/k"}}}).c_str(),
                          kDeleteModeTrash, &FakeTrash::callback, &trash));
    const Failures refused = edited ? Failures{{"$/roots/a", copy_changed("2/f1001")}} : Failures{};
    EXPECT_EQ(test::shown_failures(report, t.path()), refused);
    EXPECT_EQ(trash.moved.size(), edited ? 0u : 1u);
  }
}

TEST(DeleteFolders, PermanentNeedsPermissionThroughoutBeforeAnyComparison) {
  TempDir t;
  TempDir store_dir;
  write_tree(t / "roots/ro/a");
  write_tree(t / "roots/b");
  ::mkdir((t / "roots/b/locked").c_str(), 0755);
  write_tree(t / "roots/k");
  test::run_command("chown -R 65534:65534 '" + t.path() + "/roots'");
  ::chmod((t / "roots/ro").c_str(), 0555);
  ::chmod((t / "roots/b/locked").c_str(), 0555);
  const std::vector<Item> items = {{t / "roots/ro/a", {t / "roots/none"}},
                                   {t / "roots/b", {t / "roots/none"}}};
  test::TestStore store(store_dir, {t / "roots"}, std::nullopt, folders_of(items));
  const Manifest before = test::take_manifest(t.path());
  const std::string out = test::as_nobody(t / "roots", [&]() -> std::string {
    return failures_text(
        test::parse_report(delete_folders(store, items, kDeleteModePermanent, nullptr)), t.path());
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out,
            "$/roots/ro/a: permission denied: its parent folder does not let this account remove "
            "it\n"
            "$/roots/b: permission denied: a folder inside it does not let this account remove "
            "what it holds\n");
  EXPECT_EQ(test::untouched_violations(before, test::take_manifest(t.path()), {t.path()}, {}), "");
}

TEST(DeleteFolders, PermanentRefusesMountsAndBindMountedCopies) {
  TempDir t;
  TempDir store_dir;
  for (const char* f : {"roots/a", "roots/k", "roots/b", "roots/kb", "roots/c"}) write_tree(t / f);
  ::mkdir((t / "roots/a/m").c_str(), 0755);
  test::write_file(t / "roots/k/m/on-tmpfs.txt", "tmpfs");
  ::mkdir((t / "roots/b/bound").c_str(), 0755);
  test::write_file(t / "elsewhere/e.txt", "e");
  test::write_file(t / "roots/kb/bound/e.txt", "e");
  ::mkdir((t / "roots/kc").c_str(), 0755);
  test::write_file(t / "roots/d/sub/x.txt", "x");
  std::filesystem::create_directories(t / "roots/kd/sub");
  write_tree(t / "roots/e");
  write_tree(t / "roots/ke");
  const std::vector<Item> items = {
      {t / "roots/a", {t / "roots/k"}},   // a file system mounted inside it
      {t / "roots/b", {t / "roots/kb"}},  // a bind mount inside it, on the same device
      {t / "roots/c", {t / "roots/kc"}},  // its copy is itself, bound elsewhere
      {t / "roots/d", {t / "roots/kd"}},  // its copy shows its own subfolder through a mount
      {t / "roots/e", {t / "roots/ke"}},  // a plain copy
  };
  test::TestStore store(store_dir, {t / "roots"}, std::nullopt, folders_of(items));
  const std::string out = test::run_with_mounts(
      {{"tmpfs", t / "roots/a/m", "tmpfs"},
       {t / "elsewhere", t / "roots/b/bound", ""},
       {t / "roots/c", t / "roots/kc", ""},
       {t / "roots/d/sub", t / "roots/kd/sub", ""}},
      [&]() -> std::string {
        test::write_file(t / "roots/a/m/on-tmpfs.txt", "tmpfs");
        const Manifest before = test::take_manifest(t.path());
        const test::ReportView report =
            test::parse_report(delete_folders(store, items, kDeleteModePermanent, nullptr));
        return failures_text(report, t.path()) + "deleted " + std::to_string(report.deleted) +
               "\n" +
               test::untouched_violations(before, test::take_manifest(t.path()), {t.path()},
                                          {t / "roots/e"});
      });
  MV_SKIP_IF_ASKED(out);
  // Each one's Trash would be refused too, and the delete gives the Trash's reason: a and b hold
  // a mount, c's copy is itself, d's copy holds a mount.
  const std::string holds_mount = ": is, or holds, a protected location\n";
  EXPECT_EQ(out, "$/roots/a" + holds_mount + "$/roots/b" + holds_mount + "$/roots/c: " +
                     kNoUsableKeeper +
                     "\n$/roots/d: its surviving copy holds another mounted volume\ndeleted 1\n");
  EXPECT_EQ(test::read_file(t / "roots/d/sub/x.txt"), "x");
  EXPECT_FALSE(std::filesystem::exists(t / "roots/e"));
}

// Only a file's owner may lease it: where the kernel cannot tell whether another owner's file
// is open for writing, the file goes as the comparison found it.
TEST(DeleteFolders, PermanentRemovesAnotherOwnersFileItCannotLease) {
  TempDir t;
  TempDir store_dir;
  write_tree(t / "roots/a");
  write_tree(t / "roots/k");
  test::run_command("chown -R 65534:65534 '" + t.path() + "/roots'");
  ASSERT_EQ(::chown((t / "roots/a/x.txt").c_str(), 0, 0), 0);
  const std::vector<Item> items = {{t / "roots/a", {t / "roots/k"}}};
  test::TestStore store(store_dir, {t / "roots"}, std::nullopt, folders_of(items));
  const std::string out = test::as_nobody(t / "roots", [&]() -> std::string {
    const test::ReportView report =
        test::parse_report(delete_folders(store, items, kDeleteModePermanent, nullptr));
    return failures_text(report, t.path()) + "deleted " + std::to_string(report.deleted);
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, "deleted 1");
  EXPECT_FALSE(std::filesystem::exists(t / "roots/a"));
}

// The folder views show a name that is not UTF-8 repaired, and a sibling may really bear the
// repaired name: the request's text must lead to the stored folder, never to the sibling.
TEST(DeleteFolders, ActsOnTheStoredFolderThatTheShownTextNames) {
  TempDir t;
  TempDir store_dir;
  const std::string r = t / "roots";
  const std::string raw = r + "/caf\xe9";             // stored, shown as "caf\uFFFD"
  const std::string sibling = r + "/caf\xEF\xBF\xBD";  // really named "caf\uFFFD"
  const std::string shown_text = sibling;
  for (const std::string& f : {raw, sibling, r + "/k", r + "/two\xe9", r + "/two\xff"}) {
    write_tree(f);
  }
  const std::vector<std::string> stored = {raw, r + "/k", r + "/two\xe9", r + "/two\xff"};
  const std::string two = r + "/two\xEF\xBF\xBD";
  const auto expect_report = [&](const test::ReportView& report, uint64_t deleted,
                                  const Failures& failures) {
    EXPECT_EQ(report.deleted, deleted);
    EXPECT_EQ(report.failed, failures);
  };
  {
    SCOPED_TRACE("Trash");
    test::TestStore store(store_dir, {r}, std::nullopt, stored);
    FakeTrash trash(t / "trash");
    expect_report(test::parse_report(delete_folders(
                      store, {{shown_text, {r + "/k"}}, {two, {r + "/k"}}, {r + "/other", {r + "/k"}}},
                      kDeleteModeTrash, &trash)),
                  1,
                  {{two, "matches more than one file in the current results"},
                   {r + "/other", "not a duplicate in the current results"}});
    EXPECT_EQ(trash.moved, std::vector<std::string>{raw});
    EXPECT_EQ(test::journal_paths(store.path()), std::set<std::string>{raw});
  }
  // The stored copy no longer matches; the sibling, which was never a copy, still does.
  write_tree(raw);
  test::write_file(raw + "/x.txt", "changed");
  {
    SCOPED_TRACE("permanent, the copy named by its shown text");
    TempDir other_store;
    test::TestStore store(other_store, {r}, std::nullopt, {r + "/k", raw});
    const Manifest before = test::take_manifest(t.path());
    expect_report(test::parse_report(delete_folders(store, {{r + "/k", {shown_text}}},
                                                    kDeleteModePermanent, nullptr)),
                  0, {{r + "/k", no_identical("x.txt")}});
    EXPECT_EQ(test::untouched_violations(before, test::take_manifest(t.path()), {t.path()}, {}),
              "");
  }
}

#ifdef MORVAST_TEST_HOOKS
std::string g_parent;
std::string g_outside;
void swap_parent_for_link(std::string_view) { test::swap_for_link(g_parent, g_outside); }
void replace_folder(std::string_view folder) {
  const std::string path(folder);
  ASSERT_EQ(std::rename(path.c_str(), (path + ".old").c_str()), 0);
  write_tree(path);
}

TEST(DeleteFolders, PermanentRemovesOnlyTheFolderItCompared) {
  const struct {
    const char* name;
    void (*hook)(std::string_view);
    const char* reason;
  } cases[] = {
      {"parent swapped for a link", &swap_parent_for_link, kLink},
      {"folder replaced", &replace_folder, kNotIdentical},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    TempDir store_dir;
    write_tree(t / "roots/p/a");
    write_tree(t / "roots/k");
    write_tree(t / "outside/a");  // what the link leads to
    g_parent = t / "roots/p";
    g_outside = t / "outside";
    const std::vector<Item> items = {{t / "roots/p/a", {t / "roots/k"}}};
    test::TestStore store(store_dir, {t / "roots"}, std::nullopt, folders_of(items));
    const Manifest before = test::take_manifest(t.path());
    test_set_before_removal(c.hook);
    const test::ReportView report =
        test::parse_report(delete_folders(store, items, kDeleteModePermanent, nullptr));
    test_set_before_removal(nullptr);
    const Manifest after = test::take_manifest(t.path());
    EXPECT_EQ(failures_text(report, t.path()), "$/roots/p/a: " + std::string(c.reason) + "\n");
    EXPECT_EQ(report.deleted, 0u);
    EXPECT_EQ(
        test::untouched_violations(before, after, {t.path()}, {t / "roots/p", t / "roots/p.moved"}),
        "");
    EXPECT_EQ(test::lost_content_violations(before, after), "");
  }
}

// A file written, and one rewritten in place at its size, after the comparison read the folder
// (in the moments before it is emptied, or while it is): they were never compared, so they
// stay with the folders that hold them, and only what went is counted and journaled.
std::string g_victim;
void write_after_comparison(std::string_view) {
  // The change time comes from a clock that may tick only every few milliseconds.
  ::usleep(20000);
  test::write_file(g_victim + "/new.jpg", "photo");
  test::write_file(g_victim + "/sub/y.bin", "YY");
}
void write_while_emptying(uint64_t removed) {
  if (removed == 1) test::write_file(g_victim + "/new-clip.mp4", "clip");
}
// A database program holds x.txt mapped for writing and saves through the mapping: no time
// of the file moves.
test::WritableMapping* g_database = nullptr;
void save_through_mapping(std::string_view) { g_database->write("X"); }

TEST(DeleteFolders, PermanentRemovesOnlyWhatTheComparisonSawUnchanged) {
  const std::string partly = std::string(kNotIdentical) + " ";
  const struct {
    const char* name;
    bool keeper_holds_more;  // the contained case: the copy holds all of it and more
    void (*before_removal)(std::string_view);
    void (*while_emptying)(uint64_t);
    std::vector<std::string> left;
    std::string reason;
    uint64_t freed;
    std::set<std::string> journal;
    bool mapped = false;  // x.txt is mapped for writing from before the comparison
  } cases[] = {
      {"written before the emptying", false, &write_after_comparison, nullptr,
       {"$/roots/a/new.jpg", "$/roots/a/sub/y.bin"},
       partly + "2 of its 4 items were removed; what is new or changed since the comparison stays.",
       2,
       {"$/roots/a/.hidden", "$/roots/a/x.txt"}},
      {"written before the emptying, contained", true, &write_after_comparison, nullptr,
       {"$/roots/a/new.jpg", "$/roots/a/sub/y.bin"},
       partly + "2 of its 4 items were removed; what is new or changed since the comparison stays.",
       2,
       {"$/roots/a/.hidden", "$/roots/a/x.txt"}},
      {"written while emptying", false, nullptr, &write_while_emptying,
       {"$/roots/a/new-clip.mp4"},
       partly + "4 of its 4 items were removed; what is new or changed since the comparison stays.",
       4,
       {"$/roots/a/.hidden", "$/roots/a/sub", "$/roots/a/x.txt"}},
      {"mapped for writing, saved through the mapping before the emptying", false,
       &save_through_mapping, nullptr,
       {"$/roots/a/x.txt"},
       partly + "3 of its 4 items were removed; what is new or changed since the comparison stays.",
       3,
       {"$/roots/a/.hidden", "$/roots/a/sub"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    TempDir store_dir;
    write_tree(t / "roots/a");
    write_tree(t / "roots/k");
    if (c.keeper_holds_more) test::write_file(t / "roots/k/more.txt", "more");
    g_victim = t / "roots/a";
    std::optional<test::WritableMapping> database;
    if (c.mapped) g_database = &database.emplace(g_victim + "/x.txt");
    const std::vector<Item> items = {{t / "roots/a", {t / "roots/k"}, 300}};
    test::TestStore store(store_dir, {t / "roots"}, std::nullopt, folders_of(items));
    test_set_before_removal(c.before_removal);
    test_set_while_emptying(c.while_emptying);
    const test::ReportView report =
        test::parse_report(delete_folders(store, items, kDeleteModePermanent, nullptr));
    test_set_before_removal(nullptr);
    test_set_while_emptying(nullptr);
    EXPECT_EQ(failures_text(report, t.path()), "$/roots/a: " + c.reason + "\n");
    EXPECT_EQ(report.deleted, 0u);
    EXPECT_EQ(report.skipped_changed, 1u);
    EXPECT_EQ(report.freed_bytes, c.freed);
    std::vector<std::string> left;
    for (const auto& [path, entry] : test::take_manifest(t / "roots/a")) {
      if (entry.type == 'f') left.push_back(shown(path, t.path()));
    }
    EXPECT_EQ(left, c.left);
    std::set<std::string> journal;
    for (const std::string& j : test::journal_paths(store.path())) journal.insert(shown(j, t.path()));
    EXPECT_EQ(journal, c.journal);
    EXPECT_EQ(test::read_file(t / "roots/k/sub/y.bin"), "yy");
    if (c.mapped) {
      EXPECT_EQ(test::read_file(g_victim + "/x.txt"), "X");
    }
  }
}

// An error after some entries of the folder went (a file bind-mounted over one, a failing
// disk, a file system turned read-only, an immutable file) says what went, so that no one
// takes the folder for untouched; the folder stays a failure, and what went is counted.
int g_fail_at = 0;
int g_fail_with = 0;
int fail_a_removal(uint64_t removed) {
  return removed == static_cast<uint64_t>(g_fail_at) ? g_fail_with : 0;
}

TEST(DeleteFolders, AnErrorPartwayThroughTheEmptyingSaysWhatWent) {
  const struct {
    int fail_at;  // the removals that went before the failing one
    int error;
    std::string reason;
  } cases[] = {
      {0, EBUSY, "is in use"},
      {1, EBUSY, "is in use; 1 of its 4 items was removed"},
      {1, EIO, "an I/O error occurred; 1 of its 4 items was removed"},
      {2, EROFS, "is on a read-only filesystem; 2 of its 4 items were removed"},
      {3, EPERM, "permission denied; 3 of its 4 items were removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TempDir t;
    TempDir store_dir;
    write_tree(t / "roots/a");
    write_tree(t / "roots/k");
    const std::vector<Item> items = {{t / "roots/a", {t / "roots/k"}, 300}};
    test::TestStore store(store_dir, {t / "roots"}, std::nullopt, folders_of(items));
    const Manifest before = test::take_manifest(t / "roots");
    g_fail_at = c.fail_at;
    g_fail_with = c.error;
    test_set_removal_error(&fail_a_removal);
    const test::ReportView report =
        test::parse_report(delete_folders(store, items, kDeleteModePermanent, nullptr));
    test_set_removal_error(nullptr);
    const Manifest after = test::take_manifest(t / "roots");
    EXPECT_EQ(failures_text(report, t.path()), "$/roots/a: " + c.reason + "\n");
    EXPECT_EQ(report.deleted, 0u);
    EXPECT_EQ(report.skipped_changed, 0u);
    EXPECT_EQ(report.failed_count, 1u);
    uint64_t gone_bytes = 0;
    for (const auto& [path, entry] : before) {
      if (entry.type == 'f' && !after.contains(path)) gone_bytes += entry.size;
    }
    EXPECT_EQ(report.freed_bytes, gone_bytes);
    const std::vector<std::string> gone = test::gone_items(before, after);
    EXPECT_EQ(test::journal_paths(store.path()), std::set<std::string>(gone.begin(), gone.end()));
    EXPECT_EQ(test::untouched_violations(before, after, {t / "roots"}, {t / "roots/a"}), "");
  }
}

// Removing one name of a file with several changes the file's change time; its other name in
// the folder is still the file compared.
TEST(DeleteFolders, PermanentRemovesEveryNameOfAFileLinkedTwiceInside) {
  TempDir t;
  TempDir store_dir;
  write_tree(t / "roots/a");
  write_tree(t / "roots/k");
  ASSERT_EQ(::link((t / "roots/a/x.txt").c_str(), (t / "roots/a/sub/x.txt").c_str()), 0);
  test::write_file(t / "roots/k/sub/x.txt", "x");
  const std::vector<Item> items = {{t / "roots/a", {t / "roots/k"}, 4}};
  test::TestStore store(store_dir, {t / "roots"}, std::nullopt, folders_of(items));
  const test::ReportView report =
      test::parse_report(delete_folders(store, items, kDeleteModePermanent, nullptr));
  EXPECT_EQ(failures_text(report, t.path()), "");
  EXPECT_EQ(report.deleted, 1u);
  EXPECT_FALSE(std::filesystem::exists(t / "roots/a"));
}

size_t g_folders_reached = 0;
// The first removal takes over a second; the process dies before the second.
void slow_first_then_kill(std::string_view) {
  if (++g_folders_reached == 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  } else {
    ::kill(::getpid(), SIGKILL);
  }
}

// roots/a and roots/b, each deleted with an identical keeper.
std::vector<Item> two_identical_pairs(const TempDir& t) {
  for (const char* f : {"roots/a", "roots/ka", "roots/b", "roots/kb"}) write_tree(t / f);
  return {{t / "roots/a", {t / "roots/ka"}}, {t / "roots/b", {t / "roots/kb"}}};
}

// Removals are journaled at least once a second, not only when the job ends.
TEST(DeleteFolders, AKilledJobLeavesWhatWentJournalled) {
  TempDir t;
  TempDir store_dir;
  const std::vector<Item> items = two_identical_pairs(t);
  test::TestStore store(store_dir, {t / "roots"}, std::nullopt, folders_of(items));
  ASSERT_TRUE(test::killed_in_child([&] {
    test_set_before_removal(&slow_first_then_kill);
    delete_folders(store, items, kDeleteModePermanent, nullptr);
  }));
  EXPECT_FALSE(std::filesystem::exists(t / "roots/a"));
  EXPECT_TRUE(std::filesystem::exists(t / "roots/b"));
  EXPECT_EQ(test::journal_paths(store.path()), (std::set<std::string>{t / "roots/a"}));
}

void kill_at_second_folder(std::string_view) {
  if (++g_folders_reached == 2) ::kill(::getpid(), SIGKILL);
}

// A folder emptied only in part stays, so its pending entry cannot stand for what went of it:
// that is journaled before the next item, not a second later.
TEST(DeleteFolders, WhatWentOfAFolderThatStaysIsJournalledBeforeTheNextItem) {
  TempDir t;
  TempDir store_dir;
  const std::vector<Item> items = two_identical_pairs(t);
  test::TestStore store(store_dir, {t / "roots"}, std::nullopt, folders_of(items));
  g_victim = t / "roots/a";
  g_folders_reached = 0;
  ASSERT_TRUE(test::killed_in_child([&] {
    test_set_before_removal(&kill_at_second_folder);
    test_set_while_emptying(&write_while_emptying);
    delete_folders(store, items, kDeleteModePermanent, nullptr);
  }));
  EXPECT_TRUE(std::filesystem::exists(t / "roots/a/new-clip.mp4"));
  EXPECT_TRUE(std::filesystem::exists(t / "roots/b/x.txt"));
  EXPECT_EQ(test::journal_paths(store.path()),
            (std::set<std::string>{t / "roots/a/.hidden", t / "roots/a/sub", t / "roots/a/x.txt"}));
}
#endif

}  // namespace
}  // namespace mv

#include "space/space_trash.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "deletion_harness.h"
#include "engine_handles.h"
#include "mv.h"
#include "space/space_paths.h"
#include "space_stores.h"
#include "store/store_handle.h"
#include "test_support.h"

namespace mv {
namespace {

using test::Failures;
using test::FakeTrash;
using test::HandlePtr;
using test::Manifest;
using test::TempDir;

// These texts are compared whole with what the engine reports, so a change of its wording has to
// be made here too.
constexpr const char* kLink =
    "is reached through a link (or a folder above it changed since the scan)";
constexpr const char* kChanged = "changed since the scan; rescan to see it as it is now";
// One answer serves both broken syntax, such as "[", and well-formed JSON of the wrong shape, such
// as {} or an id of 1.5.
constexpr const char* kUnreadable = "item list is not valid JSON";

// A folder tree under `dir`/r scanned for disk space into a store of another folder, a Trash
// folder beside the tree, and ids looked up by path.
class SpaceFixture {
 public:
  // `make` builds the tree under root() before the scan.
  template <class Make>
  explicit SpaceFixture(Make&& make) : trash_(dir_ / "trash") {
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(dir_ / "trash");
    // The tree has to be complete before the scan below, since its sizes and times are what a
    // later request is checked against.
    make(root());
    Context ctx(mv_options_new());
    mv_options_set_mode(ctx.get(), 2);
    EXPECT_EQ(mv_options_add_root(ctx.get(), root().c_str()), 0);
    EXPECT_EQ(mv_scan_to_store(ctx.get(), store_path().c_str()), 0);
    reopen();
  }

  std::string root() const { return dir_ / "r"; }
  std::string path(const std::string& relative) const { return root() + "/" + relative; }
  std::string store_path() const { return store_dir_ / "s.mvs"; }
  const std::string& dir() const { return dir_.path(); }
  MvStoreHandle* handle() const { return store_.get(); }
  FakeTrash& trash() { return trash_; }

  void reopen() {
    // The old handle is let go before the same file is opened again. Tests call this after
    // altering the store's bytes, or to see what a fresh handle makes of the journal.
    store_.reset();
    store_ = HandlePtr(mv_store_open(store_path().c_str(), nullptr));
    ASSERT_NE(store_, nullptr);
  }

  // {"kind":"dir","id":N} of the folder at `relative` ("" for the root).
  std::string dir_item(const std::string& relative) const {
    return item("dir", relative.empty() ? root() : path(relative));
  }
  std::string file_item(const std::string& relative) const {
    return item("file", path(relative));
  }
  uint64_t id_of(const std::string& absolute) const {
    // A path that is not found marks the test as failed but does not stop it. Just the index comes
    // back, without the kind of the match, so the caller must pair it with the right one:
    // file_item for a file, dir_item for a folder.
    Result<SpaceMatch> match = find_space_node(store_->space_section_view, absolute);
    EXPECT_TRUE(match.ok() && match->kind != SpaceMatch::Kind::Nothing) << absolute;
    return match.ok() ? match->index : 0;
  }

  // Takes ready-made JSON objects and joins them with commas, so a test can also pass forms that
  // dir_item and file_item never write. The answer is null when the engine refuses the request or
  // the job breaks off; last_error() then tells why.
  const char* trash_items(const std::vector<std::string>& items) {
    std::string request = "{\"items\":[";
    for (size_t i = 0; i < items.size(); ++i) request += (i ? "," : "") + items[i];
    request += "]}";
    return mv_space_trash(store_.get(), request.c_str(), &FakeTrash::callback, &trash_);
  }

  std::string last_error() const {
    const char* e = mv_last_error(store_.get());
    return e != nullptr ? e : "";
  }

 private:
  using Context = test::Context;

  std::string item(const char* kind, const std::string& absolute) const {
    return std::string("{\"kind\":\"") + kind + "\",\"id\":" + std::to_string(id_of(absolute)) +
           "}";
  }

  // Members are built in this order, and the constructor hands a path in dir_ to trash_, so dir_
  // must stay ahead of it. Destruction runs backwards, which lets go of store_ before the folder
  // that holds its file.
  TempDir dir_;
  TempDir store_dir_;  // apart, so that the journal is no change to the tree
  FakeTrash trash_;
  HandlePtr store_;
};

// Names have four digits and start at f1000, so item i of a list is file f(1000 + i): with a count
// of 450 the last is f1449. At the default size, four files come to 40 bytes.
void make_files(const std::string& folder, int count, uint64_t size = 10) {
  for (int i = 0; i < count; ++i) {
    test::make_sparse_file(folder + "/f" + std::to_string(1000 + i), size);
  }
}

// The overview's member `key` (an unsigned number), or -1 when it shows none.
int64_t overview_figure(MvStoreHandle* h, const std::string& key) {
  const char* overview = mv_space_overview(h);
  if (overview == nullptr) return -1;
  const std::string text = overview;
  // The key is sought with its quotes and colon, so a longer key that merely ends the same way
  // does not match. For removed_count the number starts 13 + 3 characters after the match, the 3
  // being two quotes and a colon, and stoll stops at the first character that is no digit.
  const size_t at = text.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size() + 3));
}

DeleteProgress progress_of(MvStoreHandle* h) {
  DeleteProgress p{};
  mv_delete_progress(h, &p);
  return p;
}

TEST(SpaceTrash, RefusesWholeRequests) {
  SpaceFixture f([](const std::string& r) { test::write_file(r + "/a/one.txt", "1"); });
  MvStoreHandle* h = f.handle();
  std::string many = "{\"items\":[";
  // The bound is inclusive, so this makes 10001 items, one over the limit. Their form is valid,
  // which leaves the number of items as the one reason to refuse them.
  for (int i = 0; i <= 10000; ++i) many += std::string(i ? "," : "") + "{\"kind\":\"file\",\"id\":0}";
  many += "]}";
  // Covers the tree and the Trash folder together. The store lies in another folder, so a journal
  // would not show here and is checked separately at the end.
  const Manifest before = test::take_manifest(f.dir());
  const struct {
    std::string request;
    bool callback;
    const char* error;
  } cases[] = {
      {"[", true, kUnreadable},
      {"{}", true, kUnreadable},
      {R"({"items":[{"kind":"dir"}]})", true, kUnreadable},
      {R"({"items":[{"id":1}]})", true, kUnreadable},
      {R"({"items":[{"kind":"folder","id":1}]})", true, kUnreadable},
      {R"({"items":[{"kind":"dir","id":1.5}]})", true, kUnreadable},
      {R"({"items":[{"kind":"dir","id":-1}]})", true, kUnreadable},
      {R"({"items":[{"kind":"dir","id":1,"id":2}]})", true, kUnreadable},
      {R"({"items":[],"items":[]})", true, kUnreadable},
      {R"({"items":[]} x)", true, kUnreadable},
      {many, true, "too many items at once (10001; at most 10000)"},
      {R"({"items":[{"kind":"dir","id":1}]})", false, "no Trash callback was provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    EXPECT_EQ(mv_space_trash(h, c.request.c_str(), c.callback ? &FakeTrash::callback : nullptr,
                             &f.trash()),
              nullptr);
    EXPECT_EQ(f.last_error(), c.error);
    // A refused request must not leave the job marked as running, or the next case would be turned
    // down for that instead of for its own fault.
    EXPECT_EQ(h->delete_job_busy.load(), 0);
  }
  EXPECT_EQ(mv_space_trash(nullptr, "{\"items\":[]}", &FakeTrash::callback, &f.trash()), nullptr);
  EXPECT_EQ(mv_space_trash(h, nullptr, &FakeTrash::callback, &f.trash()), nullptr);
  test::expect_untouched(f.trash(), before, f.dir());
  EXPECT_TRUE(test::journal_paths(f.store_path()).empty());

  // Results of a duplicates scan.
  TempDir other;
  // A store of the wrong kind is refused even for an empty list, which a disk-space store answers
  // with a report of zeros.
  test::TestStore duplicates(other, {other.path()});
  EXPECT_EQ(mv_space_trash(duplicates.handle(), "{\"items\":[]}", &FakeTrash::callback,
                           &f.trash()),
            nullptr);
  EXPECT_EQ(duplicates.last_error(), "these results are not a disk-space scan");
}

TEST(SpaceTrash, ReadsIdsInTheirLenientFormsAndToTheLastBit) {
  SpaceFixture f([](const std::string& r) {
    test::write_file(r + "/a/one.txt", "1");
    test::write_file(r + "/b/two.txt", "2");
  });
  // An empty list moves nothing and still answers.
  EXPECT_STREQ(f.trash_items({}),
               R"({"deleted":0,"freed_bytes":0,"skipped_changed":0,"failed_count":0,"failed":[],)"
               R"("cancelled":false,"needs_rescan":false})");
  EXPECT_EQ(progress_of(f.handle()).total, 0u);

  const uint64_t a = f.id_of(f.path("a"));
  // A whole number written as 5.0 or as the string "5" is accepted, and an unknown member such as
  // "note" is passed over. 4294967296 is 2^32: cut to 32 bits it would become 0, which is a real
  // file here, so the ids must be compared at full width. An id outside the tables fails as a
  // single item and does not refuse the request.
  const test::ReportView report = test::parse_report(f.trash_items({
      "{\"kind\":\"dir\",\"id\":" + std::to_string(a) + ".0,\"note\":[1]}",
      "{\"id\":\"" + std::to_string(f.id_of(f.path("b"))) + "\",\"kind\":\"dir\"}",
      R"({"kind":"dir","id":4294967296})",
      R"({"kind":"file","id":4294967296})",
      R"({"kind":"file","id":18446744073709551615})",
  }));
  EXPECT_EQ(report.deleted, 2u);
  EXPECT_EQ(report.failed, (Failures{{"(unknown folder)", "not in these results"},
                                     {"(unknown file)", "not in these results"},
                                     {"(unknown file)", "not in these results"}}));
  EXPECT_EQ(f.trash().moved, (std::vector<std::string>{f.path("a"), f.path("b")}));

  // 10000 items are not too many.
  std::vector<std::string> items(10000, R"({"kind":"file","id":99999})");
  // The store has just a few rows, so 99999 names nothing. The same unknown id is reported once
  // per mention, not folded into one, and failed items count as done in the progress.
  EXPECT_EQ(test::parse_report(f.trash_items(items)).failed_count, 10000u);
  EXPECT_EQ(progress_of(f.handle()).done, 10000u);
}

TEST(SpaceTrash, MovesOnlyWhatStillMatchesTheScan) {
  TempDir elsewhere;
  SpaceFixture f([&](const std::string& r) {
    for (const char* p : {"keep/x", "a/in/deep", "b/in", "link/in", "prot/in", "gone/in",
                          "files/sub"}) {
      test::make_sparse_file(r + "/" + p + "/z", 7);
    }
    test::make_sparse_file(r + "/files/ok", 100);
    test::make_sparse_file(r + "/files/grown", 100);
    test::make_sparse_file(r + "/files/touched", 100);
    test::make_sparse_file(r + "/files/missing", 100);
    test::make_sparse_file(r + "/files/sub/inner", 100);
    test::make_sparse_file(r + "/files/hard", 100);
    // Both names lead to one inode, so moving "hard" alone leaves the content reachable through
    // "hard2". That is why it adds nothing to the freed bytes further down.
    ASSERT_EQ(::link((r + "/files/hard").c_str(), (r + "/files/hard2").c_str()), 0);
    // Has the same shape and size as link/in in the tree. Once link is swapped for a link to this
    // folder, size alone does not give the change away.
    test::make_sparse_file(elsewhere / "in/z", 7);
  });
  const std::string r = f.root();
  // Changes since the scan.
  test::make_sparse_file(r + "/files/grown", 101);
  test::set_mtime(r + "/files/touched", 1);
  ASSERT_EQ(::unlink((r + "/files/missing").c_str()), 0);
  test::swap_for_link(r + "/link", elsewhere.path());
  // The two removed entries are the folder in and its file z. The parent gone stays, so the
  // scanned folder itself is what is missing.
  ASSERT_EQ(std::filesystem::remove_all(r + "/gone/in"), 2u);
  // The protected folder is prot/in, while the request names its parent prot. Moving the parent
  // would carry the protected folder along, so it is refused as well.
  ASSERT_EQ(mv_set_protected_locations(f.handle(), ("[\"" + r + "/prot/in\"]").c_str()), 0);

  // Taken after the changes above, so the comparison with the later manifest shows what the job
  // did and nothing else.
  const Manifest before = test::take_manifest(f.dir());
  const test::ReportView report = test::parse_report(f.trash_items({
      f.file_item("a/in/deep/z"),  // goes with its folder a, chosen later
      f.dir_item("a/in"),
      f.dir_item("a"),
      f.dir_item("b/in"),
      f.dir_item("b/in"),  // the same folder again
      f.dir_item(""),
      f.dir_item("link/in"),
      f.dir_item("prot"),
      f.dir_item("gone/in"),
      f.file_item("files/ok"),
      f.file_item("files/ok"),
      f.file_item("files/grown"),
      f.file_item("files/touched"),
      f.file_item("files/missing"),
      f.file_item("files/hard"),
      f.dir_item("files/sub"),
      f.file_item("files/sub/inner"),  // inside a folder chosen before it
  }));
  const Manifest after = test::take_manifest(f.dir());

  EXPECT_EQ(test::shown_failures(report, r),
            (Failures{{"$", "is a scanned folder; remove what is inside it instead"},
                      {"$/link/in", kLink},
                      {"$/prot", "is, or holds, a protected location"},
                      {"$/gone/in", "cannot be read"},
                      {"$/files/grown", kChanged},
                      {"$/files/touched", kChanged},
                      {"$/files/missing", "no longer exists"}}));
  // Five of the seven failures count as changed since the scan. The other two, the scanned root
  // and the protected location, are refused for what they are.
  EXPECT_EQ(report.skipped_changed, 5u);
  // Counts what was moved, not what was asked for: a, b/in, files/ok, files/hard and files/sub.
  // Items inside a chosen folder and items named twice add neither a deletion nor a failure,
  // whether they come before or after the one that covers them.
  EXPECT_EQ(report.deleted, 5u);
  // a/in/deep/z, b/in/z, files/ok, and files/sub with z and inner; "hard" frees nothing while
  // its other link "hard2" holds the content.
  EXPECT_EQ(report.freed_bytes, 7u + 7 + 100 + 7 + 100);
  const std::vector<std::string> moved = {r + "/a", r + "/b/in", r + "/files/ok", r + "/files/hard",
                                          r + "/files/sub"};
  EXPECT_EQ(f.trash().moved, moved);
  EXPECT_EQ(test::journal_paths(f.store_path()), std::set<std::string>(moved.begin(), moved.end()));
  test::expect_deletion_safe(before, after, {{r}, moved, {r + "/keep"}, f.trash().folder()});
  const DeleteProgress progress = progress_of(f.handle());
  EXPECT_EQ(progress.running, 0);
  // Progress runs over the items of the request, so the repeated, covered and refused ones are
  // included: 17 asked for, though 5 were moved.
  EXPECT_EQ(progress.done, 17u);
  EXPECT_EQ(progress.total, 17u);

  // Trashed since: refused as such, and left out of the overview.
  const test::ReportView again =
      test::parse_report(f.trash_items({f.dir_item("a"), f.file_item("files/ok")}));
  EXPECT_EQ(test::shown_failures(again, r),
            (Failures{{"$/a", "already removed"}, {"$/files/ok", "already removed"}}));
  // The overview takes off what the scan counted, "hard" included.
  EXPECT_EQ(overview_figure(f.handle(), "removed_count"), 5);
  EXPECT_EQ(overview_figure(f.handle(), "removed_bytes"),
            static_cast<int64_t>(report.freed_bytes + 100));
}

TEST(SpaceTrash, CountsWhatTheTrashMovedBeforeItFailed) {
  SpaceFixture f([](const std::string& r) { make_files(r + "/d", 4); });
  f.trash().behaviour = FakeTrash::Behaviour::move_half_then_fail;
  // Just the first call misbehaves, so the retries succeed. The two files moved before the failure
  // must count as deleted although the call as a whole reported an error.
  f.trash().misbehave_calls = 1;
  const test::ReportView report = test::parse_report(f.trash_items(
      {f.file_item("d/f1000"), f.file_item("d/f1001"), f.file_item("d/f1002"), f.file_item("d/f1003")}));
  EXPECT_EQ(report.deleted, 4u);
  EXPECT_EQ(report.failed_count, 0u);
  EXPECT_EQ(report.freed_bytes, 40u);
  // One call for the batch, then one each for the two it left.
  EXPECT_EQ(f.trash().call_sizes, (std::vector<size_t>{4, 1, 1}));
}

// The failures, with the fixture's root shown as "$", and the paths the Trash was given.
std::string outcome(const test::ReportView& report, SpaceFixture& f) {
  std::string out;
  // Failures are written first and moves after them, whatever order they happened in. The expected
  // strings in the tests below follow that layout.
  for (const auto& [path, reason] : test::shown_failures(report, f.root())) {
    out += path + ": " + reason + "\n";
  }
  for (const std::string& p : f.trash().moved) out += "moved " + test::shown(p, f.root()) + "\n";
  return out;
}

TEST(SpaceTrash, RefusesAFolderThatAVolumeWasMountedInSinceTheScan) {
  TempDir elsewhere;
  test::write_file(elsewhere / "kept.txt", "kept");
  SpaceFixture f([](const std::string& r) {
    for (const char* p : {"a/m/.keep", "sp ace/m/.keep", "d/.keep", "c/in/.keep"}) {
      test::write_file(r + "/" + p, p);
    }
  });
  const std::string r = f.root();
  // Three ways to meet a volume: inside a chosen folder, inside one whose name has a space, and on
  // the chosen folder itself. Linux writes a space in a mount point as \040 in its mount table, so
  // a plain text match would miss "sp ace". Folder c has no mount and must still move.
  const std::string out = test::run_with_mounts(
      {{"tmpfs", r + "/a/m", "tmpfs"}, {elsewhere.path(), r + "/sp ace/m", ""},
       {"tmpfs", r + "/d", "tmpfs"}},
      [&]() -> std::string {
        test::write_file(r + "/a/m/on-tmpfs.txt", "tmpfs");
        const test::ReportView report = test::parse_report(
            f.trash_items({f.dir_item("a"), f.dir_item("sp ace"), f.dir_item("d"),
                           f.dir_item("c")}));
        std::string text = outcome(report, f);
        // Files on the mounted volumes can be looked up under these paths just while the mounts
        // are in place, so the check belongs inside the callback and its result travels in the
        // text.
        for (const std::string& p : {r + "/a/m/on-tmpfs.txt", r + "/sp ace/m/kept.txt"}) {
          if (!test::lexists(p)) text += "lost " + test::shown(p, r) + "\n";
        }
        return text;
      });
  MV_SKIP_IF_ASKED(out);
  const std::string held = ": is, or holds, a protected location\n";
  EXPECT_EQ(out, "$/a" + held + "$/sp ace" + held + "$/d" + held + "moved $/c\n");
  EXPECT_EQ(test::read_file(elsewhere / "kept.txt"), "kept");
}

#ifdef MORVAST_TEST_HOOKS
// Where the hook below mounts a volume, once the job's item g_mount_after_item is done.
std::string g_mount_during_job;
// Stays empty unless mounting fails. A test then returns this text in place of its outcome, so
// that a refused mount is not mistaken for a wrong result.
std::string g_mount_refused;
uint64_t g_mount_after_item = 0;
// The hook is a plain function without an argument of its own, so the globals above carry its
// settings. Items count from 0: a setting of 0 mounts the volume after the first item and before
// the second.
void mount_after_item(uint64_t item) {
  if (item == g_mount_after_item) {
    g_mount_refused = test::mount_tmpfs_from_other_thread(g_mount_during_job);
  }
}

TEST(SpaceTrash, RefusesAFolderThatAVolumeWasMountedInDuringTheJob) {
  SpaceFixture f([](const std::string& r) {
    for (const char* p : {"a/.keep", "b/m/.keep", "c/.keep"}) test::write_file(r + "/" + p, p);
  });
  const std::string r = f.root();
  g_mount_during_job = r + "/b/m";
  // The volume appears after a has been dealt with and before b is looked at. A table of mounts
  // read once at the start of the job would miss it and let b go.
  g_mount_after_item = 0;
  g_mount_refused.clear();
  const std::string out = test::run_with_mounts({}, [&]() -> std::string {
    test_set_after_trash_item(mount_after_item);
    const test::ReportView report =
        test::parse_report(f.trash_items({f.dir_item("a"), f.dir_item("b"), f.dir_item("c")}));
    // The hook is global to the process, so it has to be taken out again or it would fire in the
    // jobs of later tests.
    test_set_after_trash_item(nullptr);
    return g_mount_refused.empty() ? outcome(report, f) : g_mount_refused;
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, "$/b: is, or holds, a protected location\nmoved $/a\nmoved $/c\n");
}

// A folder already taken for the Trash, or whose content was left to go with it, is looked at
// once more right before the Trash gets it; what it held is then taken on its own.
TEST(SpaceTrash, AFolderMountedInAfterItWasTakenStaysAndItsContentStillGoes) {
  // In the first case a has been accepted when the volume appears, and the last look before the
  // handover holds it back. In the second, a/f1000 was left to go with a; a is refused at its own
  // turn and the file goes ahead of b. In the third, a is accepted as item 2 and held back at the
  // handover, so b goes first and a/f1000 and a/in follow on their own.
  const struct {
    std::vector<std::string> items;
    uint64_t mount_after;
    const char* expected;
  } cases[] = {
      {{"a", "b"}, 0, "$/a: is, or holds, a protected location\nmoved $/b\n"},
      {{"a/f1000", "a", "b"}, 0,
       "$/a: is, or holds, a protected location\nmoved $/a/f1000\nmoved $/b\n"},
      {{"a/f1000", "a/in", "a", "b"}, 2,
       "$/a: is, or holds, a protected location\nmoved $/b\nmoved $/a/f1000\nmoved $/a/in\n"},
  };
  for (const auto& c : cases) {
    SpaceFixture f([](const std::string& r) {
      for (const char* p : {"a/m/.keep", "a/in/.keep", "b/.keep"}) test::write_file(r + "/" + p, p);
      make_files(r + "/a", 1);
    });
    const std::string r = f.root();
    g_mount_during_job = r + "/a/m";
    g_mount_after_item = c.mount_after;
    g_mount_refused.clear();
    const std::string out = test::run_with_mounts({}, [&]() -> std::string {
      std::vector<std::string> items;
      for (const std::string& i : c.items) {
        // Tells files from folders by the letter f at position 2: "a/f1000" has it there, while
        // "a/in", "a" and "b" contain no f and are taken as folders.
        items.push_back(i.find('f') == 2 ? f.file_item(i) : f.dir_item(i));
      }
      test_set_after_trash_item(mount_after_item);
      const test::ReportView report = test::parse_report(f.trash_items(items));
      test_set_after_trash_item(nullptr);
      return g_mount_refused.empty() ? outcome(report, f) : g_mount_refused;
    });
    MV_SKIP_IF_ASKED(out);
    EXPECT_EQ(out, c.expected) << c.items.size() << " items";
  }
}
#endif

TEST(SpaceTrash, LeavesWhatIsInTheHomeTrashAlone) {
  SpaceFixture f([](const std::string& r) {
    for (const char* p : {"data/Trash/files/old.bin", "data/Trash/files/dir/x",
                          "data/Trash/info/old.bin.trashinfo", "data/other/y",
                          "home/.local/share/Trash/files/z", "Trashy/w"}) {
      test::make_sparse_file(r + "/" + p, 100);
    }
  });
  const std::string r = f.root();
  // The data folder is named through a link; the scan saw the folder it leads to.
  ASSERT_EQ(::symlink((r + "/data").c_str(), (f.dir() + "/data-link").c_str()), 0);
  // Both variables are set, and both places must be respected: Trash in the data folder and
  // .local/share/Trash under the home folder. The first is reached through a link, so comparing
  // paths as written would not recognise data/Trash.
  test::ScopedEnv data("XDG_DATA_HOME", (f.dir() + "/data-link").c_str());
  test::ScopedEnv home("HOME", (r + "/home").c_str());
  const test::ReportView report = test::parse_report(f.trash_items({
      f.dir_item("data/Trash"),
      f.dir_item("data/Trash/info"),
      f.file_item("data/Trash/files/old.bin"),
      f.dir_item("data/Trash/files/dir"),
      f.file_item("home/.local/share/Trash/files/z"),
      f.dir_item("data/other"),
      f.dir_item("Trashy"),
  }));
  const std::string in_trash = ": is already in the Trash; empty the Trash instead\n";
  // The refused folders are listed ahead of the refused files, although old.bin was asked for
  // before files/dir.
  EXPECT_EQ(outcome(report, f), "$/data/Trash" + in_trash + "$/data/Trash/info" + in_trash +
                                    "$/data/Trash/files/dir" + in_trash +
                                    "$/data/Trash/files/old.bin" + in_trash +
                                    "$/home/.local/share/Trash/files/z" + in_trash +
                                    "moved $/data/other\nmoved $/Trashy\n");
  // Two files of 100 bytes each went: data/other/y and Trashy/w.
  EXPECT_EQ(report.freed_bytes, 200u);
}

// The records are made by hand, not scanned.
TEST(SpaceTrash, LeavesTheTrashAtTheTopOfAVolumeAlone) {
  const std::string uid = std::to_string(::getuid());
  const std::string own = ".Trash-" + uid;
  TempDir t;
  const std::string v = t / "vol";
  std::filesystem::create_directories(v);
  // The mount makes vol the top folder of a volume of its own, which is what gives .Trash and
  // .Trash-<uid> directly below it their meaning.
  const std::string out = test::run_with_mounts({{"tmpfs", v, "tmpfs"}}, [&]() -> std::string {
    test::SpaceRecords records;
    const std::string folders[] = {"", "/" + own, "/" + own + "/files", "/" + own + "/info",
                                   "/.Trash", "/.Trash/" + uid, "/.Trash/" + uid + "/files",
                                   "/sub", "/sub/" + own};
    for (const std::string& f : folders) {
      // The first entry is empty and stands for the volume's top itself. The folders and files are
      // made on disk as well as in the records, so that the two agree when the job checks them.
      std::filesystem::create_directories(v + f);
      records.folder(v + f);
    }
    for (const std::string& f : {"/" + own + "/files/a", "/" + own + "/info/a.trashinfo",
                                 "/.Trash/" + uid + "/files/b", "/sub/" + own + "/c"}) {
      test::make_sparse_file(v + f, 10);
      records.file(v + f, 10);
    }
    test::HandlePtr store = test::open_space_store(t, records);
    // This text differs from the expected one, so a store that cannot be opened fails the test at
    // the comparison.
    if (store == nullptr) return "no store";
    const auto item = [&](const char* kind, const std::string& relative) {
      // A path that is not found becomes id 999999, far beyond these few records. It then shows up
      // as an unknown item instead of picking another one by accident.
      const Result<SpaceMatch> match = find_space_node(store->space_section_view, v + relative);
      return std::string("{\"kind\":\"") + kind + "\",\"id\":" +
             std::to_string(match.ok() ? match->index : 999999) + "}";
    };
    const std::string request = "{\"items\":[" + item("dir", "/" + own) + "," +
                                item("dir", "/" + own + "/info") + "," +
                                item("file", "/.Trash/" + uid + "/files/b") + "," +
                                item("dir", "/.Trash") + "," + item("dir", "/sub/" + own) + "]}";
    FakeTrash trash(v + "/T");  // on the volume, so that a move stays on its device
    const test::ReportView report = test::parse_report(
        mv_space_trash(store.get(), request.c_str(), &FakeTrash::callback, &trash));
    std::string text;
    for (const auto& [path, reason] : test::shown_failures(report, v)) {
      text += path + ": " + reason + "\n";
    }
    for (const std::string& p : trash.moved) text += "moved " + test::shown(p, v) + "\n";
    return text;
  });
  MV_SKIP_IF_ASKED(out);
  const std::string in_trash = ": is already in the Trash; empty the Trash instead\n";
  // A folder that only bears the name, below the volume's top, is no Trash.
  EXPECT_EQ(out, "$/" + own + in_trash + "$/" + own + "/info" + in_trash + "$/.Trash" + in_trash +
                     "$/.Trash/" + uid + "/files/b" + in_trash + "moved $/sub/" + own + "\n");
}

#ifdef MORVAST_TEST_HOOKS
// The test-build hook that cancels the job after a chosen item.
std::atomic<MvStoreHandle*> g_cancel_handle{nullptr};
std::atomic<uint64_t> g_cancel_after{0};
void cancel_after_item(uint64_t item) {
  // Items count from 0, so a setting of 250 asks for the cancel when item 249 is done, with
  // exactly 250 items behind it.
  if (item + 1 == g_cancel_after.load()) mv_cancel_delete(g_cancel_handle.load());
}
#endif

TEST(SpaceTrash, HandsOverBatchesOf200AndStopsBetweenItems) {
  SpaceFixture f([](const std::string& r) {
    make_files(r + "/d", 450);
    make_files(r + "/e", 450);
  });
  std::vector<std::string> d_items, e_items;
  for (int i = 0; i < 450; ++i) {
    d_items.push_back(f.file_item("d/f" + std::to_string(1000 + i)));
    e_items.push_back(f.file_item("e/f" + std::to_string(1000 + i)));
  }
  // A cancel asked for while no job runs stops the next one before its first item.
  mv_cancel_delete(f.handle());
  const test::ReportView stopped = test::parse_report(f.trash_items(d_items));
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_EQ(stopped.deleted, 0u);
  EXPECT_EQ(progress_of(f.handle()).done, 0u);
  EXPECT_TRUE(f.trash().call_sizes.empty());
  // The stopped job has used up the request to cancel. Were the flag still set, the run below with
  // the same list would stop at once too.
  EXPECT_EQ(f.handle()->delete_job_cancel.load(), 0);

  const test::ReportView all = test::parse_report(f.trash_items(d_items));
  EXPECT_EQ(all.deleted, 450u);
  EXPECT_EQ(f.trash().call_sizes, (std::vector<size_t>{200, 200, 50}));

#ifdef MORVAST_TEST_HOOKS
  // The fake Trash adds to this list over its whole life, so the sizes of the run before have to
  // go first.
  f.trash().call_sizes.clear();
  g_cancel_handle = f.handle();
  g_cancel_after = 250;
  test_set_after_trash_item(cancel_after_item);
  const test::ReportView cancelled = test::parse_report(f.trash_items(e_items));
  test_set_after_trash_item(nullptr);
  EXPECT_TRUE(cancelled.cancelled);
  // The cancel falls in the middle of the second batch. The 50 items already accepted are still
  // handed over, so f1249 is the last to go and f1250 the first to stay.
  EXPECT_EQ(cancelled.deleted, 250u);
  EXPECT_EQ(f.trash().call_sizes, (std::vector<size_t>{200, 50}));
  EXPECT_EQ(progress_of(f.handle()).done, 250u);
  EXPECT_EQ(f.handle()->delete_job_cancel.load(), 0);
  EXPECT_TRUE(test::lexists(f.path("e/f1250")));
  EXPECT_FALSE(test::lexists(f.path("e/f1249")));
#endif
}

#ifdef MORVAST_TEST_HOOKS
// The first item takes over a second; the job dies in its second batch.
void slow_first_then_kill_at_210(uint64_t item) {
  // Sleeping past one second makes a journal write due by the time the first batch of 200 has
  // gone.
  if (item == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Item 210 lies in the second batch, before its handover. SIGKILL cannot be caught, so nothing
  // at the end of the job gets a chance to write the journal.
  if (item == 210) ::kill(::getpid(), SIGKILL);
}

// What went to the Trash is journalled at least once a second, not only when the job ends.
TEST(SpaceTrash, AKilledJobLeavesWhatWentJournalled) {
  SpaceFixture f([](const std::string& r) { make_files(r + "/d", 250); });
  std::vector<std::string> items;
  for (int i = 0; i < 250; ++i) items.push_back(f.file_item("d/f" + std::to_string(1000 + i)));
  // The job runs in a child process, since the kill ends whatever process it runs in. What the
  // parent reads afterwards is what had reached the disk.
  ASSERT_TRUE(test::killed_in_child([&] {
    test_set_after_trash_item(slow_first_then_kill_at_210);
    f.trash_items(items);
  }));
  const std::set<std::string> journal = test::journal_paths(f.store_path());
  // Exactly the first batch, f1000 to f1199. The items accepted after it had not been handed over
  // and must not be listed as gone.
  EXPECT_EQ(journal.size(), 200u);
  EXPECT_TRUE(journal.contains(f.path("d/f1199")));
  EXPECT_FALSE(test::lexists(f.path("d/f1199")));
}
#endif

// A Trash that holds its first call until the test lets it go.
struct BlockingTrash {
  // Guards the two flags below. Both waits test a flag and not just the wake-up, so a signal sent
  // before the other side starts waiting is not lost.
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;

  static int callback(void* self, const char* const*, size_t, char*, size_t) {
    auto& t = *static_cast<BlockingTrash*>(self);
    std::unique_lock<std::mutex> guard(t.lock);
    t.entered = true;
    t.changed.notify_all();
    // Waiting gives up the lock, which is what lets the test see entered and set released while
    // the job is held here.
    t.changed.wait(guard, [&] { return t.released; });
    return -1;  // nothing moves
  }
};

TEST(SpaceTrash, ASecondJobIsRefusedWhileOneRuns) {
  SpaceFixture f([](const std::string& r) { make_files(r + "/d", 1); });
  MvStoreHandle* h = f.handle();
  BlockingTrash blocking;
  const std::string request = "{\"items\":[" + f.file_item("d/f1000") + "]}";
  std::string first;
  std::thread job([&] {
    const char* answer = mv_space_trash(h, request.c_str(), &BlockingTrash::callback, &blocking);
    // The answer is copied on the job's own thread and read after join(), so the two threads never
    // touch the string at the same time.
    first = answer != nullptr ? answer : "null";
  });
  {
    std::unique_lock<std::mutex> guard(blocking.lock);
    // Once this returns, the job is certain to be inside the Trash call, so the second request
    // cannot slip in before the first has started.
    blocking.changed.wait(guard, [&] { return blocking.entered; });
  }
  // From here to join() the checks are EXPECT, not ASSERT: returning early would destroy a thread
  // that is still joinable, which ends the whole process.
  EXPECT_EQ(mv_space_trash(h, request.c_str(), &FakeTrash::callback, &f.trash()), nullptr);
  EXPECT_EQ(f.last_error(), "A delete is already running");
  const DeleteProgress running = progress_of(h);
  EXPECT_EQ(running.running, 1);
  // The item counts as done once it is accepted, even though the Trash has not answered yet.
  EXPECT_EQ(running.done, 1u);
  EXPECT_EQ(running.total, 1u);
  // The refused request must leave the running job's cancel flag as it was.
  EXPECT_EQ(h->delete_job_cancel.load(), 0);
  {
    std::lock_guard<std::mutex> guard(blocking.lock);
    blocking.released = true;
  }
  blocking.changed.notify_all();
  job.join();
  EXPECT_EQ(test::parse_report(first.c_str()).failed_count, 1u);
  EXPECT_TRUE(f.trash().call_sizes.empty());
  EXPECT_EQ(progress_of(h).running, 0);
}

TEST(SpaceTrash, JournalsWhatWentWhenADamagedStoreEndsTheJob) {
  SpaceFixture f([](const std::string& r) {
    make_files(r + "/d", 250);
    make_files(r + "/e", 1);
  });
  std::vector<std::string> items;
  for (int i = 0; i < 250; ++i) items.push_back(f.file_item("d/f" + std::to_string(1000 + i)));
  items.push_back(f.file_item("e/f1000"));
  // That last file now names a folder beyond the table.
  const uint64_t bad = f.id_of(f.path("e/f1000"));
  const SpaceView& view = f.handle()->space_section_view;
  // The folder field of one file row, as an offset in the store file: start of the space section,
  // plus start of the file table, plus the row's index times the row size, plus the field's place
  // in the row. The id has to be looked up while the store is still intact.
  const uint64_t at = f.handle()->header.section(StoreSection::space).offset +
                      view.header.files_offset + bad * sizeof(SpaceFile) +
                      offsetof(SpaceFile, folder);
  const uint32_t beyond = 0xFFFFFFF0u;
  test::write_at(f.store_path(), at, std::string_view(reinterpret_cast<const char*>(&beyond), 4));
  // A fresh handle is opened so that the job reads the altered row.
  f.reopen();

  EXPECT_EQ(f.trash_items(items), nullptr);
  EXPECT_EQ(f.last_error(), "scan results file is corrupted");
  // The damaged row is item 250. The first 200 files have gone by then, while the 50 accepted
  // after them are not handed over once the job breaks off.
  EXPECT_EQ(f.trash().call_sizes, (std::vector<size_t>{200}));
  EXPECT_EQ(test::journal_paths(f.store_path()).size(), 200u);
  EXPECT_EQ(progress_of(f.handle()).running, 0);
  f.reopen();
  // A new handle still counts the 200, so what went is known from disk and not just from the
  // handle that ran the job.
  EXPECT_EQ(overview_figure(f.handle(), "removed_count"), 200);
}

TEST(SpaceTrash, FromAShellThroughMvstore) {
  TempDir t;
  const std::string d = t / "d";
  test::make_sparse_file(d + "/a/x", 30);
  test::make_sparse_file(d + "/a/w", 30);
  test::make_sparse_file(d + "/a/b/y", 10);
  // Gives one file two names inside the folder to be moved, so both go together.
  ASSERT_EQ(::link((d + "/a/x").c_str(), (d + "/a/zz").c_str()), 0);
  std::filesystem::create_directories(t / "T");
  const std::string store = test::shell_quoted(t / "S.mvs");
  test::run_command(test::shell_quoted(test::build_path("tools/mvscan/mvscan")) +
                    " --space --store " + store + " " + test::shell_quoted(d));
  const std::string mvstore = test::shell_quoted(test::build_path("tools/mvstore/mvstore"));
  const std::string report =
      test::run_command(mvstore + " query " + store +
                        R"( space-trash '{"items":[{"kind":"dir","id":1}]}' --trash-dir )" +
                        test::shell_quoted(t / "T"));
  EXPECT_EQ(test::parse_report(report.c_str()).deleted, 1u) << report;
  EXPECT_TRUE(test::lexists(t / "T/a/b/y"));
  EXPECT_FALSE(test::lexists(d + "/a"));
  EXPECT_NE(test::run_command(mvstore + " query " + store + " space-overview")
                .find("\"removed_count\":1,"),
            std::string::npos);
  // Without a Trash folder there is no Trash to call.
  const test::ToolRun refused = test::run_tool(mvstore + " query " + store +
                                               R"( space-trash '{"items":[]}')");
  // The missing callback is an error even for an empty list, and the tool passes it on as its exit
  // status.
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("no Trash callback was provided"), std::string::npos) << refused.out;
}

}  // namespace
}  // namespace mv

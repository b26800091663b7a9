// The direct file actions on the real engine services and the real Trash (XDG_DATA_HOME lies in
// the sandbox, on the fixtures' file system), each test checking that only the named items
// changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/action_commands.h"
#include "engine_command_support.h"
#include "file_command_support.h"

namespace {

using mv::commands::ActionResult;
using mv::test::Answer;
using mv::test::find_trashed;
using mv::test::lexists;
using mv::test::make_link;
using mv::test::Manifest;
using mv::test::ProgramRun;
using mv::test::read_file;
using mv::test::take_manifest;
using mv::test::TempDir;
using mv::test::write_file;
using mv::test::changed_outside;
using mv::test::failures;
using mv::test::json;
using mv::test::real;
namespace commands = mv::commands;

TEST(DeleteFiles, MovesEachPathAloneToTheTrash) {
  TempDir t;
  write_file(t / "a.txt", "a");
  write_file(t / "F/inside", "i");
  // The explicit length 2 keeps the NUL in the string. Cut at the NUL, the path would name the
  // folder F, which must stay where it is.
  const std::string nul_named = t / "F" + std::string("\0x", 2);
  const Manifest before = take_manifest(t.path());

  // The file is listed twice on purpose: the first mention moves it, the second finds it gone and
  // is reported as a failure, without stopping the items after it.
  const ActionResult result = commands::delete_files(
      {t / "missing", t / "a.txt", t / "a.txt", nul_named}, true);
  EXPECT_EQ(result.deleted, (std::vector<std::string>{t / "a.txt"}));
  ASSERT_EQ(result.failed.size(), 3u) << failures(result);
  for (const auto& [path, message] : result.failed) {
    EXPECT_TRUE(message.starts_with("Error during a `trash` operation: ")) << message;
  }
  // Failures keep the order of the request, so the third is the path with the NUL. Positions count
  // from 0 and "/F" adds two characters: with a sandbox path of 20 characters the NUL sits at 22.
  EXPECT_EQ(result.failed[2][1], "Error during a `trash` operation: nul byte found in provided "
                                 "data at position: " + std::to_string(t.path().size() + 2));
  const auto trashed = find_trashed(real(t.path()) + "/a.txt");
  ASSERT_TRUE(trashed);
  EXPECT_NE(trashed->info.find("\nDeletionDate="), std::string::npos);
  // A trashed item is a pair, its data under files/ and its record with the original path and
  // date; both halves are checked.
  EXPECT_EQ(read_file(mv::test::trash_dir() + "/files/" + trashed->name), "a");
  EXPECT_EQ(read_file(t / "F/inside"), "i");
  EXPECT_EQ(changed_outside(before, t.path(), {t / "a.txt"}), "");
}

// Emptying the Trash would delete a volume that went there inside a folder.
TEST(DeleteFiles, KeepsAFolderThatIsOrHoldsAMountOutOfTheTrash) {
  TempDir t;
  write_file(t / "holder/m/.keep", "");
  write_file(t / "plain/f", "f");
  ASSERT_EQ(mkdir((t / "mnt").c_str(), 0755), 0);
  // A link to the holder may go to the Trash, because the link itself moves and the mount behind
  // its target is not touched.
  make_link(t / "holder", t / "link");
  // The body hands its findings back as text, failures first and then the moved paths, and the
  // assertions on that text follow outside.
  const std::string out = mv::test::run_with_mounts(
      {{"none", t / "holder/m", "tmpfs"}, {"none", t / "mnt", "tmpfs"}}, [&] {
        const ActionResult result =
            commands::delete_files({t / "holder", t / "mnt/", t / "link", t / "plain"}, true);
        std::string text = failures(result);
        for (const std::string& path : result.deleted) text += "moved " + path + "\n";
        return text;
      });
  MV_SKIP_IF_ASKED(out);
  const std::string refused = " is, or holds, a mounted file system and was not moved to the Trash\n";
  EXPECT_EQ(out, t / "holder: " + t / "holder" + refused + t / "mnt/: " + t / "mnt/" + refused +
                     "moved " + t / "link\nmoved " + t / "plain\n");
  // This placeholder made the mount point and was covered while the tmpfs lay on top. Seeing it
  // here shows that the holder is still in its place.
  EXPECT_TRUE(lexists(t / "holder/m/.keep"));
}

#ifdef MORVAST_TEST_HOOKS
// Where the hook below mounts a volume, once the call's first item is done.
std::string g_mount_during_call;
std::string g_mount_refused;
// The hook is given just the index of the finished item, so the path to mount and the refusal pass
// through the two globals.
void mount_after_first_item(size_t item) {
  if (item == 0) g_mount_refused = mv::test::mount_tmpfs_from_other_thread(g_mount_during_call);
}

// The volume appears under b after a has been moved, so a list of mounts read once at the start of
// the call would miss it and b would go to the Trash.
TEST(DeleteFiles, SeesAVolumeMountedWhileTheCallRuns) {
  TempDir t;
  write_file(t / "a/f", "a");
  write_file(t / "b/m/.keep", "");
  write_file(t / "c/f", "c");
  g_mount_during_call = t / "b/m";
  const std::string out = mv::test::run_with_mounts({}, [&] {
    commands::test_set_after_action_item(mount_after_first_item);
    const ActionResult result = commands::delete_files({t / "a", t / "b", t / "c"}, true);
    commands::test_set_after_action_item(nullptr);
    // Handed on as the body's result, so that the skip check below sees why the mount was refused.
    if (!g_mount_refused.empty()) return g_mount_refused;
    std::string text = failures(result);
    for (const std::string& path : result.deleted) text += "moved " + path + "\n";
    return text;
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, t / "b: " + t / "b is, or holds, a mounted file system and was not moved to the "
                     "Trash\nmoved " + t / "a\nmoved " + t / "c\n");
}
#endif

// Without the Trash a link is removed and its target stays, while a folder is refused even though
// it was named. One failure makes `success` false, although the link is still listed as deleted.
TEST(DeleteFiles, WithoutTheTrashRemovesEntriesButNeverAFolder) {
  TempDir t;
  write_file(t / "F/kept", "k");
  write_file(t / "target", "t");
  make_link(t / "target", t / "link");
  const Manifest before = take_manifest(t.path());
  ProgramRun run;

  const Answer answer = run.call_task(
      "delete_files", R"({"paths":[)" + json(t / "F") + "," + json(t / "link") + "," +
                          json(t / "link" + std::string("\0x", 2)) + R"(],"useTrash":false})");
  EXPECT_EQ(answer, (Answer{true, R"({"success":false,"deleted":[)" + json(t / "link") +
                                      R"(],"failed":[[)" + json(t / "F") + "," +
                                      json("Could not delete " + t / "F.") + "],[" +
                                      json(t / "link" + std::string("\0x", 2)) + "," +
                                      json("nul byte found in provided data at position: " +
                                           std::to_string(t.path().size() + 5)) +
                                      "]]}"}));
  EXPECT_TRUE(lexists(t / "target"));
  EXPECT_EQ(changed_outside(before, t.path(), {t / "link"}), "");
  EXPECT_EQ(run.call_task("delete_files", R"({"paths":[],"useTrash":true})"),
            (Answer{true, R"({"success":true,"deleted":[],"failed":[]})"}));
  EXPECT_EQ(run.call_task("move_files", R"({"moves":[]})"),
            (Answer{true, R"({"success":true,"deleted":[],"failed":[]})"}));
  // Each move needs a source and a destination; a list with one path is refused.
  EXPECT_FALSE(run.call_task("move_files", R"({"moves":[["/a"]]})").ok);
}

// The move of a onto b overwrites b without asking, unlike rename_file and batch_move, which
// refuse an existing destination. `deleted` lists the sources that moved.
TEST(MoveFiles, ReplacesWithinAFileSystemAndFailsAcrossOne) {
  TempDir t;
  write_file(t / "a", "a");
  write_file(t / "b", "b");
  write_file(t / "c", "c");
  ASSERT_EQ(mkdir((t / "mnt").c_str(), 0755), 0);
  const Manifest before = take_manifest(t.path());

  const ActionResult replaced = commands::move_files({{t / "a", t / "b"}, {t / "c", t / "d" + std::string("\0", 1)}});
  EXPECT_EQ(replaced.deleted, (std::vector<std::string>{t / "a"}));
  // The failure is filed under the source, but the position counts in the destination, where "/d"
  // puts the NUL two characters after the sandbox path.
  EXPECT_EQ(failures(replaced), t / "c: nul byte found in provided data at position: " +
                                    std::to_string(t.path().size() + 2) + "\n");
  EXPECT_EQ(read_file(t / "b"), "a");
  EXPECT_EQ(changed_outside(before, t.path(), {t / "a", t / "b"}), "");

  const std::string out = mv::test::run_with_mounts({{"none", t / "mnt", "tmpfs"}}, [&] {
    return failures(commands::move_files({{t / "c", t / "mnt/c"}}));
  });
  MV_SKIP_IF_ASKED(out);
  // There is no fallback to copying here, so a move onto the tmpfs fails and c keeps its content.
  EXPECT_EQ(out, t / "c: Could not move " + t / "c to " + t / "mnt/c.\n");
  EXPECT_EQ(read_file(t / "c"), "c");
}

}  // namespace

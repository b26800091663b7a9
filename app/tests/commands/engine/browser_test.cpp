// The file browser's listing, information, transfers and new folders on real sandbox folders,
// through the dispatcher where the answer's shape matters. Every test that changes files takes
// a manifest of its fixture before and after, and checks that only the named items changed.
#include <clocale>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/browser_commands.h"
#include "commands/file_transfers.h"
#include "engine_command_support.h"
#include "file_command_support.h"

namespace {

using mv::commands::BrowserEntry;
using mv::commands::TransferPair;
using mv::commands::TransferResult;
using mv::test::Answer;
using mv::test::lexists;
using mv::test::make_fifo;
using mv::test::make_link;
using mv::test::Manifest;
using mv::test::ProgramRun;
using mv::test::read_file;
using mv::test::set_mtime;
using mv::test::take_manifest;
using mv::test::TempDir;
using mv::test::write_file;
using mv::test::changed_outside;
using mv::test::failures;
using mv::test::json;
namespace commands = mv::commands;

// Uses lstat, so a link is described and not its target. The mask drops the file type and keeps
// the permission, set-id and sticky bits: 0100750 becomes 0750.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whole seconds, as set_mtime is given them; like mode_of, it reads a link's own entry.
int64_t mtime_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mtim.tv_sec;
}

std::vector<std::string> names(const std::vector<BrowserEntry>& entries) {
  std::vector<std::string> out;
  for (const BrowserEntry& e : entries) out.push_back(e.name);
  return out;
}

// Fills in just the name and the folder flag, the two things the expected orders below depend on.
std::vector<BrowserEntry> plain(std::vector<std::pair<std::string, bool>> items) {
  std::vector<BrowserEntry> out;
  for (auto& [name, is_dir] : items) out.push_back(BrowserEntry{.name = name, .path = {}, .is_dir = is_dir});
  return out;
}

// Names that are equal in lower case must keep their given order: "A" stays before "a" in the
// first case. In "AΣ.b" the full stop does not end the word, since a letter follows it, so the
// sigma is not final and the name becomes "aσ.b". That ties with the third entry and stays ahead
// of it, while "aς.b" comes first because ς (U+03C2) precedes σ (U+03C3).
TEST(SortBrowserEntries, FoldersFirstThenTheUnicodeLowerCaseStably) {
  const struct {
    std::vector<std::pair<std::string, bool>> given;
    std::vector<std::string> sorted;
  } cases[] = {
      {{{"b", false}, {"A", false}, {"a", false}, {"z", true}}, {"z", "A", "a", "b"}},
      // "ΑΣ" lower-cases to "ας", whose final sigma sorts before σ.
      {{{"ασ", false}, {"ΑΣ", false}}, {"ΑΣ", "ασ"}},
      // A lone capital sigma is no final sigma: "σ", after "ς".
      {{{"Σ", false}, {"ς", false}}, {"ς", "Σ"}},
      {{{"AΣ.b", false}, {"aς.b", false}, {"aσ.b", false}}, {"aς.b", "AΣ.b", "aσ.b"}},
      {{{"Ia", false}, {"ıb", false}, {"ib", false}}, {"Ia", "ib", "ıb"}},
  };
  // Builds a new list for each call, so the same table can be sorted again under another locale.
  auto sorted = [](const auto& given) {
    std::vector<BrowserEntry> entries = plain(given);
    commands::sort_browser_entries(entries);
    return names(entries);
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(c.given), c.sorted) << c.sorted.front();
  // The process locale changes nothing: under Turkish rules "I" would lower-case to "ı".
  if (setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr) {
    // Reached only where the Turkish locale is installed, as setlocale answers null otherwise.
    for (const auto& c : cases) EXPECT_EQ(sorted(c.given), c.sorted) << "tr_TR";
    // The locale belongs to the whole process, so it goes back to "C", the one a program starts
    // with, before other tests run.
    setlocale(LC_ALL, "C");
  }
}

TEST(ListDirectory, ListsEachEntryAsItselfInBrowserOrder) {
  TempDir t;
  write_file(t / "F/b.txt", "bbb");
  write_file(t / "F/A.txt", "a");
  write_file(t / "F/.hidden/x", "x");
  write_file(t / "F/target/in", "i");
  write_file(t / "F/old", "o");
  // The byte 0xFF never occurs in valid UTF-8. The listing shows it as the replacement character
  // U+FFFD, whose UTF-8 bytes are EF BF BD.
  write_file(t / "F/\xff.bin", "ff");
  make_link(t / "F/target", t / "F/dir-link");
  make_link(t / "F/gone", t / "F/dangling");
  set_mtime(t / "F/A.txt", 86400);
  struct timespec before_1970[2] = {{-86400, 0}, {-86400, 0}};
  // A file system may refuse a date before 1970. The result is remembered, and the check on "old"
  // below is left out in that case.
  const bool old_dates = utimensat(AT_FDCWD, (t / "F/old").c_str(), before_1970, 0) == 0;

  const auto listing = commands::list_directory(t / "F", true);
  ASSERT_FALSE(listing.error) << *listing.error;
  // The two real folders come first. dir-link points to a folder but is listed as a link, so it
  // sorts among the files.
  EXPECT_EQ(names(listing.entries),
            (std::vector<std::string>{".hidden", "target", "A.txt", "b.txt", "dangling", "dir-link",
                                      "old", "\xEF\xBF\xBD.bin"}));
  for (const BrowserEntry& e : listing.entries) {
    EXPECT_EQ(e.path, t.path() + "/F/" + e.name);
    EXPECT_EQ(e.is_hidden, e.name == ".hidden") << e.name;
    if (e.name == "A.txt") {
      EXPECT_EQ(e.size, 1u);
      EXPECT_EQ(e.modified, 86400u);
    }
    if (e.name == "dangling" || e.name == "dir-link") {
      EXPECT_TRUE(e.is_symlink) << e.name;
      EXPECT_FALSE(e.is_dir) << e.name;
      // A link's size is the length of the target path it stores. The comparisons count as 1 or 0,
      // so exactly one of the two lengths remains in the sum: for "dangling" that is the length of
      // the path of "gone".
      EXPECT_EQ(e.size, (t / "F/gone").size() * (e.name == "dangling") +
                            (t / "F/target").size() * (e.name == "dir-link"));
    }
    if (e.name == "old" && old_dates) {
      // The time field has no negative values, so a date one day before 1970 is reported as 0.
      EXPECT_EQ(e.modified, 0u);
    }
  }

  // Hidden folders go too; a trailing "/" gives the same paths; a link lists its target under
  // the link's own path.
  const auto shown = commands::list_directory(t.path() + "/F/", false);
  // Of the eight entries only .hidden starts with a dot, so seven remain and "target" moves up to
  // the first place.
  EXPECT_EQ(shown.entries.size(), listing.entries.size() - 1);
  EXPECT_EQ(shown.entries[0].path, t.path() + "/F/target");
  const auto through_link = commands::list_directory(t / "F/dir-link", true);
  ASSERT_EQ(through_link.entries.size(), 1u);
  EXPECT_EQ(through_link.entries[0].path, t.path() + "/F/dir-link/in");

  const auto root = commands::list_directory("/", true);
  ASSERT_FALSE(root.entries.empty());
  // The root already ends in "/", so joining must not add a second one: "/" and "tmp" give "/tmp",
  // not "//tmp".
  for (const BrowserEntry& e : root.entries) EXPECT_EQ(e.path, "/" + e.name);
}

// A folder that cannot be read still gives a listing, with its error set and no entries, so the
// caller has one shape to handle.
TEST(ListDirectory, ReportsEveryProblemInTheListing) {
  TempDir t;
  write_file(t / "file", "f");
  write_file(t / "F/private/target/x", "x");
  ASSERT_EQ(mkdir((t / "F/locked").c_str(), 0), 0);
  // Mode 0700 keeps other users from looking anything up inside, while the folder itself still
  // shows in F.
  ASSERT_EQ(chmod((t / "F/private").c_str(), 0700), 0);
  const struct {
    std::string path;
    const char* error;
  } cases[] = {
      {t / "file", "This path is not a folder."},
      {t / "missing", "This folder does not exist."},
      // Cut at its NUL the path would name the fixture folder itself.
      {t.path() + std::string("\0x", 2), "This folder does not exist."},
  };
  for (const auto& c : cases) {
    const auto listing = commands::list_directory(c.path, true);
    EXPECT_EQ(listing.error.value_or("none"), c.error) << c.path;
    EXPECT_TRUE(listing.entries.empty());
  }

  // Runs as another user because the modes set above would not stop root.
  const std::string out = mv::test::as_nobody(t / "F", [&] {
    const auto locked = commands::list_directory(t / "F/locked", true);
    const auto hidden = commands::list_directory(t / "F/private/target", true);
    return locked.error.value_or("none") + "|" + std::to_string(locked.entries.size()) + "|" +
           hidden.error.value_or("none");
  });
  MV_SKIP_IF_ASKED(out);
  // The locked folder can be found but not opened, which gives the system's error 13. Below the
  // private folder even the lookup fails, and that is reported as a folder that does not exist.
  EXPECT_EQ(out, "Permission denied (os error 13)|0|This folder does not exist.");
}

#ifdef MORVAST_TEST_HOOKS  // needs the transfer hooks of test builds
// The answer is compared as text, which fixes the key names and their order for the page as well
// as the values.
TEST(ListDirectory, AnswersTheListingThroughTheDispatcherAndALostWorkerInIt) {
  TempDir t;
  write_file(t / "F/a", "12");
  set_mtime(t / "F/a", 5);
  ProgramRun run;
  const std::string folder = t / "F";
  EXPECT_EQ(run.call_task("list_directory", R"({"path":)" + json(folder) + R"(,"includeHidden":true})"),
            (Answer{true, R"({"path":)" + json(folder) + R"(,"entries":[{"name":"a","path":)" +
                              json(folder + "/a") +
                              R"(,"is_dir":false,"size":2,"modified":5,"is_hidden":false,)"
                              R"("is_symlink":false}],"error":null})"}));
  EXPECT_FALSE(run.call_task("list_directory", R"({"path":"/","includeHidden":"yes"})").ok);

  // The hook throws where the blocking work starts. The call still answers ok: a listing carries
  // the exception's text in `error` with an empty path, and a batch carries it as one failed pair
  // under the name `<batch>`.
  commands::test_set_transfer_hooks({.blocking_start = [] { throw std::runtime_error("lost"); }});
  EXPECT_EQ(run.call_task("list_directory", R"({"path":)" + json(folder) + R"(,"includeHidden":true})"),
            (Answer{true, R"({"path":"","entries":[],"error":"lost"})"}));
  EXPECT_EQ(run.call_task("batch_copy", R"({"operations":[]})"),
            (Answer{true, R"({"success":false,"succeeded":[],"failed":[["<batch>","lost"]]})"}));
  // Hooks are shared by the whole process, so they are cleared for the tests that follow.
  commands::test_set_transfer_hooks({});
}
#endif  // MORVAST_TEST_HOOKS

// The name is taken from the text of the path: a trailing "/" or "/." is ignored and leaves "b",
// while "/" and a path ending in ".." have no name. The path itself comes back exactly as it was
// given.
TEST(GetFileInfo, NamesTheEntryAndDescribesItself) {
  TempDir t;
  write_file(t / "F/b/x", "x");
  make_link(t / "F/none", t / "F/dangling");
  const struct {
    std::string path;
    const char* name;
    bool is_dir;
    bool is_symlink;
  } cases[] = {
      {"/", "", true, false},
      {t / "F/b/.", "b", true, false},
      {t.path() + "/F/b/", "b", true, false},
      {t / "F/b/..", "", true, false},
      {t / "F/dangling", "dangling", false, true},
  };
  for (const auto& c : cases) {
    auto info = commands::get_file_info(c.path);
    ASSERT_TRUE(info.ok()) << c.path;
    EXPECT_EQ(info->name, c.name) << c.path;
    EXPECT_EQ(info->path, c.path);
    EXPECT_EQ(info->is_dir, c.is_dir) << c.path;
    EXPECT_EQ(info->is_symlink, c.is_symlink) << c.path;
    EXPECT_FALSE(info->is_hidden) << c.path;
  }
  // The second path, cut at its NUL, would name the existing folder F, so an answer without an
  // error would mean that the tail was lost.
  for (const std::string& gone : {t / "F/missing", t / "F" + std::string("\0b", 2)}) {
    auto info = commands::get_file_info(gone);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error(), "This path does not exist.");
  }
}

// Several rows fix the order of the checks. A missing source wins over a NUL in the destination,
// and a folder sent to its own path hears that it already exists, not that it would go into
// itself. Dangling links count differently on each side: as a source the item is missing, as a
// destination the name is taken.
TEST(CheckTransfer, GivesEachCheckItsText) {
  TempDir t;
  write_file(t / "a/b/f", "f");
  write_file(t / "a/bc/keep", "k");
  write_file(t / "file", "f");
  make_link(t / "nowhere", t / "dangling");
  const std::string a = t / "a";
  const struct {
    std::string source;
    std::string destination;
    // Empty means that the transfer may go ahead. The row from a/b to a/bc/b must pass: "a/b"
    // begins the text of "a/bc", but the folder a/bc does not lie inside a/b, so a plain prefix
    // comparison would refuse it wrongly.
    std::string message;
  } cases[] = {
      {t / "missing", t / "x", "The item no longer exists."},
      {t / "dangling", t / "x", "The item no longer exists."},
      {t.path() + std::string("\0a", 2), t / "x", "The item no longer exists."},
      {t / "file", t / "a", a + " already exists."},
      {t / "file", t / "a/b/f", a + "/b/f already exists."},
      {t / "file", t / "dangling", t / "dangling already exists."},
      {t / "file", t / "x" + std::string("\0y", 2), "nul byte found in provided data at position: " +
                                                         std::to_string(t.path().size() + 2)},
      {t / "missing", t / "x" + std::string("\0y", 2), "The item no longer exists."},
      {a, t / "a/b/inside", "A folder cannot be copied or moved into itself."},
      {a, t / "a", a + " already exists."},
      {t / "a/b", t / "a/bc/b", ""},
      {t / "a/b", t / "no/parent", "No such file or directory (os error 2)"},
      {t / "file", t / "no/parent", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::check_transfer(c.source, c.destination).value_or(""), c.message)
        << c.source << " -> " << c.destination;
  }
  // A file whose parent is missing fails from the copy step instead.
  const TransferResult copied = commands::batch_copy(std::vector<TransferPair>{{t / "file", t / "no/parent"}});
  // The same pair passed check_transfer above, so callers cannot take a clean check as a promise
  // that the copy will work.
  EXPECT_EQ(failures(copied), t / "file: No such file or directory (os error 2)\n");
}

TEST(BatchCopy, CopiesContentAndBitsButNotTimesAndFollowsLinks) {
  TempDir t;
  write_file(t / "src/run.sh", "#!/bin/sh\n");
  write_file(t / "src/sub/deep", "deep");
  write_file(t / "outside", "linked");
  ASSERT_EQ(chmod((t / "src/run.sh").c_str(), 0750), 0);
  // An old time, so that a copy which kept it could not be mistaken for one stamped with the
  // present.
  set_mtime(t / "src/run.sh", 1000);
  make_link(t / "outside", t / "src/link");
  const Manifest before = take_manifest(t.path());

  // The script is copied twice, once inside its folder and once alone, so both ways must keep the
  // mode 0750.
  const TransferResult copied = commands::batch_copy(std::vector<TransferPair>{
      {t / "src", t / "dst"}, {t / "src/run.sh", t / "run-copy.sh"}});
  EXPECT_EQ(failures(copied), "");
  EXPECT_EQ(copied.succeeded, (std::vector<std::string>{t / "src", t / "src/run.sh"}));
  for (const std::string& copy : {t / "dst/run.sh", t / "run-copy.sh"}) {
    EXPECT_EQ(read_file(copy), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(copy), 0750u);
    EXPECT_NE(mtime_of(copy), 1000);
  }
  EXPECT_EQ(read_file(t / "dst/sub/deep"), "deep");
  EXPECT_EQ(read_file(t / "dst/link"), "linked");
  struct stat st {};
  // stat would describe the target and hide a copied link; lstat shows what the entry itself is.
  ASSERT_EQ(lstat((t / "dst/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "a link inside arrives as a regular file";
  EXPECT_EQ(changed_outside(before, t.path(), {t / "dst", t / "run-copy.sh"}), "");
}

TEST(BatchCopy, StopsThePairAtADanglingLinkOrAPipeAndLeavesThePartialCopy) {
  TempDir t;
  write_file(t / "dangle/a", "a");
  make_link(t / "dangle/nothing", t / "dangle/broken");
  write_file(t / "piped/a", "a");
  // Opening a pipe for reading waits for a writer, and none exists here, so the copy has to look
  // at the type before it opens the entry.
  make_fifo(t / "piped/fifo");
  const Manifest before = take_manifest(t.path());

  // Measures processor time and not the clock, so a busy machine does not fail the test but a loop
  // that keeps copying does.
  const auto start = mv::test::process_cpu_time();
  const TransferResult copied = commands::batch_copy(std::vector<TransferPair>{
      {t / "dangle", t / "out1"}, {t / "piped", t / "out2"}});
  EXPECT_LT(mv::test::process_cpu_time() - start, std::chrono::seconds(2));
  EXPECT_EQ(failures(copied),
            t / "dangle: No such file or directory (os error 2)\n" + t / "piped" +
                ": the source path is neither a regular file nor a symlink to a regular file\n");
  EXPECT_FALSE(copied.success);
  // The order in which a folder's entries are read is not fixed, so "a" may or may not have been
  // copied before the stop. The test asks only for the two destination folders.
  EXPECT_TRUE(lexists(t / "out1") && lexists(t / "out2")) << "nothing is rolled back";
  EXPECT_FALSE(lexists(t / "out2/fifo"));
  EXPECT_EQ(changed_outside(before, t.path(), {t / "out1", t / "out2"}), "");
}

// Neither pair looks nested by its paths, so the trouble shows up during the descent. loop/back
// leads to loop again, and a/l leads to b, which already holds the copy being written at b/a.
// Following either link would copy without end.
TEST(BatchCopy, RefusesToDescendIntoItselfOrItsDestination) {
  TempDir t;
  write_file(t / "loop/f", "f");
  make_link(t / "loop", t / "loop/back");
  write_file(t / "b/keep", "k");
  write_file(t / "a/f", "f");
  make_link(t / "b", t / "a/l");
  const Manifest before = take_manifest(t.path());

  const auto start = mv::test::process_cpu_time();
  const TransferResult copied = commands::batch_copy(
      std::vector<TransferPair>{{t / "loop", t / "loop-copy"}, {t / "a", t / "b/a"}});
  EXPECT_LT(mv::test::process_cpu_time() - start, std::chrono::seconds(2));
  EXPECT_EQ(failures(copied), t / "loop: A folder cannot be copied or moved into itself.\n" + t / "a" +
                                  ": A folder cannot be copied or moved into itself.\n");
  EXPECT_FALSE(lexists(t / "b/a/l")) << "nothing is copied below the link";
  EXPECT_FALSE(lexists(t / "loop-copy/back"));
  // What was copied before the refusal stays, so the two destinations may differ; the sources and
  // b/keep may not.
  EXPECT_EQ(changed_outside(before, t.path(), {t / "loop-copy", t / "b/a"}), "");
}

TEST(BatchCopy, TheBridgeRefusesAPairThatIsNotTwoTexts) {
  ProgramRun run;
  EXPECT_EQ(run.call_task("batch_copy", R"({"operations":[]})"),
            (Answer{true, R"({"success":true,"succeeded":[],"failed":[]})"}));
  // One text, three texts, and an object whose keys look like positions; none of them counts as a
  // pair.
  for (const char* bad : {R"([["/a"]])", R"([["/a","/b","/c"]])", R"([{"0":"/a","1":"/b"}])"}) {
    const Answer answer = run.call_task("batch_move", std::string(R"({"operations":)") + bad + "}");
    EXPECT_FALSE(answer.ok) << bad;
    // Checks the part that names the argument and the command and leaves the rest of the wording
    // open.
    EXPECT_TRUE(answer.text.starts_with("invalid args `operations` for command `batch_move`: "))
        << answer.text;
  }
}

TEST(BatchMove, MovesOnceAndKeepsALinkALink) {
  TempDir t;
  write_file(t / "f", "f");
  write_file(t / "target", "t");
  make_link(t / "target", t / "link");
  ASSERT_EQ(mkdir((t / "to").c_str(), 0755), 0);
  const Manifest before = take_manifest(t.path());

  // The pairs run in order, so the second finds f already moved by the first. Its failure does not
  // keep the third from running.
  const TransferResult moved = commands::batch_move(std::vector<TransferPair>{
      {t / "f", t / "to/f"}, {t / "f", t / "to/f2"}, {t / "link", t / "to/link"}});
  EXPECT_EQ(failures(moved), t / "f: The item no longer exists.\n");
  EXPECT_EQ(moved.succeeded, (std::vector<std::string>{t / "f", t / "link"}));
  EXPECT_EQ(read_file(t / "to/f"), "f");
  char target[PATH_MAX] = {};
  // readlink writes no terminating zero. The buffer starts out zeroed and its last byte is held
  // back, so the text always ends.
  ASSERT_GT(readlink((t / "to/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), t / "target");
  EXPECT_EQ(changed_outside(before, t.path(), {t / "f", t / "link", t / "to"}), "");
}

// Between the check and the write something appears at the destination: it stays as it is.
#ifdef MORVAST_TEST_HOOKS  // needs the transfer hooks of test builds
TEST(Transfers, ADestinationPlantedAfterTheCheckIsNeverReplaced) {
  TempDir t;
  // Static, so that the hook below can use it without a capture.
  static std::string plant_target;
  write_file(t / "src", "new");
  write_file(t / "victim", "victim");
  write_file(t / "mover", "mover");
  plant_target = t / "victim";
  // Called with the destination once the check has passed and before anything is written, which
  // makes the race happen every time.
  commands::test_set_transfer_hooks({.after_check = [](const std::string& destination) {
    if (destination.ends_with("copy-dst")) {
      // For the copy the planted entry is a link to an existing file. A write that followed it
      // would overwrite the victim, which the check on its content below would show.
      EXPECT_EQ(symlink(plant_target.c_str(), destination.c_str()), 0);
    } else {
      write_file(destination, "planted");
    }
  }});
  const TransferResult copied = commands::batch_copy(std::vector<TransferPair>{{t / "src", t / "copy-dst"}});
  const TransferResult moved = commands::batch_move(std::vector<TransferPair>{{t / "mover", t / "move-dst"}});
  // Uses src again, which is still there because the copy leaves it alone.
  const auto renamed = commands::rename_file(t / "src", t / "rename-dst");
  commands::test_set_transfer_hooks({});

  EXPECT_EQ(failures(copied), t / "src: " + t / "copy-dst already exists.\n");
  EXPECT_EQ(read_file(t / "victim"), "victim");
  EXPECT_EQ(failures(moved), t / "mover: " + t / "move-dst already exists.\n");
  EXPECT_EQ(read_file(t / "move-dst"), "planted");
  // A refused move must leave its source as well, or the content would be lost.
  EXPECT_EQ(read_file(t / "mover"), "mover");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error(), t / "rename-dst already exists.");
  EXPECT_EQ(read_file(t / "src"), "new");
}
#endif  // MORVAST_TEST_HOOKS

TEST(RenameAndCreate, AnswerNullOrTheSystemsMessage) {
  TempDir t;
  write_file(t / "a", "a");
  write_file(t / "file", "f");
  write_file(t / "real/x", "x");
  make_link(t / "real", t / "link");
  ProgramRun run;
  const Manifest before = take_manifest(t.path());

  auto args = [](const std::string& key, const std::string& value) {
    return "{\"" + key + "\":" + json(value) + "}";
  };
  // A command with nothing to report answers the JSON value null on success.
  EXPECT_EQ(run.call_task("rename_file", R"({"src":)" + json(t / "a") + R"(,"dst":)" + json(t / "b") + "}"),
            (Answer{true, "null"}));
  EXPECT_EQ(read_file(t / "b"), "a");
  // The target exists, so the rename is refused and both files stay.
  EXPECT_EQ(run.call_task("rename_file", R"({"src":)" + json(t / "b") + R"(,"dst":)" + json(t / "file") + "}"),
            (Answer{false, t / "file already exists."}));
  // An existing folder and a link to one count as success, and missing parents are made on the
  // way, as "new/deep/er" shows.
  for (const std::string& ok : {t / "real", t / "link", t / "new/deep/er"}) {
    EXPECT_EQ(run.call_task("create_directory", args("path", ok)), (Answer{true, "null"})) << ok;
  }
  // The name is taken by a file, which the system reports as error 17; a file in the middle of the
  // path gives error 20 instead.
  EXPECT_EQ(run.call_task("create_directory", args("path", t / "file")),
            (Answer{false, "File exists (os error 17)"}));
  EXPECT_EQ(run.call_task("create_directory", args("path", t / "file/sub")),
            (Answer{false, "Not a directory (os error 20)"}));
  EXPECT_FALSE(run.call_task("create_directory", args("path", t / "x" + std::string("\0y", 2))).ok);
  // Cut at its NUL the path would have named x, so the folder must not exist.
  EXPECT_FALSE(lexists(t / "x"));
  EXPECT_EQ(changed_outside(before, t.path(), {t / "a", t / "b", t / "new"}), "");
}

// Moves between two file systems: a tmpfs mounted in a mount namespace of a child process.
class CrossDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(t / "src/kept/file", "content");
    write_file(t / "sentinel/s", "sentinel");
    // A link from the source to a folder outside it. Removing the source after the copy must
    // delete this link and not what lies behind it.
    make_link(t / "sentinel", t / "src/kept/to-sentinel");
    ASSERT_EQ(mkdir((t / "mnt").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t / "inner").c_str(), 0755), 0);
    write_file(t / "holder/plain", "p");
    ASSERT_EQ(mkdir((t / "holder/mounted").c_str(), 0755), 0);
    ASSERT_EQ(chmod((t / "src/kept/file").c_str(), 0600), 0);
    // The modes differ from what new entries usually get, so a move that did not carry them over
    // would show.
    ASSERT_EQ(chmod((t / "src/kept").c_str(), 0700), 0);
    // Comes after the writing, which would set the time anew.
    set_mtime(t / "src/kept/file", 1000000);
  }

  // Runs `body` with a tmpfs at t/mnt and another at t/holder/mounted.
  std::string with_mounts(const std::function<std::string()>& body) {
    return mv::test::run_with_mounts(
        {{"none", t / "mnt", "tmpfs"}, {"none", t / "holder/mounted", "tmpfs"}}, [&] {
          // Written once the tmpfs is in place, so the file lies on the mounted volume and not in
          // the sandbox folder beneath it.
          write_file(t / "holder/mounted/m", "on the mount");
          return body();
        });
  }

  // The framework builds a new fixture object for each test, so each starts with its own sandbox.
  TempDir t;
};

TEST_F(CrossDevice, MovesWithTimesAndBitsAndRemovesOnlyTheSource) {
  const Manifest before = take_manifest(t.path());
  const std::string out = with_mounts([&] {
    // A rename cannot cross file systems, so the batch move copies and then removes the source,
    // here keeping the time and modes, unlike batch_copy, which does not keep times.
    const TransferResult moved =
        commands::batch_move(std::vector<TransferPair>{{t / "src/kept", t / "mnt/kept"}});
    // rename_file has no such second way and passes on the system's error 18, leaving the file
    // where it was.
    const auto renamed = commands::rename_file(t / "holder/plain", t / "mnt/plain");
    std::string report = failures(moved);
    report += "mtime " + std::to_string(mtime_of(t / "mnt/kept/file"));
    // The modes are printed in decimal: 0700 is 7 * 64 = 448 and 0600 is 6 * 64 = 384.
    report += " modes " + std::to_string(mode_of(t / "mnt/kept")) + " " +
              std::to_string(mode_of(t / "mnt/kept/file"));
    report += " content " + read_file(t / "mnt/kept/file");
    report += " sentinel " + read_file(t / "sentinel/s");
    report += " source " + std::to_string(lexists(t / "src/kept"));
    report += " rename " + (renamed.ok() ? std::string("ok") : renamed.error());
    return report;
  });
  MV_SKIP_IF_ASKED(out);
  // A successful move adds no failure text, so the report starts with the time. Words such as
  // "content content" are a label followed by what the file holds.
  EXPECT_EQ(out, "mtime 1000000 modes 448 384 content content sentinel sentinel source 0 rename "
                 "Invalid cross-device link (os error 18)");
  // The copies lie on the tmpfs of the child and are not seen from here, so the missing source is
  // the one change.
  EXPECT_EQ(changed_outside(before, t.path(), {t / "src/kept"}), "");
  EXPECT_TRUE(lexists(t / "holder/plain"));
}

#ifdef MORVAST_TEST_HOOKS  // needs the transfer hooks of test builds
TEST_F(CrossDevice, LeavesTheSourceWhenItCannotAllGo) {
  const Manifest before = take_manifest(t.path());
  const std::string out = with_mounts([&] {
    // The holder can be copied, but its removal would have to reach into the second mounted
    // volume. It is refused there, with error 18, and not carried out halfway.
    const TransferResult mount_inside =
        commands::batch_move(std::vector<TransferPair>{{t / "holder", t / "mnt/holder"}});
    // The hook answers with an error number in place of a removal, which brings about a failure
    // that file modes would not cause for root.
    commands::test_set_transfer_hooks({.removal_error = [](const std::string&) { return EACCES; }});
    const TransferResult injected =
        commands::batch_move(std::vector<TransferPair>{{t / "src/kept", t / "mnt/kept"}});
    commands::test_set_transfer_hooks({});
    // Read inside the body, while the mount still exists, to show that the volume's own file was
    // not deleted.
    return failures(mount_inside) + failures(injected) + read_file(t / "holder/mounted/m");
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, t / "holder: Copied, but could not remove the original: Invalid cross-device "
                     "link (os error 18)\n" +
                     t / "src/kept: Copied, but could not remove the original: Permission "
                         "denied (os error 13)\n" +
                     "on the mount");
  // Neither src/kept nor holder/plain is among the exceptions, so both sources must still be
  // complete after their failed removal.
  EXPECT_EQ(changed_outside(before, t.path(), {t / "holder/mounted"}), "");
}
#endif  // MORVAST_TEST_HOOKS

}  // namespace

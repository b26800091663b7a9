// mvstore summary and record-removed, and mvscan into a store, run as a developer runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/side_files.h"
#include "store/store_format.h"
#include "store_fixture.h"
#include "test_support.h"
#include "util/base64.h"

namespace mv {
namespace {

using test::StoreFixture;
using test::TempDir;

std::string mvstore() { return test::build_path("tools/mvstore/mvstore"); }
std::string mvscan() { return test::build_path("tools/mvscan/mvscan"); }

// One shell word each, so fixture paths pass through the tool's command line.
constexpr auto& quoted = test::shell_quoted;

// The identity the side files of the store `bytes` name.
std::string identity_of(const std::string& bytes) {
  const StoreIdentity identity =
      store_identity({reinterpret_cast<const uint8_t*>(bytes.data()), kStoreHeaderSize});
  return std::string(identity.text());
}

TEST(MvstoreSummary, RecordsCanonicalRootsAndShowsThem) {
  TempDir dir;
  const std::string folder = dir / "F";
  std::filesystem::create_directories(folder);
  StoreFixture f;
  f.groups = {{4, {folder + "/a", folder + "/b"}}};
  const std::string bytes = f.bytes();
  test::write_file(folder + ".mvs", bytes);

  const std::string out = test::run_command(mvstore() + " summary " + quoted(folder + ".mvs") +
                                            " --roots " + quoted("[\"" + folder + "/\"]"));
  EXPECT_TRUE(out.starts_with("{\"roots\":[\"" + folder + "\"],\"generated_at\":")) << out;
  EXPECT_EQ(test::read_file(folder + ".roots.json"),
            "[{\"store\":\"" + identity_of(bytes) + "\"},\"" + folder + "\"]");
  // Reopened after a "restart": the recorded roots, not ones derived from the members.
  const std::string again = test::run_command(mvstore() + " summary " + quoted(folder + ".mvs"));
  EXPECT_TRUE(again.starts_with("{\"roots\":[\"" + folder + "\"],")) << again;
}

TEST(MvstoreRecordRemoved, JournalsThePathInStandardBase64) {
  TempDir dir;
  const std::string folder = dir / "F";
  std::filesystem::create_directories(folder);
  const std::string bytes = StoreFixture{}.bytes();
  test::write_file(folder + ".mvs", bytes);
  test::run_command(mvstore() + " record-removed " + quoted(folder + ".mvs") + " " +
                    quoted(folder + "/a"));
  std::string encoded;
  base64_append_encoded(folder + "/a", encoded);
  EXPECT_EQ(test::read_file(folder + ".removed.json"),
            "{\"overflowed\":false,\"paths_b64\":[\"" + encoded + "\"],\"store\":\"" +
                identity_of(bytes) + "\"}");
}

// A user's file at the journal's name stays as it is: the scan into the store beside it and
// the store's open are refused, and each tool names the file.
TEST(MvstoreSummary, AndMvscanNameTheUsersFileInTheWayOfTheJournal) {
  TempDir dir;
  std::filesystem::create_directories(dir / "proj");
  test::write_file(dir / "photos/a.jpg", "the same photo");
  test::write_file(dir / "photos/b.jpg", "the same photo");
  const std::string store = dir / "proj/thesis.mvs";
  const std::string journal = dir / "proj/thesis.removed.json";
  const std::string notes = "Chapters removed from the draft:\n- 3\n- 7\n";
  test::write_file(journal, notes);
  const std::string refusal = journal +
                              " is in the way of the results' journal of removals: it is not "
                              "this program's, and stays as it is\n";

  const test::ToolRun scan =
      test::run_tool(mvscan() + " --store " + quoted(store) + " " + quoted(dir / "photos"));
  EXPECT_EQ(scan.status, 1);
  EXPECT_EQ(scan.out, "mvscan: the scan was refused: " + refusal);
  EXPECT_FALSE(test::lexists(store));

  test::write_file(store, StoreFixture{}.bytes());
  const test::ToolRun summary = test::run_tool(mvstore() + " summary " + quoted(store));
  EXPECT_EQ(summary.status, 1);
  EXPECT_EQ(summary.out, "mvstore: cannot open the results store: " + refusal);
  EXPECT_EQ(test::read_file(journal), notes);
}

// The tools name what keeps a store's removals from being kept: a name too long for the files
// beside the store, and another user's lock files that this user cannot open.
TEST(MvscanAndMvstore, NameWhatKeepsTheRemovalsFromBeingKept) {
  TempDir dir;
  test::write_file(dir / "photos/a.jpg", "the same photo");
  test::write_file(dir / "photos/b.jpg", "the same photo");
  const std::string long_store = dir / (std::string(223, 'p') + ".mvs");
  const test::ToolRun scan =
      test::run_tool(mvscan() + " --store " + quoted(long_store) + " " + quoted(dir / "photos"));
  EXPECT_EQ(scan.status, 1);
  EXPECT_EQ(scan.out,
            "mvscan: the scan was refused: the results' name is too long: at most 226 bytes\n");
  EXPECT_FALSE(test::lexists(long_store));

  const std::string store = dir / "proj/thesis.mvs";
  const std::string lock = dir / "proj/.thesis.removed.json.mvlock";
  test::write_file(store, StoreFixture{}.bytes());
  test::run_command("chown -R 65534:65534 " + quoted(dir.path()));
  // As an older version run as root left them.
  for (const std::string& path : {lock, dir / "proj/.thesis.removed.json.mvwrite"}) {
    test::write_file(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  const std::string out = test::as_nobody(dir.path(), [&] {
    // Its status and what it printed; run_tool's own folder is not this user's to write.
    const auto run = [&](const std::string& command) {
      const std::string said = dir / "said";
      const int status = std::system((command + " >" + quoted(said) + " 2>&1").c_str());
      return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " +
             test::read_file(said);
    };
    return run(mvstore() + " record-removed " + quoted(store) + " " + quoted(dir / "x")) +
           run(mvscan() + " --store " + quoted(store) + " " + quoted(dir / "photos"));
  });
  MV_SKIP_IF_ASKED(out);
  const std::string named =
      lock + " belongs to another user: remove it, or scan again as that user\n";
  EXPECT_EQ(out, "0 mvstore: " + named + "1 mvscan: the scan was refused: " + named);
}

TEST(MvstoreSummary, FailsForWhatIsNotAStore) {
  TempDir dir;
  const std::string good = StoreFixture{}.bytes();
  std::string misaligned = good;
  StoreFixture::put_u64(misaligned, StoreFixture::section_at(StoreSection::blob), 324);
  test::write_file(dir / "short.mvs", good.substr(0, 300));
  test::write_file(dir / "misaligned.mvs", misaligned);
  std::filesystem::create_directories(dir / "folder.mvs");
  for (const char* name : {"short.mvs", "misaligned.mvs", "folder.mvs", "missing.mvs"}) {
    const int status =
        std::system((mvstore() + " summary " + quoted(dir / name) + " >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status)) << name;
    EXPECT_EQ(WEXITSTATUS(status), 1) << name;
  }
}

}  // namespace
}  // namespace mv

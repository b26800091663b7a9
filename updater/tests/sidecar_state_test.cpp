// The updater's state folder: how its files are written, the installation ids, and the exact
// form of the sequence history.
#include "updater/sidecar_state.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "support/fake_host.h"
#include "tests/test_support.h"
#include "updater/updater.h"

namespace mv::updater {
namespace {

using test::FakeHost;

TEST(WriteStateFile, WritesThroughItsTemporaryNameOnly) {
  mv::test::TempDir dir;
  const std::string folder = dir / "a/b/lw-updater";
  ASSERT_TRUE(write_state_file(folder + "/sequences.json", "{}").ok());
  ASSERT_TRUE(write_state_file(folder + "/install-id", "abc").ok());
  EXPECT_EQ(mv::test::read_file(folder + "/sequences.json"), "{}");
  EXPECT_EQ(mv::test::read_file(folder + "/install-id"), "abc");
  struct stat st{};
  ASSERT_EQ(::stat((folder + "/install-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The temporary name replaces the last extension instead of adding one: sequences.json goes
  // through sequences.tmp, install-id through install-id.tmp, and sequences.json.d, further down,
  // through sequences.json.tmp.
  EXPECT_FALSE(mv::test::lexists(folder + "/sequences.tmp"));
  EXPECT_FALSE(mv::test::lexists(folder + "/install-id.tmp"));

  // A link planted at the temporary name is not followed.
  mv::test::write_file(dir / "elsewhere", "keep");
  mv::test::make_link(dir / "elsewhere", folder + "/install-id.tmp");
  // The open is refused because the last step of the path is a link. Nothing has been written by
  // then, so both the link's target and the old id keep their text.
  UpdaterResult<void> linked = write_state_file(folder + "/install-id", "new");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().text(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(mv::test::read_file(dir / "elsewhere"), "keep");
  EXPECT_EQ(mv::test::read_file(folder + "/install-id"), "abc");

  // A failed rename leaves the temporary file.
  mv::test::write_file(folder + "/sequences.json.d/x", "");
  // Making x inside it turned sequences.json.d into a folder, and a file cannot be renamed over a
  // folder. The content was already written, which is why the temporary file holds {}.
  UpdaterResult<void> over_folder = write_state_file(folder + "/sequences.json.d", "{}");
  ASSERT_FALSE(over_folder.ok());
  EXPECT_EQ(over_folder.error().text(), "Is a directory (os error 21)");
  EXPECT_EQ(mv::test::read_file(folder + "/sequences.json.tmp"), "{}");

  mv::test::write_file(dir / "file", "");
  UpdaterResult<void> no_folder = write_state_file(dir / "file/lw-updater/install-id", "x");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().text(), "Not a directory (os error 20)");
}

TEST(InstallId, RandomBytesOrTheProcessAndClockInTheirPlace) {
  FakeHost host;
  host.random_byte = 0x0f;
  // Sixteen random bytes become 32 lower-case digits; 0x0f shows that a byte below 0x10 keeps its
  // leading zero.
  EXPECT_EQ(new_install_id(host), "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f");
  EXPECT_TRUE(host.records().empty());

  // The substitute is the process id in 4 bytes, the clock's nanoseconds in 4, both lowest byte
  // first, and 8 zero bytes: 0x0a0b0c0d comes out as 0d0c0b0a.
  host.random_fails = true;
  host.now.nanos = 0x0a0b0c0d;
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  char pid_hex[9];
  std::snprintf(pid_hex, sizeof pid_hex, "%02x%02x%02x%02x", pid & 0xff, (pid >> 8) & 0xff,
                (pid >> 16) & 0xff, pid >> 24);
  EXPECT_EQ(new_install_id(host), std::string(pid_hex) + "0d0c0b0a" + std::string(16, '0'));
  ASSERT_EQ(host.records().size(), 1u);
  EXPECT_EQ(host.records()[0].level, LogLevel::Warn);
  EXPECT_EQ(host.records()[0].target, kSidecarTarget);
  EXPECT_TRUE(host.records()[0].message.starts_with(
      "could not read random bytes for the install id: "));
  host.now = DateTime{-5, 0x0a0b0c0d, 0};  // before 1970: no nanoseconds
  EXPECT_EQ(new_install_id(host), std::string(pid_hex) + std::string(24, '0'));
}

#ifdef MORVAST_TEST_HOOKS  // needs the reset of test builds
TEST(InstallId, TheSubstituteIsOnePerProcess) {
  reset_substitute_install_id();
  FakeHost host;
  host.random_byte = 0x11;
  const std::string first = substitute_install_id(host);
  host.random_byte = 0x22;
  std::vector<std::thread> threads;
  // Sized before the threads start, so that they write to separate elements and nothing moves
  // under them.
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { seen[i] = substitute_install_id(host); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& id : seen) EXPECT_EQ(id, first);
  // After the reset the next call draws again and gets 0x22 sixteen times. That id then stays in
  // the process, so a later test that depends on the substitute has to reset it first.
  reset_substitute_install_id();
  EXPECT_EQ(substitute_install_id(host), std::string(32, '2'));
}
#endif

TEST(SequenceHistory, PrettyFormKeepsOtherMembers) {
  mv::test::TempDir dir;
  const std::string folder = dir / "lw-updater";
  FakeHost host;
  record_sequence(host, folder, "com.larchfieldworks.morvast|stable", 8);
  record_sequence(host, folder, "com.larchfieldworks.morvast|beta", 3);
  record_sequence(host, folder, "com.larchfieldworks.morvast|stable", 2);  // lower: kept at 8
  // Keys come out sorted, beta before stable although it was recorded later, and there is no
  // newline at the end.
  EXPECT_EQ(mv::test::read_file(folder + "/sequences.json"),
            "{\n"
            "  \"com.larchfieldworks.morvast|beta\": 3,\n"
            "  \"com.larchfieldworks.morvast|stable\": 8\n"
            "}");
  EXPECT_EQ(stored_sequence(host, folder, "com.larchfieldworks.morvast|beta"), 3u);
  EXPECT_EQ(stored_sequence(host, folder, "com.larchfieldworks.morvast|nightly"), std::nullopt);

  // 7.0 is floating point and -1 is negative, so neither reads as a sequence. Recording c|c
  // replaces its 7.0; the other entries are carried over as they are, with the repeated e|e
  // reduced to one.
  mv::test::write_file(folder + "/sequences.json",
                       R"({"z|z":"text","a|a":{},"b|b":[],"c|c":7.0,"d|d":-1,"e|e":1,"e|e":4})");
  EXPECT_EQ(stored_sequence(host, folder, "c|c"), std::nullopt);
  EXPECT_EQ(stored_sequence(host, folder, "d|d"), std::nullopt);
  EXPECT_EQ(stored_sequence(host, folder, "e|e"), 4u);  // the last repeat, as a map reads it
  record_sequence(host, folder, "c|c", 9);
  EXPECT_EQ(mv::test::read_file(folder + "/sequences.json"),
            "{\n"
            "  \"a|a\": {},\n"
            "  \"b|b\": [],\n"
            "  \"c|c\": 9,\n"
            "  \"d|d\": -1,\n"
            "  \"e|e\": 4,\n"
            "  \"z|z\": \"text\"\n"
            "}");
  EXPECT_TRUE(host.records().empty());

  // Here the document as a whole is not a map, which brings a warning, unlike a single odd entry.
  // A new host for each text keeps the count at one.
  for (const char* unreadable : {"\"text\"", "12", "null"}) {
    mv::test::write_file(folder + "/sequences.json", unreadable);
    FakeHost fresh;
    EXPECT_EQ(stored_sequence(fresh, folder, "e|e"), std::nullopt);
    ASSERT_EQ(fresh.records().size(), 1u) << unreadable;
    EXPECT_TRUE(fresh.records()[0].message.starts_with(
        "ignoring unreadable updater sequence history at " + folder + "/sequences.json: " +
        "invalid type: "))
        << fresh.records()[0].message;
  }
}

// Writers in other processes take the same lock: four of them raising one entry at once leave
// a history that reads and holds the highest number.
TEST(SequenceHistory, FourProcessesAtOnce) {
  mv::test::TempDir dir;
  const std::string folder = dir / "lw-updater";
  constexpr int kProcesses = 4;
  constexpr int kRounds = 60;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child has its own copy of memory, so the parent learns of its warnings through the exit
    // status. It leaves by _exit, as returning would run the rest of the test program a second
    // time.
    if (pid == 0) {
      FakeHost host;
      for (int round = 0; round < kRounds; ++round) {
        // The shared entry gets interleaved numbers, the highest being 59 * 4 + 3 = 239. The
        // second entry belongs to this process alone: another writer saving an old copy of the
        // file would set it back to a lower round.
        record_sequence(host, folder, "app|stable", static_cast<uint64_t>(round * kProcesses + p));
        record_sequence(host, folder, "app|p" + std::to_string(p), round);
      }
      ::_exit(host.records().empty() ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  FakeHost host;
  EXPECT_EQ(stored_sequence(host, folder, "app|stable"), uint64_t{kRounds * kProcesses - 1});
  for (int p = 0; p < kProcesses; ++p) {
    EXPECT_EQ(stored_sequence(host, folder, "app|p" + std::to_string(p)), uint64_t{kRounds - 1});
  }
  EXPECT_TRUE(host.records().empty());
  EXPECT_FALSE(mv::test::lexists(folder + "/sequences.tmp"));
}

}  // namespace
}  // namespace mv::updater

// A folder protected in another window, a process of its own, while this window's page has
// not heard of it yet: on the real engine, through the commands, every delete and Trash of
// this window refuses the folder from its next job on, and the page's own list stays in force.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "commands/settings_commands.h"
#include "engine_command_support.h"
#include "tests/child_copy.h"

namespace {

using mv::shell::JsonValue;
using mv::test::Answer;
using mv::test::ChildCopy;
using mv::test::failure_reasons;
using mv::test::kContent;
using mv::test::member;
using mv::test::number_at;
using mv::test::ProgramRun;
using Reasons = std::map<std::string, std::string>;

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The other window changes the record through the command's body and ends.
std::string in_other_window(const std::string& add, const std::string& remove) {
  ChildCopy other([&](int to_parent, int) {
    const auto list = [](const std::string& folder) {
      return mv::shell::parse_json(R"({"protectedFolders":[")" + folder + R"("]})").value();
    };
    const mv::shell::CommandAnswer answer = mv::commands::settings_change(
        std::nullopt, add.empty() ? std::nullopt : std::optional(list(add)),
        remove.empty() ? std::nullopt : std::optional(list(remove)));
    ChildCopy::say(to_parent, answer ? "ok" : "failed " + answer.error());
    ::_exit(0);
  });
  return other.finish();
}

class SettingsProtection : public mv::test::ScannedFolder {
 protected:
  SettingsProtection() {
    char buf[PATH_MAX];
    EXPECT_NE(realpath(root.path().c_str(), buf), nullptr);
    r = buf;
  }

  std::string r;  // the scanned folder, canonical
  mv::test::TempDir data;
  mv::test::ScopedEnv data_env{"XDG_DATA_HOME", data.path().c_str()};
};

TEST_F(SettingsProtection, EveryDeleteHereRefusesAFolderAnotherWindowProtectedAtOnce) {
  const std::string b = r + "/b";
  const std::string copy = b + "/f";
  ProgramRun run;
  ASSERT_TRUE(run.call_task("start_scan", mv::test::options_json(r)).ok);
  ASSERT_TRUE(run.call_task("start_space_scan", mv::test::space_options_json(r)).ok);
  ASSERT_TRUE(run.call_task("set_protected_locations", R"({"paths":["/elsewhere"]})").ok);
  const std::optional<JsonValue> item = mv::test::space_item(run, b, "f");
  ASSERT_TRUE(item);
  const std::string trash_copy =
      R"({"items":[{"kind":"file","id":)" + member(*item, "id")->text + "}]}";
  const std::string delete_copy =
      R"({"selection":null,"extra":[")" + copy + R"("],"useTrash":false})";

  ASSERT_EQ(in_other_window(b, ""), "ok");

  // The Folders view, the files view and Disk Space.
  const Answer folder = run.call_task(
      "delete_folders_permanently",
      R"({"items":[{"path":")" + b + R"(","keepers":[")" + r + R"(/a"]}]})");
  EXPECT_EQ(failure_reasons(folder), (Reasons{{b, "is, or holds, a protected location"}}));
  const Answer deleted = run.call_task("delete_duplicates", delete_copy);
  EXPECT_EQ(failure_reasons(deleted), (Reasons{{copy, "is in a protected location"}}));
  const Answer trashed = run.call_task("space_trash", trash_copy);
  EXPECT_EQ(failure_reasons(trashed), (Reasons{{copy, "is in a protected location"}}));
  EXPECT_EQ(mv::test::read_file(copy), kContent);

  // The page's list is the one it sees, and the one in force once the other window lets go.
  const Answer shown = run.call_task("protected_locations");
  ASSERT_TRUE(shown.ok) << shown;
  const JsonValue user = *member(mv::test::parsed(shown.text), "user");
  ASSERT_EQ(user.items.size(), 1u) << shown;
  EXPECT_EQ(user.items[0].text, "/elsewhere");
  ASSERT_EQ(in_other_window("", b), "ok");
  const Answer now = run.call_task("delete_duplicates", delete_copy);
  EXPECT_EQ(number_at(now.text, "deleted"), "1") << now;
  EXPECT_FALSE(exists(copy));
}

// The review's plan counts what the delete it shows would refuse: a folder protected only in
// the file (another window's, or this one's refused removal) is kept in the plan too.
TEST_F(SettingsProtection, TheReviewsPlanCountsAFolderProtectedOnlyInTheFile) {
  ProgramRun run;
  ASSERT_TRUE(run.call_task("start_scan", mv::test::options_json(r)).ok);
  const std::string record_file = data / "com.larchfieldworks.morvast/settings.json";
  // One group of three copies: a/f, b/f and c.
  const struct {
    const char* page;  // the page's list
    const char* file;  // the file's, null: no file
    const char* files;
    const char* locked;
  } cases[] = {
      {"[]", nullptr, "2", "0"},
      {"[]", "b", "1", "1"},
      {"[\"/elsewhere\"]", "b", "1", "1"},
      // The oldest copy left unprotected is kept.
      {"[\"RA\"]", "b", "0", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + (c.file ? c.file : "no file"));
    std::string page = c.page;
    if (const size_t at = page.find("RA"); at != std::string::npos) page.replace(at, 2, r + "/a");
    ASSERT_TRUE(run.call_task("set_protected_locations", R"({"paths":)" + page + "}").ok);
    if (c.file) {
      mv::test::write_file(record_file,
                           R"({"protectedFolders":[")" + r + "/" + c.file + R"("]})");
    } else if (exists(record_file)) {
      ASSERT_EQ(::unlink(record_file.c_str()), 0);
    }
    const Answer plan = run.call_task("bulk_plan", R"({"query":{"filters":{}}})");
    ASSERT_TRUE(plan.ok) << plan;
    EXPECT_EQ(number_at(plan.text, "files"), c.files) << plan;
    EXPECT_EQ(number_at(plan.text, "locked"), c.locked) << plan;
    // The page's list is the one left in force.
    const Answer shown = run.call_task("protected_locations");
    EXPECT_EQ(mv::shell::to_json_text(*member(mv::test::parsed(shown.text), "user")), page);
  }
}

// Acts as user 65534 while this lives, every thread of the process with it, and as root again
// after: the program's worker threads cannot be run in a forked child.
class AsAnotherUser {
 public:
  AsAnotherUser() : acting_(::setegid(65534) == 0 && ::seteuid(65534) == 0) {}
  ~AsAnotherUser() {
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_EQ(::setegid(0), 0);
  }
  AsAnotherUser(const AsAnotherUser&) = delete;
  AsAnotherUser& operator=(const AsAnotherUser&) = delete;
  bool acting() const { return acting_; }

 private:
  bool acting_;
};

// A record that a copy run as root wrote here and this user may not open: what it protects is
// unknown, so every delete and Trash is refused, naming it, and the file stays as it is.
TEST_F(SettingsProtection, AnotherUsersRecordThisUserMayNotOpenRefusesEveryDelete) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  const std::string folder = data / "com.larchfieldworks.morvast";
  const std::string record_file = folder + "/settings.json";
  const std::string record = R"({"protectedFolders":[")" + r + R"(/b"]})";
  mv::test::write_file(record_file, record);
  ASSERT_EQ(::chmod(record_file.c_str(), 0600), 0);
  // Everything else is the user's.
  for (const std::string& own : {r, cache.path(), folder}) {
    mv::test::run_command("chown -R 65534:65534 " + own);
    mv::test::let_nobody_reach(own);
  }
  ASSERT_EQ(::chown(record_file.c_str(), 0, 0), 0);
  const std::string b = r + "/b";
  std::string answers;
  {
    ProgramRun run;
    const AsAnotherUser user;
    ASSERT_TRUE(user.acting());
    ASSERT_TRUE(run.call_task("start_scan", mv::test::options_json(r)).ok);
    ASSERT_TRUE(run.call_task("start_space_scan", mv::test::space_options_json(r)).ok);
    const std::optional<JsonValue> item = mv::test::space_item(run, b, "f");
    ASSERT_TRUE(item);
    const std::string copy = R"({"selection":null,"extra":[")" + b + R"(/f"],"useTrash":)";
    const std::string folders =
        R"({"items":[{"path":")" + b + R"(","keepers":[")" + r + R"(/a"]}]})";
    const std::pair<const char*, std::string> deletes[] = {
        {"delete_duplicates", copy + "false}"},
        {"delete_duplicates", copy + "true}"},
        {"delete_folders_permanently", folders},
        {"trash_folders", folders},
        {"space_trash", R"({"items":[{"kind":"file","id":)" + member(*item, "id")->text + "}]}"},
        {"bulk_plan", R"({"query":{"filters":{}}})"},
    };
    for (const auto& [command, args] : deletes) {
      const Answer answer = run.call_task(command, args);
      answers += std::string(command) + (answer.ok ? " answered " : " refused ") + answer.text +
                 "\n";
    }
  }
  const std::string named = " refused " + record_file +
                            " belongs to another user: remove it, or start the program as that "
                            "user\n";
  EXPECT_EQ(answers, "delete_duplicates" + named + "delete_duplicates" + named +
                         "delete_folders_permanently" + named + "trash_folders" + named +
                         "space_trash" + named + "bulk_plan" + named);
  EXPECT_EQ(mv::test::read_file(record_file), record);
  EXPECT_EQ(mv::test::read_file(b + "/f"), kContent);
}

}  // namespace

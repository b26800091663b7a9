// A protected entry written with ".." through a link, end to end through the commands on the
// real engine: every page calls the same folder protected, and none deletes or trashes a file
// in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "engine_command_support.h"

namespace {

using mv::shell::JsonValue;
using mv::test::Answer;
using mv::test::kContent;
using mv::test::failure_reasons;
using mv::test::member;
using mv::test::number_at;
using mv::test::options_json;
using mv::test::parsed;
using mv::test::protected_in_space;
using mv::test::space_item;
using mv::test::ProgramRun;
using mv::test::space_options_json;
using mv::test::TempDir;

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Whether the Folders view marks the folder `path` locked; false when no set lists it.
bool locked_in_folders_view(ProgramRun& run, const std::string& path) {
  const Answer page = run.call_task("get_identical_sets", R"({"query":{"offset":0,"limit":50}})");
  EXPECT_TRUE(page.ok) << page;
  const JsonValue v = parsed(page.text);
  if (const JsonValue* rows = member(v, "rows")) {
    for (const JsonValue& row : rows->items) {
      for (const JsonValue& dir : member(row, "dirs")->items) {
        if (member(dir, "path")->text == path) return member(dir, "locked")->boolean;
      }
    }
  }
  ADD_FAILURE() << path << " is in no set: " << page;
  return false;
}

// R/t1/x and R/d are identical folders, R/t1/link leads to R/el/sub and R/el/x exists, so an
// entry R/t1/link/../x reads as R/t1/x by its text and resolves to R/el/x. Answers R, canonical.
std::string make_tree(const TempDir& root) {
  char buf[PATH_MAX];
  EXPECT_NE(realpath(root.path().c_str(), buf), nullptr);
  const std::string r = buf;
  mv::test::write_file(r + "/t1/x/f", kContent);
  mv::test::write_file(r + "/d/f", kContent);
  mv::test::write_file(r + "/el/sub/s", "s");
  mv::test::write_file(r + "/el/x/e", "e");
  EXPECT_EQ(symlink((r + "/el/sub").c_str(), (r + "/t1/link").c_str()), 0);
  return r;
}

TEST(ProtectedThroughLink, NoPageDeletesOrTrashesAFileInAFolderAnyPageCallsProtected) {
  const std::string holds = "is, or holds, a protected location";
  const std::string in = "is in a protected location";
  // The second protects the whole of t1 by its text.
  for (const char* entry : {"/t1/link/../x", "/t1/link/.."}) {
    SCOPED_TRACE(entry);
    TempDir root;
    TempDir cache;
    mv::test::ScopedEnv cache_env{"XDG_CACHE_HOME", cache.path().c_str()};
    const std::string r = make_tree(root);
    const std::string x = r + "/t1/x";
    const std::string f = x + "/f";
    ProgramRun run;
    ASSERT_TRUE(run.call_task("start_scan", options_json(r)).ok);
    ASSERT_TRUE(run.call_task("start_space_scan", space_options_json(r)).ok);
    const Answer set =
        run.call_task("set_protected_locations", R"({"paths":[")" + r + entry + R"("]})");
    ASSERT_TRUE(set.ok) << set;

    // What each page shows.
    EXPECT_TRUE(locked_in_folders_view(run, x));
    EXPECT_FALSE(locked_in_folders_view(run, r + "/d"));
    EXPECT_TRUE(protected_in_space(run, r + "/t1", "x"));
    EXPECT_TRUE(protected_in_space(run, x, "f"));
    EXPECT_FALSE(protected_in_space(run, r + "/d", "f"));

    // What each page removes.
    const Answer folder = run.call_task(
        "delete_folders_permanently", R"({"items":[{"path":")" + x + R"(","keepers":[")" + r +
                                          R"(/d"],"bytes":)" + std::to_string(kContent.size()) +
                                          "}]}");
    EXPECT_EQ(failure_reasons(folder), (std::map<std::string, std::string>{{x, holds}}));
    const Answer copy = run.call_task(
        "delete_duplicates", R"({"selection":null,"extra":[")" + f + R"("],"useTrash":false})");
    EXPECT_EQ(failure_reasons(copy), (std::map<std::string, std::string>{{f, in}}));
    EXPECT_EQ(number_at(copy.text, "deleted"), "0") << copy;
    std::optional<JsonValue> file = space_item(run, x, "f");
    ASSERT_TRUE(file);
    const Answer trashed = run.call_task(
        "space_trash", R"({"items":[{"kind":"file","id":)" + member(*file, "id")->text + "}]}");
    EXPECT_EQ(failure_reasons(trashed), (std::map<std::string, std::string>{{f, in}}));
    EXPECT_TRUE(mv::test::read_file(f) == kContent) << f;
    EXPECT_TRUE(exists(r + "/d/f"));
  }
}

}  // namespace

// mvstore query and the raw fixtures of mvstore write-fixture, run as a developer runs them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace mv {
namespace {

using test::TempDir;

using test::ToolRun;

// One shell word each, so fixture paths pass through the tool's command line.
constexpr auto& quoted = test::shell_quoted;

// The arguments are pasted onto the command line unchanged, so callers quote their own paths and
// wrap JSON requests in single quotes to get each through as one word.
ToolRun run(const std::string& arguments) {
  return test::run_tool(test::build_path("tools/mvstore/mvstore") + " " + arguments);
}

// Yields a whole JSON member without a comma, so a fixture places it between its own braces and
// commas. The 64 repeated characters come back unchanged as "hash" in a groups row, which lets a
// case tell the groups apart.
std::string digest(char c) { return "\"digest\": \"" + std::string(64, c) + "\""; }

TEST(MvstoreQuery, GroupsShowAPageOfTheSelection) {
  TempDir dir;
  // The smaller group is written first on purpose: the answer must put the other one first, so the
  // order can't come from the file.
  test::write_file(dir / "f.json", R"({"groups": [
      {"size": 10, )" + digest('a') + R"(, "members": [{"path": "/p/a.jpg"}, {"path": "/p/b.png"}]},
      {"size": 30, )" + digest('b') + R"(, "members": [{"path": "/q/c.JPG"}, {"path": "/q/d"},
                                                    {"path": "/q/e"}]}]})");
  ASSERT_EQ(run("write-fixture " + quoted(dir / "f.json") + " " + quoted(dir / "f.mvs")).status, 0);
  const std::string store = quoted(dir / "f.mvs");
  // Savings count every copy but one: 30 * (3 - 1) = 60 goes before 10 * (2 - 1) = 10. A limit of
  // 0 gives no rows but still the full total. One matching member selects its group and extensions
  // ignore case, so /q/c.JPG brings the second group under ".jpg" and the total is 2. Sort names
  // do respect case, so "Count" is refused.
  const struct {
    std::string arguments;
    int status;
    // Left empty where only the exit status matters: 2 for an unknown query name, 1 for a store
    // that can't be opened.
    std::string out;
  } cases[] = {
      {"query " + store + " groups '{\"limit\":2}'", 0,
       "{\"rows\":[{\"hash\":\"" + std::string(64, 'b') +
           "\",\"count\":3,\"size\":30,\"savings\":60,\"files\":[\"/q/c.JPG\",\"/q/d\",\"/q/e\"],"
           "\"mtimes\":[0,0,0],\"keeper\":\"/q/c.JPG\",\"locked\":[false,false,false],"
           "\"targets\":[false,true,true],\"clones\":[0,0,0],\"bulk\":false},"
           "{\"hash\":\"" +
           std::string(64, 'a') +
           "\",\"count\":2,\"size\":10,\"savings\":10,\"files\":[\"/p/a.jpg\",\"/p/b.png\"],"
           "\"mtimes\":[0,0],\"keeper\":\"/p/a.jpg\",\"locked\":[false,false],"
           "\"targets\":[false,true],\"clones\":[0,0],\"bulk\":false}],\"total\":2,\"offset\":0}"
           "\n"},
      {"query " + store +
           " groups '{\"sort\":\"count\",\"limit\":0,\"filters\":{\"ext\":\".jpg\"}}'",
       0, "{\"rows\":[],\"total\":2,\"offset\":0}\n"},
      {"query " + store + " groups '{\"limit\":0,\"filters\":{\"under\":\"/p/\"}}'", 0,
       "{\"rows\":[],\"total\":1,\"offset\":0}\n"},
      {"query " + store + " groups '{\"sort\":\"Count\"}'", 1,
       "mvstore: group query is not valid JSON\n"},
      {"query " + store + " nothing-such", 2, ""},
      {"query " + quoted(dir / "missing.mvs") + " groups", 1, ""},
  };
  for (const auto& c : cases) {
    const ToolRun r = run(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.out;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.arguments;
    }
  }
  // Only the head of the list is compared, so later entries may change without breaking this test.
  const ToolRun listed = run("query " + store + " protected");
  EXPECT_EQ(listed.status, 0);
  EXPECT_TRUE(listed.out.starts_with("{\"system\":[\"/System\",")) << listed.out;
}

TEST(MvstoreQuery, FolderFacetAndPlanEntries) {
  TempDir dir;
  // Both members are named "a", so the name facet has a single key. The folder set and the overlap
  // use paths outside the duplicate group, which keeps the group figures at one file and 10 bytes.
  test::write_file(dir / "f.json", R"({"groups": [
      {"size": 10, )" + digest('a') + R"(, "members": [{"path": "/p/a"}, {"path": "/q/a"}]}],
      "dir_analysis": {"sets": [{)" + digest('b') + R"(, "folders": [{"path": "/s/1"}, {"path": "/s/2"}]}],
        "overlaps": [{"relation": "a_in_b", "a": {"path": "/o/a"}, "b": {"path": "/o/b"}}]}})");
  ASSERT_EQ(run("write-fixture " + quoted(dir / "f.json") + " " + quoted(dir / "f.mvs")).status, 0);
  const std::string store = quoted(dir / "f.mvs");
  // With one set stored, index 0 is the only valid one: 1 is reported as a corrupted file, while
  // "x" is no number and gives "no answer". Plans count what would go, not what is stored: of two
  // 10-byte copies one is kept, hence 1 file and 10 bytes. bulk-plan insists on "filters", even an
  // empty object, whereas bulk-summary runs without a request.
  const struct {
    std::string arguments;
    int status;
    std::string starts;
  } cases[] = {
      {"query " + store + " sets", 0, "{\"rows\":[{\"index\":0,"},
      {"query " + store + " set-members 0", 0, "[{\"path\":\"/s/1\","},
      {"query " + store + " set-members 1", 1, "mvstore: scan results file is corrupted\n"},
      {"query " + store + " set-members x", 1, "mvstore: no answer\n"},
      {"query " + store + " overlaps", 0, "{\"rows\":[{\"relation\":\"a_in_b\","},
      {"query " + store + " facets '{\"by\":\"name\"}'", 0,
       "{\"base\":null,\"facets\":[{\"key\":\"a\",\"count\":1,\"bytes\":10}],\"total\":1}\n"},
      {"query " + store + " bulk-plan '{\"filters\":{}}'", 0,
       "{\"groups\":1,\"files\":1,\"bytes\":10,\"locked\":0,\"untouched\":0,"},
      {"query " + store + " bulk-plan", 1,
       "mvstore: plan query is not valid JSON (it needs \"filters\")\n"},
      {"query " + store + " bulk-summary", 0, "{\"groups\":1,\"files\":1,\"bytes\":10}\n"},
  };
  for (const auto& c : cases) {
    const ToolRun r = run(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.out;
    // A prefix is enough here, since rows carry further fields that these cases don't pin down.
    EXPECT_TRUE(r.out.starts_with(c.starts)) << c.arguments << "\n" << r.out;
  }
}

TEST(MvstoreWriteFixture, RawStoresHoldWhatNoScanWrites) {
  TempDir dir;
  // A group of one member, a member path past the blob, and an unknown relation.
  test::write_file(dir / "raw.json", R"({
    "groups": [{"size": 5, )" + digest('a') +
                                         R"(, "members": [{"path": "/a"}]},
               {"size": 5, )" + digest('a') +
                                         R"(, "members": [{"path": "/b"}, {"path": "/c", "path_offset": 99999}]}],
    "dir_analysis": {"overlaps": [{"relation": 7, "a": {"path": "/x"}, "b": {"path": "/y"}}]}})");
  ASSERT_EQ(run("write-fixture " + quoted(dir / "raw.json") + " " + quoted(dir / "raw.mvs")).status,
            1);  // record fields need --raw
  // A refused fixture must not leave an output file behind that a later command could open.
  EXPECT_FALSE(std::filesystem::exists(dir / "raw.mvs"));
  const ToolRun written =
      run("write-fixture --raw " + quoted(dir / "raw.json") + " " + quoted(dir / "raw.mvs"));
  ASSERT_EQ(written.status, 0) << written.out;

  // The query has to follow member paths to select groups, so it meets the offset 99999 and ends
  // with an error in place of partial rows.
  const ToolRun groups = run("query " + quoted(dir / "raw.mvs") + " groups");
  EXPECT_EQ(groups.status, 1);
  EXPECT_EQ(groups.out, "mvstore: scan results file is corrupted\n");
  // The same store gets a different text from summary: "invalid" here, "corrupted" above. The text
  // is searched for, not compared whole, so other output around it is allowed.
  const ToolRun summary = run("summary " + quoted(dir / "raw.mvs"));
  EXPECT_EQ(summary.status, 1);
  EXPECT_NE(summary.out.find("scan results file is invalid"), std::string::npos) << summary.out;

  // Without the broken run, the one-member group is stored and selected by nobody.
  test::write_file(dir / "one.json", R"({"groups": [{"size": 5, )" + digest('a') +
                                         R"(, "members": [{"path": "/a"}]}]})");
  ASSERT_EQ(
      run("write-fixture --raw " + quoted(dir / "one.json") + " " + quoted(dir / "one.mvs")).status,
      0);
  // A group without a second copy isn't an error: the query answers normally, with a total of 0.
  EXPECT_EQ(run("query " + quoted(dir / "one.mvs") + " groups").out,
            "{\"rows\":[],\"total\":0,\"offset\":0}\n");
}

}  // namespace
}  // namespace mv

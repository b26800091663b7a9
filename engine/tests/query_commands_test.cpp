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

std::string mvstore() {
  return std::string(std::getenv("MV_BUILD_DIR")) + "/tools/mvstore/mvstore";
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

struct ToolRun {
  int status;
  std::string out;  // standard output, then standard error
};

ToolRun run(const std::string& arguments) {
  TempDir dir;
  const std::string command =
      mvstore() + " " + arguments + " >" + quoted(dir / "out") + " 2>" + quoted(dir / "err");
  const int status = std::system(command.c_str());
  return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                 test::read_file(dir / "out") + test::read_file(dir / "err")};
}

std::string digest(char c) { return "\"digest\": \"" + std::string(64, c) + "\""; }

TEST(MvstoreQuery, GroupsShowAPageOfTheSelection) {
  TempDir dir;
  test::write_file(dir / "f.json", R"({"groups": [
      {"size": 10, )" + digest('a') + R"(, "members": [{"path": "/p/a.jpg"}, {"path": "/p/b.png"}]},
      {"size": 30, )" + digest('b') + R"(, "members": [{"path": "/q/c.JPG"}, {"path": "/q/d"},
                                                    {"path": "/q/e"}]}]})");
  ASSERT_EQ(run("write-fixture " + quoted(dir / "f.json") + " " + quoted(dir / "f.mvs")).status, 0);
  const std::string store = quoted(dir / "f.mvs");
  const struct {
    std::string arguments;
    int status;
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
  const ToolRun listed = run("query " + store + " protected");
  EXPECT_EQ(listed.status, 0);
  EXPECT_TRUE(listed.out.starts_with("{\"system\":[\"/System\",")) << listed.out;
}

TEST(MvstoreWriteFixture, RawStoresHoldWhatNoScanWrites) {
  TempDir dir;
  // A group of one member, a member run past the member table, and an unknown relation.
  test::write_file(dir / "raw.json", R"({
    "groups": [{"size": 5, )" + digest('a') +
                                         R"(, "members": [{"path": "/a"}]},
               {"size": 5, )" + digest('a') +
                                         R"(, "members": [{"path": "/b"}, {"path": "/c"}],
                "member_count": 9}],
    "dir_analysis": {"overlaps": [{"relation": 7, "a": {"path": "/x"}, "b": {"path": "/y"}}]}})");
  ASSERT_EQ(run("write-fixture " + quoted(dir / "raw.json") + " " + quoted(dir / "raw.mvs")).status,
            1);  // record fields need --raw
  EXPECT_FALSE(std::filesystem::exists(dir / "raw.mvs"));
  const ToolRun written =
      run("write-fixture --raw " + quoted(dir / "raw.json") + " " + quoted(dir / "raw.mvs"));
  ASSERT_EQ(written.status, 0) << written.out;

  const ToolRun groups = run("query " + quoted(dir / "raw.mvs") + " groups");
  EXPECT_EQ(groups.status, 1);
  EXPECT_EQ(groups.out, "mvstore: scan results file is corrupted\n");
  const ToolRun summary = run("summary " + quoted(dir / "raw.mvs"));
  EXPECT_EQ(summary.status, 1);
  EXPECT_NE(summary.out.find("scan results file is invalid"), std::string::npos) << summary.out;

  // Without the broken run, the one-member group is stored and selected by nobody.
  test::write_file(dir / "one.json", R"({"groups": [{"size": 5, )" + digest('a') +
                                         R"(, "members": [{"path": "/a"}]}]})");
  ASSERT_EQ(
      run("write-fixture --raw " + quoted(dir / "one.json") + " " + quoted(dir / "one.mvs")).status,
      0);
  EXPECT_EQ(run("query " + quoted(dir / "one.mvs") + " groups").out,
            "{\"rows\":[],\"total\":0,\"offset\":0}\n");
}

}  // namespace
}  // namespace mv

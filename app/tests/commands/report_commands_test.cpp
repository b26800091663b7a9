// The one-shot duplicate report and the folder comparison, against the fake engine: the
// envelope, the key order of the report, the cap on groups and every failure as data.
#include "commands/report_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_test_support.h"

namespace {

using mv::fake_engine::calls;
using mv::test::Answer;
using Log = std::vector<std::string>;

// The single root /r comes back as "resolved_roots" in the expected reports.
constexpr const char* kOptions =
    R"({"options":{"paths":["/r"],"min_size":1,"max_size":0,"include_hidden":false,)"
    R"("threads":0}})";
constexpr const char* kCompare = R"({"folderA":"/a","folderB":"/b","includeHidden":true})";

// `data` is pasted in as JSON, so it must already be written exactly as the command writes it,
// with sorted keys.
std::string succeeded(const std::string& data) {
  return R"({"success":true,"data":)" + data + R"(,"error":null})";
}
// The error goes between quotes unescaped; a message containing quotes has to bring its own
// backslashes.
std::string failed(const std::string& error) {
  return R"({"success":false,"data":null,"error":")" + error + R"("})";
}

// Looks for the bare entry name, which is how calls() lists it; call_log() also has the arguments.
bool called(const std::string& name) {
  const Log log = calls();
  return std::find(log.begin(), log.end(), name) != log.end();
}

// Kept apart from the gtest fixture so that the failure test can build a new one for each of its
// cases.
struct ReportHarness : mv::test::FakeCommandHarness {
  ReportHarness() { mv::commands::register_report_commands(dispatcher); }
};

class ReportCommands : public ::testing::Test, public ReportHarness {};

TEST_F(ReportCommands, EveryObjectOfTheReportHasItsKeysInByteOrder) {
  mv::fake_engine::set_run_report(
      R"({"z":{"b":[{"y":1,"x":{"d":null,"c":true}}],"a":"line\nbreak"},"\u00e9":0,)"
      R"("groups":[{"savings":5,"hash":"h"}],"B":1.50e0,)"
      R"("summary":{"space_savings":5,"duplicate_groups":1}})");
  EXPECT_EQ(
      call_task("scan_duplicates", kOptions),
      (Answer{true, succeeded(R"({"B":1.50e0,"groups":[{"hash":"h","savings":5}],)"
                              R"("groups_total":1,"resolved_roots":["/r"],)"
                              R"("summary":{"duplicate_groups":1,"space_savings":5},)"
                              R"("truncated":false,)"
                              R"("z":{"a":"line\nbreak","b":[{"x":{"c":true,"d":null},"y":1}]},)"
                              "\"\xC3\xA9\":0}")}));
  // The comparison report is sorted the same way and never capped.
  mv::fake_engine::reset();
  mv::fake_engine::set_run_report(R"({"summary":{"only_in_a_count":1,"identical_count":0},)"
                                  R"("is_identical":false,"groups":[]})");
  // "groups" is an array here too, yet no totals, roots or "truncated" are added: those belong to
  // scan_duplicates alone.
  EXPECT_EQ(call_task("compare_folders", kCompare),
            (Answer{true, succeeded(R"({"groups":[],"is_identical":false,)"
                                    R"("summary":{"identical_count":0,"only_in_a_count":1}})")}));
  // The whole log is compared, so the order matters as well: folder A is added as a root before
  // folder B, and the options are freed after the run.
  EXPECT_EQ(mv::fake_engine::call_log(),
            (Log{"mv_options_new()", "mv_options_set_mode(1)", "mv_options_set_min_size(0)",
                 "mv_options_set_include_hidden(1)", "mv_options_add_root(/a)",
                 "mv_options_add_root(/b)", "mv_run_json()", "mv_options_free()"}));
}

// A report of `groups`, each written as given.
std::string report_of(const std::vector<std::string>& groups) {
  std::string text = R"({"groups":[)";
  // The comma goes in front of every group but the first, so an empty list gives a valid empty
  // array.
  for (size_t i = 0; i < groups.size(); ++i) text += (i ? "," : "") + groups[i];
  // The callers search for this ending and replace it from ,"summary" onward to form the expected
  // report.
  return text + R"(],"summary":{}})";
}

// `savings` is raw JSON, which lets a caller write -5, 1.5 or a quoted "7" as easily as a proper
// count.
std::string group(const std::string& id, const std::string& savings) {
  return R"({"id":")" + id + R"(","savings":)" + savings + "}";
}

TEST_F(ReportCommands, OverTenThousandGroupsTheLargestSavingsAreKeptInAStableOrder) {
  // At the cap: the engine's order, even where it is not by savings.
  std::vector<std::string> at_cap;
  // Savings run 0 to 6 over and over, so any sorting at exactly 10000 groups would change the
  // order and fail the comparison.
  for (int i = 0; i < 10000; ++i)
    at_cap.push_back(group(std::string("n").append(std::to_string(i)), std::to_string(i % 7)));
  mv::fake_engine::set_run_report(report_of(at_cap));
  std::string kept = report_of(at_cap);
  // In byte order "groups_total" and "resolved_roots" fall between "groups" and "summary", and
  // "truncated" follows, so the tail is replaced as one piece.
  kept.replace(kept.find(R"(,"summary")"), std::string::npos,
               R"(,"groups_total":10000,"resolved_roots":["/r"],"summary":{},"truncated":false})");
  EXPECT_EQ(call_task("scan_duplicates", kOptions), (Answer{true, succeeded(kept)}));

  // One over: the group of the largest savings first, equal savings in the engine's order,
  // every group without a whole non-negative "savings" as 0, and the last of the 0s dropped.
  std::vector<std::string> over;
  for (int i = 0; i < 9994; ++i)
    over.push_back(group(std::string("n").append(std::to_string(i)), "10"));
  // Six entries that each rank as 0: a negative number, a fraction, a string, a missing key, an
  // element that is no object, and 1e3, which is whole in value but not in spelling.
  const std::vector<std::string> zeros{group("negative", "-5"),
                                       group("fraction", "1.5"),
                                       group("text", "\"7\""),
                                       R"({"id":"absent"})",
                                       "3",
                                       group("exponent", "1e3")};
  over.insert(over.end(), zeros.begin(), zeros.end());
  // Placed last in the input, so it survives the cap only if the sorting happens before the cut.
  // The sizes add up to 9994 + 6 + 1 = 10001.
  over.push_back(group("big", "20"));
  ASSERT_EQ(over.size(), 10001u);
  mv::fake_engine::set_run_report(report_of(over));

  std::vector<std::string> expected{group("big", "20")};
  expected.insert(expected.end(), over.begin(), over.begin() + 9994);
  // 1 + 9994 + 5 makes 10000. The one left out is the "exponent" group, last among the equal
  // zeros; an unstable sort could drop another.
  expected.insert(expected.end(), zeros.begin(), zeros.end() - 1);
  std::string capped = report_of(expected);
  // "groups_total" still says 10001, the count before the cut, so a reader can tell how many
  // groups are not shown.
  capped.replace(capped.find(R"(,"summary")"), std::string::npos,
                 R"(,"groups_total":10001,"resolved_roots":["/r"],"summary":{},)"
                 R"("truncated":true})");
  EXPECT_EQ(call_task("scan_duplicates", kOptions), (Answer{true, succeeded(capped)}));
}

TEST_F(ReportCommands, OnlyAnObjectWithAGroupsArrayGainsTheTotalsAndTheRoots) {
  // A missing "groups", one that is an object, and a report that is itself an array all pass
  // through unchanged and still count as a success.
  const struct {
    const char* report;
    const char* data;
  } cases[] = {
      {R"({"summary":{"duplicate_groups":0}})", R"({"summary":{"duplicate_groups":0}})"},
      {R"({"groups":{"a":1}})", R"({"groups":{"a":1}})"},
      {"[1,2]", "[1,2]"},
      // Keys of those names from the engine are replaced, whatever they held.
      {R"({"truncated":null,"groups":[],"groups_total":"x"})",
       R"({"groups":[],"groups_total":0,"resolved_roots":["/r"],"truncated":false})"},
  };
  for (const auto& c : cases) {
    mv::fake_engine::set_run_report(c.report);
    EXPECT_EQ(call_task("scan_duplicates", kOptions), (Answer{true, succeeded(c.data)}))
        << c.report;
  }
}

TEST(ReportFailures, AFailureIsAnsweredAsDataAndStopsWhereItHappens) {
  // Thrown from inside the fake engine's run, to show that an exception becomes an error in the
  // envelope and does not escape from the task.
  const auto boom = [](MvScanContext*) { throw std::runtime_error("boom"); };
  const struct {
    const char* what;
    const char* command;
    std::string args;
    std::function<void()> arrange;
    std::string error;  // ending in ": " where the parser's own message follows
    // Whether mv_run_json is reached: a bad name or a NUL must stop the command before the engine
    // runs.
    bool ran;
  } cases[] = {
      {"never-scan name", "scan_duplicates",
       R"({"options":{"paths":["/r"],"min_size":1,"max_size":0,"include_hidden":false,)"
       R"("threads":0,"excludes":["a/b"]}})",
       [] {},
       R"(Could not use the Never Scan name \"a/b\": use a single file or folder name, not a path.)",
       false},
      {"no report", "scan_duplicates", kOptions, [] {}, "Could not complete the scan.", true},
      {"unreadable report", "scan_duplicates", kOptions,
       [] { mv::fake_engine::set_run_report("{\"groups\":"); },
       "Could not read the scan result: ", true},
      {"worker failed", "scan_duplicates", kOptions,
       [&] { mv::fake_engine::set_run_report("{}", boom); },
       "The scan stopped after an internal error: boom", true},
      {"NUL in a folder", "compare_folders",
       R"({"folderA":"/a\u0000b","folderB":"/b","includeHidden":false})", [] {},
       "nul byte found in provided data at position: 2", false},
      {"no comparison", "compare_folders", kCompare, [] {}, "Could not compare the folders.", true},
      {"unreadable comparison", "compare_folders", kCompare,
       [] { mv::fake_engine::set_run_report("nope"); },
       "Could not read the comparison result: ", true},
      {"comparison worker failed", "compare_folders", kCompare,
       [&] { mv::fake_engine::set_run_report("{}", boom); },
       "The comparison stopped after an internal error: boom", true},
  };
  for (const auto& c : cases) {
    // A new harness for each case keeps earlier calls and reports out of it. The NUL case, for
    // one, expects no mv_run_json although the case before it ran one.
    ReportHarness h;
    c.arrange();
    const Answer answer = h.call_task(c.command, c.args);
    if (c.error.ends_with(": ")) {
      // Dropping the last two characters, the closing quote and brace, leaves the envelope open
      // just where the parser's message begins.
      const std::string front = failed(c.error).substr(0, failed(c.error).size() - 2);
      EXPECT_TRUE(answer.ok && answer.text.starts_with(front) && answer.text.ends_with(R"("})"))
          << c.what << ": " << answer;
      // The start and end would also match with no message at all; the greater length demands at
      // least one more character.
      EXPECT_GT(answer.text.size(), failed(c.error).size()) << c.what;
    } else {
      EXPECT_EQ(answer, (Answer{true, failed(c.error)})) << c.what;
    }
    EXPECT_EQ(called("mv_run_json"), c.ran) << c.what;
    // The context goes on every way out.
    EXPECT_EQ(called("mv_options_new"), called("mv_options_free")) << c.what;
  }
  // Arguments that cannot be read are the command's own failure, not a report.
  ReportHarness h;
  // The first field of the answer is false here, unlike in the cases above, where the command
  // succeeds and the envelope carries the failure.
  EXPECT_EQ(h.call_task("compare_folders", R"({"folderA":"/a","includeHidden":false})"),
            (Answer{false,
                    "invalid args `folderB` for command `compare_folders`: command "
                    "compare_folders missing required key folderB"}));
}

}  // namespace

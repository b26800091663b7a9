// The scan entry that answers a report: the duplicates report's exact layout, the entry's
// frame (result text, progress, cancel flag) in both modes.
#include "store/report_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "mv.h"
#include "run_test_support.h"
#include "test_support.h"

namespace mv {
namespace {

using test::Context;
using test::TempDir;
using test::set_mtime;

// Wraps a new context in its owner and adds the roots in the order given. A refused root marks the
// test as failed but does not stop it, because this helper returns a value and so cannot use an
// ASSERT.
Context context_of(std::initializer_list<std::string> roots) {
  Context ctx(mv_options_new());
  for (const std::string& root : roots) EXPECT_EQ(mv_options_add_root(ctx.get(), root.c_str()), 0);
  return ctx;
}

std::string golden(const std::string& name) {
  return test::read_file(test::source_path("engine/tests/golden/" + name));
}

// The text after `key` up to the first of `stop`, replaced by `with`.
std::string replace_value(std::string text, const std::string& key, const std::string& stop,
                          const std::string& with) {
  // A report without the key comes back unchanged, so a missing field shows up in the caller's
  // comparison instead of being hidden here.
  const size_t at = text.find(key);
  if (at == std::string::npos) return text;
  const size_t from = at + key.size();
  // `stop` is a set of characters, not a word. The key and the stop character both stay: with key
  // `"scan_duration_ms": ` and stop `,`, the text `"scan_duration_ms": 12,` becomes
  // `"scan_duration_ms": 0,`. If no stop character follows, replace cuts the count and the rest of
  // the text goes.
  return text.replace(from, text.find_first_of(stop, from) - from, with);
}

// The two values that change from run to run, made fixed.
std::string without_clock(const std::string& report) {
  // The time is a quoted string and ends at its closing quote. The duration is a bare number and
  // ends at a comma, so this relies on another field following it in the report.
  return replace_value(replace_value(report, "\"generated_at\": \"", "\"", "GENERATED_AT"),
                       "\"scan_duration_ms\": ", ",", "0");
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty, as an empty text is found at every position and the loop
  // would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Three folders sharing a file, two identical folders, and names that need escaping or are
// not UTF-8; every time fixed.
std::string make_report_tree(const TempDir& dir) {
  const std::string root = dir / "R";
  const std::string big(70000, 'p');
  // The name under A holds a quote, a backslash, a tab and a control byte. In the name under B,
  // 0xC3 opens a two-byte sequence but 0x28 cannot continue one, so it is not valid UTF-8. The
  // files holding "x" are one byte long, which the default minimum size of 1 still lets in.
  const struct {
    std::string path;
    std::string content;
    int64_t mtime;
  } files[] = {
      {"A/f", big, 1600000000},
      {"B/f", big, 1600000001},
      {"C/f", big, 1600000002},
      {"A/g2", "hi\n", 1600000003},
      {"C/g", "hi\n", 1600000004},
      {"A/q\"\\\t\x01", "x", 1600000005},
      {"B/bad\xC3\x28", "x", 1600000006},
      {"B/x2", "x", -100},  // before 1970
      {"D1/h.txt", "same folder\n", 1600000007},
      {"D2/h.txt", "same folder\n", 1600000008},
  };
  for (const auto& f : files) {
    test::write_file(root + "/" + f.path, f.content);
    set_mtime(root + "/" + f.path, f.mtime);
  }
  // Folder times are set after all files are written, because creating an entry changes the time
  // of the folder holding it. The empty name stands for the root itself.
  for (const char* folder : {"A", "B", "C", "D1", "D2", ""}) {
    set_mtime(root + "/" + folder, 1600001000);
  }
  return root;
}

// Compares the whole report with the stored text, so a change in layout, order or escaping fails
// here and needs the golden file updated with it.
TEST(DuplicatesReport, MatchesTheGoldenReport) {
  TempDir dir;
  const std::string root = make_report_tree(dir);
  Context ctx = context_of({root});
  mv_options_set_analyze_dirs(ctx.get(), 1);
  const char* report = mv_run_json(ctx.get());
  ASSERT_NE(report, nullptr);
  // The temporary root differs between runs, so its path is replaced by ROOT wherever it appears
  // before the comparison.
  EXPECT_EQ(replace_all(without_clock(report), root, "ROOT"), golden("report.json"));
}

// The layout's edge cases on a hand-made run: no groups, counters at their extremes, and a
// folder analysis without sets or pairs.
TEST(DuplicatesReport, EmptyListsAndExtremeCounters) {
  ScanCounters counters;
  // The largest 64-bit value must come out with all its digits, which a detour through a signed
  // number or a double would spoil.
  counters.files_scanned = std::numeric_limits<uint64_t>::max();
  counters.scan_time_ns = 999999;
  // Only the folder count is set. Passing the analysis at all is what brings in the "directories"
  // part, even with nothing found in it.
  DirAnalysis analysis;
  analysis.dirs_analyzed = 3;
  ByteBuffer text;
  JsonWriter out(text, JsonLayout::Indented);
  ASSERT_EQ(duplicates_report_json(out, {}, counters, &analysis), Error::None);
  // without_clock also puts 0 in place of the duration, so the 0 expected below proves nothing
  // about rounding. The loop at the end checks the durations on the raw text.
  const std::string report = without_clock(std::string(text.view()));
  EXPECT_TRUE(
      report.starts_with("{\n  \"report_type\": \"duplicates\",\n"
                         "  \"generated_at\": \"GENERATED_AT\",\n"
                         "  \"scan_duration_ms\": 0,\n  \"summary\": {\n"
                         "    \"files_scanned\": 18446744073709551615,\n"
                         "    \"bytes_scanned\": 0,\n"
                         "    \"bytes_scanned_human\": \"0 B\",\n"))
      << report;
  // The empty lists differ in form: "groups" opens and closes on separate lines, while the two
  // lists under "directories" are written as [].
  EXPECT_TRUE(
      report.ends_with("    \"clone_hash_skips\": 0\n  },\n"
                       "  \"groups\": [\n  ],\n"
                       "  \"directories\": {\n    \"analyzed\": 3,\n"
                       "    \"incomplete\": 0,\n    \"identical_sets\": [],\n"
                       "    \"overlaps\": []\n  }\n}\n"))
      << report;

  // Nanoseconds become whole milliseconds, rounded down: 999999 gives 0, 1000000 gives 1, and
  // 2999999999 gives 2999, not 3000.
  const struct {
    uint64_t ns;
    const char* ms;
  } durations[] = {{999999, "0"}, {1000000, "1"}, {2999999999, "2999"}};
  for (const auto& d : durations) {
    counters.scan_time_ns = d.ns;
    // The buffer is reused, so it is emptied before a new writer starts; otherwise the search
    // could find the duration of an earlier round.
    text.clear();
    JsonWriter again(text, JsonLayout::Indented);
    ASSERT_EQ(duplicates_report_json(again, {}, counters, nullptr), Error::None);
    EXPECT_NE(text.view().find(std::string("\"scan_duration_ms\": ") + d.ms + ",\n"),
              std::string_view::npos)
        << d.ns;
    // Without a folder analysis the groups close the report.
    EXPECT_TRUE(text.view().ends_with("  \"groups\": [\n  ]\n}\n"));
  }
}

TEST(RunJson, ReportsTheScanAndEndsDone) {
  TempDir dir;
  const std::string content(70000, 'p');
  test::write_file(dir / "a/f", content);
  test::write_file(dir / "b/f", content);
  Context ctx = context_of({dir.path()});
  const char* report = mv_run_json(ctx.get());
  ASSERT_NE(report, nullptr);
  // Compares addresses, not contents: the returned pointer is the text the context itself holds,
  // so the caller does not free it.
  EXPECT_EQ(report, ctx->last_result_text->c_str());
  const std::string text = report;
  EXPECT_NE(text.find("  \"groups\": [\n    {\n"), std::string::npos) << text;
  EXPECT_NE(text.find("      \"count\": 2,\n"), std::string::npos) << text;
  // Folder analysis is off by default, so the report has no such part.
  EXPECT_EQ(text.find("\"directories\""), std::string::npos);
  ProgressReading p{};
  mv_progress_read(ctx.get(), &p);
  EXPECT_EQ(p.phase, 7u);
  EXPECT_EQ(p.files_found, 2u);
  // The sum is a short way to check that all four counters are back at zero once the run has
  // ended.
  EXPECT_EQ(p.done + p.total + p.bytes_done + p.bytes_total, 0u);
}

TEST(RunJson, RefusedModesFreeTheLastTextAndTouchNothingElse) {
  TempDir dir;
  test::write_file(dir / "f", "x");
  Context ctx = context_of({dir.path()});
  // A successful run first, so that the context holds a text for the refused run to drop.
  ASSERT_NE(mv_run_json(ctx.get()), nullptr);
  EXPECT_EQ(mv_run_json(nullptr), nullptr);

  // Mode 2 comes first and so is the one that meets a stored text; by the time of mode 1 it is
  // already gone.
  for (uint32_t mode : {2u, 1u}) {  // disk space; a comparison with one root
    SCOPED_TRACE(mode);
    mv_options_set_mode(ctx.get(), mode);
    // The phase and file count are set to marker values and the cancel flag is raised. A refused
    // call must leave all three alone, whereas a run that starts and is cancelled clears the flag.
    ctx->progress_block.phase.store(4);
    ctx->progress_block.files_found.store(9);
    mv_options_cancel(ctx.get());
    EXPECT_EQ(mv_run_json(ctx.get()), nullptr);
    EXPECT_FALSE(ctx->last_result_text.has_value());
    EXPECT_EQ(ctx->progress_block.phase.load(), 4u);
    EXPECT_EQ(ctx->progress_block.files_found.load(), 9u);
    EXPECT_EQ(ctx->progress_block.cancel.load(), 1);
  }
}

#ifdef MORVAST_TEST_HOOKS
TEST(RunJson, ACancelAtAnyPhaseAnswersNullAndClearsTheFlag) {
  TempDir dir;
  // Two files of equal size and content, so that the run has candidates to hash and group and can
  // reach the later phases.
  test::write_file(dir / "a", std::string(100000, 'a'));
  test::write_file(dir / "b", std::string(100000, 'a'));
  for (ScanPhase phase : test::kRunCancelPhases) {
    SCOPED_TRACE(static_cast<int>(phase));
    Context ctx = context_of({dir.path()});
    mv_options_set_analyze_dirs(ctx.get(), 1);
    {
      // The inner block ends the observer's life before the second run, which would otherwise be
      // cancelled at the same phase again.
      test::CancelAtPhase cancel(ctx.get(), phase);
      EXPECT_EQ(mv_run_json(ctx.get()), nullptr);
    }
    EXPECT_EQ(ctx->progress_block.cancel.load(), 0);
    // The next run is not stopped by the last one's cancel.
    EXPECT_NE(mv_run_json(ctx.get()), nullptr);
  }
}
#endif  // MORVAST_TEST_HOOKS

// The folder comparison through the public header alone, as the application calls it.
TEST(RunJson, ComparesTwoFolders) {
  TempDir dir;
  for (const char* side : {"A", "B"}) {
    test::write_file(dir / (std::string(side) + "/x/one"), "same bytes");
    test::write_file(dir / (std::string(side) + "/two"), std::string(5000, 't'));
  }
  // Plain handles instead of the owning type, so both contexts are freed by hand at the end.
  MvScanContext* ctx = mv_options_new();
  mv_options_set_mode(ctx, 1);
  mv_options_add_root(ctx, (dir / "A").c_str());
  mv_options_add_root(ctx, (dir / "B").c_str());
  const char* report = mv_run_json(ctx);
  ASSERT_NE(report, nullptr);
  EXPECT_NE(std::string(report).find("\"is_identical\": true,"), std::string::npos) << report;

  // A comparison whose second root does not exist gives null instead of a report.
  MvScanContext* missing = mv_options_new();
  mv_options_set_mode(missing, 1);
  mv_options_add_root(missing, (dir / "A").c_str());
  mv_options_add_root(missing, (dir / "gone").c_str());
  EXPECT_EQ(mv_run_json(missing), nullptr);

  // A cancel requested before the call counts for the next run.
  mv_options_cancel(ctx);
  EXPECT_EQ(mv_run_json(ctx), nullptr);
  // The run cleared the flag, so it stops no later run.
  EXPECT_NE(mv_run_json(ctx), nullptr);
  mv_options_free(missing);
  mv_options_free(ctx);
}

}  // namespace
}  // namespace mv

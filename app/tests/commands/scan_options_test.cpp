// Reading the scan options and setting up the engine's context for each kind of scan.
#include "commands/scan_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_engine/fake_engine.h"

namespace {

using mv::commands::ScanKind;
using mv::commands::ScanOptions;
using mv::commands::set_up_scan;
using mv::fake_engine::call_log;
using mv::shell::read_json_text;
using Log = std::vector<std::string>;

// Fixture for the tests that run set_up_scan against the fake engine. The engine's call log is
// shared by the whole process, so each test starts from a reset one. The two record tests below
// only parse JSON and do without it.
class ScanSetUp : public ::testing::Test {
 protected:
  ScanSetUp() { mv::fake_engine::reset(); }
};

// Each record is read and written back, so one comparison covers the values read, the defaults
// filled in and the order of the keys. The first five fields are required; the flags after them
// default to false and the two lists to empty.
TEST(ScanOptionsRecord, ReadsBothFormsWithTheDefaultsOfTheOptionalFields) {
  // The first case is the object form, where the unknown key `foo` is dropped without complaint.
  // The second is the array form cut after its fifth element, with the largest values the fields
  // take: 2^64-1 for min_size and 2^32-1 for threads. The third gives all ten elements, so no
  // default is used.
  const struct {
    const char* json;
    const char* read;  // as written back
  } cases[] = {
      {R"({"paths":["/a"],"min_size":1,"max_size":0,"include_hidden":true,"threads":0,"foo":1})",
       R"({"paths":["/a"],"min_size":1,"max_size":0,"include_hidden":true,"threads":0,)"
       R"("analyze_dirs":false,"use_default_excludes":false,"skip_credentials":false,)"
       R"("excludes":[],"exclude_paths":[]})"},
      {R"([[],18446744073709551615,2,false,4294967295])",
       R"({"paths":[],"min_size":18446744073709551615,"max_size":2,"include_hidden":false,)"
       R"("threads":4294967295,"analyze_dirs":false,"use_default_excludes":false,)"
       R"("skip_credentials":false,"excludes":[],"exclude_paths":[]})"},
      {R"([["/a","/b"],0,0,true,8,true,true,true,[".git"],["/x"]])",
       R"({"paths":["/a","/b"],"min_size":0,"max_size":0,"include_hidden":true,"threads":8,)"
       R"("analyze_dirs":true,"use_default_excludes":true,"skip_credentials":true,)"
       R"("excludes":[".git"],"exclude_paths":["/x"]})"},
  };
  for (const auto& c : cases) {
    auto options = read_json_text<ScanOptions>(c.json);
    ASSERT_TRUE(options.ok()) << c.json << ": " << options.error();
    EXPECT_EQ(mv::shell::to_json_text(*options), c.read);
  }
}

// The complaint is compared whole, so a change of wording in the reader fails here too.
TEST(ScanOptionsRecord, RefusesWhatItCannotRead) {
  // Missing fields are named in the record's order: with only `threads` given, `paths` is the one
  // reported. A repeated key is reported ahead of the fields still missing. An optional element
  // may be left off the end of an array, but a null in its place is refused. 4294967296 is one
  // past what threads can hold.
  const struct {
    const char* json;
    const char* complaint;
  } cases[] = {
      {R"({"threads":0})", "missing field `paths`"},
      {R"({"paths":[],"include_hidden":true,"threads":0})", "missing field `min_size`"},
      {R"({"paths":[],"min_size":0,"include_hidden":true,"threads":0})",
       "missing field `max_size`"},
      {R"({"paths":[],"min_size":0,"max_size":0,"threads":0})", "missing field `include_hidden`"},
      {R"({"paths":[],"min_size":0,"max_size":0,"include_hidden":true})",
       "missing field `threads`"},
      {R"({"paths":[],"paths":[]})", "duplicate field `paths`"},
      {R"([[],0,0,true])", "invalid length 4, expected struct ScanOptions with 10 elements"},
      {R"([[],0,0,true,0,false,false,false,[],[],1])",
       "invalid length 11, expected fewer elements in array"},
      {R"("/home")", R"(invalid type: string "/home", expected struct ScanOptions)"},
      {R"([[],0,0,true,0,null])", "invalid type: null, expected a boolean"},
      {R"([[],0,0,true,0,false,false,false,null])", "invalid type: null, expected a sequence"},
      {R"([[],-1,0,true,0])", "invalid value: integer `-1`, expected u64"},
      {R"([[],0,0.5,true,0])", "invalid type: floating point `0.5`, expected u64"},
      {R"([[],0,0,true,4294967296])", "invalid value: integer `4294967296`, expected u32"},
      {R"([["/a",7],0,0,true,0])", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto options = read_json_text<ScanOptions>(c.json);
    ASSERT_FALSE(options.ok()) << c.json;
    EXPECT_EQ(options.error(), c.complaint) << c.json;
  }
}

// The whole call log is compared, so an added, dropped or reordered engine call fails the test.
// The never-scan entries must come before the roots.
TEST_F(ScanSetUp, EachKindCallsItsSettersInOrder) {
  // A zero is not treated alike for each number: for duplicates min_size 0 is still passed on,
  // while max_size 0 and threads 0 lead to no call at all.
  ScanOptions unset;  // every number 0, every flag off
  unset.paths = {"/r"};
  unset.excludes = {"node_modules"};
  unset.exclude_paths = {"/r/cache/"};
  // Copied after the never-scan lists are filled, so both records carry the same entries and
  // `never_scan` below fits either.
  ScanOptions set = unset;
  set.min_size = 4096;
  // 1048576, the number expected in the log.
  set.max_size = 1u << 20;
  set.include_hidden = true;
  set.threads = 8;
  set.analyze_dirs = true;
  set.use_default_excludes = true;
  set.skip_credentials = true;
  set.paths = {"/r", "/s/"};
  const Log never_scan = {"mv_options_add_never_scan_name(node_modules)",
                          "mv_options_add_never_scan_path(/r/cache/)"};
  // With `set`, a comparison still passes min_size 0 rather than 4096, and its max_size, threads
  // and skip_credentials are not passed on. Disk space leaves out use_default_excludes as well.
  const struct {
    ScanKind kind;
    const ScanOptions& options;
    Log calls;
  } cases[] = {
      {ScanKind::Duplicates,
       unset,
       {"mv_options_set_mode(0)", "mv_options_set_min_size(0)", "mv_options_set_include_hidden(0)",
        "mv_options_set_analyze_dirs(0)", "mv_options_set_use_default_excludes(0)",
        "mv_options_set_skip_credentials(0)", never_scan[0], never_scan[1],
        "mv_options_add_root(/r)"}},
      {ScanKind::Duplicates,
       set,
       {"mv_options_set_mode(0)", "mv_options_set_min_size(4096)",
        "mv_options_set_max_size(1048576)", "mv_options_set_include_hidden(1)",
        "mv_options_set_threads(8)", "mv_options_set_analyze_dirs(1)",
        "mv_options_set_use_default_excludes(1)", "mv_options_set_skip_credentials(1)",
        never_scan[0], never_scan[1], "mv_options_add_root(/r)", "mv_options_add_root(/s/)"}},
      {ScanKind::DiskSpace,
       unset,
       {"mv_options_set_mode(2)", "mv_options_set_include_hidden(0)",
        "mv_options_set_skip_credentials(0)", never_scan[0], never_scan[1],
        "mv_options_add_root(/r)"}},
      // The size bounds and folder analysis are never passed on for disk space.
      {ScanKind::DiskSpace,
       set,
       {"mv_options_set_mode(2)", "mv_options_set_include_hidden(1)", "mv_options_set_threads(8)",
        "mv_options_set_skip_credentials(1)", never_scan[0], never_scan[1],
        "mv_options_add_root(/r)", "mv_options_add_root(/s/)"}},
      // A comparison includes empty files and no never-scan entry.
      {ScanKind::Compare,
       set,
       {"mv_options_set_mode(1)", "mv_options_set_min_size(0)", "mv_options_set_include_hidden(1)",
        "mv_options_add_root(/r)", "mv_options_add_root(/s/)"}},
  };
  for (const auto& c : cases) {
    // The context of the previous round logs its mv_options_free() when it goes out of scope; the
    // reset keeps that out of this round's log.
    mv::fake_engine::reset();
    auto context = set_up_scan(c.kind, c.options);
    ASSERT_TRUE(context.ok()) << context.error();
    // No mv_options_free() is expected, as `context` is still alive when the logs are compared.
    Log expected = {"mv_options_new()"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(call_log(), expected) << static_cast<int>(c.kind);
  }

  // The roots go in as the arguments were given, "/b" before "/a", not sorted: the two sides of a
  // comparison keep their order.
  mv::fake_engine::reset();
  auto compare =
      set_up_scan(ScanKind::Compare, mv::commands::comparison_options("/b", "/a", false));
  ASSERT_TRUE(compare.ok());
  EXPECT_EQ(call_log(), (Log{"mv_options_new()", "mv_options_set_mode(1)",
                             "mv_options_set_min_size(0)", "mv_options_set_include_hidden(0)",
                             "mv_options_add_root(/b)", "mv_options_add_root(/a)"}));
  // Letting go of the context is what frees the engine's options.
  compare->reset();
  EXPECT_EQ(call_log().back(), "mv_options_free()");
}

// Names are added first, then paths, then roots, and the first refusal stops the rest. In the
// first case "a/b" fails, so "later", "/x" and "/refused" never show up in the log.
TEST_F(ScanSetUp, TheFirstFailureEndsTheSetUpAndFreesTheContext) {
  // The length is given because a string built from the literal alone would end at the nul byte.
  // The nul stands at index 1 here and at index 2 in the root below, the positions the failures
  // name. Such text is refused before any engine call, hence the empty `adds`.
  const std::string nul_name("a\0b", 3);
  const std::string nul_root("/r\0", 3);
  const struct {
    std::vector<std::string> excludes;
    std::vector<std::string> exclude_paths;
    std::vector<std::string> paths;
    const char* failure;
    Log adds;  // the add calls made
  } cases[] = {
      // A refused root after it is never reached.
      {{".git", "a/b", "later"},
       {"/x"},
       {"/refused"},
       "Could not use the Never Scan name \"a/b\": use a single file or folder name, not a path.",
       {"mv_options_add_never_scan_name(.git)", "mv_options_add_never_scan_name(a/b)"}},
      {{""},
       {},
       {"/r"},
       "Could not use the Never Scan name \"\": use a single file or folder name, not a path.",
       {"mv_options_add_never_scan_name()"}},
      {{nul_name}, {}, {"/r"}, "nul byte found in provided data at position: 1", {}},
      {{},
       {"tmp/x"},
       {"/r"},
       "Could not use the Never Scan path \"tmp/x\": use an absolute path.",
       {"mv_options_add_never_scan_path(tmp/x)"}},
      {{},
       {"/ok", "/"},
       {"/r"},
       "Could not use the Never Scan path \"/\": use an absolute path.",
       {"mv_options_add_never_scan_path(/ok)", "mv_options_add_never_scan_path(/)"}},
      {{},
       {},
       {"/r", "/refused", "/t"},
       "Could not add /refused to the scan.",
       {"mv_options_add_root(/r)", "mv_options_add_root(/refused)"}},
      {{}, {}, {nul_root}, "nul byte found in provided data at position: 2", {}},
  };
  for (const auto& c : cases) {
    mv::fake_engine::reset();
    // Set in each round, after the reset that starts it.
    mv::fake_engine::refuse_root("/refused");
    ScanOptions options;
    options.excludes = c.excludes;
    options.exclude_paths = c.exclude_paths;
    options.paths = c.paths;
    auto context = set_up_scan(ScanKind::DiskSpace, options);
    ASSERT_FALSE(context.ok()) << c.failure;
    EXPECT_EQ(context.error(), c.failure);
    // Only the add calls are kept; the setters that run before them are checked in the test above.
    Log adds;
    for (const std::string& call : call_log()) {
      if (call.starts_with("mv_options_add_")) adds.push_back(call);
    }
    EXPECT_EQ(adds, c.adds) << c.failure;
    // The failed set-up has already freed its context by the time it returns the error.
    EXPECT_EQ(call_log().back(), "mv_options_free()") << c.failure;
  }

  // When the engine gives no context there is nothing to set or free, so the log ends with the
  // failed mv_options_new().
  mv::fake_engine::reset();
  mv::fake_engine::set_options_new_fails(true);
  auto none = set_up_scan(ScanKind::Duplicates, ScanOptions{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Could not start the scanner.");
  EXPECT_EQ(call_log(), (Log{"mv_options_new()"}));
}

// Set-up succeeds with no roots, so a caller that needs at least one folder cannot rely on
// set_up_scan to refuse an empty list.
TEST_F(ScanSetUp, AnEmptyListOfFoldersIsNotRefusedHere) {
  auto context = set_up_scan(ScanKind::Duplicates, ScanOptions{});
  ASSERT_TRUE(context.ok());
  for (const std::string& call : call_log()) EXPECT_FALSE(call.starts_with("mv_options_add_"));
}

}  // namespace

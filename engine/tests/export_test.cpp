// The duplicates export: golden files of the three formats, the rows other programs read back,
// the empty forms, and every refusal with its message.
#include "store/export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mv.h"
#include "run_test_support.h"
#include "store/removed_paths.h"
#include "store/store_handle.h"
#include "store/store_writer.h"
#include "store_fixture.h"
#include "test_support.h"
#include "util/json_writer.h"

namespace mv {
namespace {

using test::HandlePtr;
using test::StoreFixture;
using test::TempDir;

// One shell word each, so fixture paths pass through the tool's command line.
constexpr auto& quoted = test::shell_quoted;
using test::source_path;

std::string mvstore() { return test::build_path("tools/mvstore/mvstore"); }

// The golden fixture as a developer makes it: mvstore write-fixture, the scan time fixed, and
// two copies recorded as removed since the scan (one group keeps two copies, one drops out).
std::string make_golden_store(const TempDir& dir) {
  const std::string store = dir / "golden.mvs";
  test::run_command(mvstore() + " write-fixture " +
                    quoted(source_path("engine/tests/golden/export-fixture.json")) + " " +
                    quoted(store));
  std::string bytes = test::read_file(store);
  // The header starts the file, so the field's offset in the struct is also its offset in the
  // bytes. 1700000000 is 2023-11-14T22:13:20Z; a time that varied from run to run would break the
  // comparison with the golden files.
  StoreFixture::put_u64(bytes, offsetof(StoreHeader, generated_at), 1700000000);
  test::write_file(store, bytes);
  test::run_command(mvstore() + " record-removed " + quoted(store) +
                    " /data/docs/removed.txt /data/gone/x");
  return store;
}

// Opens the fixture with null roots, so the roots recorded beside the store apply. The bytes
// always go to "s.mvs", so a second call with the same directory rewrites that file. A refused
// store is only reported here, since a fatal assertion cannot be used in a function that returns a
// value; the caller still gets the null handle.
HandlePtr open_fixture(const TempDir& dir, const StoreFixture& fixture) {
  HandlePtr store = test::open_store_bytes(dir, fixture.bytes(), nullptr);
  EXPECT_NE(store, nullptr);
  return store;
}

// The handle has no message until something fails. The null is turned into "(none)" because a
// std::string must not be built from a null pointer, and a comparison then fails with readable
// text.
std::string last_error(const HandlePtr& store) {
  const char* text = mv_last_error(store.get());
  return text != nullptr ? text : "(none)";
}

TEST(ExportGolden, EachFormatMatchesItsGoldenFile) {
  TempDir dir;
  const std::string store = make_golden_store(dir);
  for (const std::string format : {"json", "csv", "html"}) {
    SCOPED_TRACE(format);
    const std::string out = dir / ("export." + format);
    test::run_command(mvstore() + " export " + quoted(store) + " " + format + " " + quoted(out));
    EXPECT_EQ(test::read_file(out),
              test::read_file(source_path("engine/tests/golden/export." + format)));
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Writes the expected rows as an array of string arrays, the form in which read_export.py receives
// them.
std::string rows_json(const std::vector<std::vector<std::string>>& rows) {
  ByteBuffer text;
  JsonWriter json(text);
  json.begin_array();
  for (const auto& row : rows) {
    json.begin_array();
    for (const std::string& cell : row) json.string(cell);  // made valid UTF-8 like the export
    json.end_array();
  }
  json.end_array();
  return std::string(text.view());
}

// Names with a comma, a quote, a line feed, a carriage return, markup characters and bytes
// that are not UTF-8 come back whole from Python's csv module and html.parser.
TEST(ExportReadBack, CsvAndHtmlReadersSeeOneRowPerFile) {
  TempDir dir;
  const std::string store = make_golden_store(dir);
  struct File {
    std::string path, mtime;
  };
  struct Group {
    std::string hash, size, savings, size_human, savings_human;
    std::vector<File> files;
  };
  // Repeats a two-digit pair 32 times, so "a1" becomes the 64 hex digits of a 32-byte hash.
  const auto hex = [](const char* pair) {
    std::string out;
    for (int i = 0; i < 32; ++i) out += pair;
    return out;
  };
  // Neither path recorded as removed by make_golden_store appears here. The readable sizes divide
  // by 1024: 70000 / 1024 gives 68.36 KB and 140000 / 1024 gives 136.72 KB, while 1000 is below
  // 1024 and stays in bytes.
  const std::vector<Group> expected = {
      {hex("a1"),
       "70000",
       "140000",
       "68.36 KB",
       "136.72 KB",
       {{"/data/photos/a,b.jpg", "2020-09-13T12:26:40Z"},
        {"/data/photos/say \"hi\".jpg", "2020-09-13T12:28:20Z"},
        {"/data/backup/<old> & 'new'.jpg", "2020-09-13T12:30:00Z"}}},
      {hex("b2"),
       "1000",
       "1000",
       "1000 B",
       "1000 B",
       {{"/data/docs/r1.txt", "2017-07-14T02:40:00Z"},
        {"/data/docs/r2.txt", "2017-07-14T02:40:01Z"}}},
      {hex("c3"),
       "500",
       "1000",
       "500 B",
       "1000 B",
       {{"/data/\xff\xfe.bin", "1970-01-01T00:00:00Z"},
        {"/data/line\nfeed", "1970-01-01T00:01:40Z"},
        {"/data/carriage\rreturn", "1970-01-01T00:03:20Z"},
        {"/data/=cmd.txt", "1970-01-01T00:05:00Z"}}},
  };
  std::vector<std::vector<std::string>> csv_rows = {
      {"Group Hash", "File Path", "File Size (bytes)", "Group Savings (bytes)", "Modified"}};
  std::vector<std::vector<std::string>> html_rows = {{"Group", "File", "Size", "Savings"}};
  for (const Group& g : expected) {
    for (size_t i = 0; i < g.files.size(); ++i) {
      const File& f = g.files[i];
      // A CSV row stands alone: hash, size and savings are repeated for each copy in the group.
      csv_rows.push_back({g.hash, f.path, g.size, g.savings, f.mtime});
      // In HTML only the first row of a group carries the copy count and the savings. The a1 group
      // starts with "3 copies" and "136.72 KB", and its other two rows leave both cells empty.
      html_rows.push_back({i == 0 ? std::to_string(g.files.size()) + " copies" : "", f.path,
                           g.size_human, i == 0 ? g.savings_human : ""});
    }
  }
  const struct {
    const char* format;
    const std::vector<std::vector<std::string>>& rows;
  } cases[] = {{"csv", csv_rows}, {"html", html_rows}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string out = dir / (std::string("export.") + c.format);
    const std::string rows = dir / "expected.json";
    test::run_command(mvstore() + " export " + quoted(store) + " " + c.format + " " + quoted(out));
    // Nothing is compared on the C++ side: the script gets the format, the exported file and these
    // rows. The file of expected rows is rewritten for each format.
    test::write_file(rows, rows_json(c.rows));
    test::run_command("python3 " + quoted(source_path("engine/tests/read_export.py")) + " " +
                      c.format + " " + quoted(out) + " " + quoted(rows));
  }
}

TEST(Export, AStoreWithoutGroupsGivesTheEmptyForms) {
  TempDir dir;
  StoreFixture fixture;
  fixture.groups = {{40, {"/only/one"}}};  // a group no scan would keep: one copy
  HandlePtr store = open_fixture(dir, fixture);
  const std::string out = dir / "out";

  ASSERT_EQ(mv_export_duplicates(store.get(), "json", out.c_str()), 0);
  // The summary still counts 1 group and 1 file although the list is empty, so its figures come
  // from the store's recorded totals and not from the rows that were written.
  EXPECT_EQ(test::read_file(out),
            "{\n"
            "  \"report_type\": \"duplicates\",\n"
            "  \"generated_at\": \"2023-11-14T22:13:20Z\",\n"
            "  \"summary\": {\n"
            "    \"files_scanned\": 11,\n"
            "    \"bytes_scanned\": 12,\n"
            "    \"duplicate_groups\": 1,\n"
            "    \"duplicate_files\": 1,\n"
            "    \"space_savings\": 15\n"
            "  },\n"
            "  \"groups\": [\n"
            "\n"
            "  ]\n"
            "}\n");
  // The same output path serves all three formats, so each export also has to replace the previous
  // one completely.
  ASSERT_EQ(mv_export_duplicates(store.get(), "csv", out.c_str()), 0);
  EXPECT_EQ(test::read_file(out),
            "Group Hash,File Path,File Size (bytes),Group Savings (bytes),Modified\n");
  ASSERT_EQ(mv_export_duplicates(store.get(), "html", out.c_str()), 0);
  const std::string html = test::read_file(out);
  // Only the end of the page is compared, from the summary line on. The bytes C2 B7 are the UTF-8
  // form of the middle dot.
  EXPECT_TRUE(html.ends_with(
      "<div class=\"summary\">1 groups \xC2\xB7 1 duplicate files \xC2\xB7 15 B reclaimable "
      "\xC2\xB7 scanned 2023-11-14T22:13:20Z</div>\n<table>\n"
      "<tr><th>Group</th><th>File</th><th>Size</th><th>Savings</th></tr>\n"
      "</table>\n</body></html>\n"))
      << html;
}

TEST(Export, RefusalsSayWhy) {
  TempDir dir;
  StoreFixture fixture;
  fixture.groups = {{40, {"/a", "/b"}}};
  HandlePtr store = open_fixture(dir, fixture);
  std::filesystem::create_directories(dir / "folder");
  const std::string missing_folder = dir / "no/such/out.csv";
  // The name alone has 4096 characters, so the whole path exceeds the Linux limit of 4096 bytes
  // including the terminator, whatever the directory is called.
  const std::string long_path = dir.path() + "/" + std::string(4096, 'x');
  // Format names are case-sensitive, so "JSON" is refused like an empty name. The last two cases
  // show that missing parent folders are not created and that a directory is not replaced.
  const struct {
    const char* format;
    std::string path;
    std::string message;
  } cases[] = {
      {"JSON", dir / "out", "unknown export format \"JSON\"; expected json, csv or html"},
      {"", dir / "out", "unknown export format \"\"; expected json, csv or html"},
      {"csv", long_path, "export path is too long"},
      {"csv", missing_folder, "cannot write " + missing_folder},
      {"html", dir / "folder", "cannot write " + (dir / "folder")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(mv_export_duplicates(store.get(), c.format, c.path.c_str()), -1);
    EXPECT_EQ(last_error(store), c.message);
  }
  // A refused format must not leave even an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));

  // The first handle still holds the message of the last refusal. A new one is needed to show that
  // null arguments return -1 without setting any message.
  HandlePtr fresh = open_fixture(dir, fixture);
  EXPECT_EQ(mv_export_duplicates(nullptr, "csv", (dir / "out").c_str()), -1);
  EXPECT_EQ(mv_export_duplicates(fresh.get(), nullptr, (dir / "out").c_str()), -1);
  EXPECT_EQ(mv_export_duplicates(fresh.get(), "csv", nullptr), -1);
  EXPECT_EQ(mv_last_error(fresh.get()), nullptr);
}

TEST(Export, NeverWritesOverTheStoreOrItsSideFiles) {
  TempDir dir;
  StoreFixture fixture;
  fixture.groups = {{40, {"/a", "/b"}}, {50, {"/c", "/d"}}};
  // Opened with the default "[]" as roots, not null as in open_fixture; this test also reads
  // s.roots.json.
  HandlePtr store = test::open_store_bytes(dir, fixture.bytes());
  ASSERT_NE(store, nullptr);
  const std::vector<std::string_view> removed = {"/gone"};
  // Gives the journal s.removed.json an entry, so that damage to it would show in the comparison
  // below.
  record_removed_paths(store->removed, removed);
  const std::string store_path = dir / "s.mvs";
  // Both links have names unlike the store's but lead to the same file, so comparing path strings
  // would not be enough to refuse them.
  std::filesystem::create_symlink(store_path, dir / "link.csv");
  std::filesystem::create_hard_link(store_path, dir / "hard.csv");
  const std::string before = test::read_file(store_path);
  const std::string journal = test::read_file(dir / "s.removed.json");
  const std::string roots = test::read_file(dir / "s.roots.json");

  for (const std::string& out : {store_path, dir / "link.csv", dir / "hard.csv",
                                 dir / "s.removed.json", dir / "s.roots.json"}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(mv_export_duplicates(store.get(), "csv", out.c_str()), -1);
    EXPECT_EQ(last_error(store), "cannot write " + out);
  }
  // The return code alone would not reveal an export that truncated the file before refusing, so
  // the contents are compared too.
  EXPECT_EQ(test::read_file(store_path), before);
  EXPECT_EQ(test::read_file(dir / "s.removed.json"), journal);
  EXPECT_EQ(test::read_file(dir / "s.roots.json"), roots);

  // The open store still reads its groups, and so does a reopened one.
  const std::string out = dir / "out.csv";
  ASSERT_EQ(mv_export_duplicates(store.get(), "csv", out.c_str()), 0);
  EXPECT_NE(test::read_file(out).find("/d"), std::string::npos);
  // Closes the first handle, so the groups have to be read again from the file on disk.
  store.reset();
  HandlePtr reopened(mv_store_open(store_path.c_str(), nullptr));
  ASSERT_NE(reopened, nullptr);
  test::write_file(out, std::string(100000, 'x'));  // an older, longer export is replaced whole
  ASSERT_EQ(mv_export_duplicates(reopened.get(), "csv", out.c_str()), 0);
  const std::string text = test::read_file(out);
  EXPECT_TRUE(text.starts_with("Group Hash,")) << text;
  // The header, the hex hashes and the fixture's paths contain no "x", so a single one would be
  // left over from the older, longer file.
  EXPECT_EQ(text.find('x'), std::string::npos);
}

TEST(Export, ACorruptGroupIsReported) {
  TempDir dir;
  StoreFixture fixture;
  fixture.groups = {{40, {"/a", "/b"}}};
  std::string bytes = fixture.bytes();
  // The section table entry holds the file offset at which the member records begin, which is also
  // where the first record lies.
  const uint64_t members_at =
      StoreFixture::get_u64(bytes, StoreFixture::section_at(StoreSection::members));
  // Sends the first member's path 1048576 bytes in, far beyond the few path bytes this store has.
  // The store must still open, so the damage comes to light only when the export reads the group.
  StoreFixture::put_u64(bytes, members_at + offsetof(GroupMemberRecord, path_offset), 1 << 20);
  const std::string path = dir / "corrupt.mvs";
  test::write_file(path, bytes);
  HandlePtr store(mv_store_open(path.c_str(), nullptr));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(mv_export_duplicates(store.get(), "json", (dir / "out").c_str()), -1);
  EXPECT_EQ(last_error(store), "scan results file is corrupted");
}

// A store whose export is many times the buffer: every row arrives, in order.
TEST(Export, ALargeExportIsWrittenWhole) {
  TempDir dir;
  StoreFixture fixture;
  constexpr int kGroups = 3000;
  for (int i = 0; i < kGroups; ++i) {
    const std::string base = "/data/" + std::to_string(i);
    // Sizes fall from 3000 for group 0 to 1 for group 2999, which must therefore come last in the
    // file.
    fixture.groups.push_back({static_cast<uint64_t>(kGroups - i), {base + "/a", base + "/b"}});
  }
  HandlePtr store = open_fixture(dir, fixture);
  const std::string out = dir / "out.csv";
  ASSERT_EQ(mv_export_duplicates(store.get(), "csv", out.c_str()), 0);
  const std::string csv = test::read_file(out);
  // Guards the test itself: with less output the buffer would hardly be flushed and the row checks
  // would prove little.
  ASSERT_GT(csv.size(), 4 * kStoreWriterBufferBytes);
  size_t rows = 0;
  for (size_t at = 0; (at = csv.find('\n', at)) != std::string::npos; ++at) ++rows;
  // No path contains a line feed, so each one ends a row: the header plus two copies for each of
  // 3000 groups makes 6001.
  EXPECT_EQ(rows, 1 + 2 * kGroups);
  // The last group's size is 1 and one copy is spare, so its savings are 1 too. 00:16:41 is 1001
  // seconds after the epoch.
  EXPECT_TRUE(csv.ends_with(",/data/2999/b,1,1,1970-01-01T00:16:41Z\n"))
      << csv.substr(csv.size() - 200);
}

#ifdef MORVAST_TEST_HOOKS
// Write and close failures of the file, which cannot be made on demand for real.
int g_fail_write_at = 0;  // 0: never
bool g_fail_close = false;
int g_writes = 0;

// The count is raised before the comparison, so the first call is number 1 and a setting of 0
// never matches. Only the chosen call fails; the others reach the real write.
ssize_t failing_write(int fd, const void* bytes, size_t length) {
  if (++g_writes == g_fail_write_at) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, bytes, length);
}
int failing_close(int fd) {
  ::close(fd);  // the descriptor is gone either way, as with a real failing close
  if (!g_fail_close) return 0;
  // Set after the real close, which could otherwise overwrite it.
  errno = EDQUOT;
  return -1;
}

TEST(Export, WriteAndCloseFailuresAreFailures) {
  TempDir dir;
  StoreFixture fixture;
  // The output must outgrow the write buffer. If it all went out in one write, the case that fails
  // the second write would never trigger.
  for (int i = 0; i < 2000; ++i) {
    fixture.groups.push_back(
        {5, {"/d/" + std::to_string(i) + "a", "/d/" + std::to_string(i) + "b"}});
  }
  HandlePtr store = open_fixture(dir, fixture);
  const std::string out = dir / "out.json";
  const struct {
    const char* what;
    int fail_write_at;
    bool fail_close;
  } cases[] = {
      {"the first write", 1, false},
      {"a later write", 2, false},
      {"a write the close reports", 0, true},
  };
  const StoreSyscalls calls = {failing_write, ::pwrite, ::fsync, failing_close};
  // Counted once the store is open, so a difference at the end can only come from descriptors that
  // failed exports left open.
  const size_t open_before = test::open_fd_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_fail_write_at = c.fail_write_at;
    g_fail_close = c.fail_close;
    // The counter is global and would otherwise carry on from the previous case, so the chosen
    // write number would be missed.
    g_writes = 0;
    test_set_store_syscalls(&calls);
    const int32_t result = mv_export_duplicates(store.get(), "json", out.c_str());
    // The real calls are restored before anything is checked, so the failures touch only the
    // export. The hook was also given a pointer to a local, which must not stay installed after
    // the test.
    test_set_store_syscalls(nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(last_error(store), "cannot write " + out);
  }
  EXPECT_EQ(test::open_fd_count(), open_before);
}
#endif  // MORVAST_TEST_HOOKS

}  // namespace
}  // namespace mv

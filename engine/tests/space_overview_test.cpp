// The overview of a disk-space store: its keys, the totals after removals and the figures kept
// as scanned.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "mv.h"
#include "space_stores.h"

namespace mv {
namespace {

using test::json_member;
using test::SpaceRecords;
using test::TempDir;

// Checks the overview answer of a disk-space store, from its exact text down to single members.
// Most tests write the small scan of two_roots(), open it and read the answer through overview();
// one of them patches the stored bytes first to get an older layout. The last test makes a real
// scan and asks the command-line tool, so that a removal recorded by one command has to show in
// the next.
std::string overview(MvStoreHandle* handle) {
  return test::text_of(handle, mv_space_overview(handle));
}

// /m holds 2 media files and 1 other file in m/sub; /k one document; an extra link and a skip.
SpaceRecords two_roots() {
  SpaceRecords r;
  for (const char* p : {"/m", "/m/sub", "/k"}) r.folder(p);
  r.file("/m/a.mp4", 100);
  r.file("/m/sub/b.jpg", 50);
  r.file("/m/sub/c", 7);
  // Counted as a hard link only: it raises neither the files nor the bytes.
  r.file("/m/sub/again", 7).is_extra_link = true;
  r.file("/k/d.txt", 3);
  r.skip("/k/q", SkipReason::Denied);
  r.errors = 2;
  return r;
}

TEST(SpaceOverview, WritesEveryKeyInOrder) {
  TempDir dir;
  test::HandlePtr handle = test::open_space_store(dir, two_roots());
  ASSERT_NE(handle, nullptr);
  const std::string answer = overview(handle.get());
  // The header keeps seconds and the answer gives milliseconds. Both times are read back from the
  // opened store because they are not set by the test.
  const std::string generated = std::to_string(handle->header.generated_at * 1000);
  const std::string scan_time = std::to_string(handle->header.scan_time_ns);
  // The whole text is compared, so key order counts too. /k comes before /m because folders are
  // sorted, 100 + 50 + 7 + 3 make 160 bytes, and types without files are still listed with zeros.
  EXPECT_EQ(answer,
            "{\"roots\":[\"/k\",\"/m\"],\"generated_at\":" + generated +
                ",\"scan_time_ns\":" + scan_time +
                ",\"volume\":{\"mount\":\"\",\"total\":0,\"free\":0,\"available\":0},"
                "\"files\":4,\"dirs\":3,\"bytes\":160,\"logical\":160,\"dataless_files\":0,"
                "\"dataless_logical\":0,\"hard_links\":1,\"excluded\":0,\"errors\":2,"
                "\"incomplete_dirs\":0,\"removed_count\":0,\"removed_bytes\":0,"
                "\"skipped\":{\"recorded\":true,\"unreadable\":0,\"denied\":1,\"privacy\":0,"
                "\"partial\":0,\"other_volume\":0,\"app_library\":0,\"credentials\":0,"
                "\"excluded\":0},"
                "\"types\":[{\"type\":\"media\",\"bytes\":150,\"files\":2},"
                "{\"type\":\"documents\",\"bytes\":3,\"files\":1},"
                "{\"type\":\"code\",\"bytes\":0,\"files\":0},"
                "{\"type\":\"archives\",\"bytes\":0,\"files\":0},"
                "{\"type\":\"applications\",\"bytes\":0,\"files\":0},"
                "{\"type\":\"system\",\"bytes\":0,\"files\":0},"
                "{\"type\":\"other\",\"bytes\":7,\"files\":1}]}");
}

TEST(SpaceOverview, CorrectsTotalsForRemovalsButKeepsScannedFigures) {
  TempDir dir;
  test::HandlePtr handle = test::open_space_store(dir, two_roots());
  ASSERT_NE(handle, nullptr);
  // Removing one folder takes its contents along: 100 + 50 + 7 = 157 bytes, three files and two
  // folders go, yet it counts as a single removal.
  test::record_removed(handle.get(), {"/m"});
  const std::string answer = overview(handle.get());
  EXPECT_EQ(json_member(answer, "files"), "1");
  EXPECT_EQ(json_member(answer, "dirs"), "1");
  EXPECT_EQ(json_member(answer, "bytes"), "3");
  EXPECT_EQ(json_member(answer, "removed_count"), "1");
  EXPECT_EQ(json_member(answer, "removed_bytes"), "157");
  // The extra link lay inside /m, but this figure stays as scanned, like the errors and the roots.
  EXPECT_EQ(json_member(answer, "hard_links"), "1");
  EXPECT_EQ(json_member(answer, "errors"), "2");
  EXPECT_EQ(json_member(answer, "roots"), "[\"/k\",\"/m\"]") << "the roots as scanned";
  const std::string types = json_member(answer, "types");
  // Starts at the type's name and takes the next files key after it, which works because files
  // follows type inside each object.
  EXPECT_EQ(json_member(types, "files", types.find("media")), "0");
  EXPECT_EQ(json_member(types, "files", types.find("other")), "0");
  EXPECT_EQ(json_member(types, "files", types.find("documents")), "1");
}

TEST(SpaceOverview, ReadsAVersion1SectionAndSaturatesTheTime) {
  TempDir dir;
  const std::string path = dir / "s.mvs";
  ASSERT_EQ(test::write_space_store(path, two_roots()), Error::None);
  std::string bytes = test::read_file(path);
  // A version 1 section is the same tables behind a 256-byte header without the skipped ones.
  const uint64_t section = test::space_section_offset(bytes);
  // Overwrites two neighbouring 32-bit fields of the section header in one copy, the version and
  // the header size.
  const uint32_t v1[2] = {1, 256};
  std::memcpy(bytes.data() + section + offsetof(SpaceSectionHeader, version), v1, sizeof v1);
  // The smallest number of seconds whose milliseconds no longer fit: 9223372036854776 times 1000
  // is just above the 64-bit maximum of 9223372036854775807. The answer has to stop at that
  // maximum instead of wrapping to a negative time.
  const int64_t late = std::numeric_limits<int64_t>::max() / 1000 + 1;
  std::memcpy(bytes.data() + offsetof(StoreHeader, generated_at), &late, sizeof late);
  test::write_file(path, bytes);
  test::HandlePtr handle(mv_store_open(path.c_str(), nullptr));
  ASSERT_NE(handle, nullptr);
  const std::string answer = overview(handle.get());
  // The scan did record a denied entry, but a version 1 section cannot tell of it. "recorded" set
  // to false keeps these zeros from being read as nothing skipped.
  EXPECT_EQ(json_member(answer, "skipped"),
            "{\"recorded\":false,\"unreadable\":0,\"denied\":0,\"privacy\":0,\"partial\":0,"
            "\"other_volume\":0,\"app_library\":0,\"credentials\":0,\"excluded\":0}");
  EXPECT_EQ(json_member(answer, "generated_at"), "9223372036854775807");
  // The query for skipped entries gives an empty list for such a section, not an error.
  EXPECT_EQ(test::text_of(handle.get(), mv_space_skipped(handle.get(), "{}")),
            "{\"items\":[],\"total\":0,\"offset\":0}");
}

TEST(SpaceOverview, RefusesADuplicatesStore) {
  TempDir dir;
  test::HandlePtr handle = test::open_store_bytes(
      dir, test::read_file(test::source_path("engine/tests/fuzz_corpus/empty.mvs")));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(overview(handle.get()), "null: these results are not a disk-space scan");
  // Without a handle there is nowhere to keep a message, so the answer is a plain null.
  EXPECT_EQ(mv_space_overview(nullptr), nullptr);
}

TEST(SpaceOverview, FromTheShellAfterRecordingARemoval) {
  TempDir dir;
  const std::string d = dir / "d";
  test::make_sparse_file(d + "/a/x", 10);
  test::make_sparse_file(d + "/a/b/y", 20);
  const std::string store = dir / "s.mvs";
  test::Context ctx(mv_options_new());
  mv_options_set_mode(ctx.get(), 2);
  ASSERT_EQ(mv_options_add_root(ctx.get(), d.c_str()), 0);
  ASSERT_EQ(mv_scan_to_store(ctx.get(), store.c_str()), 0);
  const std::string mvstore = test::build_path("tools/mvstore/mvstore");
  const std::string query = mvstore + " query " + test::shell_quoted(store) + " space-overview";
  EXPECT_EQ(json_member(test::run_command(query), "removed_count"), "0");
  // The test leaves the files on the disk; only the record changes. It is made by one command and
  // read by another, so it has to outlast the process that wrote it.
  test::run_command(mvstore + " record-removed " + test::shell_quoted(store) + " " +
                    test::shell_quoted(d + "/a"));
  const std::string after = test::run_command(query);
  EXPECT_EQ(json_member(after, "removed_count"), "1");
  EXPECT_EQ(json_member(after, "files"), "0");
  // Of the folders d, a and b, only the root d is left.
  EXPECT_EQ(json_member(after, "dirs"), "1");
}

}  // namespace
}  // namespace mv

// The node objects of the disk-space answers and the listing of a folder's contents that nests
// them, on stores written from hand-made records.
#include "space/space_nodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "space/space_paths.h"
#include "space/space_view.h"
#include "space_stores.h"

namespace mv {
namespace {

using test::json_member;
using test::SpaceRecords;
using test::TempDir;

// Checks how the entries of a folder are ordered, paged, nested and written as JSON. list() opens
// the view of a store, picks one folder or the whole scan as the scope, and has
// write_children_json fill an array; a Listing carries that text and the tally back, and
// names_in() pulls the names out. The nesting budget is a variable of the test that the listing
// counts down through a pointer, so a test can see afterwards how much was used.
struct Listing {
  std::string json;  // the array's elements, in brackets
  ListingTally tally;
};

// The listing of `folder` (none: the whole scan) as write_children_json writes it.
Listing list(MvStoreHandle* handle, std::optional<uint32_t> folder, uint64_t offset, uint64_t limit,
             const NestSpec* nest = nullptr) {
  begin_handle_call(*handle);
  Result<SpaceQueryContext> space = space_view(*handle);
  EXPECT_TRUE(space.ok());
  // The default when no folder is given; a folder id replaces it below.
  FolderScope scope = whole_scan_scope(*space);
  if (folder) {
    const SpaceNode node = handle->space_section_view.node(*folder);
    // The scope gets the counters as corrected for removals, not those stored by the scan, so the
    // listing agrees with what is left.
    Result<FolderScope> s = folder_scope(
        *space, *folder, node, node_counters_after_removals(space->overlay, *folder, node));
    EXPECT_TRUE(s.ok());
    scope = *s;
  }
  ByteBuffer out;
  JsonWriter json(out);
  // write_children_json writes only the elements, so the brackets around them have to come from
  // here.
  json.begin_array();
  Result<ListingTally> tally = write_children_json(*space, json, scope, offset, limit, nest);
  json.end_array();
  EXPECT_TRUE(tally.ok());
  // The buffer ends with this function, so its text is copied into the result.
  return Listing{std::string(out.view()), tally.ok() ? *tally : ListingTally{}};
}

// The "name" values in order of appearance.
std::vector<std::string> names_in(const std::string& json) {
  // The values keep their JSON quotes, and names of nested children would appear too, because the
  // search runs over the whole text.
  std::vector<std::string> names;
  for (size_t at = json.find("\"name\":"); at != std::string::npos;
       at = json.find("\"name\":", at + 1)) {
    names.push_back(json_member(json, "name", at));
  }
  return names;
}

TEST(SpaceNodes, ListsLargestFirstWithFoldersBeforeFilesOnEqualBytes) {
  TempDir dir;
  SpaceRecords r;
  for (const char* p : {"/t", "/t/p", "/t/q", "/t/s"}) r.folder(p);
  r.file("/t/s/in", 10);
  r.file("/t/f2", 10);
  r.file("/t/f1", 10);
  r.file("/t/p/x", 5);
  r.file("/t/q/x", 5);
  r.file("/t/big", 11);
  test::HandlePtr handle = test::open_space_store(dir, r);
  ASSERT_NE(handle, nullptr);
  // The first 0 is the id of /t and not a missing folder; the second is the offset.
  const Listing all = list(handle.get(), 0, 0, 100);
  EXPECT_EQ(names_in(all.json),
            (std::vector<std::string>{"\"big\"", "\"s\"", "\"f1\"", "\"f2\"", "\"p\"", "\"q\""}));
  EXPECT_EQ(all.tally.total, 6u);
  // 11 for big, three times 10 for s, f1 and f2, and twice 5 for p and q make 51.
  EXPECT_EQ(all.tally.listed_bytes, 51u);
  // A page: two passed over, two listed.
  const Listing page = list(handle.get(), 0, 2, 2);
  EXPECT_EQ(names_in(page.json), (std::vector<std::string>{"\"f1\"", "\"f2\""}));
  EXPECT_EQ(page.tally.skipped, 2u);
  // The page passes over big with 11 bytes and s with 10.
  EXPECT_EQ(page.tally.skipped_bytes, 21u);
  // An offset beyond the entries lists nothing; limit 0 passes over nothing.
  const Listing beyond = list(handle.get(), 0, 50, 10);
  EXPECT_EQ(beyond.json, "[]");
  EXPECT_EQ(beyond.tally.skipped, beyond.tally.total);
  const Listing none = list(handle.get(), 0, 3, 0);
  EXPECT_EQ(none.json, "[]");
  // With a limit of 0 the offset of 3 has no effect, but the total is still reported.
  EXPECT_EQ(none.tally.skipped, 0u);
  EXPECT_EQ(none.tally.total, 6u);
}

TEST(SpaceNodes, SharesTheNestingBudgetDepthFirst) {
  TempDir dir;
  SpaceRecords r;
  // Under /n: a (30 bytes, one file), b (20, three files), c (10, two files).
  for (const char* p : {"/n", "/n/a", "/n/b", "/n/c"}) r.folder(p);
  r.file("/n/a/1", 30);
  r.file("/n/b/1", 7);
  r.file("/n/b/2", 7);
  r.file("/n/b/3", 6);
  r.file("/n/c/1", 5);
  r.file("/n/c/2", 5);
  test::HandlePtr handle = test::open_space_store(dir, r);
  ASSERT_NE(handle, nullptr);
  // a takes its whole share of 2 though it has one child; b gets the 1 left; c gets nothing.
  uint64_t budget = 3;
  // Up to 2 children for one folder, the shared budget, and a depth of 2. The budget of 3 runs
  // down as 3 - 2 for a, then 1 - 1 for b.
  const NestSpec nest{2, &budget, 2};
  const Listing l = list(handle.get(), 0, 0, 10, &nest);
  EXPECT_EQ(budget, 0u);
  const size_t a = l.json.find("\"name\":\"a\""), b = l.json.find("\"name\":\"b\""),
               c = l.json.find("\"name\":\"c\"");
  // A failed find gives the largest possible value, so the rising order proves that a and b were
  // found and only c needs its own check. The order also matters below, where each member is read
  // from the start of its object.
  ASSERT_TRUE(a < b && b < c && c != std::string::npos) << l.json;
  EXPECT_EQ(json_member(l.json, "children_rest", a), "{\"count\":0,\"bytes\":0}");
  // b lists one file of 7 bytes; the 7 and 6 byte files left over make 13.
  EXPECT_EQ(json_member(l.json, "children_rest", b), "{\"count\":2,\"bytes\":13}");
  // c is the last object, so searching from there covers nothing else. The closing quote in the
  // key keeps children_rest from matching.
  EXPECT_EQ(l.json.find("\"children\"", c), std::string::npos) << l.json;
  // Nested objects do not nest further at depth 2, and depth 1 never nests.
  EXPECT_EQ(json_member(l.json, "children", a).find("children"), std::string::npos);
  uint64_t more = 100;
  const NestSpec flat{16, &more, 1};
  EXPECT_EQ(list(handle.get(), 0, 0, 10, &flat).json.find("children"), std::string::npos);
  // At depth 1 the budget must stay untouched, however large the share.
  EXPECT_EQ(more, 100u);
}

TEST(SpaceNodes, AFolderEmptiedByRemovalsStillNests) {
  TempDir dir;
  SpaceRecords r;
  for (const char* p : {"/r", "/r/e", "/r/e/f"}) r.folder(p);
  r.file("/r/e/f/x", 3);
  r.file("/r/e/g", 4);
  test::HandlePtr handle = test::open_space_store(dir, r);
  ASSERT_NE(handle, nullptr);
  // Takes away everything in /r/e, a folder with 3 bytes and a file with 4, but not /r/e itself.
  test::record_removed(handle.get(), {"/r/e/f", "/r/e/g"});
  uint64_t budget = 10;
  const NestSpec nest{5, &budget, 3};
  const Listing l = list(handle.get(), 0, 0, 10, &nest);
  // An empty array means that the folder was opened and has nothing left. A folder that got no
  // budget has no children key at all, so the two cases can be told apart.
  EXPECT_EQ(json_member(l.json, "children"), "[]");
  EXPECT_EQ(json_member(l.json, "children_rest"), "{\"count\":0,\"bytes\":0}");
  EXPECT_EQ(json_member(l.json, "bytes"), "0");
}

TEST(SpaceNodes, WritesEachKeyOfFileFolderAndWholeScanObjects) {
  TempDir dir;
  SpaceRecords r;
  for (const char* p : {"/r", "/r/m", "/r/\xff"}) r.folder(p);
  // A negative time and a time of 0 are both written as 0. Later times go from seconds to
  // milliseconds, 1700000000 becoming 1700000000000.
  r.file("/r/old.txt", 40).mtime = -5;
  r.file("/r/zero.txt", 30).mtime = 0;
  FileRecord& linked = r.file("/r/new.mp4", 20);
  linked.mtime = 1700000000;
  linked.identity.link_count = 2;
  r.file("/r/m/cloud", 5000).dataless = true;
  // Neither name is valid UTF-8, so JSON shows each bad byte as U+FFFD, the bytes EF BF BD.
  r.file("/r/\xff/\xfe", 1);
  // This entry is why m is written as protected, and the whole scan with it.
  r.skip("/r/m/mnt", SkipReason::OtherVolume, true);
  test::HandlePtr handle = test::open_space_store(dir, r);
  ASSERT_NE(handle, nullptr);
  const std::string l = list(handle.get(), 0, 0, 10).json;
  // The entire text is pinned, so a new, renamed or moved key shows up here. Files and folders are
  // numbered apart: new.mp4 and the folder "\xff" both have id 2, and only the kind tells them
  // apart.
  EXPECT_EQ(l,
            "[{\"kind\":\"file\",\"id\":0,\"name\":\"old.txt\",\"path\":\"/r/old.txt\","
            "\"bytes\":40,\"logical\":40,\"files\":1,\"dirs\":0,\"type\":\"documents\","
            "\"mtime\":0,\"incomplete\":false,\"dataless\":0,\"hard_linked\":false,"
            "\"protected\":false,\"root\":false},"
            "{\"kind\":\"file\",\"id\":1,\"name\":\"zero.txt\",\"path\":\"/r/zero.txt\","
            "\"bytes\":30,\"logical\":30,\"files\":1,\"dirs\":0,\"type\":\"documents\","
            "\"mtime\":0,\"incomplete\":false,\"dataless\":0,\"hard_linked\":false,"
            "\"protected\":false,\"root\":false},"
            "{\"kind\":\"file\",\"id\":2,\"name\":\"new.mp4\",\"path\":\"/r/new.mp4\","
            "\"bytes\":20,\"logical\":20,\"files\":1,\"dirs\":0,\"type\":\"media\","
            "\"mtime\":1700000000000,\"incomplete\":false,\"dataless\":0,\"hard_linked\":true,"
            "\"protected\":false,\"root\":false},"
            "{\"kind\":\"dir\",\"id\":2,\"name\":\"\xef\xbf\xbd\",\"path\":\"/r/\xef\xbf\xbd\","
            "\"bytes\":1,\"logical\":1,\"files\":1,\"dirs\":0,\"type\":\"other\","
            "\"mtime\":0,\"incomplete\":false,\"dataless\":0,\"hard_linked\":false,"
            "\"protected\":false,\"root\":false},"
            "{\"kind\":\"dir\",\"id\":1,\"name\":\"m\",\"path\":\"/r/m\","
            "\"bytes\":0,\"logical\":5000,\"files\":1,\"dirs\":0,\"type\":\"other\","
            "\"mtime\":0,\"incomplete\":false,\"dataless\":1,\"hard_linked\":false,"
            "\"protected\":true,\"root\":false}]");
  const std::string m = list(handle.get(), 1, 0, 10).json;
  EXPECT_EQ(json_member(m, "dataless"), "1") << "a file's flag as a number";
  EXPECT_EQ(json_member(m, "bytes"), "0");

  Result<SpaceQueryContext> space = space_view(*handle);
  ASSERT_TRUE(space.ok());
  ByteBuffer out;
  JsonWriter json(out);
  // The sums are 40 + 30 + 20 + 1 + 0 = 91 bytes and 91 + 5000 = 5091 logical, and the 3 dirs
  // include the root. The type is documents because those files hold 70 of the 91 bytes. No folder
  // stands for the whole scan, so its id is null.
  ASSERT_EQ(write_whole_scan_json(*space, json, sum_root_counters(*space)), Error::None);
  EXPECT_EQ(out.view(),
            "{\"kind\":\"all\",\"id\":null,\"name\":\"\",\"path\":\"\",\"bytes\":91,"
            "\"logical\":5091,\"files\":5,\"dirs\":3,\"type\":\"documents\",\"mtime\":0,"
            "\"incomplete\":false,\"dataless\":1,\"hard_linked\":false,\"protected\":true,"
            "\"root\":false}");
}

}  // namespace
}  // namespace mv

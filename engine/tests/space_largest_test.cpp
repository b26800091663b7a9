// The largest-items query: files from the stored index or one pass, folders without their
// wrappers, removals, and its request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mv.h"
#include "space_stores.h"

namespace mv {
namespace {

using test::json_member;
using test::SpaceRecords;
using test::TempDir;

// Tests the largest-items query through its C entry point and compares the JSON text that comes
// back. Each test records folders and files by hand, opens them as a store and sends requests
// through largest(), while names_of() and items_of() reduce an answer to its names or a count.
// Removals are recorded on the open handle, so the order inside a test matters: a query before
// record_removed sees the scan as written, one after it sees what is left.
std::string largest(MvStoreHandle* handle, const std::string& request) {
  return test::text_of(handle, mv_space_largest(handle, request.c_str()));
}

// Each name keeps its JSON quotes and is followed by a space, so two items read as "a" "b" with a
// trailing space, and an answer without names gives an empty string.
std::string names_of(const std::string& answer) {
  std::string names;
  for (size_t at = answer.find("\"name\":"); at != std::string::npos;
       at = answer.find("\"name\":", at + 1)) {
    names += json_member(answer, "name", at) + " ";
  }
  return names;
}

size_t items_of(const std::string& answer) {
  size_t n = 0;
  // The answer opens with its own kind key, whose quote stands at index 1; starting at 2 passes
  // over it, so only the items are counted.
  for (size_t at = answer.find("\"kind\":\"", 2); at != std::string::npos;
       at = answer.find("\"kind\":\"", at + 1)) {
    ++n;
  }
  return n;
}

TEST(SpaceLargest, LeavesOutFoldersThatOnlyWrapOne) {
  TempDir dir;
  SpaceRecords r;
  // /w/p: 95 bytes in p/s and 5 of its own; /w/q: 89 in q/t and 11 of its own.
  for (const char* path : {"/w", "/w/p", "/w/p/s", "/w/q", "/w/q/t", "/v"}) r.folder(path);
  // Both p and q total 100 bytes. p is left out because s alone holds 95 of them, while q stays
  // because t holds just 89, so the folders rank q 100, s 95, t 89.
  r.file("/w/p/s/a", 95);
  r.file("/w/p/b", 5);
  r.file("/w/q/t/a", 89);
  r.file("/w/q/b", 11);
  r.file("/v/big.mp4", 1000);
  test::HandlePtr handle = test::open_space_store(dir, r);
  ASSERT_NE(handle, nullptr);
  // Folders are numbered in path order, /v 0, /w 1, /w/p 2, so node 2 asks for the files below
  // /w/p. The rows also show that a kind may be a number, that a limit may be a string, and that a
  // type does not filter folders.
  const struct {
    const char* request;
    const char* names;
  } cases[] = {
      {R"({"kind":"folders"})", "\"q\" \"s\" \"t\" "},  // roots never
      {R"({"kind":1,"type":"media"})", "\"q\" \"s\" \"t\" "},
      {R"({"kind":"folders","path":"/w/q"})", "\"t\" "},  // never the target itself
      {R"({"kind":"folders","limit":0})", ""},
      {R"({"limit":0})", ""},
      {R"({})", "\"big.mp4\" \"a\" \"a\" \"b\" \"b\" "},
      {R"({"type":"other","limit":"2"})", "\"a\" \"a\" "},
      {R"({"node":2})", "\"a\" \"b\" "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_of(json_member(largest(handle.get(), c.request), "items")), c.names)
        << c.request;
  }
  EXPECT_EQ(json_member(largest(handle.get(), R"({"kind":1})"), "kind"), "\"folders\"");
  // Without t, q falls from 100 bytes to 11 and ranks behind s with its 95; p is still left out.
  test::record_removed(handle.get(), {"/w/q/t"});
  EXPECT_EQ(names_of(largest(handle.get(), R"({"kind":"folders"})")), "\"s\" \"q\" ")
      << "q after its sub-folder went: 11 bytes of its own";
}

TEST(SpaceLargest, FillsFromEveryFileWhenRemovalsEmptiedTheIndex) {
  TempDir dir;
  SpaceRecords r;
  r.folder("/a");
  r.folder("/b");
  for (int i = 1; i <= 1500; ++i) r.file("/a/f" + std::to_string(i), i);
  r.file("/b/even", 700);  // equal to /a/f700: the lower file index first
  test::HandlePtr handle = test::open_space_store(dir, r);
  ASSERT_NE(handle, nullptr);
  // A limit above 200 is cut to 200 items instead of being refused.
  EXPECT_EQ(items_of(largest(handle.get(), R"({"limit":500})")), 200u);
  EXPECT_EQ(names_of(largest(handle.get(), R"({"limit":2})")), "\"f1500\" \"f1499\" ");
  test::record_removed(handle.get(), {"/a/f1500"});
  EXPECT_EQ(names_of(largest(handle.get(), R"({"limit":1})")), "\"f1499\" ");
  // Every indexed file removed: the list comes from a pass over the rest.
  std::vector<std::string> indexed;
  // f1500 is already recorded as removed, so this batch names it a second time. Everything above
  // 500 bytes goes, which leaves f500 as the largest file.
  for (int i = 501; i <= 1500; ++i) indexed.push_back("/a/f" + std::to_string(i));
  indexed.push_back("/b/even");
  test::record_removed(handle.get(), indexed);
  EXPECT_EQ(names_of(largest(handle.get(), R"({"limit":3})")), "\"f500\" \"f499\" \"f498\" ");
}

TEST(SpaceLargest, ListsEqualFilesByIndexAndAnswersAOneRootScanLikeTheWhole) {
  TempDir dir;
  SpaceRecords r;
  for (const char* path : {"/r", "/r/x", "/r/y"}) r.folder(path);
  // b is recorded before a, but file indices follow folder order: top is 0, a is 1 and b is 2. The
  // tie at 10 bytes therefore puts a first.
  r.file("/r/y/b", 10);
  r.file("/r/x/a", 10);
  r.file("/r/top", 3);
  test::HandlePtr handle = test::open_space_store(dir, r);
  ASSERT_NE(handle, nullptr);
  const std::string one_root = largest(handle.get(), "{}");
  EXPECT_EQ(names_of(one_root), "\"a\" \"b\" \"top\" ");
  // The whole text is compared, so asking for the only root by id may not differ in any key from
  // asking for the whole scan.
  EXPECT_EQ(one_root, largest(handle.get(), R"({"node":0})"));
  test::record_removed(handle.get(), {"/r/x/a"});
  EXPECT_EQ(names_of(largest(handle.get(), "{}")), "\"b\" \"top\" ");
}

TEST(SpaceLargest, RefusesUnreadableRequestsAndDuplicatesStores) {
  TempDir dir;
  SpaceRecords r;
  r.folder("/r");
  test::HandlePtr handle = test::open_space_store(dir, r);
  ASSERT_NE(handle, nullptr);
  // One request for each way to be refused: a kind number out of range, an unknown kind or type
  // name, a type given as a number, a negative limit and a null kind. A null type is different and
  // counts as no filter, as the check after the loop shows.
  for (const char* request : {R"({"kind":2})", R"({"kind":"dirs"})", R"({"type":"videos"})",
                              R"({"type":7})", R"({"limit":-3})", R"({"kind":null})"}) {
    EXPECT_EQ(largest(handle.get(), request), "null: largest-items query is not valid JSON")
        << request;
  }
  EXPECT_EQ(largest(handle.get(), R"({"type":null,"kind":"files"})"),
            "{\"kind\":\"files\",\"items\":[]}");
  // This store opens without trouble, but it holds duplicates, so the query refuses it with a
  // message of its own.
  test::HandlePtr duplicates = test::open_store_bytes(
      dir, test::read_file(test::source_path("engine/tests/fuzz_corpus/empty.mvs")));
  ASSERT_NE(duplicates, nullptr);
  EXPECT_EQ(largest(duplicates.get(), "{}"), "null: these results are not a disk-space scan");
}

}  // namespace
}  // namespace mv

// The folder-contents query: the folder view with nesting, the type and size views with their
// groups, paging, and its request.
#include <gtest/gtest.h>

#include <string>

#include "mv.h"
#include "space_stores.h"

namespace mv {
namespace {

using test::json_member;
using test::SpaceRecords;
using test::TempDir;

// Gives the answer's JSON, or for a refused request "null: " and the error text, so the tests
// compare both outcomes as plain strings.
std::string children(MvStoreHandle* handle, const std::string& request) {
  return test::text_of(handle, mv_space_children(handle, request.c_str()));
}

// The group keys of an answer, in order.
std::string group_keys(const std::string& answer) {
  // Each key keeps its JSON quotes and is followed by a space, as in "\"media\" \"code\" ". An
  // answer without "groups" gives an empty string, because a search that starts at npos finds
  // nothing.
  std::string keys;
  const size_t groups = answer.find("\"groups\":");
  for (size_t at = answer.find("{\"key\":", groups); at != std::string::npos;
       at = answer.find("{\"key\":", at + 1)) {
    keys += json_member(answer, "key", at) + " ";
  }
  return keys;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// /c holds g.iso (1 GiB), s1 (1 MiB - 1), s2 (1 MiB), a/ with code, media and other files, and
// b/bb/f; /d is a second root.
SpaceRecords tree() {
  // The sizes sit on both sides of the band edges. The bytes under /c add up to 1075839605, the
  // figure expected when nothing of it is listed.
  SpaceRecords r;
  // The order matters: the tests address folders by ids that follow it, with /c as 0, /c/b as 2
  // and /c/b/bb as 3.
  for (const char* p : {"/c", "/c/a", "/c/b", "/c/b/bb", "/d"}) r.folder(p);
  r.file("/c/g.iso", 1073741824);
  r.file("/c/s1", 1048575);
  r.file("/c/s2", 1048576);
  r.file("/c/a/x.cpp", 100);
  r.file("/c/a/y.mp4", 500);
  r.file("/c/a/z", 10);
  r.file("/c/b/bb/f", 20);
  r.file("/d/e.txt", 7);
  return r;
}

TEST(SpaceChildren, AnswersEachViewAsAsked) {
  TempDir dir;
  test::HandlePtr handle = test::open_space_store(dir, tree());
  ASSERT_NE(handle, nullptr);
  // Type groups come by falling bytes and count files of the whole subtree. Size groups go from
  // the largest band down whatever they hold: "1m_10m" (1048576 bytes) precedes "under_1m"
  // (1049205). In the folder view "group" has no effect: with limit 1, g.iso is listed and
  // 1075839605 - 1073741824 = 2097781 bytes remain in 4 children.
  const struct {
    const char* request;
    const char* keys;  // the groups written
    const char* check_key;
    const char* check_value;  // of the first member with that key after "groups"
  } cases[] = {
      {R"({"node":0})", "\"all\" ", "by", "\"folder\""},
      {R"({"node":0,"limit":0})", "\"all\" ", "rest", "{\"count\":5,\"bytes\":1075839605}"},
      {R"({"node":0,"by":"type"})", "\"archives\" \"other\" \"media\" \"code\" ", "files", "1"},
      {R"({"node":0,"by":1})", "\"archives\" \"other\" \"media\" \"code\" ", "by", "\"type\""},
      {R"({"node":0,"by":"1"})", "\"archives\" \"other\" \"media\" \"code\" ", "by", "\"type\""},
      {R"({"node":0,"by":"size"})", "\"over_1g\" \"1m_10m\" \"under_1m\" ", "files", "1"},
      {R"({"node":0,"by":"type","per_group":0})", "\"archives\" \"other\" \"media\" \"code\" ",
       "items", "[]"},
      {R"({"node":0,"by":"type","group":"code"})", "\"code\" ", "items", nullptr},
      {R"({"node":2,"by":"type","group":"code"})", "", "by", "\"type\""},
      {R"({"node":0,"by":"type","offset":3})", "\"archives\" \"other\" \"media\" \"code\" ", "rest",
       "{\"count\":0,\"bytes\":0}"},
      {R"({"node":0,"group":"code","limit":1})", "\"all\" ", "rest",
       "{\"count\":4,\"bytes\":2097781}"},
  };
  for (const auto& c : cases) {
    const std::string answer = children(handle.get(), c.request);
    EXPECT_EQ(group_keys(answer), c.keys) << c.request << "\n" << answer;
    // A null value marks a row that checks its group keys alone.
    if (c.check_value != nullptr) {
      // "by" is looked up from the start of the answer, the other keys from "groups" on, so that
      // they come from the first group.
      const size_t groups = c.check_key == std::string("by") ? 0 : answer.find("\"groups\":");
      EXPECT_EQ(json_member(answer, c.check_key, groups), c.check_value) << c.request;
    }
  }
  // Bands: 1073741824 is over 1 GiB, 1048575 under 1 MiB, 1048576 from 1 MiB.
  const std::string sizes = children(handle.get(), R"({"node":0,"by":"size"})");
  // The search starts at the band's key, so the name found is its first item. For "under_1m" that
  // is s1, the largest of several files there.
  EXPECT_EQ(json_member(sizes, "name", sizes.find("{\"key\":\"over_1g\"")), "\"g.iso\"");
  EXPECT_EQ(json_member(sizes, "name", sizes.find("{\"key\":\"1m_10m\"")), "\"s2\"");
  EXPECT_EQ(json_member(sizes, "name", sizes.find("{\"key\":\"under_1m\"")), "\"s1\"");
  // The rest of a group with everything listed is empty; of one with nothing listed, all.
  const std::string none = children(handle.get(), R"({"node":0,"by":"type","per_group":0})");
  // The group "other" takes s1, s2, z and f from three folders: 1048575 + 1048576 + 10 + 20 =
  // 2097181 bytes.
  EXPECT_EQ(json_member(none, "rest", none.find("{\"key\":\"other\"")),
            "{\"count\":4,\"bytes\":2097181}");
}

TEST(SpaceChildren, WritesTheNodeTypesAndTrail) {
  TempDir dir;
  test::HandlePtr handle = test::open_space_store(dir, tree());
  ASSERT_NE(handle, nullptr);
  const std::string bb = children(handle.get(), R"({"path":"/c/b/bb"})");
  // The trail runs from the root down to the folder asked for and includes that folder.
  EXPECT_EQ(json_member(bb, "trail"),
            "[{\"id\":0,\"name\":\"/c\"},{\"id\":2,\"name\":\"b\"},{\"id\":3,\"name\":\"bb\"}]");
  // Types without a byte are written too, in a fixed order. The file f has no extension and counts
  // as "other".
  EXPECT_EQ(json_member(bb, "types"),
            "[{\"type\":\"media\",\"bytes\":0},{\"type\":\"documents\",\"bytes\":0},"
            "{\"type\":\"code\",\"bytes\":0},{\"type\":\"archives\",\"bytes\":0},"
            "{\"type\":\"applications\",\"bytes\":0},{\"type\":\"system\",\"bytes\":0},"
            "{\"type\":\"other\",\"bytes\":20}]");
  EXPECT_EQ(json_member(json_member(bb, "node"), "path"), "\"/c/b/bb\"");
  // Without a depth the items carry no "children" member, and json_member reports the absent key
  // in this form.
  EXPECT_EQ(json_member(bb, "children"), "(missing children)");
  const std::string whole = children(handle.get(), "{}");
  EXPECT_EQ(json_member(whole, "trail"), "[]");
  // The first 30 characters end right after the "name" key, so the test does not depend on the
  // name shown for the whole.
  EXPECT_EQ(json_member(whole, "node").substr(0, 30), "{\"kind\":\"all\",\"id\":null,\"name\"");
  EXPECT_EQ(json_member(json_member(whole, "items"), "name"), "\"/c\"") << "the roots listed";
}

TEST(SpaceChildren, ClampsTheDepthOfNesting) {
  TempDir dir;
  test::HandlePtr handle = test::open_space_store(dir, tree());
  ASSERT_NE(handle, nullptr);
  const std::string flat = children(handle.get(), R"({"node":0,"depth":0})");
  // Depth 0 is raised to the default depth, which lists one level and nests nothing.
  EXPECT_EQ(flat, children(handle.get(), R"({"node":0})"));
  EXPECT_EQ(count_of(flat, "\"children\""), 0u);
  const std::string deep = children(handle.get(), R"({"node":0,"depth":9})");
  EXPECT_EQ(deep, children(handle.get(), R"({"node":0,"depth":3})"));
  // a and b nest (depth 2), and bb inside b once more (depth 3).
  EXPECT_EQ(count_of(deep, "\"children\""), 3u) << deep;
  EXPECT_EQ(count_of(children(handle.get(), R"({"node":0,"depth":2})"), "\"children\""), 2u);
}

TEST(SpaceChildren, RefusesUnreadableRequestsAndRemovedTargets) {
  TempDir dir;
  test::HandlePtr handle = test::open_space_store(dir, tree());
  ASSERT_NE(handle, nullptr);
  // A depth of 9 is clamped, but 256 is refused. View names are case-sensitive, and "by" accepts
  // the number 1 but not 3. A repeated key spoils the request even when both values agree.
  for (const char* request : {R"({"depth":256})", R"({"by":"Folder"})", R"({"by":3})",
                              R"({"limit":1,"limit":1})", R"({"node":-1})", R"({"group":5})"}) {
    EXPECT_EQ(children(handle.get(), request), "null: disk-space query is not valid JSON")
        << request;
  }
  test::record_removed(handle.get(), {"/c/b"});
  EXPECT_EQ(children(handle.get(), R"({"path":"/c/b"})"),
            "null: that folder is not in these results (or was removed)");
  // With /c/b gone, its parent lists the other children and does not count the folder in "rest"
  // either.
  const std::string c = children(handle.get(), R"({"node":0})");
  EXPECT_EQ(json_member(c, "rest"), "{\"count\":0,\"bytes\":0}");
  EXPECT_EQ(count_of(c, "\"name\":\"b\""), 0u) << "a removed folder is never listed";
}

}  // namespace
}  // namespace mv

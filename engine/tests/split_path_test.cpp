/*
 * Checks that a path cut into a prefix and a name behaves as the one string its parts make. The
 * first test cuts whole paths, the second joins parts from separate buffers, and the third
 * compares pairs of parts against std::string's own ordering. The SplitPath objects view strings
 * held by the tests, so those strings must outlive them.
 */
#include "scan/split_path.h"

#include <compare>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mv {
namespace {

TEST(SplitPath, SplitsAfterTheLastSlashAndJoinsBack) {
  // The folder is the prefix without its trailing slashes, except that a prefix of slashes alone
  // gives "/": "/a/" becomes "/a" and "//" becomes "/".
  const struct {
    const char* path;
    const char* prefix;
    const char* name;
    const char* folder;
  } cases[] = {
      {"/a/b", "/a/", "b", "/a"}, {"/x", "/", "x", "/"}, {"b", "", "b", ""},
      {"//x", "//", "x", "/"},    {"/a/", "/a/", "", "/a"}, {"", "", "", ""},
      {"/", "/", "", "/"},
  };
  for (const auto& c : cases) {
    const std::string text = c.path;
    const SplitPath p(text);
    EXPECT_EQ(p.prefix(), c.prefix) << c.path;
    EXPECT_EQ(p.name(), c.name) << c.path;
    EXPECT_EQ(p.folder(), c.folder) << c.path;
    EXPECT_EQ(p.size(), text.size()) << c.path;
    EXPECT_EQ(p.empty(), text.empty()) << c.path;
    // Views of the given bytes, not copies.
    EXPECT_EQ(p.prefix().data(), text.data()) << c.path;
    EXPECT_EQ(p.name().data(), text.data() + p.prefix().size()) << c.path;
    EXPECT_EQ(p.str(), text);
    std::string appended = "[";
    p.append_to(appended);
    EXPECT_EQ(appended, "[" + text);
    std::ostringstream printed;
    printed << p;
    EXPECT_EQ(printed.str(), text);
  }
}

TEST(SplitPath, PartsHeldApartJoinWithNothingBetween) {
  const std::string folder = "/home/u/";
  const std::string name = "f.txt";
  const SplitPath p(folder, name);
  EXPECT_EQ(p.str(), "/home/u/f.txt");
  EXPECT_EQ(p.folder(), "/home/u");
  char out[32];
  std::memset(out, '#', sizeof out);
  // The count is 8 bytes of folder plus 5 of name, and the '#' after them shows that no
  // terminating null is written.
  EXPECT_EQ(p.copy_to(out), 13u);
  EXPECT_EQ(std::string(out, 14), "/home/u/f.txt#");
  EXPECT_EQ(p, "/home/u/f.txt");
  EXPECT_EQ(p, SplitPath("/home/u/f.txt"));
}

// Every pair orders, and is equal, exactly as the joined paths compare as strings, whatever
// the cut and whether the parts lie side by side.
TEST(SplitPath, OrdersAsTheJoinedBytes) {
  // Three of these join to "/a/b" from different cuts, so equality cannot depend on the cut. Bytes
  // from 0x80 up must sort after 0x7f, which they would not if char were compared as signed.
  const struct {
    const char* prefix;
    const char* name;
  } parts[] = {
      {"/a/", "b"},  {"/a/b", ""},  {"", "/a/b"},  {"/a/b/", "c"}, {"/a/", "b/c"},
      {"/a/", "bc"}, {"/a.", "b"},  {"/a", "!"},   {"/a/", ""},    {"/a", ""},
      {"/a/", "\xff"}, {"/a\xff", ""}, {"/", "a"}, {"/", ""},      {"", ""},
      {"/a/", "b\x01"}, {"/a/b", "\x7f"}, {"/a/b", "\x80"}, {"/ab/", "c"},
  };
  std::vector<std::string> prefixes, names;  // separate buffers: never contiguous
  for (const auto& p : parts) {
    prefixes.emplace_back(p.prefix);
    names.emplace_back(p.name);
  }
  for (size_t i = 0; i < std::size(parts); ++i) {
    const SplitPath x(prefixes[i], names[i]);
    const std::string xs = prefixes[i] + names[i];
    for (size_t j = 0; j < std::size(parts); ++j) {
      const SplitPath y(prefixes[j], names[j]);
      const std::string ys = prefixes[j] + names[j];
      const std::strong_ordering want = xs <=> ys;
      EXPECT_EQ(x <=> y, want) << xs << " vs " << ys;
      EXPECT_EQ(x == y, xs == ys) << xs << " vs " << ys;
      EXPECT_EQ(x <=> std::string_view(ys), want) << xs << " vs " << ys;
      EXPECT_EQ(x == std::string_view(ys), xs == ys) << xs << " vs " << ys;
      EXPECT_EQ(x < ys, xs < ys) << xs << " vs " << ys;
      EXPECT_EQ(std::string_view(ys) < x, ys < xs) << xs << " vs " << ys;
    }
  }
}

}  // namespace
}  // namespace mv

// Naming folders and files of a disk-space scan: the target of a query by id or path, the
// exact match of a path, rebuilt paths and the lossy second match.
#include "space/space_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "space/space_view.h"
#include "space_stores.h"

namespace mv {
namespace {

using test::SpaceRecords;
using test::TempDir;

// Checks how a folder or file of a scan is found by id or by path. target_of() squeezes the result
// of resolve_space_target into one number so that expectations fit in a table, and path_of() goes
// the other way, from an id to its path. Folder ids are positions in sorted order, so the numbers
// in the tests follow from the paths. The last test holds find_space_nodes, which takes many paths
// at once, to the answers of find_space_node.
constexpr uint32_t kWhole = 0xFFFFFFFF;  // the whole scan, in the tables below
constexpr uint32_t kNotFound = 0xFFFFFFFE;

uint32_t target_of(MvStoreHandle* handle, std::optional<uint32_t> node,
                   std::optional<std::string_view> path) {
  Result<SpaceQueryContext> space = space_view(*handle);
  EXPECT_TRUE(space.ok());
  Result<SpaceTarget> target = resolve_space_target(*space, node, path);
  // Any error other than NotFound becomes a number that no test expects, so it cannot pass for a
  // missing folder.
  if (!target) return target.error() == Error::NotFound ? kNotFound : 0xDEAD;
  // A target without a folder stands for the whole scan.
  return target->folder.value_or(kWhole);
}

std::string path_of(MvStoreHandle* handle, uint64_t folder) {
  Result<std::string_view> path = space_node_path(handle->space_section_view, heap(), folder);
  if (!path) return "(error)";
  // The path is memory from the heap that the caller has to give back, so it is copied before it
  // is freed.
  const std::string copy(*path);
  free_bytes(heap(), *path);
  return copy;
}

TEST(SpaceTarget, ResolvesIdsAndPaths) {
  TempDir dir;
  // A scan of "/": / (0), /home (1), /home/u (2), /usr (3), /usr/bin (4) with the file ls.
  SpaceRecords r;
  for (const char* p : {"/", "/usr", "/usr/bin", "/home", "/home/u"}) r.folder(p);
  r.file("/usr/bin/ls", 10);
  test::HandlePtr handle = test::open_space_store(dir, r);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(path_of(handle.get(), 3), "/usr");
  EXPECT_EQ(path_of(handle.get(), 4), "/usr/bin");
  EXPECT_EQ(path_of(handle.get(), 0), "/");
  // One trailing slash is accepted, as in "/home/u/", but a doubled slash is not, and upper and
  // lower case differ. The ids run from 0 to 4, so 5 names nothing. With neither id nor path, a
  // scan with a single root answers with that root.
  const struct {
    std::optional<uint32_t> node;
    std::optional<std::string_view> path;
    uint32_t target;
  } cases[] = {
      {std::nullopt, "/", 0},
      {std::nullopt, "/usr", 3},
      {std::nullopt, "/home/u/", 2},
      {std::nullopt, "/home/u", 2},
      {std::nullopt, "//", kNotFound},
      {std::nullopt, "/usr//bin", kNotFound},
      {std::nullopt, "/usr/bin/ls", kNotFound},  // a file is no target
      {std::nullopt, "/USR", kNotFound},
      {std::nullopt, "", kNotFound},
      {4, "/home", 4},  // the id decides alone
      {5, std::nullopt, kNotFound},
      {std::nullopt, std::nullopt, 0},  // one root
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_of(handle.get(), c.node, c.path), c.target)
        << c.node.value_or(999) << " " << c.path.value_or("(none)");
  }
  // The same path that is refused as a target is found here, reported as a file.
  Result<SpaceMatch> file = find_space_node(handle->space_section_view, "/usr/bin/ls");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->kind, SpaceMatch::Kind::File);
  EXPECT_EQ(file->index, 0u);
}

TEST(SpaceTarget, MatchesRootsOnComponentBoundariesAndFilesOnlyLast) {
  TempDir dir;
  // Roots /data/x (0) with y (1), and /r (2) with the file a.txt and the folder b (3).
  SpaceRecords r;
  for (const char* p : {"/data/x", "/data/x/y", "/r", "/r/b"}) r.folder(p);
  r.file("/r/a.txt", 5);
  test::HandlePtr handle = test::open_space_store(dir, r);
  ASSERT_NE(handle, nullptr);
  // "/data/xy" starts with the text of the root "/data/x", but the next character is not a slash,
  // so it does not match. A file matches only as the last component. Unlike the target above, this
  // lookup does not accept a trailing slash.
  const struct {
    std::string_view path;
    SpaceMatch::Kind kind;
    uint64_t index;
  } cases[] = {
      {"/data/xy", SpaceMatch::Kind::Nothing, 0},   {"/data/x/y", SpaceMatch::Kind::Folder, 1},
      {"/data/x", SpaceMatch::Kind::Folder, 0},     {"/r/a.txt", SpaceMatch::Kind::File, 0},
      {"/r/a.txt/x", SpaceMatch::Kind::Nothing, 0}, {"/r/b", SpaceMatch::Kind::Folder, 3},
      {"/r/b/", SpaceMatch::Kind::Nothing, 0},
  };
  for (const auto& c : cases) {
    Result<SpaceMatch> m = find_space_node(handle->space_section_view, c.path);
    ASSERT_TRUE(m.ok()) << c.path;
    EXPECT_EQ(m->kind, c.kind) << c.path;
    // The index is checked only where something was found.
    if (c.kind != SpaceMatch::Kind::Nothing) {
      EXPECT_EQ(m->index, c.index) << c.path;
    }
  }
  // With several roots there is no single folder to fall back on.
  EXPECT_EQ(target_of(handle.get(), std::nullopt, std::nullopt), kWhole) << "two roots";
  // A folder inside a removed one is gone by id and by path.
  test::record_removed(handle.get(), {"/data/x"});
  EXPECT_EQ(target_of(handle.get(), 1, std::nullopt), kNotFound);
  EXPECT_EQ(target_of(handle.get(), std::nullopt, "/data/x/y"), kNotFound);
  // Removing folders 0 and 1 does not renumber the rest, so /r/b keeps its id 3.
  EXPECT_EQ(target_of(handle.get(), std::nullopt, "/r/b"), 3u);
}

TEST(SpaceTarget, FindsANameThatIsNotUtf8ByItsShownForm) {
  TempDir dir;
  SpaceRecords r;
  for (const char* p : {"/r", "/r/\xff", "/r/\xff/k", "/r/\xef\xbf\xbd"}) r.folder(p);
  test::HandlePtr handle = test::open_space_store(dir, r);
  ASSERT_NE(handle, nullptr);
  // Folder order puts "\xef\xbf\xbd" (1) before "\xff" (2); the real U+FFFD wins its own path.
  EXPECT_EQ(target_of(handle.get(), std::nullopt, "/r/\xef\xbf\xbd/k"), 3u);
  EXPECT_EQ(target_of(handle.get(), std::nullopt, "/r/\xef\xbf\xbd"), 1u);
  EXPECT_EQ(target_of(handle.get(), std::nullopt, "/r/\xef\xbf\xbd/z"), kNotFound);
}

TEST(FindSpaceNodes, AnswersAsEachPathMatchedOnItsOwn) {
  TempDir dir;
  SpaceRecords r;
  r.folder("/r");
  for (int i = 0; i < 70; ++i) r.folder("/r/d" + std::to_string(i));
  r.folder("/r/d3/in");
  // Sizes repeat from 0 to 6, so files are stored in an order unlike that of their names and with
  // many ties.
  for (int i = 0; i < 100; ++i) r.file("/r/f" + std::to_string(i), i % 7);
  r.file("/r/d3/in/x", 1);
  test::HandlePtr handle = test::open_space_store(dir, r);
  ASSERT_NE(handle, nullptr);
  const SpaceView& view = handle->space_section_view;
  // Starts with the odd forms: a trailing and a doubled slash, a path that goes on below a file,
  // and an unknown root. The loops then run past what exists, to f109 and d74, and ask for "in"
  // everywhere though only d3 has it, so hits and misses are mixed.
  std::vector<std::string> paths = {"/r", "/r/", "/r//f1", "/r/f1/x", "/q/f1", "/r/d3/in/x"};
  for (int i = 0; i < 110; ++i) paths.push_back("/r/f" + std::to_string(i));
  for (int i = 0; i < 75; ++i) paths.push_back("/r/d" + std::to_string(i) + "/in");
  for (int i = 0; i < 75; ++i) paths.push_back("/r/d" + std::to_string(i));
  // The views point into the strings of paths, so that list must not change from here on.
  const std::vector<std::string_view> views(paths.begin(), paths.end());
  Result<std::vector<SpaceMatch>> together = find_space_nodes(view, views);
  ASSERT_TRUE(together.ok());
  for (size_t i = 0; i < paths.size(); ++i) {
    Result<SpaceMatch> alone = find_space_node(view, paths[i]);
    ASSERT_TRUE(alone.ok());
    // Answer i belongs to path i, so the order of the request has to be kept however the paths are
    // matched inside.
    EXPECT_EQ((*together)[i].kind, alone->kind) << paths[i];
    EXPECT_EQ((*together)[i].index, alone->index) << paths[i];
  }
}

}  // namespace
}  // namespace mv

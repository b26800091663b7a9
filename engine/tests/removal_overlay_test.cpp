// The removal overlay: removed paths turned into index ranges, keys and prefix sums, so that
// every folder's counters after removals come from two binary searches.
#include "space/removal_overlay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "space/space_paths.h"
#include "space/space_view.h"
#include "space_stores.h"

namespace mv {
namespace {

using test::SpaceRecords;
using test::TempDir;

// /r (0) holds top; /r/a (1) x.mp4; /r/a/b (2) y.jpg and z.txt; /r/c (3) w; /r/d (4) v.
// Files in table order: top 0, x.mp4 1, y.jpg 2, z.txt 3, w 4, v 5.
SpaceRecords tree() {
  // Folders come in depth-first order, so everything below a folder is one run of indexes: /r/a
  // covers folders 1 and 2 and files 1 to 3. The sizes add up to 208 bytes, the total the cases
  // below count down from. By ending, x.mp4 and y.jpg count as media and z.txt as a document; top,
  // w and v fall under other.
  SpaceRecords r;
  for (const char* p : {"/r", "/r/a", "/r/a/b", "/r/c", "/r/d"}) r.folder(p);
  r.file("/r/top", 1);
  r.file("/r/a/x.mp4", 100);
  r.file("/r/a/b/y.jpg", 50);
  r.file("/r/a/b/z.txt", 20);
  r.file("/r/c/w", 30);
  r.file("/r/d/v", 7);
  return r;
}

// Writes tree() as a store whose space section `damage` changes in place (given the section's
// header and its first byte), and opens it.
template <typename Damage>
test::HandlePtr open_damaged_store(const TempDir& dir, Damage damage) {
  const std::string path = dir / "s.mvs";
  // gtest's ASSERT macros cannot be used in a function that returns a value, so a failed write is
  // reported here and the null handle stops the caller at its own check.
  if (test::write_space_store(path, tree()) != Error::None) {
    ADD_FAILURE() << "the store was not written";
    return nullptr;
  }
  std::string bytes = test::read_file(path);
  const uint64_t section = test::space_section_offset(bytes);
  SpaceSectionHeader h{};
  // The header is copied out because the section may start at an address in the string that is not
  // aligned for it. `damage` gets this copy to find its offsets; only what it writes through the
  // section pointer reaches the file.
  std::memcpy(&h, bytes.data() + section, sizeof h);
  damage(h, bytes.data() + section);
  test::write_file(path, bytes);
  return test::HandlePtr(mv_store_open(path.c_str(), nullptr));
}

// Drops all but the key of each removal, in stored order, so that a case can list plain numbers
// and a mismatch in order shows up too.
std::vector<uint64_t> keys_of(const RemovalOverlay& o) {
  std::vector<uint64_t> keys;
  for (const RemovalKey& k : o.removal_keys) keys.push_back(k.key);
  return keys;
}

// Turns the ranges into pairs that gtest can compare and print. The end is exclusive: {1, 3}
// stands for indexes 1 and 2.
std::vector<std::pair<uint64_t, uint64_t>> ranges_of(const std::pmr::vector<IndexRange>& v) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const IndexRange& r : v) out.emplace_back(r.first, r.end);
  return out;
}

TEST(RemovalOverlay, TurnsRemovedPathsIntoRangesAndSums) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  // The expected keys place a removal among the folders: 2 * index for a folder, 2 * index + 1 for
  // a file directly in that folder. So /r/a gives 2, /r/d gives 8, and z.txt in folder 2 gives 5.
  // Removing /r/a takes 100 + 50 + 20 bytes, which leaves 38, and the file y.jpg inside it adds
  // neither a key nor a second subtraction.
  const struct Case {
    const char* what;
    std::vector<std::string> removed;
    std::vector<uint64_t> keys;
    Ranges folder_ranges, file_ranges;
    std::vector<uint64_t> by_type;  // media, documents, code, archives, apps, system, other
    // The folder sum counts the root itself as well as the four folders below it, hence 5 when
    // nothing is removed and 3 without /r/a and /r/a/b.
    uint64_t root_files, root_dirs, root_bytes;  // sum over the live roots
    uint64_t a_files;                            // /r/a after removals inside it
  } cases[] = {
      {"nothing removed", {}, {}, {}, {}, {0, 0, 0, 0, 0, 0, 0}, 6, 5, 208, 3},
      {"a folder and a file inside it count once",
       {"/r/a", "/r/a/b/y.jpg"},
       {2},
       {{1, 3}},
       {{1, 4}},
       {2, 1, 0, 0, 0, 0, 0},
       3,
       3,
       38,
       3},
      {"two sibling folders",
       {"/r/c", "/r/d"},
       {6, 8},
       {{3, 4}, {4, 5}},
       {{4, 5}, {5, 6}},
       {0, 0, 0, 0, 0, 0, 2},
       4,
       3,
       171,
       3},
      {"one file", {"/r/a/b/z.txt"}, {5}, {}, {{3, 4}}, {0, 1, 0, 0, 0, 0, 0}, 5, 5, 188, 2},
      {"a root with everything below it",
       {"/r"},
       {0},
       {{0, 5}},
       {{0, 6}},
       {2, 1, 0, 0, 0, 0, 3},
       0,
       0,
       0,
       3},
      {"paths naming nothing of the scan",
       {"/r/a/none", "/elsewhere/x", "/r/a/x.mp4/q", "/r/a/"},
       {},
       {},
       {},
       {0, 0, 0, 0, 0, 0, 0},
       6,
       5,
       208,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    test::HandlePtr handle = test::open_space_store(dir, tree());
    ASSERT_NE(handle, nullptr);
    // The removals must be recorded before space_view, which brings the overlay to the version of
    // the set; the reference taken below then reads the finished overlay.
    test::record_removed(handle.get(), c.removed);
    Result<SpaceQueryContext> space = space_view(*handle);
    ASSERT_TRUE(space.ok());
    const RemovalOverlay& o = handle->removal_overlay;
    EXPECT_EQ(o.version, handle->removed.version);
    EXPECT_EQ(keys_of(o), c.keys);
    EXPECT_EQ(ranges_of(o.removed_folder_ranges), c.folder_ranges);
    EXPECT_EQ(ranges_of(o.removed_file_ranges), c.file_ranges);
    EXPECT_EQ(std::vector<uint64_t>(std::begin(o.removed_files_by_type),
                                    std::end(o.removed_files_by_type)),
              c.by_type);
    // There is one more sum than there are keys, and the first is zero, so the removals in any run
    // of keys are the difference of two entries, even when the run starts at the first key.
    ASSERT_EQ(o.running_sums.size(), c.keys.size() + 1);
    EXPECT_EQ(o.running_sums[0].bytes, 0u);
    EXPECT_EQ(removed_count(o), c.keys.size());
    EXPECT_EQ(removed_bytes(o), 208 - c.root_bytes);
    const NodeCounters roots = sum_root_counters(*space);
    EXPECT_EQ(roots.files, c.root_files);
    EXPECT_EQ(roots.dirs, c.root_dirs);
    EXPECT_EQ(roots.bytes, c.root_bytes);
    // A removed folder keeps its own counters: only its ancestors lose it.
    const SpaceNode a = handle->space_section_view.node(1);
    EXPECT_EQ(node_counters_after_removals(o, 1, a).files, c.a_files);
    // A folder's own counter leaves the folder itself out: /r/a has only /r/a/b below it, and no
    // case removes that folder alone.
    EXPECT_EQ(node_counters_after_removals(o, 1, a).dirs, 1u);
  }
}

TEST(RemovalOverlay, RebuildsOnlyWhenTheSetChangesAndShowsAnOverflowedSetAsScanned) {
  TempDir dir;
  test::HandlePtr handle = test::open_space_store(dir, tree());
  ASSERT_NE(handle, nullptr);
  test::record_removed(handle.get(), {"/r/c"});
  ASSERT_TRUE(space_view(*handle).ok());
  EXPECT_EQ(removed_count(handle->removal_overlay), 1u);
  // The set beyond its capacity empties for good: the scan shows as it was.
  handle->removed.capacity = 2;
  // One path is held already, so these two make three distinct paths against a capacity of two.
  test::record_removed(handle.get(), {"/r/d", "/r/a"});
  ASSERT_TRUE(handle->removed.overflowed);
  Result<SpaceQueryContext> space = space_view(*handle);
  ASSERT_TRUE(space.ok());
  EXPECT_EQ(removed_count(handle->removal_overlay), 0u);
  EXPECT_TRUE(handle->removal_overlay.removed_folder_ranges.empty());
  // All 208 bytes are back, including the 30 of /r/c, whose removal was subtracted before the
  // overflow.
  EXPECT_EQ(sum_root_counters(*space).bytes, 208u);
}

TEST(RemovalOverlay, ACorruptSectionFailsEveryQueryAndIsRetried) {
  TempDir dir;
  // File v (index 5) claims a folder beyond the table.
  test::HandlePtr handle = open_damaged_store(dir, [](const SpaceSectionHeader& h, char* section) {
    // The table holds folders 0 to 4, so 99 cannot be a valid index.
    const uint32_t beyond = 99;
    std::memcpy(section + h.files_offset + 5 * sizeof(SpaceFile) + offsetof(SpaceFile, folder),
                &beyond, sizeof beyond);
  });
  ASSERT_NE(handle, nullptr);
  test::record_removed(handle.get(), {"/r/d/v"});
  // The second round shows that a failure is not remembered as a finished build: the overlay's
  // version stays behind the set's, so the next query tries again and reports the same error
  // instead of answering from half-built data.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(mv_space_overview(handle.get()), nullptr);
    EXPECT_STREQ(mv_last_error(handle.get()), "scan results file is corrupted");
    EXPECT_NE(handle->removal_overlay.version, handle->removed.version) << "left to retry";
  }
}

TEST(RemovalOverlay, ANameOutsideTheBlobIsCorruptionNotARead) {
  TempDir dir;
  test::HandlePtr handle = open_damaged_store(dir, [](const SpaceSectionHeader& h, char* section) {
    const uint64_t far = h.blob_length;  // /r/c's one-byte name ends past the blob
    std::memcpy(section + h.nodes_offset + 3 * sizeof(SpaceNode) + offsetof(SpaceNode, name_offset),
                &far, sizeof far);
  });
  ASSERT_NE(handle, nullptr);
  // Resolving a path has to compare folder names, so the damaged name of /r/c makes even the
  // lookup of its sibling /r/d fail.
  EXPECT_EQ(test::text_of(handle.get(), mv_space_skipped(handle.get(), R"({"path":"/r/d"})")),
            "null: scan results file is corrupted");
  // Node 3 is the damaged folder itself, yet asking for it by index needs no name, so the query
  // still answers, with an empty page.
  EXPECT_EQ(test::text_of(handle.get(), mv_space_skipped(handle.get(), R"({"node":3})")),
            "{\"items\":[],\"total\":0,\"offset\":0}");
}

TEST(RemovalOverlay, ADuplicatesStoreIsNoDiskSpaceScan) {
  TempDir dir;
  // The file opens as a valid store; only the space query refuses it, with a message of its own
  // that differs from the one for corruption.
  test::HandlePtr handle = test::open_store_bytes(
      dir, test::read_file(test::source_path("engine/tests/fuzz_corpus/empty.mvs")));
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(space_view(*handle).ok());
  EXPECT_STREQ(mv_last_error(handle.get()), "these results are not a disk-space scan");
}

}  // namespace
}  // namespace mv

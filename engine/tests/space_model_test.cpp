// The disk-space model built from synthetic walker records: folder order and roots, file
// layout, bytes of sparse, dataless and linked files, skipped entries, the roll-up and what
// the model drops.
#include "space/space_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "space_records.h"

namespace mv {
namespace {

using test::SpaceRecords;

// Checks the model that build_space_model makes from records put together in memory, without
// walking a disk. A test fills a SpaceRecords with folders, files and skipped entries, and build()
// turns its input into a model; a failed build is reported and gives an empty model. Folder and
// file numbers are positions in the sorted tables, not the order of recording, so the expected
// indices follow from the sorted paths. The volume test calls build_space_model itself because it
// changes the first root of the input.
SpaceModel build(const SpaceRecords& r) {
  Result<SpaceModel> m = build_space_model(heap(), r.input());
  EXPECT_TRUE(m.ok()) << error_name(m.error());
  return m.ok() ? std::move(*m) : SpaceModel();
}

// The paths come in table order, so comparing the whole list checks the sorting along with the
// contents.
std::vector<std::string> folder_paths(const SpaceModel& m) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < m.space_folders.size(); ++i) out.emplace_back(m.folder_path(i));
  return out;
}

// Only files that got a slot appear here, so the list also shows which records were dropped.
std::vector<std::string> file_paths(const SpaceModel& m) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < m.file_slots.size(); ++i) out.emplace_back(m.file_record(i).path);
  return out;
}

TEST(SpaceModel, FoldersInPreOrderWithSlashLowest) {
  SpaceRecords r;
  // Recorded out of order on purpose. In plain byte order '-' (0x2D) comes before '/' (0x2F),
  // which would put /P/x-y between /P/x and its child /P/x/z; ranking the slash lowest keeps each
  // subtree in one unbroken run.
  for (const char* p : {"/b/c", "/P/x-y", "/P/x/z", "/P", "/P/x", "/b/c/d"}) r.folder(p);
  SpaceModel m = build(r);
  EXPECT_EQ(folder_paths(m),
            (std::vector<std::string>{"/P", "/P/x", "/P/x/z", "/P/x-y", "/b/c", "/b/c/d"}));
  const auto& f = m.space_folders;
  EXPECT_EQ(f[0].parent, kNoParent);
  // One past the last descendant: /P is 0 and its subtree fills 1 to 3.
  EXPECT_EQ(f[0].subtree_end, 4u);
  // Only direct children count, x and x-y; z belongs to x.
  EXPECT_EQ(f[0].subfolder_count, 2u);
  EXPECT_EQ(f[2].parent, 1u);
  EXPECT_EQ(f[3].parent, 0u);
  EXPECT_EQ(m.folder_name(3), "x-y");
  // A folder whose parent was not listed is a root named by its whole path.
  EXPECT_EQ(f[4].parent, kNoParent);
  EXPECT_EQ(m.folder_name(4), "/b/c");
  EXPECT_EQ(f[5].parent, 4u);
  EXPECT_EQ(m.totals.dirs, 6u);
}

TEST(SpaceModel, TheRootSlashHoldsItsChildren) {
  SpaceRecords r;
  // The child is recorded before its parent. "/" already ends in a slash, so its child is "/home"
  // and the usual step of parent, slash, name needs a special case.
  r.folder("/home");
  r.folder("/");
  r.file("/top", 5);
  SpaceModel m = build(r);
  ASSERT_EQ(folder_paths(m), (std::vector<std::string>{"/", "/home"}));
  EXPECT_EQ(m.folder_name(0), "/");
  EXPECT_EQ(m.space_folders[1].parent, 0u);
  EXPECT_EQ(m.folder_name(1), "home");
  EXPECT_EQ(m.space_folders[0].direct_file_count, 1u);
  // A folder's dirs counter leaves out the folder itself, so "/" counts just /home.
  EXPECT_EQ(m.space_folders[0].counters.dirs, 1u);
}

TEST(SpaceModel, FilesBySizeThenPathAndTheirBytes) {
  SpaceRecords r;
  r.folder("/r");
  r.folder("/r/s");
  r.file("/r/s/deep", 7);
  r.file("/r/b", 30);
  r.file("/r/a", 30);
  r.file("/r/c", 10);
  r.file("/r/written", 100, 4096);  // allocated bytes win over the logical size
  // A dataless file has no bytes on the disk: it adds 5000 to the logical size and 0 to the bytes.
  FileRecord& cloud = r.file("/r/cloud", 5000);
  cloud.dataless = true;
  r.file("/elsewhere/x", 99);  // folder not listed: dropped
  SpaceModel m = build(r);

  // Files are grouped by folder first and sorted by size only inside it. That is why cloud with 0
  // bytes is file 4 and deep with 7 bytes is file 5; the list of largest files turns these two
  // round and ends in 5, 4.
  EXPECT_EQ(file_paths(m), (std::vector<std::string>{"/r/written", "/r/a", "/r/b", "/r/c",
                                                     "/r/cloud", "/r/s/deep"}));
  EXPECT_EQ(m.space_folders[0].first_file, 0u);
  // The five files of /r take slots 0 to 4, so those of /r/s begin at 5.
  EXPECT_EQ(m.space_folders[1].first_file, 5u);
  const NodeCounters& c = m.space_folders[0].counters;
  // The counters of /r include its subfolder, so deep is the sixth file. The file in /elsewhere is
  // in none of the sums.
  EXPECT_EQ(c.files, 6u);
  EXPECT_EQ(c.dirs, 1u);
  EXPECT_EQ(c.bytes, 4096u + 30 + 30 + 10 + 0 + 7);
  EXPECT_EQ(c.logical, 100u + 30 + 30 + 10 + 5000 + 7);
  EXPECT_EQ(c.dataless, 1u);
  EXPECT_EQ(m.totals.files, 6u);
  EXPECT_EQ(m.totals.dataless_files, 1u);
  EXPECT_EQ(m.totals.dataless_logical, 5000u);
  EXPECT_EQ(m.totals.bytes, c.bytes);
  EXPECT_EQ(m.totals.files_by_type[static_cast<size_t>(FileType::Other)], 6u);
  // Largest first, equal bytes by the lower file index.
  EXPECT_EQ(std::vector<uint32_t>(m.largest.begin(), m.largest.end()),
            (std::vector<uint32_t>{0, 1, 2, 3, 5, 4}));
}

TEST(SpaceModel, FurtherLinksCountOnlyAsHardLinks) {
  SpaceRecords r;
  r.folder("/r");
  FileRecord& kept = r.file("/r/a", 30);
  // Two names share one set of 30 bytes. The record marked as an extra link gets no slot and adds
  // no bytes, since counting both would report 60 bytes for 30 on the disk.
  kept.identity.link_count = 2;
  r.file("/r/b", 30).is_extra_link = true;
  SpaceModel m = build(r);
  EXPECT_EQ(m.totals.files, 1u);
  EXPECT_EQ(m.totals.bytes, 30u);
  EXPECT_EQ(m.totals.hard_links, 1u);
  EXPECT_EQ(file_paths(m), std::vector<std::string>{"/r/a"});
}

TEST(SpaceModel, OtherVolumesAndIncompleteFoldersReachEveryAncestor) {
  SpaceRecords r;
  for (const char* p : {"/", "/home", "/home/u", "/etc", "/g", "/g/steamapps"}) r.folder(p);
  r.folder("/etc/ssl", true);
  // The mark for another volume climbs from /home/u through /home to "/", while an entry skipped
  // as unreadable makes its folder and the folders above it incomplete. The two marks are kept
  // apart: /home holds another volume and is not incomplete.
  r.skip("/home/u/m", SkipReason::OtherVolume, true);
  r.skip("/etc/ssl/private", SkipReason::Unreadable, true);
  SpaceModel m = build(r);
  ASSERT_EQ(folder_paths(m), (std::vector<std::string>{"/", "/etc", "/etc/ssl", "/g",
                                                       "/g/steamapps", "/home", "/home/u"}));
  const auto& f = m.space_folders;
  const std::vector<int> other = {f[0].holds_other_volume, f[1].holds_other_volume,
                                  f[2].holds_other_volume, f[3].holds_other_volume,
                                  f[4].holds_other_volume, f[5].holds_other_volume,
                                  f[6].holds_other_volume};
  // Index 3, /g, is marked although nothing was skipped in it: it is the folder that holds
  // steamapps. The steamapps folder itself, index 4, stays unmarked.
  EXPECT_EQ(other, (std::vector<int>{1, 0, 0, 1, 0, 1, 1}));
  // Folder 4 is not in this list, so the fifth value belongs to folder 5, /home.
  const std::vector<int> incomplete = {f[0].incomplete, f[1].incomplete, f[2].incomplete,
                                       f[3].incomplete, f[5].incomplete};
  EXPECT_EQ(incomplete, (std::vector<int>{1, 1, 1, 0, 0}));
  EXPECT_TRUE(f[2].unreadable_here && !f[1].unreadable_here);
  // Counts /etc/ssl alone. /etc and "/" are incomplete only because of what lies below them and do
  // not add to the total.
  EXPECT_EQ(m.totals.incomplete_dirs, 1u);
  ASSERT_EQ(m.skipped_entries.size(), 2u);
  // An entry keeps the index of its folder and just its last name component, so the full path has
  // to be put together from both.
  EXPECT_EQ(m.skipped_entries[0].folder, 2u);
  EXPECT_EQ(m.skipped_entries[0].name, "private");
  EXPECT_EQ(m.skipped_entries[1].folder, 6u);
  EXPECT_EQ(m.skipped_entries[1].name, "m");
}

TEST(SpaceModel, SkippedEntriesSortedAndCappedPerReason) {
  SpaceRecords r;
  r.folder("/r");
  r.folder("/r/sub");
  // Recorded from the highest number down, so that the order found later must come from sorting.
  for (int i = 1499; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "/r/n%04d", i);
    r.skip(name, SkipReason::Unreadable);
  }
  // This path is itself a listed folder, so the entry belongs to that folder and has an empty
  // name, instead of being an entry "sub" in /r.
  r.skip("/r/sub", SkipReason::Partial);
  r.skip("/r/.ssh", SkipReason::Credentials, true);
  r.skip("/nowhere/x", SkipReason::Denied);  // folder not listed: dropped
  SpaceModel m = build(r);
  // The count keeps all 1500 although only 1000 of the entries are stored.
  EXPECT_EQ(m.skip_counts[0], 1500u);
  EXPECT_EQ(m.skip_counts[static_cast<size_t>(SkipReason::Denied)], 0u);
  EXPECT_EQ(m.skip_counts[static_cast<size_t>(SkipReason::Partial)], 1u);
  // 1000 unreadable entries after the cap, one for credentials and one partial.
  ASSERT_EQ(m.skipped_entries.size(), 1002u);
  EXPECT_EQ(m.skipped_entries[0].name, "n0000");
  EXPECT_EQ(m.skipped_entries[999].name, "n0999");
  // ".ssh" would come before "n0000" by its bytes, so inside a folder the name is not what is
  // compared first.
  EXPECT_EQ(m.skipped_entries[1000].reason, SkipReason::Credentials);
  EXPECT_EQ(m.skipped_entries[1000].is_folder, 1);
  const SkippedEntry& partial = m.skipped_entries[1001];
  EXPECT_EQ(partial.folder, 1u);
  EXPECT_EQ(partial.reason, SkipReason::Partial);
  EXPECT_TRUE(partial.name.empty());
}

TEST(SpaceModel, NoFolderListedKeepsOnlyTheWalkCounts) {
  SpaceRecords r;
  // With no folder listed, the file and the skipped entry have nothing to belong to and are
  // dropped. The excluded and error counts come from the walk and need no folder, so they are
  // kept.
  r.file("/r/a", 10);
  r.skip("/r/b", SkipReason::Denied);
  r.excluded = 3;
  r.errors = 2;
  SpaceModel m = build(r);
  EXPECT_TRUE(m.space_folders.empty() && m.file_slots.empty() && m.skipped_entries.empty());
  EXPECT_TRUE(m.largest.empty());
  EXPECT_EQ(m.totals.files + m.totals.dirs + m.totals.bytes + m.totals.hard_links, 0u);
  EXPECT_EQ(m.totals.excluded, 3u);
  EXPECT_EQ(m.totals.errors, 2u);
}

TEST(SpaceModel, DeepNestingAndRawNameBytes) {
  SpaceRecords r;
  std::string path = "/r";
  r.folder(path);
  // Each turn nests one folder deeper, giving 10001 folders in a single chain and a path of about
  // 20000 bytes. The byte 0xFF never occurs in valid UTF-8, so names have to be handled as plain
  // bytes.
  for (int i = 0; i < 10000; ++i) {
    path += "/\xff";
    r.folder(path);
  }
  r.file(path + "/\xfe\xfd.png", 9);
  SpaceModel m = build(r);
  ASSERT_EQ(m.space_folders.size(), 10001u);
  // The one file at the bottom has to be counted at the top, 10000 levels up.
  EXPECT_EQ(m.space_folders[0].counters.files, 1u);
  EXPECT_EQ(m.space_folders[0].counters.dirs, 10000u);
  EXPECT_EQ(m.space_folders[0].subtree_end, 10001u);
  EXPECT_EQ(m.space_folders[10000].parent, 9999u);
  EXPECT_EQ(m.folder_name(10000), "\xff");
  // The type still follows from the .png ending, although the bytes before it are not valid text.
  EXPECT_EQ(m.file_types[0], static_cast<uint8_t>(FileType::Media));
  EXPECT_EQ(m.space_folders[0].counters.type_bytes[0], 9u);
}

TEST(SpaceModel, VolumeFiguresOfTheFirstRoot) {
  SpaceRecords r;
  // Must outlive the input: the view set as first root further down points into this string.
  const std::string root = ::testing::TempDir();
  SpaceModelInput in = r.input();
  in.first_root = "/proc/self";  // a file system of its own, below "/"
  Result<SpaceModel> m = build_space_model(heap(), in);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::string(m->mount_path), "/proc");

  // A root that cannot be found does not fail the build; the mount path stays empty and the three
  // volume figures stay 0.
  in.first_root = "/no/such/folder";
  m = build_space_model(heap(), in);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->mount_path.empty());
  EXPECT_EQ(m->volume_total + m->volume_free + m->volume_available, 0u);

  // Cuts trailing slashes, so "/tmp/" becomes "/tmp": the last other character is at 3 and the
  // length is 4.
  in.first_root = std::string_view(root).substr(0, root.find_last_not_of('/') + 1);
  m = build_space_model(heap(), in);
  ASSERT_TRUE(m.ok());
  // The real sizes differ from machine to machine, so only their relation can be checked.
  EXPECT_GE(m->volume_total, m->volume_free);
  EXPECT_TRUE(in.first_root->starts_with(std::string_view(m->mount_path)));
}

}  // namespace
}  // namespace mv

/*
 * Opens store files, most of them built by StoreFixture and then damaged in one place, and checks
 * what the open refuses, what is left to the readers of single records, and what the handle
 * reports. Later tests follow the two side files next to a store, the recorded roots and the
 * journal of removed paths, through a fresh open, a reopen and failed writes. The last ones
 * exercise the handle's home folder, its selection cache and the call arena without a store file.
 */
#include "store/store_handle.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scan/walker.h"

#include "mv.h"
#include "store/side_files.h"
#include "engine_handles.h"
#include "store_fixture.h"
#include "test_support.h"

namespace mv {
namespace {

using test::StoreFixture;
using test::TempDir;
using test::HandlePtr;

// With null roots_json the store is reopened as after a restart, and its recorded roots and
// removals are read back. With a JSON list it is opened as the result of a new scan: the roots are
// recorded and earlier removals are forgotten. The pointer is null when the open is refused.
HandlePtr open_store(const std::string& path, const char* roots_json = nullptr) {
  return HandlePtr(mv_store_open(path.c_str(), roots_json));
}

// A failed summary comes back as "null: " and the handle's message, so a mismatch in a test prints
// the engine's reason instead of dereferencing null.
std::string summary_of(MvStoreHandle* handle) {
  const char* text = mv_store_summary(handle);
  return text ? text : std::string("null: ") + (mv_last_error(handle) ?: "no message");
}

std::vector<std::string> roots_of(const StoreHandle& handle) {
  return std::vector<std::string>(handle.roots.begin(), handle.roots.end());
}

// The first element of a roots file written for `handle`'s store.
std::string named_store(const StoreHandle& handle) {
  // The identity ties the roots file to one particular store, so the expected text has to be taken
  // from the open handle.
  return "{\"store\":\"" + std::string(handle.identity.text()) + "\"}";
}

// One of everything, so that each section is non-empty.
StoreFixture small_store() {
  StoreFixture f;
  f.flags = kStoreHasDirectories;
  // The members and set folders all lie below /data and share nothing deeper, so roots derived
  // from this store are the single folder "/data". The side-file tests below rely on that.
  f.groups = {{100, {"/data/a/x", "/data/b/x"}}};
  f.sets = {{100, {"/data/a", "/data/b"}}};
  f.overlaps = {{3, "/data/a", "/data/c", {"/data/a/only"}, {}}};
  return f;
}

// Each case starts from the same good bytes and breaks one rule, and the unbroken file is opened
// at the end to show that the refusals come from the changes.
TEST(StoreOpen, RefusesWhatIsNotAWholeStore) {
  using Mutate = std::function<void(std::string&)>;
  auto section = [](StoreSection s) { return StoreFixture::section_at(s); };
  const struct {
    const char* name;
    Mutate mutate;
  } cases[] = {
      {"319 bytes",
       [](std::string& b) {
         b.resize(319);
         // The recorded size follows the cut, so a mismatch between it and the file is not what
         // refuses this one.
         StoreFixture::put_u64(b, StoreFixture::kFileSizeAt, 319);
       }},
      {"wrong magic", [](std::string& b) { b[7] = '2'; }},
      {"version 2 with a 256-byte header",
       [](std::string& b) { StoreFixture::put_u32(b, 12, 256); }},
      {"version 1 with a 320-byte header", [](std::string& b) { StoreFixture::put_u32(b, 8, 1); }},
      {"version 3", [](std::string& b) { StoreFixture::put_u32(b, 8, 3); }},
      {"file size one more than the file",
       [](std::string& b) { StoreFixture::put_u64(b, StoreFixture::kFileSizeAt, b.size() + 1); }},
      {"misaligned section",
       [&](std::string& b) {
         // Moving the section by 4 bytes keeps it inside the file, because other sections follow
         // it, so the alignment is what is wrong.
         const size_t at = section(StoreSection::members);
         StoreFixture::put_u64(b, at, StoreFixture::get_u64(b, at) + 4);
       }},
      {"section inside the header",
       [&](std::string& b) { StoreFixture::put_u64(b, section(StoreSection::groups), 8); }},
      {"blob past the end of the file",
       [&](std::string& b) {
         // The second half of a section's entry is its count, which for the blob is in bytes. The
         // blob ends exactly at the end of the file, so one more byte passes it.
         const size_t at = section(StoreSection::blob) + 8;
         StoreFixture::put_u64(b, at, StoreFixture::get_u64(b, at) + 1);
       }},
      {"record count whose length overflows",
       [&](std::string& b) {
         // The record holds 64-bit fields, so its size is a multiple of 8, and 2^62 times that
         // wraps to 0 in 64 bits. An unchecked product would make the section look empty and in
         // bounds.
         StoreFixture::put_u64(b, section(StoreSection::members) + 8, 1ull << 62);
       }},
      {"offset whose end overflows",
       [&](std::string& b) { StoreFixture::put_u64(b, section(StoreSection::only_paths), ~7ull); }},
      {"disk-space section",
       [&](std::string& b) {
         // Offset 320 and length 8 are aligned, behind the header and inside the file, so the
         // bounds alone would let this section pass.
         StoreFixture::put_u64(b, section(StoreSection::space), 320);
         StoreFixture::put_u64(b, section(StoreSection::space) + 8, 8);
       }},
  };
  TempDir dir;
  const std::string good = small_store().bytes();
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir / (std::to_string(n++) + ".mvs");
    std::string bytes = good;
    c.mutate(bytes);
    test::write_file(path, bytes);
    // The roots are given because an accepted open would record them beside the store, which the
    // next check would then find.
    EXPECT_EQ(open_store(path, "[\"/r\"]"), nullptr) << c.name;
    // A refused open leaves the side files alone.
    EXPECT_FALSE(std::filesystem::exists(dir / (std::to_string(n - 1) + ".roots.json")));
  }

  const std::string fifo = dir / "fifo.mvs";
  // No process has this FIFO open for writing, so a plain blocking open for reading would hang the
  // test here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(open_store(fifo), nullptr) << "a FIFO (and the open must not wait for a writer)";
  EXPECT_EQ(open_store(dir.path()), nullptr) << "a folder";
  EXPECT_EQ(open_store(dir / "missing.mvs"), nullptr);
  EXPECT_EQ(mv_store_open(nullptr, nullptr), nullptr);
  // This makes 4096 bytes before the terminating null, one more than PATH_MAX leaves room for on
  // Linux.
  const std::string long_path = std::string("/").append(4095, 'x');
  EXPECT_EQ(open_store(long_path), nullptr);

  test::write_file(dir / "good.mvs", good);
  EXPECT_NE(open_store(dir / "good.mvs"), nullptr) << "the unbroken fixture opens";
}

TEST(StoreOpen, RefusesMemberRunsThatDoNotLineUpAndPathsTooLongForAnyFile) {
  // Readers walk members run by run and scan every path: crafted runs or paths would make the
  // open and each query take minutes instead of being refused.
  const auto group_at = [](const std::string& b, size_t g) {
    // The section's offset is read from the bytes passed in, and the result is a position in the
    // whole file. Within a group record, first_member is at 40 and member_count at 48.
    return StoreFixture::get_u64(b, StoreFixture::section_at(StoreSection::groups)) +
           g * sizeof(DuplicateGroupRecord);
  };
  const auto member_at = [](const std::string& b, StoreSection section, size_t m, size_t bytes) {
    // The caller passes the record size because the sections hold different records. It must be
    // the size of the section's own record, or the position falls inside another one.
    return StoreFixture::get_u64(b, StoreFixture::section_at(section)) + m * bytes;
  };
  StoreFixture two;
  // The two runs cover members 0 to 1 and 2 to 4. Moving the second run to 1 overlaps the first,
  // cutting the first to one member leaves member 1 uncovered, and giving the second 2 or 4
  // members ends it one short of the last member or one past it.
  two.groups = {{10, {"/a/1", "/a/2"}}, {20, {"/b/1", "/b/2", "/b/3"}}};
  two.sets = {{100, {"/s/a", "/s/b"}}, {200, {"/t/a", "/t/b"}}};
  const std::string good = two.bytes();
  using Mutate = std::function<void(std::string&)>;
  const struct {
    const char* name;
    Mutate mutate;
  } cases[] = {
      {"the first run starts late",
       [&](std::string& b) { StoreFixture::put_u64(b, group_at(b, 0) + 40, 1); }},
      {"runs overlap",
       [&](std::string& b) { StoreFixture::put_u64(b, group_at(b, 1) + 40, 1); }},
      {"a gap between runs",
       [&](std::string& b) { StoreFixture::put_u32(b, group_at(b, 0) + 48, 1); }},
      {"runs end before the last member",
       [&](std::string& b) { StoreFixture::put_u32(b, group_at(b, 1) + 48, 2); }},
      {"a run past the last member",
       [&](std::string& b) { StoreFixture::put_u32(b, group_at(b, 1) + 48, 4); }},
      {"set runs overlap",
       [&](std::string& b) {
         const size_t set1 = member_at(b, StoreSection::sets, 1, sizeof(IdenticalSetRecord));
         // The second set's run should start at 2, behind the first set's two folders. At 0 it
         // covers the same folders again.
         StoreFixture::put_u64(b, set1 + 48, 0);
       }},
      {"a member path longer than a walk finds",
       [&](std::string& b) {
         // Member 4 is the last one, so the check has to reach every record. A path that merely
         // runs past the blob still opens, as a later test shows, so here it is the length itself
         // that refuses.
         const size_t m = member_at(b, StoreSection::members, 4, sizeof(GroupMemberRecord));
         StoreFixture::put_u32(b, m + 16, kMaxWalkPathBytes + 1);
       }},
      {"a set folder longer than a walk finds",
       [&](std::string& b) {
         const size_t m = member_at(b, StoreSection::set_members, 0, sizeof(SetMemberRecord));
         // The length is at 24 in a set member record, not at 16 as in a group member record.
         StoreFixture::put_u32(b, m + 24, kMaxWalkPathBytes + 1);
       }},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    std::string bytes = good;
    c.mutate(bytes);
    const std::string path = dir / (std::to_string(n++) + ".mvs");
    test::write_file(path, bytes);
    EXPECT_EQ(open_store(path), nullptr) << c.name;
  }
  test::write_file(dir / "good.mvs", good);
  EXPECT_NE(open_store(dir / "good.mvs"), nullptr);

  // 20,000 members sharing one path of 400 KB, and 10,000 runs that each cover every member.
  StoreFixture shared;
  shared.groups.push_back({1, std::vector<std::string>(20000, "/p")});
  // The long path belongs to the first member, so it starts at blob offset 0, where the loop below
  // points every member.
  shared.groups[0].paths[0] = std::string("/").append(400000, 'p');
  std::string big = shared.bytes();
  for (size_t m = 0; m < 20000; ++m) {
    const size_t at = member_at(big, StoreSection::members, m, sizeof(GroupMemberRecord));
    // Each record now claims the same 400,001 bytes, so reading every path would scan about 8 GB
    // from a file of a few megabytes at most.
    StoreFixture::put_u64(big, at, 0);
    StoreFixture::put_u32(big, at + 16, 400001);
  }
  StoreFixture runs;
  // Two members for each of the 10,000 groups give the 20,000 members that every run is stretched
  // over below.
  for (int g = 0; g < 10000; ++g) runs.groups.push_back({1, {"/r/" + std::to_string(g), "/r/x"}});
  std::string overlapping = runs.bytes();
  for (size_t g = 0; g < 10000; ++g) {
    // Every run now starts at 0 and covers all members, so walking run by run would visit 10,000
    // times 20,000, or 200 million, members.
    StoreFixture::put_u64(overlapping, group_at(overlapping, g) + 40, 0);
    StoreFixture::put_u32(overlapping, group_at(overlapping, g) + 48, 20000);
  }
  for (const std::string* bytes : {&big, &overlapping}) {
    test::write_file(dir / "crafted.mvs", *bytes);
    EXPECT_EQ(open_store(dir / "crafted.mvs"), nullptr);
  }
  // The longest path a walk finds, beyond what one system call takes, is a path like any other.
  StoreFixture longest;
  // The slash and kMaxWalkPathBytes - 1 letters make exactly the longest accepted length, the
  // other side of the + 1 cases above.
  longest.groups = {{1, {std::string("/").append(kMaxWalkPathBytes - 1, 'l'), "/x"}}};
  test::write_file(dir / "longest.mvs", longest.bytes());
  EXPECT_NE(open_store(dir / "longest.mvs"), nullptr);
}

TEST(StoreOpen, NoDiskSpaceSectionWhenItsLengthIsZero) {
  TempDir dir;
  std::string bytes = small_store().bytes();
  // An offset of 3 is misaligned and inside the header, which would refuse a section that had any
  // length.
  StoreFixture::put_u64(bytes, StoreFixture::section_at(StoreSection::space), 3);  // any offset
  test::write_file(dir / "s.mvs", bytes);
  HandlePtr handle = open_store(dir / "s.mvs");
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(handle->is_space_store);
}

TEST(StoreSummary, KeysInOrderWithFolderFigures) {
  TempDir dir;
  std::filesystem::create_directories(dir / "F");
  StoreFixture f;
  f.flags = kStoreHasDirectories;
  f.groups = {{10, {"/data/a/x", "/data/b/x"}}};
  // A set can give back its bytes once for each folder beyond the first. The first set gives 100 *
  // 2 = 200. The set without folders and the set with one give 0, so a count of zero must not wrap
  // when one is taken off.
  f.sets = {{100, {"/d/1", "/d/2", "/d/3"}}, {50, {}}, {7, {"/d/4"}}};
  // Three pairs with three different relations, of which the summary counts two as redundant.
  f.overlaps = {{0, "/o/a", "/o/b", {}, {}},
                {3, "/o/c", "/o/d", {"/o/c/1"}, {"/o/d/2"}},
                {2, "/o/e", "/o/f", {}, {}}};
  test::write_file(dir / "s.mvs", f.bytes());
  const std::string roots = "[\"" + dir.path() + "/F/\"]";
  HandlePtr handle = open_store(dir / "s.mvs", roots.c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(mv_last_error(handle.get()), nullptr);
  // The store keeps its time in seconds and the summary shows milliseconds, so 1700000000 becomes
  // 1700000000000. The root loses the trailing slash it was given with.
  EXPECT_EQ(summary_of(handle.get()),
            "{\"roots\":[\"" + dir.path() +
                "/F\"],\"generated_at\":1700000000000,"
                "\"files_scanned\":11,\"bytes_scanned\":12,\"duplicate_groups\":1,"
                "\"duplicate_files\":2,\"space_savings\":15,\"scan_time_ns\":16,"
                "\"excluded_entries\":17,\"overlapping_roots\":18,\"failed_paths\":19,"
                "\"dataless_skipped\":22,\"dataless_bytes\":23,\"clone_hash_skips\":24,"
                "\"has_directories\":true,\"dirs_analyzed\":20,\"dirs_incomplete\":21,"
                "\"identical_sets\":3,\"overlaps\":3,\"redundant_pairs\":2,\"reclaimable\":200}");
}

TEST(StoreSummary, VersionOneStoresAndSaturatingFigures) {
  TempDir dir;
  StoreFixture v1;
  v1.version = kStoreVersion1;
  v1.groups = {{10, {"/a/x", "/a/y"}}};
  test::write_file(dir / "v1.mvs", v1.bytes());
  HandlePtr old = open_store(dir / "v1.mvs");
  ASSERT_NE(old, nullptr);
  // The fixture sets these three figures to 22, 23 and 24 whatever the version, yet a version 1
  // store has to show them as 0.
  const std::string text = summary_of(old.get());
  EXPECT_NE(text.find("\"dataless_skipped\":0,\"dataless_bytes\":0,\"clone_hash_skips\":0,"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"has_directories\":false"), std::string::npos) << text;

  StoreFixture big;
  // Turning this many seconds into milliseconds overflows a signed 64-bit number, so the summary
  // shows the largest one instead.
  big.generated_at = INT64_MAX / 10;
  // Two spare folders of 2^63 bytes make 2^64, one more than 64 bits hold. The total has to stop
  // at 2^64 - 1, and adding the second set's 5 bytes must not wrap it either.
  big.sets = {{1ull << 63, {"/s/1", "/s/2", "/s/3"}}, {5, {"/s/4", "/s/5"}}};
  test::write_file(dir / "big.mvs", big.bytes());
  HandlePtr handle = open_store(dir / "big.mvs");
  ASSERT_NE(handle, nullptr);
  const std::string figures = summary_of(handle.get());
  EXPECT_NE(figures.find("\"generated_at\":9223372036854775807,"), std::string::npos) << figures;
  EXPECT_NE(figures.find("\"reclaimable\":18446744073709551615}"), std::string::npos) << figures;
}

TEST(StoreSummary, BrokenFolderRecordsFailWithTheirMessage) {
  const std::string corrupted = "scan results file is corrupted";
  const std::string invalid = "scan results file is invalid";
  const StoreFixture f = small_store();
  const std::string good = f.bytes();
  // This is the file position of the store's only overlap record. The relation is at its start,
  // side a at 8 and side b at 104. Within a side, the path length is at 80 and the count of
  // only-here paths at 84. Side b's run starts at 1, behind side a's one path, so a count of 1
  // already passes the section's end.
  const uint64_t pair_at =
      StoreFixture::get_u64(good, StoreFixture::section_at(StoreSection::overlaps));
  const struct {
    const char* name;
    size_t at;
    uint64_t value;
    bool wide;
    const std::string& message;
  } cases[] = {
      {"relation 4", pair_at, 4, false, invalid},
      {"overlap path past the blob", pair_at + 8 + 80, 1u << 30, false, corrupted},
      {"only-here run past its section", pair_at + 104 + 84, 1, false, corrupted},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    std::string bytes = good;
    c.wide ? StoreFixture::put_u64(bytes, c.at, c.value)
           : StoreFixture::put_u32(bytes, c.at, static_cast<uint32_t>(c.value));
    const std::string path = dir / (std::to_string(n++) + ".mvs");
    test::write_file(path, bytes);
    HandlePtr handle = open_store(path);
    ASSERT_NE(handle, nullptr) << c.name << ": records are checked by their readers, not at open";
    // The open leaves no message behind, so the one checked below comes from the summary.
    EXPECT_EQ(mv_last_error(handle.get()), nullptr);
    EXPECT_EQ(mv_store_summary(handle.get()), nullptr) << c.name;
    ASSERT_NE(mv_last_error(handle.get()), nullptr);
    EXPECT_EQ(mv_last_error(handle.get()), c.message) << c.name;
  }
}

TEST(StoreLastError, IsKeptBySuccessfulCalls) {
  TempDir dir;
  test::write_file(dir / "s.mvs", small_store().bytes());
  HandlePtr handle = open_store(dir / "s.mvs");
  ASSERT_NE(handle, nullptr);
  const struct {
    Error code;
    const char* text;
  } cases[] = {
      {Error::Invalid, "scan results file is invalid"},
      {Error::OutOfRange, "scan results file is corrupted"},
      {Error::OutOfMemory, "out of memory"},
      {Error::NotFound, "NotFound"},
  };
  // A call that succeeds does not clear the message. A caller must therefore judge a call by what
  // it returns, not by whether a message is present.
  for (const auto& c : cases) {
    EXPECT_STREQ(set_error_from_code(*handle, c.code), c.text);
    ASSERT_NE(mv_store_summary(handle.get()), nullptr);
    EXPECT_STREQ(mv_last_error(handle.get()), c.text);
  }
  // Each of these calls accepts a null handle, so a caller may pass on the result of a refused
  // open.
  EXPECT_EQ(mv_store_summary(nullptr), nullptr);
  EXPECT_EQ(mv_last_error(nullptr), nullptr);
  mv_store_close(nullptr);
}

TEST(GroupMembers, SkipRemovedPathsAndKeepTheirIndexes) {
  TempDir dir;
  StoreFixture f;
  f.groups = {{5, {"/m/1", "/m/2", "/m/3"}}};
  test::write_file(dir / "s.mvs", f.bytes());
  HandlePtr handle = open_store(dir / "s.mvs", "[]");
  ASSERT_NE(handle, nullptr);
  // The record is copied out of the result, which lets the test change its own copy further down
  // without touching the store.
  const DuplicateGroupRecord group =
      *read_record<DuplicateGroupRecord>(*handle, StoreSection::groups, 0);

  // Copies the paths and indexes into strings and numbers of the test's own, so each listing can
  // be compared as a whole.
  auto listed = [&] {
    Result<std::span<const MemberView>> members = list_group_members(*handle, group);
    EXPECT_TRUE(members.ok());
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const MemberView& m : *members) out.emplace_back(std::string(m.path), m.index);
    return out;
  };
  using Listed = std::vector<std::pair<std::string, uint32_t>>;
  EXPECT_EQ(listed(), (Listed{{"/m/1", 0}, {"/m/2", 1}, {"/m/3", 2}}));
  const std::vector<std::string_view> first = {"/m/1"};
  record_removed_paths(handle->removed, first);
  // The remaining members keep 1 and 2 instead of being renumbered from 0, so an index still means
  // the same member after a removal.
  EXPECT_EQ(listed(), (Listed{{"/m/2", 1}, {"/m/3", 2}}));
  const std::vector<std::string_view> rest = {"/m/2", "/m/3"};
  record_removed_paths(handle->removed, rest);
  // A group whose members are all removed lists as empty, which is not an error.
  EXPECT_EQ(listed(), Listed{});

  DuplicateGroupRecord past = group;
  // Three members from 1 on would be 1, 2 and 3, while the section holds 0 to 2.
  past.first_member = 1;  // its last member would be the fourth record of three
  EXPECT_EQ(list_group_members(*handle, past).error(), Error::OutOfRange);
}

TEST(GroupMembers, MemberPathOutsideTheBlobIsOutOfRange) {
  TempDir dir;
  StoreFixture f;
  f.groups = {{5, {"/m/1", "/m/2"}}};
  std::string bytes = f.bytes();
  const uint64_t members =
      StoreFixture::get_u64(bytes, StoreFixture::section_at(StoreSection::members));
  // The blob holds two paths of 4 bytes each, 8 in all. The second path moves from offset 4 to 5,
  // so it would end at 9.
  StoreFixture::put_u64(bytes, members + sizeof(GroupMemberRecord),
                        5);  // offset 5, length 4: one past
  test::write_file(dir / "s.mvs", bytes);
  HandlePtr handle = open_store(dir / "s.mvs", "[]");
  ASSERT_NE(handle, nullptr);
  const DuplicateGroupRecord group =
      *read_record<DuplicateGroupRecord>(*handle, StoreSection::groups, 0);
  // The first member is intact, but one bad path fails the whole listing rather than leaving out
  // an entry. The open above accepted the store, so this check belongs to the reader.
  EXPECT_EQ(list_group_members(*handle, group).error(), Error::OutOfRange);
  EXPECT_EQ(read_record<DuplicateGroupRecord>(*handle, StoreSection::groups, 1).error(),
            Error::OutOfRange);
}

TEST(StoreRoots, GivenRootsAreCanonicalRecordedAndReadBack) {
  TempDir dir;
  std::filesystem::create_directories(dir / "F");
  std::filesystem::create_directory_symlink(dir / "F", dir / "link");
  test::write_file(dir / "s.mvs", small_store().bytes());
  const std::string given =
      "[\"" + dir.path() + "/F/\",\"" + dir.path() + "/link\",\"/no/such/\",[47,255]]";
  // The slash goes and the link is resolved, so the first two become the same folder, and both are
  // kept. A path that does not exist stays as given, slash included. The list of numbers spells
  // out bytes, 47 for "/" and 255, for a path that is not valid UTF-8.
  const std::vector<std::string> expected = {dir / "F", dir / "F", "/no/such/", "/\xff"};
  std::string store;
  {
    // The inner scope closes this handle before the store is reopened, so the roots below can come
    // only from the side file.
    HandlePtr handle = open_store(dir / "s.mvs", given.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(roots_of(*handle), expected);
    store = named_store(*handle);
  }
  // The file begins with the store's name and holds the canonical roots. The path that is not
  // UTF-8 is written as numbers again, so no byte is lost.
  EXPECT_EQ(test::read_file(dir / "s.roots.json"),
            "[" + store + ",\"" + dir.path() + "/F\",\"" + dir.path() +
                "/F\",\"/no/such/\",[47,255]]");
  HandlePtr reopened = open_store(dir / "s.mvs");
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(roots_of(*reopened), expected);
  // The summary shows every root as valid UTF-8.
  EXPECT_TRUE(summary_of(reopened.get())
                  .starts_with("{\"roots\":[\"" + dir.path() + "/F\",\"" + dir.path() +
                               "/F\",\"/no/such/\",\"/\xef\xbf\xbd\"],\"generated_at\":"))
      << summary_of(reopened.get());
}

TEST(StoreRoots, ASideFileOfTheSameRootsIsKeptAndOthersReplaceIt) {
  TempDir dir;
  std::filesystem::create_directories(dir / "A");
  std::filesystem::create_directories(dir / "B");
  test::write_file(dir / "s.mvs", small_store().bytes());
  const std::string side = dir / "s.roots.json";
  // Opens with one root and checks the file's contents after the handle is closed. The inode
  // comparisons below then tell a replaced file from one left alone.
  auto open_with = [&](const std::string& folder) {
    const std::string json = "[\"" + folder + "\"]";
    HandlePtr handle = open_store(dir / "s.mvs", json.c_str());
    ASSERT_NE(handle, nullptr);
    std::string expected = "[";
    expected += named_store(*handle);
    expected += ",\"" + folder + "\"]";
    EXPECT_EQ(test::read_file(side), expected);
  };
  // Two files with the same contents can be told apart by their inode numbers, which comparing the
  // text could not do.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(side.c_str(), &st), 0);
    return st.st_ino;
  };
  // A file of these roots that does not name its store is written again, naming it.
  test::write_file(side, "[\"" + dir.path() + "/A\"]");
  const ino_t unnamed = inode();
  open_with(dir / "A");
  const ino_t first = inode();
  EXPECT_NE(first, unnamed);
  open_with(dir / "A");
  EXPECT_EQ(inode(), first);  // left alone, not written again
  open_with(dir / "B");
  EXPECT_NE(inode(), first);
}

TEST(StoreRoots, WithoutUsableSideFileTheyAreDerivedFromTheStore) {
  // The derived root is the deepest folder that holds every member and set folder: files in
  // /data/a and /data/b give /data. When only "/" is shared, that is the root, and a store without
  // paths has none.
  const struct {
    const char* name;
    std::vector<test::FixtureGroup> groups;
    std::vector<test::FixtureSet> sets;
    std::vector<std::string> expected;
  } cases[] = {
      {"members in two folders", {{1, {"/data/a/x", "/data/b/y"}}}, {}, {"/data"}},
      {"set folders count too",
       {{1, {"/data/a/x", "/data/a/y"}}},
       {{1, {"/data/a/s"}}},
       {"/data/a"}},
      {"nothing shared but the root", {{1, {"/data/a/x"}}}, {{1, {"/srv/q"}}}, {"/"}},
      {"no paths at all", {}, {}, {}},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    StoreFixture f;
    f.groups = c.groups;
    f.sets = c.sets;
    // The stem is shared because a side file takes the store's name with its ending replaced, as
    // "0.mvs" and "0.roots.json".
    const std::string stem = dir / std::to_string(n++);
    test::write_file(stem + ".mvs", f.bytes());
    // No side file, then one holding an empty list: both derive.
    for (bool with_empty_file : {false, true}) {
      if (with_empty_file) test::write_file(stem + ".roots.json", "[]");
      HandlePtr handle = open_store(stem + ".mvs");
      ASSERT_NE(handle, nullptr) << c.name;
      EXPECT_EQ(roots_of(*handle), c.expected) << c.name;
    }
  }

  StoreFixture f;
  f.groups = {{1, {"/data/a/x", "/data/b/y"}}};
  std::string bytes = f.bytes();
  const uint64_t members =
      StoreFixture::get_u64(bytes, StoreFixture::section_at(StoreSection::members));
  // The blob holds 18 bytes, so a length of 1000 cannot be read. The open still succeeds and
  // leaves the roots empty, because a failed derivation is not a reason to refuse the store.
  StoreFixture::put_u32(bytes, members + 16, 1000);  // first member's path runs past the blob
  test::write_file(dir / "bad.mvs", bytes);
  HandlePtr handle = open_store(dir / "bad.mvs");
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(handle->roots.empty());
}

// The program's own scans folder, where whatever lies at a side file's name is the program's.
std::string own_scans_folder() {
  // The test environment has to set XDG_CACHE_HOME, since a std::string cannot be built from a
  // null pointer.
  const std::string folder = std::string(std::getenv("XDG_CACHE_HOME")) +
                             "/com.larchfieldworks.morvast/scans";
  std::filesystem::create_directories(folder);
  return folder;
}

// In the program's own scans folder, that is; elsewhere an empty file is no side file of the
// program's: it stays, and at the journal's name it refuses the open.
TEST(StoreSideFiles, EmptyOnesAreBrokenOnes) {
  const std::string folder = own_scans_folder();
  test::write_file(folder + "/s.mvs", small_store().bytes());
  test::write_file(folder + "/s.roots.json", "");
  test::write_file(folder + "/s.removed.json", "");
  HandlePtr handle = open_store(folder + "/s.mvs");
  ASSERT_NE(handle, nullptr);
  // An empty roots file counts as none, so the roots are derived from the store. Likewise an empty
  // journal gives no removals and no overflow.
  EXPECT_EQ(roots_of(*handle), std::vector<std::string>{"/data"});
  EXPECT_TRUE(handle->removed.paths.empty());
  EXPECT_FALSE(handle->removed.overflowed);

  TempDir dir;
  test::write_file(dir / "s.mvs", small_store().bytes());
  // Outside the program's folder the empty roots file is passed over and the open goes on with
  // derived roots.
  test::write_file(dir / "s.roots.json", "");
  handle = open_store(dir / "s.mvs");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(roots_of(*handle), std::vector<std::string>{"/data"});
  // The journal differs from the roots file: going on without its name would leave no place to
  // keep removals, so the open is refused. Both files must still be there afterwards.
  test::write_file(dir / "s.removed.json", "");
  EXPECT_EQ(open_store(dir / "s.mvs"), nullptr);
  EXPECT_TRUE(test::lexists(dir / "s.removed.json"));
  EXPECT_TRUE(test::lexists(dir / "s.roots.json"));
}

// A roots file left as it was would name the folders of an earlier scan.
TEST(StoreRoots, ARootsFileThatCannotBeWrittenIsRemoved) {
  TempDir dir;
  test::write_file(dir / "s.mvs", small_store().bytes());
  test::write_file(dir / "s.roots.json", "[\"/old\"]");
  // A full disk, as a file-size limit in a child process.
  const std::string opened = test::run_in_child([&] {
    (void)test::limit_file_size(8);
    HandlePtr handle = open_store(dir / "s.mvs", "[\"/a/root/longer/than/the/limit\"]");
    return std::string(handle != nullptr ? "opened" : "refused");
  });
  // Failing to record the roots does not refuse the store, but the old list must go. The reopen
  // below then derives "/data" instead of showing "/old".
  EXPECT_EQ(opened, "opened");
  EXPECT_FALSE(test::lexists(dir / "s.roots.json"));
  HandlePtr reopened = open_store(dir / "s.mvs");
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(roots_of(*reopened), std::vector<std::string>{"/data"});
}

TEST(StoreRoots, DiskSpaceStoresAreRootedAtTheirTopLevelFolders) {
  // Three folders in pre-order: /r1 with its child c, then /r2; the names share one blob.
  const std::string blob = "/r1c/r2";
  const struct {
    uint64_t name_offset;
    // subtree_end is the index just past a folder's last descendant. From /r1 at 0 the next
    // top-level folder is therefore at 2, which skips the child at 1, and from /r2 the 3 ends the
    // list.
    uint32_t name_length, subtree_end;
  } nodes[] = {{0, 3, 2}, {3, 1, 2}, {4, 3, 3}};
  // The section is laid out by hand as the node records followed by the names, with no file or
  // header behind it.
  std::string section(std::size(nodes) * sizeof(SpaceNode), '\0');
  for (size_t i = 0; i < std::size(nodes); ++i) {
    SpaceNode node{};
    node.name_offset = nodes[i].name_offset;
    node.name_length = nodes[i].name_length;
    node.subtree_end = nodes[i].subtree_end;
    std::memcpy(section.data() + i * sizeof node, &node, sizeof node);
  }
  section += blob;
  // The second round hides the last byte of the names. "/r2" takes bytes 4 to 6 and no longer fits
  // in a length of 6, while "/r1" still does.
  for (uint64_t blob_length : {blob.size(), blob.size() - 1}) {
    StoreHandle handle;
    handle.is_space_store = true;
    SpaceView& view = handle.space_section_view;
    // The view borrows the string's bytes, so `section` must stay alive and unchanged while the
    // handle is used.
    view.section = reinterpret_cast<const uint8_t*>(section.data());
    view.length = section.size();
    view.header.nodes_count = std::size(nodes);
    // The blob's offset counts from the start of the section, not from the start of a file.
    view.header.blob_offset = section.size() - blob.size();
    view.header.blob_length = blob_length;
    Result<StringList> roots = derive_roots(handle);
    ASSERT_TRUE(roots.ok());
    // A name past the end of the names ends the list there.
    const std::vector<std::string> expected = blob_length == blob.size()
                                                  ? std::vector<std::string>{"/r1", "/r2"}
                                                  : std::vector<std::string>{"/r1"};
    EXPECT_EQ(std::vector<std::string>(roots->begin(), roots->end()), expected);
    // The list belongs to the caller of derive_roots, who has to free it.
    free_string_list(*roots);
  }
}

TEST(StoreRoots, MalformedRootsFailTheOpenBeforeAnySideFileIsTouched) {
  TempDir dir;
  test::write_file(dir / "s.mvs", small_store().bytes());
  const std::string journal = R"({"overflowed":false,"paths_b64":["YQ=="]})";
  test::write_file(dir / "s.removed.json", journal);
  // An object, a bare number among the roots, text that is not JSON and a second value after the
  // list all fail the whole open. No part of the list is used.
  for (const char* roots : {"{\"a\":1}", "[\"/a\",1]", "not json", "[\"/a\"] []", ""}) {
    EXPECT_EQ(open_store(dir / "s.mvs", roots), nullptr) << roots;
    EXPECT_FALSE(std::filesystem::exists(dir / "s.roots.json")) << roots;
    // Well-formed roots would make the open drop this journal, as the next test shows. The roots
    // must therefore be checked first, or a bad argument would cost the user the record of
    // removals.
    EXPECT_EQ(test::read_file(dir / "s.removed.json"), journal) << roots;
  }
}

TEST(StoreJournal, FreshOpenForgetsAndRestartRestoresRemovals) {
  TempDir dir;
  test::write_file(dir / "s.mvs", small_store().bytes());
  test::write_file(dir / "s.removed.json", R"({"overflowed":false,"paths_b64":["YQ=="]})");
  {
    // Giving roots means a new scan, so the journal of the earlier one is not loaded and its file
    // is deleted.
    HandlePtr handle = open_store(dir / "s.mvs", "[\"/data\"]");
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->removed.paths.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "s.removed.json"));
    const std::vector<std::string_view> removed = {"/data/a/x"};
    EXPECT_TRUE(record_removed_paths(handle->removed, removed));
  }
  // Without roots the open is a restart and reads the journal written above. The count of 1 shows
  // that the forgotten entry did not come back with it.
  HandlePtr reopened = open_store(dir / "s.mvs");
  ASSERT_NE(reopened, nullptr);
  EXPECT_TRUE(is_removed(reopened->removed, "/data/a/x"));
  EXPECT_EQ(reopened->removed.paths.size(), 1u);
}

TEST(StoreHome, TrailingSlashesGoAndTheRootIsNoHome) {
  TempDir dir;
  std::filesystem::create_directories(dir / "h");
  std::filesystem::create_directory_symlink(dir / "h", dir / "hl");
  const struct {
    std::optional<std::string> home;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"///", std::nullopt},
      {dir / "h//", dir / "h"},
      {dir / "hl/", dir / "h"},
      {"/no/such/home/", "/no/such/home"},
  };
  for (const auto& c : cases) {
    StoreHandle handle;
    // A fresh handle for each case keeps one home folder from showing up in the next.
    install_home_folder(handle, c.home);
    const std::optional<std::string_view> home = handle.protect.home();
    EXPECT_EQ(home ? std::optional<std::string>(*home) : std::nullopt, c.expected)
        << c.home.value_or("(none)");
  }
}

TEST(SelectionCache, ClearFreesItsCopiesOnce) {
  StoreHandle handle;
  SelectionCache& cache = handle.selection_cache;
  // These copies come from the handle's allocator and belong to the cache, so clearing has to
  // return them to that same allocator.
  cache.text = *copy_bytes(handle.allocator, "photo");
  cache.under = *copy_bytes(handle.allocator, "/a");
  cache.ext = *copy_bytes(handle.allocator, ".jpg");
  cache.groups = {3, 1};
  cache.removed_version = 4;
  cache.valid = true;
  // Clearing has to reset the fields as well as free them, or the second call below would free the
  // same copies again.
  clear_selection_cache(handle);
  EXPECT_FALSE(cache.valid);
  EXPECT_TRUE(cache.text.empty() && !cache.under && !cache.ext && cache.groups.empty());
  EXPECT_EQ(cache.removed_version, 0u);
  clear_selection_cache(handle);  // nothing left to free; the leak checker sees the rest
}

TEST(CallArena, ResetKeepsOneBufferForWhatTheLastCallUsed) {
  CallArena arena;
  // Three blocks of 100,000 bytes stand for one call's use. The reset that follows has to keep
  // room for all 300,000, not just for the largest block.
  for (int i = 0; i < 3; ++i) (void)arena.allocate(100000, 8);
  arena.reset();
  const size_t kept = arena.kept_bytes();
  EXPECT_GE(kept, 300000u);
  (void)arena.allocate(250000, 8);
  // The 250,000 bytes fit in what was kept, so the size must not change, neither growing nor
  // shrinking to the smaller use.
  arena.reset();
  EXPECT_EQ(arena.kept_bytes(), kept) << "a call that fits needs no new buffer";
  // Unlike reset, release gives the kept buffer back too.
  arena.release();
  EXPECT_EQ(arena.kept_bytes(), 0u);
}

}  // namespace
}  // namespace mv

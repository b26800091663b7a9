/*
 * Builds small stores in memory and checks which group indices a selection returns, in what order,
 * and whether they come from the handle's cache. A fixture's groups become bytes, the bytes are
 * opened as a handle, and the handle is queried by sort order and filters; expected lists name
 * groups by their position in the fixture. Removed paths are kept on the handle, so removals
 * within a test add up and shape the selections after them. The last test needs no store and
 * checks the savings sum on plain member lists.
 */
#include "query/group_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mv.h"
#include "store/removed_paths.h"
#include "engine_handles.h"
#include "store_fixture.h"
#include "test_support.h"

namespace mv {
namespace {

using test::StoreFixture;
using test::TempDir;
using test::HandlePtr;
using test::open_store_bytes;
using Indices = std::vector<uint32_t>;

// Copies the span into a vector, so a later selection on the same handle cannot change what a test
// holds. An error gives an empty list, but the expectation has failed by then, so a case that
// expects no groups cannot pass through an error.
Indices selected(StoreHandle& handle, GroupSort order, const Filters& filters = {}) {
  begin_handle_call(handle);
  Result<std::span<const uint32_t>> groups = select_groups(handle, order, filters);
  EXPECT_TRUE(groups.ok()) << error_name(groups.error());
  return groups ? Indices(groups->begin(), groups->end()) : Indices{};
}

// Clears the cache as well, so the next selection is computed afresh. The cache test calls
// record_removed_paths directly instead, to show that the version alone is enough.
void remove_paths(StoreHandle& handle, std::vector<std::string_view> paths) {
  record_removed_paths(handle.removed, paths);
  clear_selection_cache(handle);
}

TEST(SelectGroups, FilterEdgeCases) {
  TempDir dir;
  StoreFixture f;
  f.groups = {
      {300, {"/home/u/My PHOTOS/a.jpg", "/backup/a.jpg"}},
      {200, {"/home/a/x.jpg.gz", "/home/ab/x.jpg"}},
      {100, {"/srv/.bashrc", "/srv2/notes."}},
      {50, {"/home/a", "/home/a2/IMG.JPG"}},
  };
  HandlePtr handle = open_store_bytes(dir, f.bytes());
  ASSERT_NE(handle, nullptr);
  using Opt = std::optional<std::string_view>;
  // No value and an empty value differ: ext "" asks for paths without an extension and finds
  // groups 2 and 3, while {} does not filter. Text ignores case and outer blanks, and ext ignores
  // case (IMG.JPG passes .jpg), but name is exact, so "A.jpg" finds nothing.
  const struct {
    const char* text;
    Opt under, name, ext;
    uint64_t min_bytes;
    Indices groups;
  } cases[] = {
      {"  PHOTO\t", {}, {}, {}, 0, {0}},
      {"", "/home/a/", {}, {}, 0, {1, 3}},  // not by /home/ab/x
      {"", "/home/a", {}, {}, 0, {1, 3}},
      {"", "/home/ab", {}, {}, 0, {1}},
      {"", "/", {}, {}, 0, {0, 1, 2, 3}},
      // One path must pass under and ext together; the text may hold on another.
      {"", "/home/a/", {}, ".jpg", 0, {}},
      {"x.jpg", {}, {}, ".gz", 0, {1}},
      {"", {}, {}, ".jpg", 0, {0, 1, 3}},  // not by x.jpg.gz
      {"", {}, {}, "jpg", 0, {}},
      {"", {}, {}, "", 0, {2, 3}},  // .bashrc, notes. and a folder-like name
      {"", {}, "a.jpg", {}, 0, {0}},
      {"", {}, "A.jpg", {}, 0, {}},
      {"", {}, {}, {}, 200, {0, 1}},
      {"", {}, {}, {}, UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    Filters filters;
    filters.text = c.text;
    filters.under = c.under;
    filters.name = c.name;
    filters.ext = c.ext;
    filters.min_bytes = c.min_bytes;
    // With two members per group the savings equal the size: 300, 200, 100, 50. Savings order is
    // therefore index order here. The 200 case shows that min_bytes is inclusive, as group 1 still
    // passes.
    EXPECT_EQ(selected(*handle, GroupSort::savings, filters), c.groups)
        << "text=" << c.text << " under=" << c.under.value_or("-")
        << " name=" << c.name.value_or("-") << " ext=" << c.ext.value_or("-");
  }
}

TEST(SelectGroups, OrdersAndRemovals) {
  TempDir dir;
  StoreFixture f;
  // Stored out of savings order (savings 30, 30, 40): with nothing removed the store's order
  // is trusted as it is.
  f.groups = {
      {10, {"/a/1", "/a/2", "/a/3", "/a/4"}},
      {30, {"/b/1", "/b/2"}},
      {20, {"/c/1", "/c/2", "/c/3"}},
  };
  HandlePtr handle = open_store_bytes(dir, f.bytes());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(selected(*handle, GroupSort::savings), (Indices{0, 1, 2}));
  // Largest first: sizes 30, 20, 10 give 1, 2, 0, and member counts 4, 3, 2 give 0, 2, 1.
  EXPECT_EQ(selected(*handle, GroupSort::size), (Indices{1, 2, 0}));
  EXPECT_EQ(selected(*handle, GroupSort::count), (Indices{0, 2, 1}));

  // Savings now come from the live members: 20, 30, 40. Counts 3, 2, 3 tie in store order.
  remove_paths(*handle, {"/a/1"});
  EXPECT_EQ(selected(*handle, GroupSort::savings), (Indices{2, 1, 0}));
  EXPECT_EQ(selected(*handle, GroupSort::count), (Indices{0, 2, 1}));

  // A group left with one live member is in no selection.
  remove_paths(*handle, {"/a/2", "/a/3"});
  // The earlier removal of /a/1 still holds, so /a/4 is the one member left in group 0. It has to
  // be missing whichever way the groups are sorted.
  for (GroupSort order : {GroupSort::savings, GroupSort::size, GroupSort::count}) {
    const Indices groups = selected(*handle, order);
    EXPECT_EQ(std::count(groups.begin(), groups.end(), 0u), 0) << static_cast<int>(order);
    EXPECT_EQ(groups.size(), 2u);
  }

  // A group whose only path under the folder is gone no longer passes.
  Filters under_b;
  under_b.under = "/b";
  EXPECT_EQ(selected(*handle, GroupSort::savings, under_b), Indices{1});
  // This leaves /b/1 as the one live member of group 1, too few for a selection.
  remove_paths(*handle, {"/b/2"});
  EXPECT_EQ(selected(*handle, GroupSort::savings, under_b), Indices{});
}

// The cache holds one selection: going back to "photo " after "photo" misses, although that filter
// was used two steps before. The text is compared as given, so the two spellings are different
// keys even though they match the same group.
TEST(SelectGroups, CacheKeyIsTheRawFiltersTheOrderAndTheRemovals) {
  TempDir dir;
  StoreFixture f;
  f.groups = {{10, {"/photo/1", "/photo/2"}}, {20, {"/x/1", "/x/2"}}};
  HandlePtr handle = open_store_bytes(dir, f.bytes());
  ASSERT_NE(handle, nullptr);

  Filters photo;
  photo.text = "photo ";
  // Starts from a fresh copy of photo, so a step differs from the base filters in the one field it
  // changes.
  auto with = [&](auto change) {
    Filters changed = photo;
    change(changed);
    return changed;
  };
  const struct {
    const char* what;
    GroupSort order;
    Filters filters;
    bool hit;
  } steps[] = {
      {"first", GroupSort::savings, photo, false},
      {"same again", GroupSort::savings, photo, true},
      {"without the trailing space", GroupSort::savings, with([](Filters& x) { x.text = "photo"; }),
       false},
      {"trailing space back", GroupSort::savings, photo, false},
      {"redundant_only", GroupSort::savings, with([](Filters& x) { x.redundant_only = true; }),
       false},
      {"another order", GroupSort::size, photo, false},
      {"same order again", GroupSort::size, photo, true},
      {"empty under", GroupSort::size, with([](Filters& x) { x.under = ""; }), false},
      {"empty under again", GroupSort::size, with([](Filters& x) { x.under = ""; }), true},
      {"no under", GroupSort::size, photo, false},
  };
  const uint32_t* previous = nullptr;
  for (const auto& step : steps) {
    begin_handle_call(*handle);
    Result<std::span<const uint32_t>> groups = select_groups(*handle, step.order, step.filters);
    ASSERT_TRUE(groups.ok()) << step.what;
    // Every filter above selects the same group.
    EXPECT_EQ(Indices(groups->begin(), groups->end()), Indices{0}) << step.what;
    // A hit is recognised by the address of the returned data. This needs a miss to put its result
    // in other storage; refilling the same buffer in place would look like a hit and fail the
    // steps that expect a miss. The first step compares with null and so counts as a miss.
    EXPECT_EQ(groups->data() == previous, step.hit) << step.what;
    previous = groups->data();
  }

  // A removal raises the removed-path version: the next test misses even without a clear.
  const std::vector<std::string_view> elsewhere = {"/elsewhere"};
  // The path is in no group and the order and filters equal the last step's, so nothing but the
  // version can cause the miss.
  record_removed_paths(handle->removed, elsewhere);
  Result<std::span<const uint32_t>> after = select_groups(*handle, GroupSort::size, photo);
  ASSERT_TRUE(after.ok());
  EXPECT_NE(after->data(), previous);
}

TEST(SelectGroups, CorruptRecordsFailAndKeepThePreviousSelection) {
  StoreFixture f;
  f.groups = {{10, {"/a/1", "/a/2"}}, {5, {"/b/1", "/b/2"}}};
  const std::string good = f.bytes();
  // Member runs that do not line up are refused at open; a record can still point outside.
  const uint64_t members_at =
      StoreFixture::get_u64(good, StoreFixture::section_at(StoreSection::members));
  // Index 3 is the last of the four member records. Its first eight bytes are set to 1 << 20, far
  // beyond the end of this small store, so the open succeeds and the error appears when the path
  // is read.
  const struct {
    const char* what;
    uint64_t at;
    uint64_t value;
    bool u32;
  } faults[] = {
      {"member path past the blob", members_at + 3 * sizeof(GroupMemberRecord), 1u << 20, false},
  };
  for (const auto& fault : faults) {
    TempDir dir;
    std::string bytes = good;
    if (fault.u32) {
      StoreFixture::put_u32(bytes, fault.at, static_cast<uint32_t>(fault.value));
    } else {
      StoreFixture::put_u64(bytes, fault.at, fault.value);
    }
    HandlePtr handle = open_store_bytes(dir, bytes);
    ASSERT_NE(handle, nullptr) << fault.what;
    begin_handle_call(*handle);
    EXPECT_EQ(select_groups(*handle, GroupSort::savings, {}).error(), Error::OutOfRange)
        << fault.what;
    EXPECT_FALSE(handle->selection_cache.valid) << fault.what;

    // A selection kept from before stays as it was.
    SelectionCache& cache = handle->selection_cache;
    // Plants a selection by hand. Group 7 does not exist in this store of two groups, so finding
    // it afterwards proves that the failed call left the list alone. The "/a" filter differs from
    // the planted key and forces a real computation.
    cache.valid = true;
    cache.removed_version = handle->removed.version;
    cache.groups.assign({7});
    Filters under_a;
    under_a.under = "/a";
    EXPECT_EQ(select_groups(*handle, GroupSort::size, under_a).error(), Error::OutOfRange)
        << fault.what;
    EXPECT_TRUE(cache.valid) << fault.what;
    // Checks the mode besides the groups, because a cache updated by half could later return old
    // groups for a new request.
    EXPECT_EQ(cache.mode, 0) << fault.what;
    EXPECT_EQ(Indices(cache.groups.begin(), cache.groups.end()), Indices{7}) << fault.what;
  }
}

// Members with the same nonzero clone id share one storage, while id 0 stands for storage of its
// own. Savings are the size times the storages beyond the first: {4, 4, 5, 5, 0} has three, so 10
// * 2 = 20. An empty list gives 0 rather than wrapping below zero, and UINT64_MAX * 2 stays at
// UINT64_MAX.
TEST(GroupSavings, SharedStorageCountsOnceAndSaturates) {
  StoreHandle handle;
  const struct {
    uint64_t size;
    std::vector<uint32_t> clone_ids;
    uint64_t savings;
  } cases[] = {
      {10, {}, 0},
      {10, {0}, 0},
      {10, {0, 0, 0}, 20},
      {10, {4, 4, 0}, 10},
      {10, {4, 4, 5, 5, 0}, 20},
      {10, {4, 4}, 0},
      {UINT64_MAX, {0, 0, 0}, UINT64_MAX},
  };
  for (const auto& c : cases) {
    std::vector<MemberView> live;
    // The members all carry the same path, so the results depend on the clone ids alone.
    for (uint32_t id : c.clone_ids) live.push_back(MemberView{"/p", 0, 0, id});
    Result<uint64_t> savings = group_savings(handle, c.size, live);
    ASSERT_TRUE(savings.ok());
    EXPECT_EQ(*savings, c.savings) << c.size << " x " << c.clone_ids.size();
  }
}

}  // namespace
}  // namespace mv

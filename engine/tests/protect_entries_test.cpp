// The C entries over a store's protected locations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "mv.h"
#include "query/protected_locations.h"
#include "store/store_handle.h"
#include "engine_handles.h"
#include "store_fixture.h"
#include "test_support.h"

namespace mv {
namespace {

using test::StoreFixture;
using test::TempDir;
using test::HandlePtr;

// The "user" or "home" array of the protected-locations answer.
std::string listed(MvStoreHandle* store, const std::string& key) {
  // Failures come back as the words "null" and "missing" instead of stopping the test, so they
  // show up in the caller's comparison.
  const char* text = mv_protected_locations(store);
  if (text == nullptr) return "null";
  const std::string json = text;
  // The colon is part of the search, so a listed text that equals the key is not taken for it.
  const size_t start = json.find("\"" + key + "\":");
  if (start == std::string::npos) return "missing";
  const size_t open = json.find('[', start);
  // Cuts at the first closing bracket, so it suits only lists whose paths contain none, as here.
  return json.substr(open, json.find(']', open) - open + 1);
}

TEST(ProtectedLocationsEntry, ListsTheTablesThenHomeAndUser) {
  TempDir dir;
  HandlePtr handle = test::open_store_bytes(dir, StoreFixture{}.bytes());
  ASSERT_NE(handle, nullptr);
  // The folder does not exist, so the home is kept by its text with the trailing slash removed.
  // The entries below are then joined with one slash.
  ASSERT_EQ(mv_set_home_folder(handle.get(), "/no-such-home/"), 0);
  const std::string text = mv_protected_locations(handle.get());
  EXPECT_TRUE(text.starts_with("{\"system\":[\"/System\",\"/Library\",")) << text;
  EXPECT_NE(text.find("\"home\":[\"/no-such-home/Library\",\"/no-such-home/AppData\","),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(",\"user\":[]}")) << text;
  EXPECT_EQ(mv_protected_locations(nullptr), nullptr);
}

TEST(SetProtectedLocations, ChecksEveryEntryBeforeReplacingTheList) {
  TempDir dir;
  HandlePtr handle = test::open_store_bytes(dir, StoreFixture{}.bytes());
  ASSERT_NE(handle, nullptr);
  MvStoreHandle* h = handle.get();
  ASSERT_EQ(mv_set_protected_locations(h, R"(["/mnt/photos//", "/", "/a\u00e9"])"), 0);
  const std::string first = "[\"/mnt/photos\",\"/\",\"/a\xC3\xA9\"]";
  EXPECT_EQ(listed(h, "user"), first);

  // Most rows put the valid /ok before the fault. If entries were installed as they were read, /ok
  // would show up in the list compared below.
  const struct {
    const char* json;
    const char* message;
  } refused[] = {
      {R"(["/ok", "relative/x"])", "protected location \"relative/x\" is not an absolute path"},
      {R"(["/ok", ""])", "protected location \"\" is not an absolute path"},
      {"{}", "protected locations are not a JSON array of paths"},
      {R"(["/ok", 5])", "protected locations are not a JSON array of paths"},
      {R"(["/ok"] x)", "protected locations are not a JSON array of paths"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(mv_set_protected_locations(h, c.json), -1) << c.json;
    EXPECT_STREQ(mv_last_error(h), c.message) << c.json;
    EXPECT_EQ(listed(h, "user"), first) << c.json;
  }
  EXPECT_EQ(mv_set_protected_locations(h, nullptr), -1);
  EXPECT_EQ(mv_set_protected_locations(nullptr, "[]"), -1);
  // The null calls return -1 but leave the handle's message as the last refused row set it.
  EXPECT_STREQ(mv_last_error(h), refused[std::size(refused) - 1].message);

  ASSERT_EQ(mv_set_protected_locations(h, "[]"), 0);
  EXPECT_EQ(listed(h, "user"), "[]");
  // The forms that paths are matched against are kept apart from the list shown. Both must be
  // emptied, or a removed entry would go on protecting files.
  EXPECT_TRUE(h->protect.user_protected_match().empty());
}

TEST(SetHomeFolder, BothNamesReplaceTheHomeOrRefuseARelativePath) {
  TempDir dir;
  HandlePtr handle = test::open_store_bytes(dir, StoreFixture{}.bytes());
  ASSERT_NE(handle, nullptr);
  MvStoreHandle* h = handle.get();
  // Both functions go through the same steps on one handle, so the second round also replaces the
  // /other-home left by the first.
  for (auto setter : {&set_home_folder, &mv_set_home_folder}) {
    ASSERT_EQ(setter(h, "/first-home"), 0);
    // The first 23 bytes are the bracket, the quoted Library folder and its comma.
    EXPECT_EQ(listed(h, "home").substr(0, 23), "[\"/first-home/Library\",");
    EXPECT_EQ(setter(h, "home/u"), -1);
    EXPECT_STREQ(mv_last_error(h), "home \"home/u\" is not an absolute path");
    EXPECT_EQ(setter(h, ""), -1);
    EXPECT_STREQ(mv_last_error(h), "home \"\" is not an absolute path");
    // A refused path leaves the earlier home in use.
    EXPECT_EQ(h->protect.home(), "/first-home");
    EXPECT_EQ(setter(h, nullptr), -1);
    EXPECT_EQ(setter(nullptr, "/x"), -1);
    ASSERT_EQ(setter(h, "/other-home///"), 0);
    EXPECT_EQ(h->protect.home(), "/other-home");
  }
}

// The setter's home reaches the protection test of later calls, whose temporary-area walk
// looks folders up through the handle's folder-kind cache. The exception holds only below the
// system's temporary areas, so this fixture lies in /tmp itself, not in the sandbox's TMPDIR.
TEST(SetHomeFolder, TheTemporaryAreaWalkRunsBelowTheNewHome) {
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters in place.
  char name[] = "/tmp/mv-protect-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::string root = name;
  const std::string library = root + "/home/Library";
  // Folders are enough here: below node_modules the walk looks up the folders on the way but not
  // the path itself, so pkg/x.js need not exist.
  std::filesystem::create_directories(library + "/proj/node_modules/pkg");
  std::filesystem::create_directories(library + "/proj/src");
  TempDir dir;
  HandlePtr handle = test::open_store_bytes(dir, StoreFixture{}.bytes());
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(set_home_folder(handle.get(), (root + "/home").c_str()), 0);
  // All three paths lie in the new home's Library and are protected unless the exception applies.
  // It holds for node_modules, reached through real folders. It fails for src, which is not
  // rebuildable, and for proj/gone, which is missing, so the node_modules named after it does not
  // count.
  const struct {
    std::string path;
    bool is_protected;
  } cases[] = {
      {library + "/proj/node_modules/pkg/x.js", false},
      {library + "/proj/src/main.c", true},
      {library + "/proj/gone/node_modules/x", true},
  };
  for (const auto& c : cases) {
    begin_handle_call(*handle);
    EXPECT_EQ(is_protected(handle->protect.context(handle->aux_arena), c.path), c.is_protected)
        << c.path;
  }
  // TempDir cleans up only its own folder; this one was made by hand and must be removed by hand.
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace mv

/*
 * Exercises a table that hands out non-zero ids for shared objects of differing types and finds
 * them again by id and type together. An entry leaves through close or clear, while pointers
 * already fetched keep their object alive.
 */
#include "webview/resources.h"

#include <gtest/gtest.h>

#include <string>

namespace mv::webview {
namespace {

struct Release {
  std::string version;
};
struct Bytes {
  size_t size = 0;
};

TEST(ResourceTable, LooksUpByIdAndKindAndClosesOnce) {
  ResourceTable table;
  uint32_t release = table.add(std::make_shared<Release>(Release{"1.2.0"}));
  uint32_t bytes = table.add(std::make_shared<Bytes>(Bytes{42}));
  EXPECT_NE(release, 0u);
  EXPECT_NE(release, bytes);

  auto found = table.get<Release>(release);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ((*found)->version, "1.2.0");
  // Another kind under the id, or no id at all: one text.
  for (auto result : {table.get<Release>(bytes), table.get<Release>(999)}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kUnknownResource);
  }

  // A second owner, taken before the entry is closed.
  std::shared_ptr<Release> held = *found;
  EXPECT_TRUE(table.close(release).ok());
  EXPECT_EQ(table.close(release).error(), kUnknownResource);
  EXPECT_FALSE(table.get<Release>(release).ok());
  EXPECT_EQ(held->version, "1.2.0");  // a caller's copy outlives the entry
  EXPECT_EQ(table.size(), 1u);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
}

TEST(ResourceTable, NeverHandsOutAnIdInUse) {
  ResourceTable table;
  uint32_t first = table.add(std::make_shared<Bytes>());
  uint32_t second = table.add(std::make_shared<Bytes>());
  // Closing the older entry is the point: an id computed as size plus one would now repeat the
  // second entry's.
  ASSERT_TRUE(table.close(first).ok());
  uint32_t third = table.add(std::make_shared<Bytes>());
  EXPECT_NE(third, second);
  EXPECT_NE(third, 0u);
}

}  // namespace
}  // namespace mv::webview

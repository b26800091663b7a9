// Handing requests to the engine and reading its answers and errors back as valid UTF-8.
#include "shell/engine_bridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "fake_engine/fake_engine.h"

namespace {

using mv::shell::engine_query_json;
using mv::shell::engine_text_result;

// The UTF-8 bytes of U+FFFD, which the expected texts hold wherever the fake engine's bytes are
// ill-formed.
const std::string kReplacement = "\xEF\xBF\xBD";

// Makes the unique_ptr give the handle back through mv_store_close instead of delete.
struct StoreDeleter {
  void operator()(MvStoreHandle* store) const { mv_store_close(store); }
};

class EngineBridge : public ::testing::Test {
 protected:
  // The store member is initialised before this body runs, so the reset comes after open_store and
  // each test starts with an empty call log.
  EngineBridge() { mv::fake_engine::reset(); }
  std::unique_ptr<MvStoreHandle, StoreDeleter> store{mv::fake_engine::open_store()};
};

TEST_F(EngineBridge, CopiesTheAnswerOrReportsTheStoresError) {
  const struct {
    std::optional<std::string> answer;  // none: the engine fails
    // No value and an empty text are different cases: without a value the bridge falls back to its
    // own sentence, while an empty text is passed on as an empty error.
    std::optional<std::string> last_error;
    bool ok;
    std::string outcome;
  } cases[] = {
      {"{\"rows\":[],\"total\":0}", std::nullopt, true, "{\"rows\":[],\"total\":0}"},
      {"", "ignored", true, ""},
      // One U+FFFD per maximal ill-formed part: a stray byte, a cut sequence, bytes that
      // start no sequence, an encoded surrogate.
      {"[\"/a\xFF/b\xE2\x82/c\xC0\xAF/d\xED\xA0\x80/e\xF0\x9F\x98\x80\"]", std::nullopt, true,
       "[\"/a" + kReplacement + "/b" + kReplacement + "/c" + kReplacement + kReplacement + "/d" +
           kReplacement + kReplacement + kReplacement + "/e\xF0\x9F\x98\x80\"]"},
      {std::nullopt, std::nullopt, false, "The results could not be read."},
      {std::nullopt, "", false, ""},
      {std::nullopt, "group query is not valid JSON \xFF", false,
       "group query is not valid JSON " + kReplacement},
  };
  for (const auto& c : cases) {
    // Without this, the answer of an earlier case would remain and the failing cases would
    // succeed.
    store->answers.clear();
    if (c.answer) store->answers["mv_get_groups"] = *c.answer;
    store->last_error = c.last_error;
    mv::fake_engine::reset();
    auto outcome = engine_query_json(store.get(), mv_get_groups, R"({"offset":0})");
    ASSERT_EQ(outcome.ok(), c.ok) << c.outcome;
    EXPECT_EQ(c.ok ? *outcome : outcome.error(), c.outcome);
    // Only the first logged call is compared, so reading the error text afterwards may add entries
    // of its own.
    EXPECT_EQ(mv::fake_engine::call_log().front(), R"(mv_get_groups(#1, {"offset":0}))");
  }
}

TEST_F(EngineBridge, RefusesARequestHoldingANulWithoutCallingTheEngine) {
  const struct {
    // Built with an explicit length because a plain literal would end at its first NUL. In the
    // second request the NULs are at 7 and 9, and the complaint names the first.
    std::string request;
    const char* complaint;
  } cases[] = {
      {std::string("\0{}", 3), "nul byte found in provided data at position: 0"},
      {std::string("{\"a\":\"b\0c\0\"}", 12), "nul byte found in provided data at position: 7"},
  };
  // With an answer ready, a request that did reach the engine would succeed, so the failure can
  // only come from the check before the call.
  store->answers["mv_get_facets"] = "{}";
  for (const auto& c : cases) {
    auto outcome = engine_query_json(store.get(), mv_get_facets, c.request);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.complaint);
  }
  EXPECT_TRUE(mv::fake_engine::calls().empty());
}

TEST_F(EngineBridge, ReadsTheResultOfAnyOtherEntry) {
  store->answers["mv_get_set_members"] = "[{\"path\":\"/x\"}]";
  // The entry is called here directly; the bridge gets its result together with the store that
  // would hold the error text.
  auto members = engine_text_result(store.get(), mv_get_set_members(store.get(), 3));
  ASSERT_TRUE(members.ok());
  EXPECT_EQ(*members, "[{\"path\":\"/x\"}]");
  // No handle at all has no error text either.
  auto none = engine_text_result(nullptr, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "The results could not be read.");
}

}  // namespace

// Stores for query tests, built by `mvstore write-fixture` from a JSON description (see
// tools/mvstore/write_fixture.h), so that a test states its groups, sets and pairs in a few
// lines and raw stores can hold records no scan writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine_handles.h"
#include "mv.h"
#include "test_support.h"

namespace mv::test {

// "digest": "<64 times c>", for descriptions.
inline std::string digest_of(char c) { return "\"digest\":\"" + std::string(64, c) + "\""; }

// Writes the store described by `description` into `dir` and opens it with `roots_json` as
// the roots a scan hands over. Null (with a test failure) when the tool refuses it.
inline HandlePtr open_described_store(const TempDir& dir, const std::string& description,
                                      bool raw = false, const char* roots_json = "[]") {
  const std::string json = dir / "store.json";
  const std::string store = dir / "store.mvs";
  write_file(json, description);
  const std::string command = build_path("tools/mvstore/mvstore") + " write-fixture " +
                              (raw ? "--raw " : "") + shell_quoted(json) + " " +
                              shell_quoted(store);
  EXPECT_EQ(std::system(command.c_str()), 0) << description;
  return HandlePtr(mv_store_open(store.c_str(), roots_json));
}

// An answer as a string, or "null: <last error>".
inline std::string answer_text(MvStoreHandle* store, const char* answer) {
  if (answer != nullptr) return answer;
  const char* error = mv_last_error(store);
  return std::string("null: ") + (error != nullptr ? error : "(no text)");
}

}  // namespace mv::test

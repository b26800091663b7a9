// Disk-space stores for the tests of the disk-space queries: written from hand-made walker
// records through the model and section writer a scan uses, opened as a store reopened after a
// restart (no roots JSON, which would delete the removed-item journal), with removals recorded
// as the Trash job records them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_handles.h"
#include "mv.h"
#include "space/space_model.h"
#include "space/space_section.h"
#include "space_records.h"
#include "store/removed_paths.h"
#include "store/store_handle.h"
#include "store/store_writer.h"
#include "test_support.h"

namespace mv::test {

inline Error write_space_store(const std::string& path, const SpaceRecords& records) {
  Result<SpaceModel> model = build_space_model(heap(), records.input());
  if (!model) return model.error();
  StoreWriteInput in;
  in.space_model = &*model;
  in.write_space = write_space_section;
  const Error error = write_results_file(path, in);
  free_space_model(*model);
  return error;
}

inline HandlePtr open_space_store(const TempDir& dir, const SpaceRecords& records,
                                  const std::string& name = "s.mvs") {
  const std::string path = dir / name;
  EXPECT_EQ(write_space_store(path, records), Error::None);
  HandlePtr handle(mv_store_open(path.c_str(), nullptr));
  EXPECT_NE(handle, nullptr);
  return handle;
}

inline void record_removed(MvStoreHandle* handle, const std::vector<std::string>& paths) {
  std::vector<std::string_view> views(paths.begin(), paths.end());
  record_removed_paths(handle->removed, views);
}

// An answer as text, or "null: " and the last-error text.
inline std::string text_of(MvStoreHandle* handle, const char* answer) {
  if (answer != nullptr) return answer;
  const char* error = mv_last_error(handle);
  return std::string("null: ") + (error != nullptr ? error : "");
}

// Where the disk-space section lies in a store file's bytes.
inline uint64_t space_section_offset(const std::string& store_bytes) {
  StoreHeader h{};
  std::memcpy(&h, store_bytes.data(), sizeof h);
  return h.section(StoreSection::space).offset;
}

// The value of `key` in a compact JSON text: the bytes after "key": up to the next ',' or '}'
// at the same level, enough for the numbers and flat values the tests compare.
inline std::string json_member(const std::string& json, const std::string& key, size_t from = 0) {
  const std::string needle = "\"" + key + "\":";
  const size_t at = json.find(needle, from);
  if (at == std::string::npos) return "(missing " + key + ")";
  size_t end = at + needle.size();
  int depth = 0;
  bool in_string = false;
  for (; end < json.size(); ++end) {
    const char c = json[end];
    if (in_string) {
      if (c == '\\')
        ++end;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{' || c == '[')
      ++depth;
    else if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0)
      break;
  }
  return json.substr(at + needle.size(), end - at - needle.size());
}

}  // namespace mv::test

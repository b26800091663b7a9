// Owners of the engine's C objects in tests, and a store opened over bytes a test made.
#pragma once

#include <memory>
#include <string>

#include "mv.h"
#include "test_support.h"

namespace mv::test {

struct ContextFree {
  void operator()(MvScanContext* c) const { mv_options_free(c); }
};
using Context = std::unique_ptr<MvScanContext, ContextFree>;

struct StoreClose {
  void operator()(MvStoreHandle* h) const { mv_store_close(h); }
};
using HandlePtr = std::unique_ptr<MvStoreHandle, StoreClose>;

// Writes `bytes` as the store "s.mvs" in `dir` and opens it with `roots_json` as the roots a
// scan hands over (null: the roots recorded beside the store). Null when the store is refused.
inline HandlePtr open_store_bytes(const TempDir& dir, const std::string& bytes,
                                  const char* roots_json = "[]") {
  const std::string path = dir / "s.mvs";
  write_file(path, bytes);
  return HandlePtr(mv_store_open(path.c_str(), roots_json));
}

}  // namespace mv::test

// Objects that a page's commands share across calls, such as a release found by one call and
// installed by a later one. The page holds only their ids. One table per web view, released
// with it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>

#include "webview/text_result.h"

namespace mv::webview {

// The one failure text of a look-up or a close that finds nothing of the kind asked for.
inline constexpr std::string_view kUnknownResource = "the resource id is unknown or holds another kind";

class ResourceTable {
 public:
  // Keeps `object` under a new id: never 0, never one in use.
  template <class T>
  uint32_t add(std::shared_ptr<T> object) {
    return add_entry(typeid(T), std::move(object));
  }

  template <class T>
  TextResult<std::shared_ptr<T>> get(uint32_t id) const {
    std::shared_ptr<void> object = find(id, typeid(T));
    if (!object) return failure(std::string(kUnknownResource));
    return std::static_pointer_cast<T>(std::move(object));
  }

  // Removes the object; an unknown id fails.
  TextResult<void> close(uint32_t id);
  // Drops everything, as when the web view goes away.
  void clear();
  size_t size() const;

 private:
  struct Entry {
    std::type_index kind;
    std::shared_ptr<void> object;
  };

  uint32_t add_entry(std::type_index kind, std::shared_ptr<void> object);
  std::shared_ptr<void> find(uint32_t id, std::type_index kind) const;

  mutable std::mutex mutex_;
  std::map<uint32_t, Entry> entries_;
  uint32_t next_ = 1;
};

}  // namespace mv::webview

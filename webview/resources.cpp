/*
 * A map from numeric ids to shared objects tagged with their type; each method takes the mutex,
 * and close and clear drop the table's references only after releasing it.
 */
#include "webview/resources.h"

namespace mv::webview {

uint32_t ResourceTable::add_entry(std::type_index kind, std::shared_ptr<void> object) {
  std::lock_guard lock(mutex_);
  // Ids wrap after 2^32 - 1 additions; a wrapped id skips 0 and those still held.
  while (next_ == 0 || entries_.contains(next_)) ++next_;
  uint32_t id = next_++;
  entries_.emplace(id, Entry{kind, std::move(object)});
  return id;
}

// A wrong kind answers null just like an unknown id; the returned pointer keeps the object alive
// past a later close.
std::shared_ptr<void> ResourceTable::find(uint32_t id, std::type_index kind) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.kind != kind) return nullptr;
  return it->second.object;
}

TextResult<void> ResourceTable::close(uint32_t id) {
  std::shared_ptr<void> dropped;  // freed outside the lock
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return failure(std::string(kUnknownResource));
  dropped = std::move(it->second.object);
  entries_.erase(it);
  return {};
}

void ResourceTable::clear() {
  // Declared outside the locked block, so destructors run unlocked and may call this table without
  // deadlock.
  std::map<uint32_t, Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
  }
}

size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace mv::webview

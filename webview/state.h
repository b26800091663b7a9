// The registry of managed state: one shared object per type, registered at start-up before
// the window exists and handed to every command that names the type.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace mv::webview {

class StateRegistry {
 public:
  // Registers `object` as the one object of type T. A type registered before keeps its first
  // object: false then, and `object` is dropped.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    return objects_.try_emplace(std::type_index(typeid(T)), std::move(object)).second;
  }

  // The object of type T, or null when none was registered. Holders may keep the pointer
  // beyond the command that asked, for instance in a worker.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace mv::webview

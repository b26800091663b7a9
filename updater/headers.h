// The HTTP header map of every updater request: names compared without regard to case, the
// order of insertion kept, several values per name.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mv::updater {

// An RFC 9110 token: one or more of the letters, digits and !#$%&'*+-.^_`|~.
bool is_valid_header_name(std::string_view name);
// No control character other than a tab.
bool is_valid_header_value(std::string_view value);

class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every value of `name` with this one, in the place of the first.
  void insert(std::string name, std::string value);
  // Adds a further value of `name` at the end.
  void append(std::string name, std::string value);
  bool contains(std::string_view name) const;
  // The first value of `name`, or null.
  const std::string* get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  void remove(std::string_view name);

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace mv::updater

/*
 * Implements the header map as linear scans over one vector of pairs, with a single name
 * comparison deciding which entries belong together. The two validity checks stand apart from it:
 * insert and append store whatever they are given, so a caller that needs valid text must check it
 * first.
 */
#include "updater/headers.h"

#include <algorithm>

namespace mv::updater {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII letters are folded, whatever the locale: 'A' (0x41) | 0x20 gives 'a'
           // (0x61).
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, a byte from 0x80 up would be negative and count as a control character
    // without this cast.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

void HeaderMap::insert(std::string name, std::string value) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return same_name(e.first, name); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // The entry keeps its old spelling of the name; only the value changes.
  first->second = std::move(value);
  // Starts after the kept entry: inserting A=9 into A=1, B=2, a=3 leaves A=9, B=2.
  entries_.erase(std::remove_if(first + 1, entries_.end(),
                                [&](const Entry& e) { return same_name(e.first, name); }),
                 entries_.end());
}

void HeaderMap::append(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

bool HeaderMap::contains(std::string_view name) const { return get(name) != nullptr; }

// The pointer refers into the vector, so a later change to the map can invalidate it.
const std::string* HeaderMap::get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (same_name(e.first, name)) return &e.second;
  }
  return nullptr;
}

std::vector<std::string> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string> values;
  for (const Entry& e : entries_) {
    if (same_name(e.first, name)) values.push_back(e.second);
  }
  return values;
}

void HeaderMap::remove(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return same_name(e.first, name); }),
                 entries_.end());
}

}  // namespace mv::updater

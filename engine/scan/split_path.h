// A file path held as its folder part and its name, viewed where each already lives: the walker
// keeps a folder's path once for all its files and copies only their names. The path is always
// prefix + name; nothing is implied between them.
#pragma once

#include <cassert>
#include <compare>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace mv {

class SplitPath {
 public:
  constexpr SplitPath() = default;
  // Any split is allowed: comparisons and copies see only the joined bytes. Each part is
  // shorter than 4 GiB.
  SplitPath(std::string_view prefix, std::string_view name)
      : prefix_(prefix.data()),
        name_(name.data()),
        prefix_size_(static_cast<uint32_t>(prefix.size())),
        name_size_(static_cast<uint32_t>(name.size())) {
    assert(prefix.size() <= UINT32_MAX && name.size() <= UINT32_MAX);
  }
  // Splits after the last '/', viewing the given bytes: "/a/b" is "/a/" + "b", "b" is "" + "b".
  SplitPath(std::string_view path) : SplitPath(split_at_last_slash(path)) {}
  SplitPath(const char* path) : SplitPath(std::string_view(path)) {}
  SplitPath(const std::string& path) : SplitPath(std::string_view(path)) {}

  // The folder with its closing '/' (empty for a bare name).
  std::string_view prefix() const { return {prefix_, prefix_size_}; }
  std::string_view name() const { return {name_, name_size_}; }
  size_t size() const { return size_t{prefix_size_} + name_size_; }
  bool empty() const { return size() == 0; }

  // The folder's path as the walker names folders: the prefix without its closing '/', where
  // "/" stays "/"; empty for a bare name.
  std::string_view folder() const {
    if (prefix_size_ <= 1) return prefix();
    return {prefix_, prefix_size_ - 1u};
  }

  // Writes the joined bytes (no NUL) to `out`, which holds size() bytes; returns size().
  size_t copy_to(char* out) const {
    if (prefix_size_ != 0) std::memcpy(out, prefix_, prefix_size_);
    if (name_size_ != 0) std::memcpy(out + prefix_size_, name_, name_size_);
    return size();
  }
  void append_to(std::string& out) const {
    out.append(prefix());
    out.append(name());
  }
  std::string str() const {
    std::string out;
    out.reserve(size());
    append_to(out);
    return out;
  }
  explicit operator std::string() const { return str(); }

  // Byte order of the joined paths, as std::string_view orders them.
  friend std::strong_ordering operator<=>(const SplitPath& a, const SplitPath& b) {
    return compare_joined(a.prefix(), a.name(), b.prefix(), b.name());
  }
  friend bool operator==(const SplitPath& a, const SplitPath& b) {
    return a.size() == b.size() && compare_joined(a.prefix(), a.name(), b.prefix(), b.name()) == 0;
  }
  friend std::strong_ordering operator<=>(const SplitPath& a, std::string_view b) {
    return compare_joined(a.prefix(), a.name(), b, {});
  }
  friend bool operator==(const SplitPath& a, std::string_view b) {
    return a.size() == b.size() && compare_joined(a.prefix(), a.name(), b, {}) == 0;
  }
  // These two spare a literal or a std::string the choice between two conversions.
  friend std::strong_ordering operator<=>(const SplitPath& a, const char* b) {
    return a <=> std::string_view(b);
  }
  friend bool operator==(const SplitPath& a, const char* b) { return a == std::string_view(b); }
  friend std::strong_ordering operator<=>(const SplitPath& a, const std::string& b) {
    return a <=> std::string_view(b);
  }
  friend bool operator==(const SplitPath& a, const std::string& b) {
    return a == std::string_view(b);
  }

 private:
  static SplitPath split_at_last_slash(std::string_view path) {
    const size_t cut = path.rfind('/') + 1;  // 0 when there is no '/'
    return SplitPath(path.substr(0, cut), path.substr(cut));
  }
  // Compares a + a_rest with b + b_rest piece by piece, without joining either.
  static std::strong_ordering compare_joined(std::string_view a, std::string_view a_rest,
                                             std::string_view b, std::string_view b_rest) {
    for (;;) {
      if (a.empty()) {
        if (a_rest.empty()) break;
        a = a_rest;
        a_rest = {};
      }
      if (b.empty()) {
        if (b_rest.empty()) break;
        b = b_rest;
        b_rest = {};
      }
      const size_t n = a.size() < b.size() ? a.size() : b.size();
      if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c <=> 0;
      a.remove_prefix(n);
      b.remove_prefix(n);
    }
    return a.size() + a_rest.size() <=> b.size() + b_rest.size();
  }

  const char* prefix_ = nullptr;
  const char* name_ = nullptr;
  // 32 bits: every path the engine holds is far shorter, and a file record stays 80 bytes.
  uint32_t prefix_size_ = 0;
  uint32_t name_size_ = 0;
};

// The joined path, for test failure messages and logs.
std::ostream& operator<<(std::ostream& out, const SplitPath& path);

}  // namespace mv

/*
 * Makes canonical copies of path bytes, compares and cuts paths as plain text, and draws random
 * name tails. canonicalize_path does the one file system lookup, through realpath;
 * canonical_path_copy falls back to the given bytes when that finds nothing, and
 * canonicalize_path_list runs it over many paths. The strings of a StringList come from the list's
 * allocator but are only viewed by the list, so free_string_list has to run before a filled list
 * is dropped. path_is_under holds the '/' boundary rule that path_is_strictly_under and
 * narrow_common_parent build on.
 */
#include "util/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "util/file_util.h"

namespace mv {
namespace {

constexpr std::string_view kRoot = "/";

}  // namespace

Result<std::optional<std::string_view>> canonicalize_path(Allocator* alloc, std::string_view path) {
  using Canonical = std::optional<std::string_view>;
  // A NUL would end the text realpath sees and resolve some other, shorter path.
  if (path.empty() || path.find('\0') != std::string_view::npos) return Canonical();

  // A string_view need not end in a NUL, which realpath requires, hence the copy. The nothrow form
  // turns a failed allocation into an error code instead of an exception.
  std::unique_ptr<char[]> text(new (std::nothrow) char[path.size() + 1]);
  if (text == nullptr) return Error::OutOfMemory;
  std::memcpy(text.get(), path.data(), path.size());
  text[path.size()] = '\0';

  char resolved[PATH_MAX];
  // Any failure of realpath, a missing entry as much as an unreadable folder, gives no value
  // rather than an error.
  if (::realpath(text.get(), resolved) == nullptr) return Canonical();
  MV_TRY_ASSIGN(std::string_view copy, copy_bytes(alloc, trim_trailing_slashes(resolved)));
  return Canonical(copy);
}

Result<std::string_view> canonical_path_copy(Allocator* alloc, std::string_view path) {
  MV_TRY_ASSIGN(std::optional<std::string_view> canonical, canonicalize_path(alloc, path));
  if (canonical) return *canonical;
  return copy_bytes(alloc, path);
}

Result<StringList> canonicalize_path_list(Allocator* alloc,
                                          std::span<const std::string_view> paths) {
  StringList list(alloc);
  try {
    list.reserve(paths.size());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  for (std::string_view path : paths) {
    Result<std::string_view> copy = canonical_path_copy(alloc, path);
    if (!copy) {
      // The vector's destructor would release only its array of views, so the copies made so far
      // are freed here.
      free_string_list(list);
      return copy.error();
    }
    list.push_back(*copy);  // room was reserved: cannot throw
  }
  return list;
}

void free_string_list(StringList& list) {
  Allocator* alloc = list.get_allocator().resource();
  for (std::string_view text : list) free_bytes(alloc, text);
  list.clear();
  list.shrink_to_fit();
}

Error append_copy(StringList& list, std::string_view text) {
  try {
    // Room is made before the text is copied, so that no failure can strand a copy outside the
    // list. Capacity goes 0, 16, 32 and so on.
    if (list.size() == list.capacity()) list.reserve(std::max<size_t>(16, 2 * list.capacity()));
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  MV_TRY_ASSIGN(const std::string_view copy, copy_bytes(list.get_allocator().resource(), text));
  list.push_back(copy);  // room was made: cannot throw
  return Error::None;
}

void narrow_common_parent(std::optional<std::string_view>& common, std::string_view path) {
  size_t last_slash = path.rfind('/');
  // These paths name no parent folder and leave `common` as it was.
  if (path.empty() || path == kRoot || last_slash == std::string_view::npos) return;
  std::string_view parent = last_slash == 0 ? kRoot : path.substr(0, last_slash);
  if (!common) {
    common = parent;
    return;
  }
  // Each turn cuts one name off `common` until it holds the parent. With "/a/b" so far and the
  // path "/a/c/x", the parent "/a/c" is not under "/a/b", so `common` becomes "/a", which holds
  // it.
  for (;;) {
    if (path_is_under(parent, *common)) return;
    size_t cut = common->rfind('/');
    if (cut == 0 || cut == std::string_view::npos) {
      common = kRoot;
      return;
    }
    common = common->substr(0, cut);
  }
}

// "/a/./b//../c" grows as "/a", "/a/b", back to "/a", then "/a/c". `out` must not overlap `path`,
// since the parts are copied with memcpy.
size_t resolve_dots_by_text(std::string_view path, char* out) {
  size_t n = 0;
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      while (n > 0 && out[n - 1] != '/') --n;
      // The loop above stops just after the '/' that began the dropped name; this drops that '/'
      // too. At the root n is already 0 and stays so.
      if (n > 0) --n;
      continue;
    }
    out[n++] = '/';
    std::memcpy(out + n, part.data(), part.size());
    n += part.size();
  }
  if (n == 0) out[n++] = '/';
  return n;
}

std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string_view drop_one_trailing_slash(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool path_is_under(std::string_view path, std::string_view folder) {
  folder = drop_one_trailing_slash(folder);
  // "/" already ends in the boundary byte, so the test below would look one byte too far.
  if (folder == kRoot) return !path.empty() && path.front() == '/';
  // "/a/bc" begins with "/a/b", but its next byte is 'c' and not '/', so it does not lie under it.
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

bool path_is_strictly_under(std::string_view path, std::string_view folder) {
  return path.size() > drop_one_trailing_slash(folder).size() && path_is_under(path, folder);
}

std::string folder_to_open(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

std::string random_name_tail() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t bytes[kRandomTailBytes] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy yet (early boot) or no call: time, process and a counter still differ
    // between writers, and O_EXCL refuses any clash.
    static std::atomic<uint64_t> counter{0};
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds stay below 2^30, so the shifted seconds do not overlap them. The counter sets
    // apart calls made within one clock tick.
    uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^
                   (static_cast<uint64_t>(now.tv_sec) << 30) ^
                   (static_cast<uint64_t>(::getpid()) << 20) ^
                   counter.fetch_add(1) * 0x9e3779b97f4a7c15;
    // Multiplying carries low bits upwards, so the top byte, which depends on the most bits, is
    // the one taken.
    for (uint8_t& b : bytes) {
      mix ^= mix >> 29;
      mix *= 0xbf58476d1ce4e5b9;
      b = static_cast<uint8_t>(mix >> 56);
    }
  }
  std::string tail(sizeof bytes, '\0');
  // The terminating NUL is left out of the count, so indexes run from 0 to 61: byte 200 gives 200
  // - 186 = 14, the letter 'o'.
  for (size_t i = 0; i < sizeof bytes; ++i) tail[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
  return tail;
}

}  // namespace mv

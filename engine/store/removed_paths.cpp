#include "store/removed_paths.h"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "store/side_files.h"
#include "util/base64.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/removal.h"

namespace mv {
namespace {

void free_paths(RemovedPathSet& set) {
  for (std::string_view path : set.paths) free_bytes(set.allocator, path);
  set.paths.clear();
}

// Adds a copy of `path` unless it is present. False when memory runs out (nothing is added).
bool insert_copy(RemovedPathSet& set, std::string_view path) {
  if (set.paths.contains(path)) return true;
  Result<std::string_view> copy = copy_bytes(set.allocator, path);
  if (!copy) return false;
  try {
    set.paths.insert(*copy);
  } catch (const std::bad_alloc&) {
    free_bytes(set.allocator, *copy);
    return false;
  }
  return true;
}

struct Journal {
  bool overflowed = false;
  std::vector<std::string_view> paths_b64;  // views into the reader
};

void rewrite_journal(const RemovedPathSet& set) {
  ByteBuffer json;
  if (append_removed_journal(json, set) != Error::None) return;
  // Ignored: the set in memory stays right for this handle, and the old journal stays whole.
  (void)replace_side_file(set.journal_path.data(), json.view());
}

}  // namespace

RemovedPathSet::~RemovedPathSet() { removed_set_deinit(*this); }

void load_removed_journal(RemovedPathSet& set, std::string_view store_path, bool fresh) {
  Result<std::string_view> path = sidecar_path(set.allocator, store_path, kRemovedSuffix);
  if (!path) return;
  free_paths(set);
  set.overflowed = false;
  ++set.version;
  free_c_text(set.allocator, set.journal_path);
  set.journal_path = *path;

  if (fresh) {
    // Ignored: a journal that cannot be removed belongs to the old scan and is rewritten at
    // the first removal against the new one.
    remove_unlink(set.journal_path.data());
    return;
  }

  Result<std::string_view> text =
      read_file_limited(heap(), set.journal_path.data(), kJournalFileLimit);
  if (!text) return;
  try {
    Journal journal;
    json::Reader reader;
    const Error parsed = reader.read(*text, [&](json::Value& root) {
      return json::read_fields(root, {
                                         json::field("overflowed", journal.overflowed),
                                         json::field("paths_b64", journal.paths_b64),
                                     });
    });
    if (parsed == Error::None) {
      set.overflowed = journal.overflowed;
      std::string decoded;
      for (std::string_view entry : journal.paths_b64) {
        decoded.clear();
        if (base64_append_decoded(entry, decoded) != Error::None) continue;
        if (!insert_copy(set, decoded)) break;  // out of memory: keep what was loaded
      }
    }
  } catch (const std::bad_alloc&) {
    // Out of memory while reading: the set keeps what it holds.
  }
  free_bytes(heap(), *text);
}

bool record_removed_paths(RemovedPathSet& set, std::span<const std::string_view> paths) {
  for (std::string_view path : paths) {
    if (set.overflowed) break;
    // Membership first: a path recorded again costs no room, so it never overflows a full set.
    if (set.paths.contains(path)) continue;
    if (set.paths.size() >= set.capacity || !insert_copy(set, path)) {
      set.overflowed = true;
      free_paths(set);
      break;
    }
  }
  ++set.version;
  if (!set.journal_path.empty()) rewrite_journal(set);
  return !set.overflowed;
}

Error append_removed_journal(ByteBuffer& out, const RemovedPathSet& set) {
  JsonWriter json(out);
  json.begin_object().key("overflowed").boolean(set.overflowed).key("paths_b64").begin_array();
  std::string encoded;
  try {
    for (std::string_view path : set.paths) {
      encoded.clear();
      base64_append_encoded(path, encoded);
      json.string(encoded);
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  json.end_array().end_object();
  return json.error();
}

void removed_set_deinit(RemovedPathSet& set) {
  free_paths(set);
  std::pmr::unordered_set<std::string_view, PathBytesHash>(set.allocator).swap(set.paths);
  free_c_text(set.allocator, set.journal_path);
  set.journal_path = {};
}

}  // namespace mv

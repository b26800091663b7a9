/*
 * Keeps a JSON file of past scan figures for each mount and answers a report that sets the current
 * scan beside them. The entry point checks the folder and passes the store's scan on; the update
 * step then loads the old entries, builds one for the current scan, rewrites the file if that scan
 * is new to it, and writes the report. The working list holds pointers to the loaded entries and
 * the current one, so these must stay in place until the report is done. Recorded figures are
 * those of the scan itself; removals reach only the report.
 */
#include "space/space_history.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>
#include <string>

#include "mv.h"
#include "space/history_report.h"
#include "space/space_paths.h"
#include "space/space_view.h"
#include "space/topk.h"
#include "util/wyhash.h"
#include "store/side_files.h"
#include "store/store_handle.h"
#include "util/c_entry.h"
#include "util/file_util.h"
#include "util/format.h"
#include "util/saturating.h"
#include "util/utf8.h"

namespace mv {
namespace {

// Begins with the '/' that joins it to the folder, which is why the folder's own trailing slashes
// are taken off first.
constexpr std::string_view kHistoryFilePrefix = "/space-history-";
constexpr std::string_view kHistoryFileSuffix = ".json";
constexpr std::string_view kHistoryPartialSuffix = ".partial";
// Only written: parse_history reads the field but compares it with nothing, so raising the number
// does not by itself turn older files away.
constexpr uint32_t kHistoryFileVersion = 1;

// Accepts exactly kFileTypeCount numbers. The test before each read keeps the index inside the
// array, and the one at the end refuses a short list. An error here fails the whole file, so after
// a change of kFileTypeCount, files with the old length load as an empty history.
Error read_types(json::Value& value, std::array<uint64_t, kFileTypeCount>& types) {
  size_t count = 0;
  MV_TRY(value.for_each_element([&](json::Value& element) -> Error {
    if (count == types.size()) return Error::Invalid;
    return element.get(types[count++]);
  }));
  return count == types.size() ? Error::None : Error::Invalid;
}

Error read_folder(json::Value& value, HistoryFolder& folder) {
  return json::read_fields(value, {
                                      json::field("path", folder.path, json::kRequired),
                                      json::field("bytes", folder.bytes, json::kRequired),
                                  });
}

// The time and the roots are required because update_space_history tells by them whether a scan is
// already recorded; the other fields may be absent.
Error read_entry(json::Value& value, HistoryEntry& entry) {
  return json::read_fields(value, {
                                      json::field("generated_at", entry.generated_at, json::kRequired),
                                      json::field("roots", entry.roots, json::kRequired),
                                      json::field("total", entry.total),
                                      json::field("free", entry.free),
                                      json::field("bytes", entry.bytes),
                                      json::field("files", entry.files),
                                      json::field("types", entry.types, read_types),
                                      json::field("folders", entry.folders, parse_history_folders),
                                  });
}

// Each entry is added first and filled in place, with the list's own allocator. A failed read
// therefore leaves a partly filled entry at the back, and load_history clears the list in that
// case.
Error read_entries(json::Value& value, HistoryEntries& entries) {
  Allocator* alloc = entries.get_allocator().resource();
  return value.for_each_element([&](json::Value& element) -> Error {
    entries.emplace_back(alloc);
    return read_entry(element, entries.back());
  });
}

// The folder path without its trailing '/', unless it is exactly "/".
std::string_view without_trailing_slashes(std::string_view folder) {
  // Keeps "/" as it is, while "/data//" becomes "/data". A folder of "//" comes out empty, and the
  // '/' of the file prefix then still makes an absolute path.
  if (folder.size() < 2) return folder;
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return folder;
}

// The raw totals over the roots, jumping from each root to its subtree's end.
void sum_raw_root_figures(const SpaceView& view, HistoryEntry& entry) {
  const uint64_t count = view.header.nodes_count;
  // A folder's counters already cover its subtree, so adding the folders below a root would count
  // them twice. With roots at 0 and 5, ending at 5 and 9, only nodes 0 and 5 are read.
  for (uint64_t i = 0; i < count;) {
    const SpaceNode root = view.node(i);
    entry.files = saturating_add(entry.files, root.counters.files);
    entry.bytes = saturating_add(entry.bytes, root.counters.bytes);
    for (size_t t = 0; t < kFileTypeCount; ++t) {
      entry.types[t] = saturating_add(entry.types[t], root.counters.type_bytes[t]);
    }
    // The section check keeps every subtree end above its own index.
    i = root.subtree_end;
  }
}

// The largest folders at depth 3 or less that reach the threshold, bytes descending.
Error select_history_folders(Allocator* scratch, const SpaceView& view, HistoryEntry& entry) {
  const uint64_t count = view.header.nodes_count;
  // Needs entry.bytes, so the root figures must be summed before this runs. The share grows with
  // the scan, and the fixed minimum keeps small folders out of a small scan.
  const uint64_t threshold =
      std::max(kHistoryMinFolderBytes, entry.bytes / kHistoryFolderShare);
  std::pmr::vector<uint8_t> depth(scratch);
  depth.resize(count);
  std::pmr::vector<TopKEntry> storage(scratch);
  storage.resize(kHistoryFoldersKept);
  TopKHeap heap{storage.data(), kHistoryFoldersKept, 0};
  for (uint64_t i = 0; i < count; ++i) {
    const SpaceNode node = view.node(i);
    // Parents come before their children (the section check holds parent < i); depths past
    // the limit need not be exact.
    const uint8_t d = node.parent == kNoParent
                          ? 0
                          : static_cast<uint8_t>(std::min<uint32_t>(depth[node.parent] + 1, 255));
    // Without the cap at 255, a folder 256 levels down would wrap to depth 0 and pass the test
    // below as if it were a root.
    depth[i] = d;
    // A folder and its parent can both qualify, so the kept figures may overlap and do not add up
    // to a total.
    if (d <= kHistoryFolderMaxDepth && node.counters.bytes >= threshold) {
      topk_push(heap, node.counters.bytes, i);
    }
  }
  const std::span<const TopKEntry> chosen = topk_sorted(heap);
  entry.folders.reserve(chosen.size());
  // Paths are built only now, for the few folders chosen, rather than for each folder that passed
  // through the heap.
  for (const TopKEntry& c : chosen) {
    MV_TRY_ASSIGN(std::string_view path, space_node_path(view, scratch, c.id));
    MV_TRY_ASSIGN(std::string_view shown, sanitize_utf8(scratch, path));
    entry.folders.push_back(HistoryFolder{shown, c.bytes});
  }
  return Error::None;
}

// The order matters: select_history_folders takes its threshold from the bytes that
// sum_raw_root_figures adds up.
Error build_current_entry(Allocator* scratch, const SpaceView& view, const HistoryRequest& request,
                          HistoryEntry& entry) {
  entry.generated_at = request.generated_at;
  entry.roots.reserve(request.roots.size());
  for (std::string_view root : request.roots) {
    // Cleaned to valid UTF-8 before it is stored or compared, so that same_roots sets the same
    // form of the text against what the file gives back.
    MV_TRY_ASSIGN(std::string_view shown, sanitize_utf8(scratch, root));
    entry.roots.push_back(shown);
  }
  entry.total = view.header.volume_total;
  entry.free = view.header.volume_free;
  sum_raw_root_figures(view, entry);
  return select_history_folders(scratch, view, entry);
}

// The loaded history; an empty one when the file is missing, unreadable, too large or does not
// read by the rules.
// Answers the file's size, 0 when nothing was read.
size_t load_history(Allocator* general, const char* path, json::Reader& reader,
                    HistoryEntries& entries) {
  Result<std::string_view> text = read_file_limited(general, path, kHistoryFileLimit);
  if (!text) return 0;  // no history yet, or none worth keeping: the write starts afresh
  const Error parsed = parse_history(reader, *text, entries);
  free_bytes(general, *text);
  // Reading may fail after some entries were added; dropping them keeps a partly read file from
  // passing as a complete, shorter history.
  if (parsed != Error::None) entries.clear();
  // Only the length is used here, as the bytes were given back above. It is returned even when
  // parsing failed, since the caller uses it just to size a buffer.
  return text->size();
}

// Writes the kept list; a failure leaves the old file as it was and is not reported, as the
// report is still worth answering.
void store_history(Allocator* scratch, const char* path, std::string_view mount,
                   std::span<const HistoryEntry* const> entries, size_t expected_bytes) {
  ByteBuffer out(scratch);
  // The old file's size and the new entry's, roughly: the buffer is neither copied as it
  // grows nor left with much unused.
  // A reservation that fails fails the write below, which is then skipped like any other.
  (void)out.reserve(expected_bytes);
  JsonWriter json(out);
  // Returning here keeps an incomplete text from taking the place of the existing file.
  if (write_history_file(json, mount, entries) != Error::None) return;
  (void)replace_side_file(path, out.view(), kHistoryPartialSuffix);
}

}  // namespace

Error parse_history_folders(json::Value& value, std::pmr::vector<HistoryFolder>& folders) {
  return value.for_each_element(
      [&](json::Value& element) { return read_folder(element, folders.emplace_back()); });
}

// Starts from an empty list, so a file without "entries" gives an empty history and no error. The
// version and mount are read into locals and dropped.
Error parse_history(json::Reader& reader, std::string_view text, HistoryEntries& entries) {
  entries.clear();
  return reader.read(text, [&](json::Value& root) -> Error {
    uint32_t version = 0;
    std::string_view mount;
    // Only the types of "version" and "mount" matter: a file of another version reads alike.
    return json::read_fields(root, {
                                       json::field("version", version),
                                       json::field("mount", mount),
                                       json::field("entries", entries, read_entries),
                                   });
  });
}

// The order of the roots does not matter: "/a", "/b" matches "/b", "/a". Texts are compared
// exactly, without resolving paths.
bool same_roots(std::span<const std::string_view> stored, std::span<const std::string_view> current) {
  if (stored.size() != current.size()) return false;
  for (std::string_view root : stored) {
    if (std::find(current.begin(), current.end(), root) == current.end()) return false;
  }
  return true;
}

// The mount goes into the name as a hash, because its own text may contain slashes. The result is
// followed by a zero byte that its length leaves out, so data() can be passed on as a C string.
Result<std::string_view> history_file_path(Allocator* alloc, std::string_view folder,
                                           std::string_view mount) {
  // Sixteen hex digits and the closing zero. Leading zeros are kept, so a hash of 0xab gives
  // "00000000000000ab" and the view of 16 characters below is always filled.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx",
                static_cast<unsigned long long>(wyhash(mount)));
  ByteBuffer path(alloc);
  path.append(without_trailing_slashes(folder));
  path.append(kHistoryFilePrefix);
  path.append(std::string_view(digits, 16));
  path.append(kHistoryFileSuffix);
  path.push_back('\0');
  // Checked once after all the appends, and before the length is taken, as a failed buffer may
  // lack the zero byte that the subtraction counts on.
  if (path.error() != Error::None) return path.error();
  const size_t length = path.size() - 1;
  return std::string_view(path.release(), length);
}

// Writes fields only; the caller opens the object before and closes it after, and can add fields
// of its own in between.
void write_entry_start(JsonWriter& json, const HistoryEntry& entry) {
  json.key("generated_at").i64(entry.generated_at);
  json.key("roots").begin_array();
  for (std::string_view root : entry.roots) json.string(root);
  json.end_array();
  json.key("total").u64(entry.total);
  json.key("free").u64(entry.free);
}

// The key names must match those in read_entry, read_folder and parse_history, and the types are
// written by position, so reordering file types would change the meaning of files already stored.
Error write_history_file(JsonWriter& json, std::string_view mount,
                         std::span<const HistoryEntry* const> entries) {
  json.begin_object();
  json.key("version").u64(kHistoryFileVersion);
  json.key("mount").string(mount);
  json.key("entries").begin_array();
  for (const HistoryEntry* entry : entries) {
    json.begin_object();
    write_entry_start(json, *entry);
    json.key("bytes").u64(entry->bytes);
    json.key("files").u64(entry->files);
    json.key("types").begin_array();
    for (uint64_t bytes : entry->types) json.u64(bytes);
    json.end_array();
    json.key("folders").begin_array();
    for (const HistoryFolder& folder : entry->folders) {
      json.begin_object().key("path").string(folder.path).key("bytes").u64(folder.bytes).end_object();
    }
    json.end_array();
    json.end_object();
  }
  json.end_array();
  json.end_object();
  return json.error();
}

Error update_space_history(Allocator* general, Allocator* scratch, const SpaceView& view,
                           const RemovalOverlay& removed, JsonWriter& json,
                           const HistoryRequest& request) {
  MV_TRY_ASSIGN(std::string_view raw_mount,
                space_blob_bytes(view, view.header.mount_path_offset, view.header.mount_path_length));
  MV_TRY_ASSIGN(std::string_view mount, sanitize_utf8(scratch, raw_mount));
  // Uses the cleaned mount, the same text that is written into the file, so the name and the
  // content come from one form of it.
  MV_TRY_ASSIGN(std::string_view path, history_file_path(scratch, request.folder, mount));

  // The loaded entries view the reader, which therefore lives until the report is written.
  json::Reader reader(json::ReadOptions{.lenient_integers = true});
  HistoryEntries loaded(scratch);
  const size_t file_bytes = load_history(general, path.data(), reader, loaded);

  HistoryEntry current(scratch);
  MV_TRY(build_current_entry(scratch, view, request, current));

  // Holds pointers, not copies: adding to or clearing the loaded entries after this point would
  // leave them dangling.
  std::pmr::vector<const HistoryEntry*> list(scratch);
  list.reserve(loaded.size() + 1);
  bool recorded = false;
  for (const HistoryEntry& entry : loaded) {
    list.push_back(&entry);
    // Asking again about the same scan finds its entry here, so the file is neither rewritten nor
    // given a second entry for it.
    recorded = recorded ||
               (entry.generated_at == current.generated_at && same_roots(entry.roots, current.roots));
  }
  if (!recorded) {
    list.push_back(&current);
    // Sorted by time because the loaded entries may include a scan newer than the current one, and
    // the trimming below takes from the front as the oldest.
    std::sort(list.begin(), list.end(), [](const HistoryEntry* a, const HistoryEntry* b) {
      return a->generated_at < b->generated_at;
    });
    if (list.size() > kHistoryEntriesKept) {
      list.erase(list.begin(), list.end() - kHistoryEntriesKept);
    }
    // An estimate for the buffer only: 4096 for the fixed fields, and per folder its path plus 40
    // for keys and number. Ten folders with paths of 60 bytes give 4096 + 10 * 100 = 5096.
    size_t current_bytes = 4096;
    for (const HistoryFolder& f : current.folders) current_bytes += f.path.size() + 40;
    store_history(scratch, path.data(), mount, list, file_bytes + current_bytes);
  }

  HistoryReportInput report;
  report.mount = mount;
  report.current = current.generated_at;
  report.roots = current.roots;
  // The list as it stands after trimming, so the report sees the same entries that were handed to
  // store_history, even if writing them failed.
  report.entries = list;
  report.folders = current.folders;
  report.removed = &removed;
  return write_history_report(json, scratch, view, report);
}

}  // namespace mv

extern "C" const char* mv_space_history(MvStoreHandle* store, const char* history_folder) {
  // Without a store there is nowhere to put an error text, so a null argument is answered with
  // null alone.
  if (store == nullptr || history_folder == nullptr) return nullptr;
  const std::string_view folder(history_folder);
  if (folder.empty() || folder[0] != '/') {
    // Refused before the store is looked at; the text quotes the folder exactly as passed.
    return mv::c_entry(static_cast<const char*>(nullptr), [&]() -> const char* {
      mv::begin_handle_call(*store);
      mv::set_error_text(*store, "history folder \"" + std::string(folder) +
                                     "\" is not an absolute path");
      return nullptr;
    });
  }
  return mv::answer_space_query(store, [&](const mv::SpaceQueryContext& space, mv::QueryCall& call) {
    // The scan time is converted to milliseconds here, so generated_at is in milliseconds both in
    // the file and in the comparison with recorded entries.
    const mv::HistoryRequest request{folder, store->roots,
                                     mv::seconds_to_ms(store->header.generated_at)};
    return mv::update_space_history(store->allocator, call.arena(), space.view, space.overlay,
                                     call.json, request);
  });
}

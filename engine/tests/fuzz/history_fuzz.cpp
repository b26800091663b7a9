// Reads each input as a disk-space history file. Whatever it holds, the read must either fail
// (an empty history) or give entries that write back to a file which reads again as the same
// entries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "space/space_history.h"
#include "util/file_util.h"
#include "util/json_writer.h"

namespace {

bool same_entries(const mv::HistoryEntries& a, const mv::HistoryEntries& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].generated_at != b[i].generated_at || a[i].roots.size() != b[i].roots.size() ||
        a[i].folders.size() != b[i].folders.size() || a[i].types != b[i].types ||
        a[i].bytes != b[i].bytes || a[i].total != b[i].total || a[i].free != b[i].free) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::pmr::monotonic_buffer_resource arena;
  mv::json::Reader reader(mv::json::ReadOptions{.lenient_integers = true});
  mv::HistoryEntries entries(&arena);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (mv::parse_history(reader, text, entries) != mv::Error::None) return 0;

  std::pmr::vector<const mv::HistoryEntry*> list(&arena);
  for (const mv::HistoryEntry& e : entries) list.push_back(&e);
  mv::ByteBuffer out(&arena);
  mv::JsonWriter json(out);
  if (mv::write_history_file(json, "/mnt", list) != mv::Error::None) std::abort();

  mv::json::Reader again(mv::json::ReadOptions{.lenient_integers = true});
  mv::HistoryEntries reread(&arena);
  if (mv::parse_history(again, out.view(), reread) != mv::Error::None) std::abort();
  if (!same_entries(entries, reread)) std::abort();
  return 0;
}

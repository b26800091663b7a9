/*
 * Turns a scanned space model into one contiguous block of the store file, and checks such a block
 * before queries read it. Writing takes two passes: the first measures the names and fixes the
 * offset of each table, the second fills the tables and writes them at absolute file positions, so
 * pieces can finish in any order. Both passes read the same model, which must not change between
 * them, because buffers and offsets come from the first. Checking copies the header, bounds the
 * tables, then walks the records to confirm the links between folders, files and skipped entries.
 */
#include "space/space_section.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <vector>


namespace mv {
namespace {

// These limits match the widths of the stored name_length fields: 32 bits for folder, mount and
// skipped names, 16 bits for file names.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU16Max = std::numeric_limits<uint16_t>::max();

uint32_t node_flags(const SpaceFolder& f) {
  return (f.unreadable_here ? kNodeUnreadableHere : 0) | (f.incomplete ? kNodeIncomplete : 0) |
         (f.holds_other_volume ? kNodeHoldsOtherVolume : 0);
}

// Rounds up by adding 7 and clearing the low three bits, so 336 stays 336 and 337 becomes 344. The
// mask works only while the alignment is a power of two.
uint64_t align8(uint64_t offset) {
  return (offset + kStoreSectionAlign - 1) & ~(kStoreSectionAlign - 1);
}

void fill_totals(SpaceSectionHeader& h, const SpaceModel& m) {
  const SpaceTotals& t = m.totals;
  h.files = t.files;
  h.dirs = t.dirs;
  h.bytes = t.bytes;
  h.logical = t.logical;
  h.dataless_files = t.dataless_files;
  h.dataless_logical = t.dataless_logical;
  h.hard_links = t.hard_links;
  h.excluded = t.excluded;
  h.errors = t.errors;
  h.incomplete_dirs = t.incomplete_dirs;
  h.volume_total = m.volume_total;
  h.volume_free = m.volume_free;
  h.volume_available = m.volume_available;
  std::memcpy(h.files_by_type, t.files_by_type, sizeof h.files_by_type);
}

// The section is made in pieces of this many folders or files, each written at its place.
constexpr uint64_t kFoldersPerPiece = 1024;
constexpr uint64_t kFilesPerPiece = 2048;

// Rounds up so a partial last piece counts: 1025 folders make 2 pieces, and 0 items make none.
uint64_t piece_count(uint64_t items, uint64_t per_piece) {
  return (items + per_piece - 1) / per_piece;
}

// Runs work(piece, worker) for every piece, on the model's helper threads when it has them,
// pieces handed out through a shared index. Answers the error of a failed piece, after which
// no further piece starts, or OutOfMemory when a thread ran out.
template <class Work>
Error for_each_piece(const SpaceModel& m, uint64_t pieces, Work work) {
  // Without helpers, or with a single piece, the work runs on the calling thread as worker 0, so
  // per-worker storage needs at least one element.
  if (!m.workers || pieces < 2) {
    for (uint64_t p = 0; p < pieces; ++p) MV_TRY(work(p, 0));
    return Error::None;
  }
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  // Each worker writes only its own slot, so no lock is needed. A worker that fails sees its own
  // flag and leaves the loop, so a later piece can't overwrite its error.
  std::vector<Error> errors(m.workers->size(), Error::None);
  const bool ran = !m.workers->run(m.workers->size(), [&](uint32_t worker) {
    for (uint64_t p; !failed.load(std::memory_order_relaxed) &&
                     (p = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
      errors[worker] = work(p, worker);
      if (errors[worker] != Error::None) failed.store(true, std::memory_order_relaxed);
    }
  }).out_of_memory;
  if (!ran) return Error::OutOfMemory;
  // Slots are read in worker order, so when several pieces fail the answer is the error of the
  // lowest worker, not of the lowest piece.
  for (Error e : errors) MV_TRY(e);
  return Error::None;
}

// What a thread keeps from one piece to the next: its pages are touched once.
struct PieceBuffers {
  std::vector<uint8_t> records;
  std::vector<uint8_t> names;
};

// `at` counts records, not bytes, and `out` must already be large enough.
template <class Record>
void put_record(std::vector<uint8_t>& out, size_t at, const Record& record) {
  std::memcpy(out.data() + at * sizeof record, &record, sizeof record);
}

// `at` is a byte position and moves past the name, ready for the next one. An empty view may hold
// a null pointer, which memcpy must not be given.
void put_name(std::vector<uint8_t>& out, size_t& at, std::string_view name) {
  if (!name.empty()) std::memcpy(out.data() + at, name.data(), name.size());
  at += name.size();
}

// The whole section is laid out first, then its tables and the blob are made in pieces on
// several threads, each piece written at its place; the header goes last. The bytes are the
// same as a front-to-back pass would write.
Error write_section(StoreWriter& w, const SpaceModel& m, uint64_t start) {
  const uint64_t folder_count = m.space_folders.size();
  const uint64_t file_count = m.file_slots.size();

  // Name lengths and the blob positions where each piece's names begin.
  const uint64_t folder_pieces = piece_count(folder_count, kFoldersPerPiece);
  // The extra last entry holds the end, so piece p's names span entry p to entry p + 1. With 2500
  // folders there are 3 pieces, starting at folders 0, 1024 and 2048, and 4 entries.
  std::vector<uint64_t> folder_name_at(folder_pieces + 1, 0);
  uint64_t blob = 0;
  for (uint64_t i = 0; i < folder_count; ++i) {
    if (i % kFoldersPerPiece == 0) folder_name_at[i / kFoldersPerPiece] = blob;
    const uint64_t length = m.folder_name(static_cast<uint32_t>(i)).size();
    if (length > kU32Max) return Error::StringTooLong;
    blob += length;
  }
  folder_name_at[folder_pieces] = blob;

  auto file_name = [&](uint64_t i) { return m.file_record(i).path.name(); };
  const uint64_t file_pieces = piece_count(file_count, kFilesPerPiece);
  std::vector<uint64_t> file_name_at(file_pieces + 1, 0);
  MV_TRY(for_each_piece(m, file_pieces, [&](uint64_t p, uint32_t) {
    uint64_t bytes = 0;
    const uint64_t end = std::min(file_count, (p + 1) * kFilesPerPiece);
    for (uint64_t i = p * kFilesPerPiece; i < end; ++i) {
      const uint64_t length = file_name(i).size();
      if (length > kU16Max) return Error::StringTooLong;
      bytes += length;
    }
    // Stores a size, not yet a position, one slot further on; each piece has its own slot, so
    // threads never write the same one.
    file_name_at[p + 1] = bytes;
    return Error::None;
  }));
  // Sums the sizes into starts, then shifts them past the folder names. Pieces of 100 and 50 bytes
  // after 30 bytes of folder names go from 0, 100, 50 to 0, 100, 150 and then to 30, 130, 180.
  for (uint64_t p = 0; p < file_pieces; ++p) file_name_at[p + 1] += file_name_at[p];
  for (uint64_t& at : file_name_at) at += blob;
  blob = file_name_at[file_pieces];

  if (m.mount_path.size() > kU32Max) return Error::StringTooLong;
  const uint64_t mount_at = blob;
  blob += m.mount_path.size();
  for (const SkippedEntry& e : m.skipped_entries) {
    if (e.name.size() > kU32Max) return Error::StringTooLong;
    blob += e.name.size();
  }

  // Value-initialised so that the reserved field is written as zero.
  SpaceSectionHeader h{};
  std::memcpy(h.magic, kSpaceMagic, sizeof h.magic);
  h.version = kSpaceVersion;
  h.header_size = kSpaceHeaderSize;
  fill_totals(h, m);
  // Each table starts at the rounded end of the one before. With 3 folders, 2 files, 5 index
  // entries and 1 skipped entry, the offsets are 336, 768, 848 and 888, and the blob starts at
  // 912.
  h.nodes_offset = align8(sizeof h);
  h.nodes_count = folder_count;
  h.files_offset = align8(h.nodes_offset + folder_count * sizeof(SpaceNode));
  h.files_count = file_count;
  h.index_offset = align8(h.files_offset + file_count * sizeof(SpaceFile));
  h.index_count = m.largest.size();
  h.mount_path_offset = mount_at;
  h.mount_path_length = static_cast<uint32_t>(m.mount_path.size());
  h.skipped_offset = align8(h.index_offset + h.index_count * sizeof(uint64_t));
  h.skipped_count = m.skipped_entries.size();
  std::memcpy(h.skip_counts, m.skip_counts, sizeof h.skip_counts);
  h.blob_offset = align8(h.skipped_offset + h.skipped_count * sizeof(SkippedEntryRecord));
  h.blob_length = blob;
  MV_TRY(skip_store_region(w, h.blob_offset + h.blob_length));

  const int fd = w.fd;
  const uint64_t blob_at = start + h.blob_offset;
  std::vector<PieceBuffers> buffers(m.workers ? m.workers->size() : 1);
  // Folder and file pieces share one number range, folders first: with 3 folder pieces, p = 3 is
  // file piece 0.
  MV_TRY(for_each_piece(m, folder_pieces + file_pieces, [&](uint64_t p, uint32_t worker) {
    PieceBuffers& out = buffers[worker];
    size_t names = 0;
    if (p < folder_pieces) {
      const uint64_t first = p * kFoldersPerPiece;
      const uint64_t end = std::min(folder_count, first + kFoldersPerPiece);
      out.records.resize((end - first) * sizeof(SpaceNode));
      // The size comes from the first pass, and put_name does not check bounds, so the names must
      // have the same lengths now as they had then.
      out.names.resize(folder_name_at[p + 1] - folder_name_at[p]);
      for (uint64_t i = first; i < end; ++i) {
        const SpaceFolder& f = m.space_folders[i];
        const std::string_view name = m.folder_name(static_cast<uint32_t>(i));
        SpaceNode n{};
        // Relative to the blob, not to the section: the piece's start plus the name bytes already
        // placed in this piece.
        n.name_offset = folder_name_at[p] + names;
        n.first_file = f.first_file;
        n.counters = f.counters;
        n.name_length = static_cast<uint32_t>(name.size());
        n.parent = f.parent;
        n.subtree_end = f.subtree_end;
        n.subfolder_count = f.subfolder_count;
        n.direct_file_count = f.direct_file_count;
        n.left_out = f.left_out;
        n.flags = node_flags(f);
        put_record(out.records, i - first, n);
        put_name(out.names, names, name);
      }
      MV_TRY(write_store_piece(fd, start + h.nodes_offset + first * sizeof(SpaceNode),
                               out.records.data(), out.records.size()));
      return write_store_piece(fd, blob_at + folder_name_at[p], out.names.data(), names);
    }
    p -= folder_pieces;
    const uint64_t first = p * kFilesPerPiece;
    const uint64_t end = std::min(file_count, first + kFilesPerPiece);
    out.records.resize((end - first) * sizeof(SpaceFile));
    out.names.resize(file_name_at[p + 1] - file_name_at[p]);
    for (uint64_t i = first; i < end; ++i) {
      const FileRecord& r = m.file_record(i);
      const std::string_view name = file_name(i);
      SpaceFile f{};
      f.name_offset = file_name_at[p] + names;
      f.bytes = space_file_bytes(r);
      f.logical = r.size;
      f.mtime = r.mtime;
      f.folder = m.file_folders[i];
      // The narrowing loses nothing, since the first pass refused any longer name.
      f.name_length = static_cast<uint16_t>(name.size());
      f.type = m.file_types[i];
      f.flags = (r.dataless ? kFileDataless : 0) |
                (r.identity.link_count > 1 ? kFileHardLinked : 0);
      put_record(out.records, i - first, f);
      put_name(out.names, names, name);
    }
    MV_TRY(write_store_piece(fd, start + h.files_offset + first * sizeof(SpaceFile),
                             out.records.data(), out.records.size()));
    return write_store_piece(fd, blob_at + file_name_at[p], out.names.data(), names);
  }));

  // The small parts: the largest-files index, the skipped entries, their names and the mount
  // path.
  std::vector<uint8_t> tail(h.index_count * sizeof(uint64_t));
  // put_record takes its stride from the argument's type, so the explicit uint64_t is what makes
  // each entry 8 bytes wide.
  for (size_t i = 0; i < m.largest.size(); ++i) put_record(tail, i, uint64_t{m.largest[i]});
  MV_TRY(write_store_piece(fd, start + h.index_offset, tail.data(), tail.size()));
  tail.assign(h.skipped_count * sizeof(SkippedEntryRecord), 0);
  // The mount path and the skipped names are the end of the blob, so one buffer from mount_at
  // onwards holds them all.
  std::vector<uint8_t> names(blob - mount_at);
  size_t at = 0;
  put_name(names, at, m.mount_path);
  for (size_t i = 0; i < m.skipped_entries.size(); ++i) {
    const SkippedEntry& e = m.skipped_entries[i];
    SkippedEntryRecord s{};
    // Read before put_name moves `at`: with a 5-byte mount path at blob position 500, the first
    // skipped name is at 505.
    s.name_offset = mount_at + at;
    s.name_length = static_cast<uint32_t>(e.name.size());
    s.folder = e.folder;
    s.reason = static_cast<uint8_t>(e.reason);
    s.is_dir = e.is_folder;
    put_record(tail, i, s);
    put_name(names, at, e.name);
  }
  MV_TRY(write_store_piece(fd, start + h.skipped_offset, tail.data(), tail.size()));
  MV_TRY(write_store_piece(fd, blob_at + mount_at, names.data(), names.size()));

  return write_store_at(w, start, &h, sizeof h);
}

// A table of `count` records of `record_bytes` from `offset` lies inside the section, after
// its header, at a multiple of 8; (0, 0) is an absent table.
bool table_fits(uint64_t offset, uint64_t count, uint64_t record_bytes, uint64_t header_size,
                uint64_t length) {
  if (offset == 0 && count == 0) return true;
  // The overflow checks come before the comparison with `length`: 2^61 entries of 8 bytes would
  // wrap to 0 bytes and seem to fit.
  uint64_t bytes = 0, end = 0;
  return !__builtin_mul_overflow(count, record_bytes, &bytes) &&
         !__builtin_add_overflow(offset, bytes, &end) && offset >= header_size &&
         offset % kStoreSectionAlign == 0 && end <= length;
}

}  // namespace

// Padding comes before `start` is taken, so a table aligned within the section is also aligned in
// the file.
Result<SectionRef> write_space_section(StoreWriter& writer, const SpaceModel& model) {
  MV_TRY(writer.pad_to(kStoreSectionAlign));
  const uint64_t start = writer.offset;
  MV_TRY(write_section(writer, model, start));
  return SectionRef{start, writer.offset - start};
}

// The view points into the caller's memory, which must outlive it; only the header is copied.
// Table ranges are checked before any record is loaded, because node() itself does no bounds
// check.
Result<SpaceView> check_space_section(const uint8_t* section, uint64_t length) {
  if (section == nullptr || length < kSpaceHeaderSizeV1) return Error::Invalid;
  if (std::memcmp(section, kSpaceMagic, sizeof kSpaceMagic) != 0) return Error::Invalid;
  SpaceView view;
  view.section = section;
  view.length = length;
  SpaceSectionHeader& h = view.header;
  // Both versions share these first 256 bytes. For version 1 the rest of the header keeps its
  // zeros, which table_fits accepts as an absent skipped table.
  std::memcpy(static_cast<void*>(&h), section, kSpaceHeaderSizeV1);
  if (h.version == kSpaceVersion) {
    if (h.header_size != kSpaceHeaderSize || length < kSpaceHeaderSize) return Error::Invalid;
    std::memcpy(static_cast<void*>(&h), section, kSpaceHeaderSize);
  } else if (h.version != kSpaceVersion1 || h.header_size != kSpaceHeaderSizeV1) {
    return Error::Invalid;
  }

  const uint64_t hs = h.header_size;
  if (!table_fits(h.nodes_offset, h.nodes_count, sizeof(SpaceNode), hs, length) ||
      !table_fits(h.files_offset, h.files_count, sizeof(SpaceFile), hs, length) ||
      !table_fits(h.index_offset, h.index_count, sizeof(uint64_t), hs, length) ||
      !table_fits(h.skipped_offset, h.skipped_count, sizeof(SkippedEntryRecord), hs, length) ||
      !table_fits(h.blob_offset, h.blob_length, 1, hs, length)) {
    return Error::Invalid;
  }
  if (h.nodes_count > kMaxSpaceFolders) return Error::Invalid;

  // Running count of the files owned by earlier folders, which each first_file must equal. Direct
  // counts of 2, 0 and 3 require first_file values of 0, 2 and 2, and a total of 5.
  uint64_t files = 0;
  for (uint64_t i = 0; i < h.nodes_count; ++i) {
    const SpaceNode n = view.node(i);
    // A parent must come before its child, which rules out cycles, and its subtree must reach at
    // least as far as the child's. The index test comes first so that only an earlier node is
    // loaded.
    if (n.parent != kNoParent &&
        (n.parent >= i || view.node(n.parent).subtree_end < n.subtree_end)) {
      return Error::Invalid;
    }
    // subtree_end is exclusive, so a folder without subfolders at index 4 has 5 there, and the
    // last possible value is the folder count.
    if (n.subtree_end <= i || n.subtree_end > h.nodes_count) return Error::Invalid;
    if (n.first_file != files) return Error::Invalid;
    files += n.direct_file_count;  // at most 2^32 folders of under 2^32 each: no overflow
  }
  if (files != h.files_count) return Error::Invalid;

  for (uint64_t i = 0; i < h.index_count; ++i) {
    if (load_record<uint64_t>(section + h.index_offset + i * sizeof(uint64_t)) >= h.files_count)
      return Error::Invalid;
  }
  uint32_t previous = 0;
  for (uint64_t i = 0; i < h.skipped_count; ++i) {
    const SkippedEntryRecord s = load_record<SkippedEntryRecord>(
        section + h.skipped_offset + i * sizeof(SkippedEntryRecord));
    // This also refuses any skipped entry in a section without folders.
    if (s.folder >= h.nodes_count) return Error::OutOfRange;
    // Entries must be ordered by folder, repeats allowed: 0, 2, 2, 5 passes and 2, 1 does not.
    if (s.folder < previous) return Error::Invalid;
    previous = s.folder;
  }
  return view;
}

}  // namespace mv

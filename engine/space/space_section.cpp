#include "space/space_section.h"

#include <cstring>
#include <limits>

namespace mv {
namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU16Max = std::numeric_limits<uint16_t>::max();

uint32_t node_flags(const SpaceFolder& f) {
  return (f.unreadable_here ? kNodeUnreadableHere : 0) | (f.incomplete ? kNodeIncomplete : 0) |
         (f.holds_other_volume ? kNodeHoldsOtherVolume : 0);
}

// Pads to 8 and answers the section offset the next table starts at.
Result<uint64_t> table_start(StoreWriter& w, uint64_t start) {
  MV_TRY(w.pad_to(kStoreSectionAlign));
  return w.offset - start;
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

Error write_section(StoreWriter& w, const SpaceModel& m, uint64_t start) {
  SpaceSectionHeader h{};
  std::memcpy(h.magic, kSpaceMagic, sizeof h.magic);
  h.version = kSpaceVersion;
  h.header_size = kSpaceHeaderSize;
  fill_totals(h, m);
  MV_TRY(w.append_record(h));  // a placeholder, completed last

  uint64_t blob = 0;
  MV_TRY_ASSIGN(h.nodes_offset, table_start(w, start));
  for (uint32_t i = 0; i < m.space_folders.size(); ++i) {
    const SpaceFolder& f = m.space_folders[i];
    const uint64_t length = m.folder_name(i).size();
    if (length > kU32Max) return Error::StringTooLong;
    SpaceNode n{};
    n.name_offset = blob;
    n.first_file = f.first_file;
    n.counters = f.counters;
    n.name_length = static_cast<uint32_t>(length);
    n.parent = f.parent;
    n.subtree_end = f.subtree_end;
    n.subfolder_count = f.subfolder_count;
    n.direct_file_count = f.direct_file_count;
    n.left_out = f.left_out;
    n.flags = node_flags(f);
    MV_TRY(w.append_record(n));
    blob += length;
  }
  h.nodes_count = m.space_folders.size();

  MV_TRY_ASSIGN(h.files_offset, table_start(w, start));
  // A file's name is its path after its folder's path and the '/' (a file of "/" skips one
  // byte), so the lengths come without reading the paths.
  std::pmr::vector<uint32_t> name_skip(m.space_folders.size(), m.space_folders.get_allocator());
  for (uint32_t i = 0; i < m.space_folders.size(); ++i) {
    const std::string_view folder = m.folder_path(i);
    name_skip[i] = static_cast<uint32_t>(folder == "/" ? 1 : folder.size() + 1);
  }
  const uint64_t file_count = m.file_slots.size();
  auto file_name = [&](uint64_t i) {
    return m.file_record(i).path.substr(name_skip[m.file_folders[i]]);
  };
  for (uint64_t i = 0; i < file_count; ++i) {
    const FileRecord& r = m.file_record(i);
    const uint64_t length = file_name(i).size();
    if (length > kU16Max) return Error::StringTooLong;
    SpaceFile f{};
    f.name_offset = blob;
    f.bytes = space_file_bytes(r);
    f.logical = r.size;
    f.mtime = r.mtime;
    f.folder = m.file_folders[i];
    f.name_length = static_cast<uint16_t>(length);
    f.type = m.file_types[i];
    f.flags = (r.dataless ? kFileDataless : 0) | (r.link_count > 1 ? kFileHardLinked : 0);
    MV_TRY(w.append_record(f));
    blob += length;
  }
  h.files_count = file_count;

  MV_TRY_ASSIGN(h.index_offset, table_start(w, start));
  for (uint32_t file : m.largest) MV_TRY(w.append_record(uint64_t{file}));
  h.index_count = m.largest.size();

  if (m.mount_path.size() > kU32Max) return Error::StringTooLong;
  h.mount_path_offset = blob;
  h.mount_path_length = static_cast<uint32_t>(m.mount_path.size());
  blob += m.mount_path.size();

  MV_TRY_ASSIGN(h.skipped_offset, table_start(w, start));
  for (const SkippedEntry& e : m.skipped_entries) {
    if (e.name.size() > kU32Max) return Error::StringTooLong;
    SkippedEntryRecord s{};
    s.name_offset = blob;
    s.name_length = static_cast<uint32_t>(e.name.size());
    s.folder = e.folder;
    s.reason = static_cast<uint8_t>(e.reason);
    s.is_dir = e.is_folder;
    MV_TRY(w.append_record(s));
    blob += e.name.size();
  }
  h.skipped_count = m.skipped_entries.size();
  std::memcpy(h.skip_counts, m.skip_counts, sizeof h.skip_counts);

  MV_TRY_ASSIGN(h.blob_offset, table_start(w, start));
  for (uint32_t i = 0; i < m.space_folders.size(); ++i) MV_TRY(w.append(m.folder_name(i)));
  // Read again from the records rather than kept from the pass above: a list of them would
  // be fresh memory, which costs more than the second read.
  for (uint64_t i = 0; i < file_count; ++i) MV_TRY(w.append(file_name(i)));
  MV_TRY(w.append(std::string_view(m.mount_path)));
  for (const SkippedEntry& e : m.skipped_entries) MV_TRY(w.append(e.name));
  h.blob_length = blob;

  return write_store_at(w, start, &h, sizeof h);
}

// A table of `count` records of `record_bytes` from `offset` lies inside the section, after
// its header, at a multiple of 8; (0, 0) is an absent table.
bool table_fits(uint64_t offset, uint64_t count, uint64_t record_bytes, uint64_t header_size,
                uint64_t length) {
  if (offset == 0 && count == 0) return true;
  uint64_t bytes = 0, end = 0;
  return !__builtin_mul_overflow(count, record_bytes, &bytes) &&
         !__builtin_add_overflow(offset, bytes, &end) && offset >= header_size &&
         offset % kStoreSectionAlign == 0 && end <= length;
}

}  // namespace

Result<SectionRef> write_space_section(StoreWriter& writer, const SpaceModel& model) {
  MV_TRY(writer.pad_to(kStoreSectionAlign));
  const uint64_t start = writer.offset;
  MV_TRY(write_section(writer, model, start));
  return SectionRef{start, writer.offset - start};
}

Result<SpaceView> check_space_section(const uint8_t* section, uint64_t length) {
  if (section == nullptr || length < kSpaceHeaderSizeV1) return Error::Invalid;
  if (std::memcmp(section, kSpaceMagic, sizeof kSpaceMagic) != 0) return Error::Invalid;
  SpaceView view;
  view.section = section;
  view.length = length;
  SpaceSectionHeader& h = view.header;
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

  uint64_t files = 0;
  for (uint64_t i = 0; i < h.nodes_count; ++i) {
    const SpaceNode n = view.node(i);
    if (n.parent != kNoParent &&
        (n.parent >= i || view.node(n.parent).subtree_end < n.subtree_end)) {
      return Error::Invalid;
    }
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
    if (s.folder >= h.nodes_count) return Error::OutOfRange;
    if (s.folder < previous) return Error::Invalid;
    previous = s.folder;
  }
  return view;
}

}  // namespace mv

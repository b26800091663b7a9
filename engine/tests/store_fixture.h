// Results store files assembled byte by byte for the readers' tests, so that a test can say
// exactly which record or header field is wrong.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "store/store_format.h"

namespace mv::test {

// One duplicate group, written as a group record and a run of member records. The record's
// first_member counts the members of the groups before it: groups of 2 and 3 paths start at 0 and
// 2.
struct FixtureGroup {
  uint64_t size = 0;
  std::vector<std::string> paths;  // oldest first; mtimes are 1000 + position
};

// One set of identical folders. Its record gets a file_count of 1 whatever the folders are.
struct FixtureSet {
  uint64_t bytes = 0;
  std::vector<std::string> folders;
  int64_t newest_mtime = 0;  // of every folder
};

// Two overlapping folders and the paths found on one side only. The relation is copied unchecked,
// so a test can write one that readers refuse.
struct FixtureOverlap {
  uint32_t relation = 3;
  std::string a, b;
  std::vector<std::string> only_a, only_b;
};

// Describes a store in plain values. bytes() turns them into a file, and the static helpers then
// overwrite single fields of the result, which is how tests break one thing at a time.
struct StoreFixture {
  uint32_t version = kStoreVersion;
  uint64_t flags = 0;
  int64_t generated_at = 1700000000;
  std::vector<FixtureGroup> groups;
  std::vector<FixtureSet> sets;
  std::vector<FixtureOverlap> overlaps;

  // Header offsets of the fields tests like to break.
  static constexpr size_t kFileSizeAt = 24;
  // Each section has a 16-byte header entry from offset 128 on: its offset, then its count 8 bytes
  // later. Section 3 has its entry at 128 + 48 = 176.
  static size_t section_at(StoreSection s) { return 128 + 16 * static_cast<size_t>(s); }

  // Builds each section in its own string, then joins them behind the header. Paths are added to
  // the blob as they are met, repeats included, and records refer to them by offset and length.
  std::string bytes() const {
    const uint32_t header_size = version == kStoreVersion1 ? kStoreHeaderSizeV1 : kStoreHeaderSize;
    std::string groups_b, members_b, sets_b, set_members_b, overlaps_b, only_b, blob;
    auto add_path = [&](const std::string& path) {
      const uint64_t at = blob.size();
      blob += path;
      return at;
    };
    uint64_t member_index = 0;
    for (const FixtureGroup& g : groups) {
      DuplicateGroupRecord r{};
      // The first group's digest is filled with 1, the second's with 2. memset keeps the low byte,
      // so digests repeat after 256 groups.
      std::memset(r.digest, static_cast<int>(groups_b.size() / sizeof r + 1), sizeof r.digest);
      r.size = g.size;
      r.first_member = member_index;
      r.member_count = static_cast<uint32_t>(g.paths.size());
      append(groups_b, r);
      member_index += g.paths.size();
    }
    for (const FixtureGroup& g : groups) {
      for (size_t i = 0; i < g.paths.size(); ++i) {
        GroupMemberRecord m{};
        m.path_offset = add_path(g.paths[i]);
        m.path_len = static_cast<uint32_t>(g.paths[i].size());
        m.mtime = 1000 + static_cast<int64_t>(i);
        append(members_b, m);
      }
    }
    uint64_t set_member_index = 0;
    for (const FixtureSet& s : sets) {
      IdenticalSetRecord r{};
      r.bytes = s.bytes;
      r.file_count = 1;
      r.first_member = set_member_index;
      r.member_count = static_cast<uint32_t>(s.folders.size());
      append(sets_b, r);
      set_member_index += s.folders.size();
    }
    for (const FixtureSet& s : sets) {
      for (const std::string& folder : s.folders) {
        SetMemberRecord m{};
        m.path_offset = add_path(folder);
        m.path_len = static_cast<uint32_t>(folder.size());
        m.newest_mtime = s.newest_mtime;
        append(set_members_b, m);
      }
    }
    // Both sides of a pair draw on this one index, so the only-path records must follow in the
    // same order: only_a, then only_b, pair by pair.
    uint64_t only_index = 0;
    for (const FixtureOverlap& o : overlaps) {
      OverlapRecord r{};
      r.relation = o.relation;
      r.a.path_offset = add_path(o.a);
      r.a.path_len = static_cast<uint32_t>(o.a.size());
      r.a.only_first = only_index;
      r.a.only_listed = static_cast<uint32_t>(o.only_a.size());
      only_index += o.only_a.size();
      r.b.path_offset = add_path(o.b);
      r.b.path_len = static_cast<uint32_t>(o.b.size());
      r.b.only_first = only_index;
      r.b.only_listed = static_cast<uint32_t>(o.only_b.size());
      only_index += o.only_b.size();
      append(overlaps_b, r);
    }
    for (const FixtureOverlap& o : overlaps) {
      for (const auto* list : {&o.only_a, &o.only_b}) {
        for (const std::string& path : *list) {
          OnlyPathRecord p{};
          p.path_offset = add_path(path);
          p.path_len = static_cast<uint32_t>(path.size());
          append(only_b, p);
        }
      }
    }

    StoreHeader h{};
    std::memcpy(h.magic, kStoreMagic, sizeof h.magic);
    h.version = version;
    h.header_size = header_size;
    h.flags = flags;
    h.generated_at = generated_at;
    // The figures differ from each other, so a reader that mixes up two fields shows it.
    h.files_scanned = 11;
    h.bytes_scanned = 12;
    h.duplicate_groups = groups.size();
    h.duplicate_files = member_index;
    h.space_savings = 15;
    h.scan_time_ns = 16;
    h.excluded_entries = 17;
    h.overlapping_roots = 18;
    h.failed_paths = 19;
    h.dirs_analyzed = 20;
    h.dirs_incomplete = 21;
    h.dataless_skipped = 22;
    h.dataless_bytes = 23;
    h.clone_hash_skips = 24;
    uint64_t at = header_size;
    const std::string* parts[] = {&groups_b,   &members_b, &sets_b, &set_members_b,
                                  &overlaps_b, &only_b,    &blob};
    const uint64_t sizes[] = {sizeof(DuplicateGroupRecord),
                              sizeof(GroupMemberRecord),
                              sizeof(IdenticalSetRecord),
                              sizeof(SetMemberRecord),
                              sizeof(OverlapRecord),
                              sizeof(OnlyPathRecord),
                              1};
    // The blob is counted in bytes, hence its size of 1. Being last, it cannot misalign another
    // section, whatever its length. The disk-space entry stays zero.
    for (size_t s = 0; s < 7; ++s) {
      h.sections[s].offset = at;
      h.sections[s].count = parts[s]->size() / sizes[s];
      at += parts[s]->size();
    }
    // A version 1 header is the same struct cut short, so fields beyond its size are dropped.
    std::string file(reinterpret_cast<const char*>(&h), header_size);
    for (const std::string* part : parts) file += *part;
    // Every file opened is at least 320 bytes; a small version 1 store is padded after its blob.
    if (file.size() < kStoreHeaderSize) file.resize(kStoreHeaderSize, '\0');
    // This comes after the padding, so the recorded size is the final one.
    put_u64(file, kFileSizeAt, file.size());
    return file;
  }

  template <class Record>
  static void append(std::string& out, const Record& r) {
    out.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  // Writes in host byte order without a bounds check: at + 8 must not exceed the file's size.
  static void put_u64(std::string& file, size_t at, uint64_t value) {
    std::memcpy(file.data() + at, &value, sizeof value);
  }
  static void put_u32(std::string& file, size_t at, uint32_t value) {
    std::memcpy(file.data() + at, &value, sizeof value);
  }
  static uint64_t get_u64(const std::string& file, size_t at) {
    uint64_t value = 0;
    std::memcpy(&value, file.data() + at, sizeof value);
    return value;
  }
};

}  // namespace mv::test

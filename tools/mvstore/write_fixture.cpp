/*
 * Builds a results store from a JSON description. The text is parsed into the Desc structs, which
 * become a scan run's groups and, where described, a folder analysis; the store writer turns both
 * into the file. Normally the groups pass through the scan's own grouping and are refused if it
 * forms others than described. In raw mode they are taken as they stand, and single record fields
 * are then overwritten in the finished file, at places worked out from its header. The folder
 * analysis views strings inside the parsed description, which therefore has to outlive the write.
 */
#include "write_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "scan/scan_results.h"
#include "store/store_writer.h"
#include "util/base64.h"
#include "util/json_reader.h"
#include "util/saturating.h"
#include "util/unique_fd.h"

namespace mv::tools {
namespace {

using Digest = std::array<uint8_t, kDigestBytes>;

// Record fields a raw fixture sets in place of what the writer would store.
struct RawPath {
  // Set only when the description names the field; an empty optional leaves the writer's value in
  // the file.
  std::optional<uint64_t> path_offset;
  std::optional<uint32_t> path_len;
};
struct RawRun {
  std::optional<uint64_t> first_member;
  std::optional<uint32_t> member_count;
};

struct MemberDesc {
  std::string path;
  int64_t mtime = 0;
  uint32_t clone_id = 0;
  RawPath raw;
};

// Size and digest are given once and hold for every member; form_groups copies them into each file
// record.
struct GroupDesc {
  uint64_t size = 0;
  Digest digest{};
  std::vector<MemberDesc> members;
  RawRun raw;
};

// The three optionals stand in for the fields of the same names in `counters`. The parser fills
// only the optionals, so that write_fixture can tell a given 0 from a missing figure.
struct CountersDesc {
  ScanCounters counters;
  // Follow from the groups unless given.
  std::optional<uint64_t> duplicate_groups, duplicate_files, space_savings;
};

struct SetFolderDesc {
  std::string path;
  int64_t newest_mtime = 0;
  uint64_t skipped_entries = 0;
  RawPath raw;
};

struct SetDesc {
  Digest digest{};
  uint64_t file_count = 0;
  uint64_t bytes = 0;
  std::vector<SetFolderDesc> folders;
  RawRun raw;
};

// `figures` has a path and an only-list of its own, which stay unset while parsing;
// FolderResults::side points them at the strings kept here.
struct SideDesc {
  std::string path;
  PairSide figures;                    // all but the paths
  std::optional<uint64_t> only_count;  // the number listed unless given
  std::vector<std::string> only;
  RawPath raw;
  std::optional<uint64_t> only_first;
  std::optional<uint32_t> only_listed;
};

// When raw_relation is set, `relation` keeps its default for the writer, and the number is patched
// over it afterwards.
struct OverlapDesc {
  OverlapRelation relation = OverlapRelation::overlap;
  std::optional<uint32_t> raw_relation;  // a number in place of a name
  SideDesc a, b;
};

struct DirDesc {
  uint64_t dirs_analyzed = 0;
  uint64_t dirs_incomplete = 0;
  std::vector<SetDesc> sets;
  std::vector<OverlapDesc> overlaps;
};

// A missing dir_analysis is not the same as an empty one: only when the key is given does the
// writer receive an analysis at all.
struct FixtureDesc {
  bool sha256 = false;
  uint64_t failed_paths = 0;
  CountersDesc counters;
  std::vector<GroupDesc> groups;
  std::optional<DirDesc> dir_analysis;
};

// The index of a name found here is cast straight to OverlapRelation, so the names must stay in
// the order of the enum's values.
constexpr std::string_view kRelationNames[] = {"same_content", "a_in_b", "b_in_a", "overlap"};

// Takes lower case only; a capital letter gives -1 like any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Error read_digest(json::Value& v, Digest& out) {
  std::string_view hex;
  MV_TRY(v.get(hex));
  // An exact length is required before the loop indexes the text, so neither a short digest nor
  // trailing characters get through.
  if (hex.size() != 2 * kDigestBytes) return Error::Invalid;
  for (size_t i = 0; i < kDigestBytes; ++i) {
    int high = hex_value(hex[2 * i]), low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return Error::Invalid;
    // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return Error::None;
}

// An array, each element read with Read.
template <class T, Error (*Read)(json::Value&, T&)>
Error read_list(json::Value& v, std::vector<T>& out) {
  // The element is appended first and filled in place, so one whose Read fails is left in the list
  // half read.
  return v.for_each_element([&](json::Value& e) { return Read(e, out.emplace_back()); });
}

constexpr auto read_path = read_fixture_path;

Error read_member(json::Value& v, MemberDesc& m) {
  return json::read_fields(v, {json::field("path", m.path, read_path, json::kRequired),
                               json::field("mtime", m.mtime), json::field("clone_id", m.clone_id),
                               json::field("path_offset", m.raw.path_offset),
                               json::field("path_len", m.raw.path_len)});
}

Error read_group(json::Value& v, GroupDesc& g) {
  return json::read_fields(
      v, {json::field("size", g.size, json::kRequired),
          json::field("digest", g.digest, read_digest, json::kRequired),
          json::field("members", g.members, read_list<MemberDesc, read_member>, json::kRequired),
          json::field("first_member", g.raw.first_member),
          json::field("member_count", g.raw.member_count)});
}

Error read_set_folder(json::Value& v, SetFolderDesc& f) {
  return json::read_fields(v, {json::field("path", f.path, read_path, json::kRequired),
                               json::field("newest_mtime", f.newest_mtime),
                               json::field("skipped_entries", f.skipped_entries),
                               json::field("path_offset", f.raw.path_offset),
                               json::field("path_len", f.raw.path_len)});
}

Error read_set(json::Value& v, SetDesc& s) {
  return json::read_fields(
      v, {json::field("digest", s.digest, read_digest, json::kRequired),
          json::field("file_count", s.file_count), json::field("bytes", s.bytes),
          json::field("folders", s.folders, read_list<SetFolderDesc, read_set_folder>,
                      json::kRequired),
          json::field("first_member", s.raw.first_member),
          json::field("member_count", s.raw.member_count)});
}

// The path, the only-list and only_count go beside `figures` instead of into it: the first two
// need strings that own their text, and the count has to show whether it was given.
Error read_side(json::Value& v, SideDesc& s) {
  PairSide& f = s.figures;
  return json::read_fields(
      v, {json::field("path", s.path, read_path, json::kRequired), json::field("files", f.files),
          json::field("bytes", f.bytes), json::field("newest_mtime", f.newest_mtime),
          json::field("skipped_entries", f.skipped_entries),
          json::field("identical_copies", f.identical_copies),
          json::field("shared_files", f.shared_files), json::field("shared_bytes", f.shared_bytes),
          json::field("only_count", s.only_count),
          json::field("only", s.only, read_list<std::string, read_path>),
          json::field("complete", f.complete), json::field("path_offset", s.raw.path_offset),
          json::field("path_len", s.raw.path_len), json::field("only_first", s.only_first),
          json::field("only_listed", s.only_listed)});
}

// A relation's name, or (raw fixtures only) any number.
Error read_relation(json::Value& v, OverlapDesc& o) {
  MV_TRY_ASSIGN(json::Kind kind, v.kind());
  // The number is accepted here without knowing the mode; write_fixture later refuses it unless
  // raw is set, because a filled raw_relation yields a patch.
  if (kind == json::Kind::Number) return v.get(o.raw_relation.emplace());
  uint32_t index = 0;
  MV_TRY(v.get_enum(index, kRelationNames));
  o.relation = static_cast<OverlapRelation>(index);
  return Error::None;
}

Error read_overlap(json::Value& v, OverlapDesc& o) {
  // The whole overlap is passed for "relation", since read_relation decides which of its two
  // members to fill. Left out, the relation stays `overlap`.
  return json::read_fields(v, {json::field("relation", o, read_relation),
                               json::field("a", o.a, read_side, json::kRequired),
                               json::field("b", o.b, read_side, json::kRequired)});
}

Error read_dir_analysis(json::Value& v, DirDesc& d) {
  return json::read_fields(
      v, {json::field("dirs_analyzed", d.dirs_analyzed),
          json::field("dirs_incomplete", d.dirs_incomplete),
          json::field("sets", d.sets, read_list<SetDesc, read_set>),
          json::field("overlaps", d.overlaps, read_list<OverlapDesc, read_overlap>)});
}

Error read_counters(json::Value& v, CountersDesc& d) {
  ScanCounters& c = d.counters;
  return json::read_fields(v, {
                                  json::field("files_scanned", c.files_scanned),
                                  json::field("bytes_scanned", c.bytes_scanned),
                                  json::field("duplicate_groups", d.duplicate_groups),
                                  json::field("duplicate_files", d.duplicate_files),
                                  json::field("space_savings", d.space_savings),
                                  json::field("scan_time_ns", c.scan_time_ns),
                                  json::field("excluded_entries", c.excluded_entries),
                                  json::field("overlapping_roots", c.overlapping_roots),
                                  json::field("empty_files", c.empty_files),
                                  json::field("unique_size_files", c.unique_size_files),
                                  json::field("size_groups", c.size_groups),
                                  json::field("candidate_files", c.candidate_files),
                                  json::field("quick_hash_jobs", c.quick_hash_jobs),
                                  json::field("full_hash_jobs", c.full_hash_jobs),
                                  json::field("dataless_skipped", c.dataless_skipped),
                                  json::field("dataless_bytes", c.dataless_bytes),
                                  json::field("clone_hash_skips", c.clone_hash_skips),
                              });
}

Error read_description(std::string_view text, FixtureDesc& d, std::string& complaint) {
  json::Reader reader;
  Error error = reader.read(text, [&](json::Value& root) {
    return json::read_fields(root,
                             {
                                 json::field("sha256", d.sha256),
                                 json::field("failed_paths", d.failed_paths),
                                 json::field("counters", d.counters, read_counters),
                                 json::field("groups", d.groups, read_list<GroupDesc, read_group>),
                                 json::field("dir_analysis", d.dir_analysis, read_dir_analysis),
                             });
  });
  if (error != Error::None) {
    complaint = "description: " + std::string(error_name(error));
    if (!reader.fault_field().empty())
      complaint += " at \"" + std::string(reader.fault_field()) + "\"";
  }
  return error;
}

// The described groups as a scan would form them: their files go through the same grouping,
// so the store holds them in the order readers rely on.
Error form_groups(const FixtureDesc& d, ScanRun& run, std::string& complaint) {
  size_t member_count = 0;
  for (const GroupDesc& g : d.groups) {
    // Starts afresh for each group, so this check covers repeats within one group only. The views
    // stay valid because the description does not change meanwhile.
    std::set<std::string_view> paths;
    for (const MemberDesc& m : g.members) {
      if (!paths.insert(m.path).second) {
        complaint = "a group names \"" + m.path + "\" twice";
        return Error::Invalid;
      }
      FileRecord f;
      f.path = m.path;
      f.size = g.size;
      f.mtime = m.mtime;
      std::copy(g.digest.begin(), g.digest.end(), f.digest);
      // Set by hand, as the digest comes from the description and no hashing step fills it.
      f.has_digest = true;
      run.files.push_back(f);
      // Runs parallel to run.files, one entry for each file in the same order, so the two must be
      // pushed together.
      run.identities.emplace_back().clone_identity = m.clone_id;
    }
    member_count += g.members.size();
  }
  run.config.settings.min_size = 1;
  MV_TRY(form_duplicate_groups(run));
  // Duplicate files leave out one member per group, so adding the number of groups gives back all
  // members: groups of 3 and 2 count 3 duplicates, and 3 + 2 = 5. A group that was dropped, or two
  // that merged because they share size and digest, makes the figures differ from the description.
  if (run.groups.size() != d.groups.size() ||
      run.counters.duplicate_files + run.groups.size() != member_count) {
    complaint = "every group needs a size above 0, two members or more and a digest of its own";
    return Error::Invalid;
  }
  return Error::None;
}

// The described folder analysis, pointing into the description.
class FolderResults {
 public:
  explicit FolderResults(const DirDesc& d) {
    analysis_.dirs_analyzed = d.dirs_analyzed;
    analysis_.dirs_incomplete = d.dirs_incomplete;
    for (const SetDesc& s : d.sets) {
      auto& folders = set_folders_.emplace_back();
      for (const SetFolderDesc& f : s.folders) {
        folders.push_back(SetFolder{f.path, f.newest_mtime, f.skipped_entries});
      }
      IdenticalDirSet& set = sets_.emplace_back();
      set.file_count = s.file_count;
      set.bytes = s.bytes;
      // One folder is kept, so the copies beyond the first count: 3 folders of 100 bytes give 200.
      // The test for an empty list keeps size() - 1 from wrapping round to a huge number.
      set.reclaimable = s.bytes * (folders.empty() ? 0 : folders.size() - 1);
      // Taken only after the loop has filled `folders`, since a push could move the elements the
      // span views.
      set.folders = folders;
      std::copy(s.digest.begin(), s.digest.end(), set.digest);
    }
    for (const OverlapDesc& o : d.overlaps) {
      OverlapPair& pair = pairs_.emplace_back();
      pair.relation = o.relation;
      pair.a = side(o.a);
      pair.b = side(o.b);
    }
    // These views come last for the same reason: sets_ and pairs_ may reallocate while they grow.
    analysis_.sets = sets_;
    analysis_.overlaps = pairs_;
  }
  // The result points into this object's own lists, so it is valid only while the object lives,
  // and a copy of the object would still view the lists of the first.
  const DirAnalysis& analysis() const { return analysis_; }

 private:
  PairSide side(const SideDesc& s) {
    PairSide out = s.figures;
    out.path = s.path;
    auto& only = only_lists_.emplace_back(s.only.begin(), s.only.end());
    out.only = only;
    // A given count wins over the length of the list, so a side can claim more paths than it
    // lists.
    out.only_count = s.only_count.value_or(s.only.size());
    return out;
  }

  // Lists whose elements must not move once a span views them.
  std::deque<std::vector<SetFolder>> set_folders_;
  std::deque<std::vector<std::string_view>> only_lists_;
  std::vector<IdenticalDirSet> sets_;
  std::vector<OverlapPair> pairs_;
  DirAnalysis analysis_;
};

// The groups exactly as described, in the order given. Nothing goes through the grouping, so
// nothing is checked: a group of one member, a repeated path or a shared digest goes in.
void take_groups_as_given(const FixtureDesc& d, ScanRun& run) {
  // New groups draw on the memory resource the run's own group list uses.
  Allocator* alloc = run.groups.get_allocator().resource();
  ScanCounters& c = run.counters;
  for (const GroupDesc& g : d.groups) {
    DuplicateGroup& group = run.groups.emplace_back(alloc);
    group.size = g.size;
    std::copy(g.digest.begin(), g.digest.end(), group.digest);
    std::set<uint32_t> clones;
    for (const MemberDesc& m : g.members) {
      group.members.push_back(GroupMember{m.path, m.mtime, m.clone_id});
      // A clone_id of 0 marks a copy of its own each time, while any other id counts once, when
      // insert first sees it: ids 0, 0, 7, 7 make 3 distinct copies.
      if (m.clone_id == 0 || clones.insert(m.clone_id).second) ++group.distinct_copies;
    }
    // Savings come from distinct copies, so 3 copies of 100 bytes save 200 and clones add nothing.
    // The guard also keeps 0 - 1 from wrapping in a group without members.
    if (group.distinct_copies > 1) {
      group.savings = saturating_mul(g.size, group.distinct_copies - 1);
    }
    ++c.duplicate_groups;
    // Counts members, not distinct copies: ids 0, 0, 7, 7 are 3 duplicate files although only 2
    // copies' worth of space is saved.
    c.duplicate_files += g.members.empty() ? 0 : g.members.size() - 1;
    c.space_savings = saturating_add(c.space_savings, group.savings);
  }
}

using Patch = StorePatch;

// The raw record fields of the description, placed by the sections of `h`; with a zeroed
// header, whether there are any.
std::vector<Patch> raw_patches(const FixtureDesc& d, const StoreHeader& h) {
  std::vector<Patch> out;
  // Takes an optional of either width and does nothing when it is empty. The patch is as wide as
  // the field's own type, so the neighbouring fields keep what the writer stored.
  auto add = [&](StoreSection section, uint64_t index, size_t record_bytes, size_t field_at,
                 const auto& value) {
    if (!value) return;
    // With a section at 4096, records of 40 bytes and a field at 8, record 2 is patched at 4096 +
    // 80 + 8 = 4184.
    out.push_back(
        Patch{h.section(section).offset + index * record_bytes + field_at, *value, sizeof *value});
  };
  auto add_path = [&](StoreSection section, uint64_t index, size_t record_bytes, size_t offset_at,
                      size_t length_at, const RawPath& raw) {
    add(section, index, record_bytes, offset_at, raw.path_offset);
    add(section, index, record_bytes, length_at, raw.path_len);
  };
  // The members of all groups share one section, so this index runs on across groups: after a
  // group of 3, the next group's first member is number 3. It advances for members without raw
  // fields too. It relies on the described order, which take_groups_as_given keeps; the grouping
  // used without raw may form another.
  uint64_t member = 0;
  for (size_t i = 0; i < d.groups.size(); ++i) {
    const GroupDesc& g = d.groups[i];
    add(StoreSection::groups, i, sizeof(DuplicateGroupRecord),
        offsetof(DuplicateGroupRecord, first_member), g.raw.first_member);
    add(StoreSection::groups, i, sizeof(DuplicateGroupRecord),
        offsetof(DuplicateGroupRecord, member_count), g.raw.member_count);
    for (const MemberDesc& m : g.members) {
      add_path(StoreSection::members, member++, sizeof(GroupMemberRecord),
               offsetof(GroupMemberRecord, path_offset), offsetof(GroupMemberRecord, path_len),
               m.raw);
    }
  }
  if (!d.dir_analysis) return out;
  // Runs on across the sets in the same way, as their folders share one section.
  uint64_t folder = 0;
  for (size_t i = 0; i < d.dir_analysis->sets.size(); ++i) {
    const SetDesc& set = d.dir_analysis->sets[i];
    add(StoreSection::sets, i, sizeof(IdenticalSetRecord),
        offsetof(IdenticalSetRecord, first_member), set.raw.first_member);
    add(StoreSection::sets, i, sizeof(IdenticalSetRecord),
        offsetof(IdenticalSetRecord, member_count), set.raw.member_count);
    for (const SetFolderDesc& f : set.folders) {
      add_path(StoreSection::set_members, folder++, sizeof(SetMemberRecord),
               offsetof(SetMemberRecord, path_offset), offsetof(SetMemberRecord, path_len), f.raw);
    }
  }
  for (size_t i = 0; i < d.dir_analysis->overlaps.size(); ++i) {
    const OverlapDesc& o = d.dir_analysis->overlaps[i];
    add(StoreSection::overlaps, i, sizeof(OverlapRecord), offsetof(OverlapRecord, relation),
        o.raw_relation);
    // Both sides are embedded in the overlap record, so a field's place is the offset of the side
    // plus the offset within OverlapSide.
    for (const auto& [side, side_at] : {std::pair{&o.a, offsetof(OverlapRecord, a)},
                                        std::pair{&o.b, offsetof(OverlapRecord, b)}}) {
      add_path(StoreSection::overlaps, i, sizeof(OverlapRecord),
               side_at + offsetof(OverlapSide, path_offset),
               side_at + offsetof(OverlapSide, path_len), side->raw);
      add(StoreSection::overlaps, i, sizeof(OverlapRecord),
          side_at + offsetof(OverlapSide, only_first), side->only_first);
      add(StoreSection::overlaps, i, sizeof(OverlapRecord),
          side_at + offsetof(OverlapSide, only_listed), side->only_listed);
    }
  }
  return out;
}

Error apply_raw_patches(const FixtureDesc& d, std::string_view store_path) {
  const std::string path(store_path);
  // Where the sections lie is known only once the writer has laid out the file, so the header is
  // read back from it. O_NOFOLLOW makes the open fail if the last part of the path is a symlink.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  StoreHeader h{};
  // A short read counts as a failure, so no patch is placed by a partly filled header.
  if (fd.get() < 0 || ::pread(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
    return Error::CannotOpenFile;
  }
  return patch_store(store_path, raw_patches(d, h));
}

}  // namespace

// Accepts a plain string or an object with a "b64" field. The object form can carry path bytes
// that are not valid UTF-8, which a JSON string cannot hold as they are.
Error read_fixture_path(json::Value& v, std::string& out) {
  MV_TRY_ASSIGN(json::Kind kind, v.kind());
  if (kind == json::Kind::Object) {
    std::string_view b64;
    MV_TRY(json::read_fields(v, {json::field("b64", b64, json::kRequired)}));
    // The decoder appends, so earlier content has to go first.
    out.clear();
    return base64_append_decoded(b64, out);
  }
  std::string_view text;
  MV_TRY(v.get(text));
  out.assign(text);
  return Error::None;
}

// Applies the patches in the order given, so a later one wins where two overlap. A failure stops
// the run and leaves the earlier patches in the file.
Error patch_store(std::string_view store_path, std::span<const StorePatch> patches) {
  const std::string path(store_path);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return Error::CannotOpenFile;
  for (const StorePatch& p : patches) {
    // Writes the first `width` bytes of the value as they lie in memory. On a little-endian
    // machine those are the low ones, so a 5 in a 4-byte field becomes 05 00 00 00.
    if (::pwrite(fd.get(), &p.value, p.width, static_cast<off_t>(p.at)) !=
        static_cast<ssize_t>(p.width)) {
      return Error::WriteFailed;
    }
  }
  return Error::None;
}

Error write_fixture(std::string_view description, std::string_view store_path,
                    std::string& complaint, bool raw) {
  FixtureDesc d;
  MV_TRY(read_description(description, d, complaint));
  // Tested before the writer runs, so a refused description leaves a store already at that path
  // untouched.
  if (!raw && !raw_patches(d, StoreHeader{}).empty()) {
    complaint = "record fields such as first_member, path_len or a numbered relation need --raw";
    return Error::Invalid;
  }
  ScanRun run;
  Error error = Error::None;
  if (raw) {
    take_groups_as_given(d, run);
  } else {
    error = form_groups(d, run, complaint);
  }
  if (error == Error::None) {
    StoreWriteInput in;
    in.groups = run.groups;
    // All counters are copied first, then the three that follow from the groups are replaced. A
    // given figure wins even where it contradicts the groups, so a store with inconsistent totals
    // can be described.
    in.counters = d.counters.counters;
    in.counters.duplicate_groups =
        d.counters.duplicate_groups.value_or(run.counters.duplicate_groups);
    in.counters.duplicate_files = d.counters.duplicate_files.value_or(run.counters.duplicate_files);
    in.counters.space_savings = d.counters.space_savings.value_or(run.counters.space_savings);
    in.failed_paths = d.failed_paths;
    in.sha256 = d.sha256;
    // Declared outside the `if` because `in` keeps only a pointer to the analysis, which must live
    // until the write below is done.
    std::optional<FolderResults> folders;
    if (d.dir_analysis) in.dir_analysis = &folders.emplace(*d.dir_analysis).analysis();
    error = write_results_file(store_path, in);
    // Patching needs the finished file, whose header tells where the records are, so it follows a
    // successful write only.
    if (error == Error::None && raw) error = apply_raw_patches(d, store_path);
    if (error != Error::None)
      complaint = "cannot write the store: " + std::string(error_name(error));
  }
  // Once `run` exists, errors are carried in `error` instead of being returned early, so this
  // release is reached on each path. It comes after the write because the writer's input refers to
  // the run's groups.
  scan_run_deinit(run);
  return error;
}

}  // namespace mv::tools

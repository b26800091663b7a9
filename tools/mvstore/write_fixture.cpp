#include "write_fixture.h"

#include <array>
#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "scan/scan_results.h"
#include "store/store_writer.h"
#include "util/base64.h"
#include "util/json_reader.h"

namespace mv::tools {
namespace {

using Digest = std::array<uint8_t, kDigestBytes>;

struct MemberDesc {
  std::string path;
  int64_t mtime = 0;
  uint32_t clone_id = 0;
};

struct GroupDesc {
  uint64_t size = 0;
  Digest digest{};
  std::vector<MemberDesc> members;
};

struct CountersDesc {
  ScanCounters counters;
  // Follow from the groups unless given.
  std::optional<uint64_t> duplicate_groups, duplicate_files, space_savings;
};

struct SetFolderDesc {
  std::string path;
  int64_t newest_mtime = 0;
  uint64_t skipped_entries = 0;
};

struct SetDesc {
  Digest digest{};
  uint64_t file_count = 0;
  uint64_t bytes = 0;
  std::vector<SetFolderDesc> folders;
};

struct SideDesc {
  std::string path;
  PairSide figures;                    // all but the paths
  std::optional<uint64_t> only_count;  // the number listed unless given
  std::vector<std::string> only;
};

struct OverlapDesc {
  OverlapRelation relation = OverlapRelation::overlap;
  SideDesc a, b;
};

struct DirDesc {
  uint64_t dirs_analyzed = 0;
  uint64_t dirs_incomplete = 0;
  std::vector<SetDesc> sets;
  std::vector<OverlapDesc> overlaps;
};

struct FixtureDesc {
  bool sha256 = false;
  uint64_t failed_paths = 0;
  CountersDesc counters;
  std::vector<GroupDesc> groups;
  std::optional<DirDesc> dir_analysis;
};

constexpr std::string_view kRelationNames[] = {"same_content", "a_in_b", "b_in_a", "overlap"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Error read_digest(json::Value& v, Digest& out) {
  std::string_view hex;
  MV_TRY(v.get(hex));
  if (hex.size() != 2 * kDigestBytes) return Error::Invalid;
  for (size_t i = 0; i < kDigestBytes; ++i) {
    int high = hex_value(hex[2 * i]), low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return Error::Invalid;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return Error::None;
}

// An array, each element read with Read.
template <class T, Error (*Read)(json::Value&, T&)>
Error read_list(json::Value& v, std::vector<T>& out) {
  return v.for_each_element([&](json::Value& e) { return Read(e, out.emplace_back()); });
}

// A JSON string, or {"b64": "..."} for bytes that are not UTF-8.
Error read_path(json::Value& v, std::string& out) {
  MV_TRY_ASSIGN(json::Kind kind, v.kind());
  if (kind == json::Kind::Object) {
    std::string_view b64;
    MV_TRY(json::read_fields(v, {json::field("b64", b64, json::kRequired)}));
    out.clear();
    return base64_append_decoded(b64, out);
  }
  std::string_view text;
  MV_TRY(v.get(text));
  out.assign(text);
  return Error::None;
}

Error read_member(json::Value& v, MemberDesc& m) {
  return json::read_fields(v, {json::field("path", m.path, read_path, json::kRequired),
                               json::field("mtime", m.mtime), json::field("clone_id", m.clone_id)});
}

Error read_group(json::Value& v, GroupDesc& g) {
  return json::read_fields(
      v, {json::field("size", g.size, json::kRequired),
          json::field("digest", g.digest, read_digest, json::kRequired),
          json::field("members", g.members, read_list<MemberDesc, read_member>, json::kRequired)});
}

Error read_set_folder(json::Value& v, SetFolderDesc& f) {
  return json::read_fields(v, {json::field("path", f.path, read_path, json::kRequired),
                               json::field("newest_mtime", f.newest_mtime),
                               json::field("skipped_entries", f.skipped_entries)});
}

Error read_set(json::Value& v, SetDesc& s) {
  return json::read_fields(
      v, {json::field("digest", s.digest, read_digest, json::kRequired),
          json::field("file_count", s.file_count), json::field("bytes", s.bytes),
          json::field("folders", s.folders, read_list<SetFolderDesc, read_set_folder>,
                      json::kRequired)});
}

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
          json::field("complete", f.complete)});
}

Error read_overlap(json::Value& v, OverlapDesc& o) {
  return json::read_fields(v, {json::field("relation", o.relation, kRelationNames),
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
      f.clone_identity = m.clone_id;
      std::copy(g.digest.begin(), g.digest.end(), f.digest);
      f.has_digest = true;
      run.files.push_back(f);
    }
    member_count += g.members.size();
  }
  run.config.settings.min_size = 1;
  MV_TRY(form_duplicate_groups(run));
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
      set.reclaimable = s.bytes * (folders.empty() ? 0 : folders.size() - 1);
      set.folders = folders;
      std::copy(s.digest.begin(), s.digest.end(), set.digest);
    }
    for (const OverlapDesc& o : d.overlaps) {
      OverlapPair& pair = pairs_.emplace_back();
      pair.relation = o.relation;
      pair.a = side(o.a);
      pair.b = side(o.b);
    }
    analysis_.sets = sets_;
    analysis_.overlaps = pairs_;
  }
  const DirAnalysis& analysis() const { return analysis_; }

 private:
  PairSide side(const SideDesc& s) {
    PairSide out = s.figures;
    out.path = s.path;
    auto& only = only_lists_.emplace_back(s.only.begin(), s.only.end());
    out.only = only;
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

}  // namespace

Error write_fixture(std::string_view description, std::string_view store_path,
                    std::string& complaint) {
  FixtureDesc d;
  MV_TRY(read_description(description, d, complaint));
  ScanRun run;
  Error error = form_groups(d, run, complaint);
  if (error == Error::None) {
    StoreWriteInput in;
    in.groups = run.groups;
    in.counters = d.counters.counters;
    in.counters.duplicate_groups =
        d.counters.duplicate_groups.value_or(run.counters.duplicate_groups);
    in.counters.duplicate_files = d.counters.duplicate_files.value_or(run.counters.duplicate_files);
    in.counters.space_savings = d.counters.space_savings.value_or(run.counters.space_savings);
    in.failed_paths = d.failed_paths;
    in.sha256 = d.sha256;
    std::optional<FolderResults> folders;
    if (d.dir_analysis) in.dir_analysis = &folders.emplace(*d.dir_analysis).analysis();
    error = write_results_file(store_path, in);
    if (error != Error::None)
      complaint = "cannot write the store: " + std::string(error_name(error));
  }
  scan_run_deinit(run);
  return error;
}

}  // namespace mv::tools

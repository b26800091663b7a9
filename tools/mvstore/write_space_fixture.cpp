/*
 * Turns a JSON description, or a generated tree, into a disk-space store. The description is
 * parsed into plain structs, whose records are then copied into a SpaceWalk, the form of input the
 * model builder takes. Both entry points end in write_walk, which builds the model, lays any
 * described volume figures over the measured ones, writes the file and last of all patches the
 * header's time. A failure at any step fills the caller's complaint and ends the work there.
 */
#include "write_space_fixture.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "space/space_model.h"
#include "space/space_section.h"
#include "store/store_writer.h"
#include "tests/space_walk.h"
#include "util/json_reader.h"
#include "write_fixture.h"

namespace mv::tools {
namespace {

// A name's place here becomes the SkipReason value in read_reason, so the order must stay that of
// the enum. A name added in the middle would shift the meaning of those after it.
constexpr std::string_view kReasonNames[] = {"unreadable",   "denied",      "privacy",
                                             "partial",      "other_volume", "app_library",
                                             "credentials",  "excluded"};

struct FileDesc {
  std::string path;
  FileRecord record;
  // Read here, then set on the record, whose flags and allocated bytes are bit-fields.
  uint64_t allocated = 0;
  bool is_extra_link = false;
  bool dataless = false;
};
struct FolderDesc {
  std::string path;
  uint32_t left_out = 0;
  bool had_error = false;
};
struct SkipDesc {
  std::string path;
  SkipReason reason = SkipReason::Unreadable;
  bool is_folder = false;
};
struct VolumeDesc {
  std::string mount;
  uint64_t total = 0, free = 0, available = 0;
};
struct SpaceDesc {
  // Left empty, the writer's own time stays in the header. An explicit 0 is a real value and is
  // stamped.
  std::optional<int64_t> generated_at;
  uint64_t scan_time_ns = 0;
  uint64_t failed_paths = 0;
  std::optional<std::string> first_root;
  uint64_t excluded = 0, errors = 0;
  // Given at all, it replaces the mount path and all three figures together: a key left out of the
  // object yields an empty path or 0, not the measured value.
  std::optional<VolumeDesc> volume;
  std::vector<FolderDesc> folders;
  std::vector<FileDesc> files;
  std::vector<SkipDesc> skips;
};

// Appends a default element first and reads into it in place, so keys left out keep the struct's
// defaults. The element reader is a template argument, which makes each instance a plain function
// that json::field can take.
template <class T, Error (*Read)(json::Value&, T&)>
Error read_list(json::Value& v, std::vector<T>& out) {
  return v.for_each_element([&](json::Value& e) { return Read(e, out.emplace_back()); });
}

Error read_file(json::Value& v, FileDesc& f) {
  FileRecord& r = f.record;
  // Set before the read, so that a description without the key describes a file with one link.
  r.identity.link_count = 1;
  const Error error = json::read_fields(
      v, {json::field("path", f.path, read_fixture_path, json::kRequired),
          json::field("size", r.size), json::field("allocated", f.allocated),
          json::field("mtime", r.mtime), json::field("link_count", r.identity.link_count),
          json::field("is_extra_link", f.is_extra_link), json::field("dataless", f.dataless)});
  // A larger figure is stored as the maximum. Assigned directly, a value too wide for the
  // bit-field would lose its high bits and turn into an unrelated smaller size.
  r.allocated = std::min(f.allocated, kMaxRecordAllocated);
  r.is_extra_link = f.is_extra_link;
  r.dataless = f.dataless;
  return error;
}

Error read_folder(json::Value& v, FolderDesc& f) {
  return json::read_fields(v, {json::field("path", f.path, read_fixture_path, json::kRequired),
                               json::field("left_out", f.left_out),
                               json::field("had_error", f.had_error)});
}

// A reason's name, or its number (any byte, for records no walker makes).
Error read_reason(json::Value& v, SkipReason& out) {
  MV_TRY_ASSIGN(json::Kind kind, v.kind());
  uint32_t index = 0;
  if (kind == json::Kind::Number) {
    // The one-byte type bounds the number, and no check against the names follows: 200 goes
    // through as SkipReason 200, while a string has to be one of kReasonNames.
    uint8_t number = 0;
    MV_TRY(v.get(number));
    index = number;
  } else {
    MV_TRY(v.get_enum(index, kReasonNames));
  }
  out = static_cast<SkipReason>(index);
  return Error::None;
}

Error read_skip(json::Value& v, SkipDesc& s) {
  return json::read_fields(v, {json::field("path", s.path, read_fixture_path, json::kRequired),
                               json::field("reason", s.reason, read_reason),
                               json::field("is_folder", s.is_folder)});
}

Error read_volume(json::Value& v, VolumeDesc& d) {
  return json::read_fields(v, {json::field("mount", d.mount, read_fixture_path),
                               json::field("total", d.total), json::field("free", d.free),
                               json::field("available", d.available)});
}

Error read_description(std::string_view text, SpaceDesc& d, std::string& complaint) {
  json::Reader reader;
  const Error error = reader.read(text, [&](json::Value& root) {
    return json::read_fields(
        root, {json::field("generated_at", d.generated_at),
               json::field("scan_time_ns", d.scan_time_ns),
               json::field("failed_paths", d.failed_paths),
               json::field("first_root", d.first_root, read_fixture_path),
               json::field("excluded", d.excluded), json::field("errors", d.errors),
               json::field("volume", d.volume, read_volume),
               json::field("folders", d.folders, read_list<FolderDesc, read_folder>),
               json::field("files", d.files, read_list<FileDesc, read_file>),
               json::field("skips", d.skips, read_list<SkipDesc, read_skip>)});
  });
  if (error != Error::None) {
    complaint = "description: " + std::string(error_name(error));
    if (!reader.fault_field().empty())
      complaint += " at \"" + std::string(reader.fault_field()) + "\"";
  }
  return error;
}

// Builds the model of `walk`, stores it as a scan would, and stamps the header's time.
Error write_walk(const SpaceWalk& walk, const SpaceDesc& d, std::string_view store_path,
                 std::string& complaint) {
  // The counts and volume figures come out of this step, so it must precede both the volume
  // override and the counters below.
  Result<SpaceModel> built = build_space_model(heap(), walk.input());
  if (!built) {
    complaint = "cannot build the model: " + std::string(error_name(built.error()));
    return built.error();
  }
  SpaceModel& model = *built;
  if (d.volume) {
    model.mount_path.assign(d.volume->mount);
    model.volume_total = d.volume->total;
    model.volume_free = d.volume->free;
    model.volume_available = d.volume->available;
  }
  StoreWriteInput in;
  // Taken from the model rather than from the description, so the store's general counters agree
  // with the disk-space section written beside them.
  in.counters.files_scanned = model.totals.files;
  in.counters.bytes_scanned = model.totals.logical;
  in.counters.scan_time_ns = d.scan_time_ns;
  in.counters.excluded_entries = d.excluded;
  in.failed_paths = d.failed_paths;
  // The input only points at the model, which therefore has to live until write_results_file
  // returns.
  in.space_model = &model;
  in.write_space = write_space_section;
  Error error = write_results_file(store_path, in);
  // Freed before the result is looked at, so a failed write releases the model too.
  free_space_model(model);
  if (error == Error::None && d.generated_at) {
    // The member's offset in StoreHeader serves as the file offset because the header opens the
    // file. The patch can only follow a successful write, which puts its own time there first. The
    // cast keeps the bits of a negative time.
    const StorePatch stamp{offsetof(StoreHeader, generated_at),
                           static_cast<uint64_t>(*d.generated_at), sizeof(int64_t)};
    error = patch_store(store_path, {&stamp, 1});
  }
  if (error != Error::None) complaint = "cannot write the store: " + std::string(error_name(error));
  return error;
}

}  // namespace

// A description that cannot be read returns before the store path is touched. The paths are moved
// out of the parsed description into the walk, so afterwards only its counters, times and volume
// are still of use, and write_walk reads just those.
Error write_space_fixture(std::string_view description, std::string_view store_path,
                          std::string& complaint) {
  SpaceDesc d;
  MV_TRY(read_description(description, d, complaint));
  SpaceWalk walk;
  for (FolderDesc& f : d.folders) {
    walk.folders.push_back(FolderTally{walk.keep(std::move(f.path)), f.left_out, f.had_error});
  }
  for (FileDesc& f : d.files) {
    FileRecord& r = walk.files.emplace_back(f.record);
    r.path = walk.keep(std::move(f.path));
    // The size is taken after the append, so inodes run 1, 2, 3 and no two records share one.
    // Whether a file counts as an extra link comes from its described flag, not from matching
    // inodes.
    r.identity.inode = walk.files.size();
  }
  for (SkipDesc& s : d.skips) {
    walk.skips.push_back(SkipRecord{walk.keep(std::move(s.path)), s.reason, s.is_folder});
  }
  walk.excluded = d.excluded;
  walk.errors = d.errors;
  // Without the key the walk keeps its own default root, which is not the same as describing an
  // empty path.
  if (d.first_root) walk.first_root = walk.keep(*d.first_root);
  return write_walk(walk, d, store_path, complaint);
}

Error write_generated_space_store(uint64_t files, uint64_t folders, uint64_t seed,
                                  std::string_view store_path, std::string& complaint) {
  SpaceWalk walk;
  generate_space_walk(walk, files, folders, seed);
  // The empty description leaves the measured volume figures and the writer's time in place, and
  // gives zero for scan time, failed paths and excluded entries.
  return write_walk(walk, SpaceDesc{}, store_path, complaint);
}

}  // namespace mv::tools

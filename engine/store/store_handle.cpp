#include "store/store_handle.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "query/cache_folders.h"
#include "scan/walker.h"
#include "store/side_files.h"
#include "store/store_writer.h"
#include "util/c_entry.h"
#include "util/home_dir.h"
#include "util/unique_fd.h"

namespace mv {
namespace {

constexpr std::string_view kInvalidStoreMessage = "scan results file is invalid";
constexpr std::string_view kCorruptStoreMessage = "scan results file is corrupted";
constexpr std::string_view kOutOfMemoryMessage = "out of memory";

constexpr uint64_t kRecordBytes[] = {
    sizeof(DuplicateGroupRecord),
    sizeof(GroupMemberRecord),
    sizeof(IdenticalSetRecord),
    sizeof(SetMemberRecord),
    sizeof(OverlapRecord),
    sizeof(OnlyPathRecord),
    1,  // blob: a length in bytes
    1,  // disk-space section: a length in bytes
};
static_assert(std::size(kRecordBytes) == kStoreSectionCount);

// The whole file at `path`, mapped read-only and private. The descriptor is closed on return;
// the mapping stays.
Result<std::span<const uint8_t>> map_store_file(const char* path) {
  // Non-blocking, so that a FIFO put at the store's path cannot hang the open before the type
  // check refuses it.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Error::CannotOpenFile;
  struct statx st {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_SIZE, &st) !=
      0) {
    return Error::StatFailed;
  }
  if (!S_ISREG(st.stx_mode)) return Error::NotRegularFile;
  if (st.stx_size < kStoreMinFileBytes) return Error::SizeTooSmall;
  void* base = ::mmap(nullptr, st.stx_size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (base == MAP_FAILED) return Error::MapFailed;
  return std::span<const uint8_t>(static_cast<const uint8_t*>(base), st.stx_size);
}

void unmap(std::span<const uint8_t> data) {
  if (!data.empty()) ::munmap(const_cast<uint8_t*>(data.data()), data.size());
}

// A section of `ref.count` records of `record_bytes` each lies whole inside the file, after the
// header, at a multiple of 8.
bool section_fits(const SectionRef& ref, uint64_t record_bytes, uint64_t header_size,
                  uint64_t file_size) {
  uint64_t length = 0;
  uint64_t end = 0;
  return !__builtin_mul_overflow(ref.count, record_bytes, &length) &&
         !__builtin_add_overflow(ref.offset, length, &end) &&
         ref.offset % kStoreSectionAlign == 0 && ref.offset >= header_size && end <= file_size;
}

// The runs of `Run` records in `runs` cover the `Member` records of `members` end to end, in
// order and without overlap, and every member path is one a walk can find. Readers walk
// members run by run and scan each path for its folders; a crafted store with overlapping
// runs or huge shared paths would otherwise cost minutes.
template <class Run, class Member>
bool member_runs_line_up(std::span<const uint8_t> data, const StoreHeader& h, StoreSection runs,
                         StoreSection members) {
  const SectionRef& run_ref = h.section(runs);
  const SectionRef& member_ref = h.section(members);
  uint64_t next = 0;
  for (uint64_t i = 0; i < run_ref.count; ++i) {
    const Run run = load_record<Run>(data.data() + run_ref.offset + i * sizeof(Run));
    if (run.first_member != next || run.member_count > member_ref.count - next) return false;
    next += run.member_count;
  }
  if (next != member_ref.count) return false;
  for (uint64_t i = 0; i < member_ref.count; ++i) {
    const Member member =
        load_record<Member>(data.data() + member_ref.offset + i * sizeof(Member));
    if (member.path_len > kMaxWalkPathBytes) return false;
  }
  return true;
}

struct CheckedStore {
  StoreHeader header{};
  SpaceView space;
  bool is_space_store = false;
};

Result<CheckedStore> check_store(std::span<const uint8_t> data) {
  CheckedStore out;
  StoreHeader& h = out.header;
  std::memcpy(static_cast<void*>(&h), data.data(), 16);  // magic, version, header size
  if (std::memcmp(h.magic, kStoreMagic, sizeof h.magic) != 0) return Error::Invalid;
  const bool v1 = h.version == kStoreVersion1 && h.header_size == kStoreHeaderSizeV1;
  const bool v2 = h.version == kStoreVersion && h.header_size == kStoreHeaderSize;
  if (!v1 && !v2) return Error::Invalid;
  // A version 1 header ends at 256: what follows is records, not counters.
  std::memcpy(static_cast<void*>(&h), data.data(), h.header_size);
  if (h.file_size != data.size()) return Error::Invalid;

  for (size_t s = 0; s < kStoreSectionCount; ++s) {
    const SectionRef& ref = h.sections[s];
    if (static_cast<StoreSection>(s) == StoreSection::space && ref.count == 0) continue;
    if (!section_fits(ref, kRecordBytes[s], h.header_size, data.size())) return Error::OutOfRange;
  }
  if (!member_runs_line_up<DuplicateGroupRecord, GroupMemberRecord>(
          data, h, StoreSection::groups, StoreSection::members) ||
      !member_runs_line_up<IdenticalSetRecord, SetMemberRecord>(data, h, StoreSection::sets,
                                                                StoreSection::set_members)) {
    return Error::Invalid;
  }
  const SectionRef& space = h.section(StoreSection::space);
  if (space.count != 0) {
    MV_TRY_ASSIGN(out.space, check_space_section(data.data() + space.offset, space.count));
    out.is_space_store = true;
  }
  return out;
}

// The roots of a fresh open, from the caller's JSON, canonical (recorded beside the store once
// the journal has let the open go on); or, after a restart, those recorded, else those the
// store itself implies.
Result<StringList> open_roots(const StoreHandle& handle, const char* roots_json) {
  if (roots_json != nullptr) {
    // The parsed texts are only read by the canonicalization, which copies what it keeps.
    Arena scratch(4096);
    MV_TRY_ASSIGN(StringList given, parse_string_list(&scratch, roots_json));
    return canonicalize_path_list(handle.allocator, given);
  }
  Result<RecordedRoots> recorded =
      read_roots_sidecar(handle.allocator, handle.store_path, handle.identity);
  if (recorded && !recorded->roots.empty()) return std::move(recorded->roots);
  // Missing, unreadable, malformed, empty or another store's: derive them.
  return derive_roots(handle);
}

}  // namespace

// ---- CallArena

void* CallArena::Upstream::do_allocate(size_t bytes, size_t alignment) {
  void* p = heap()->allocate(bytes, alignment);
  taken += bytes;
  return p;
}

void CallArena::Upstream::do_deallocate(void* p, size_t bytes, size_t alignment) {
  heap()->deallocate(p, bytes, alignment);
}

CallArena::~CallArena() { release(); }

void CallArena::rebuild() {
  upstream_.taken = 0;
  if (kept_ != nullptr) {
    bump_.emplace(kept_, kept_size_, &upstream_);
  } else {
    bump_.emplace(&upstream_);
  }
}

void CallArena::reset() {
  const size_t used = kept_size_ + upstream_.taken;
  bump_.reset();
  if (used > kept_size_) {
    if (kept_ != nullptr) heap()->deallocate(kept_, kept_size_, alignof(std::max_align_t));
    kept_ = nullptr;
    kept_size_ = 0;
    try {
      kept_ = heap()->allocate(used, alignof(std::max_align_t));
      kept_size_ = used;
    } catch (const std::bad_alloc&) {
      // Without a kept buffer the next call allocates as it goes.
    }
  }
  rebuild();
}

void CallArena::release() {
  bump_.reset();
  if (kept_ != nullptr) heap()->deallocate(kept_, kept_size_, alignof(std::max_align_t));
  kept_ = nullptr;
  kept_size_ = 0;
  rebuild();
}

void* CallArena::do_allocate(size_t bytes, size_t alignment) {
  return bump_->allocate(bytes, alignment);
}

// ---- StoreHandle

StoreHandle::StoreHandle()
    : roots(allocator),
      removed(allocator),
      selection_cache(allocator),
      member_scratch(allocator),
      set_scratch(allocator),
      clone_id_set(allocator),
      protect(allocator),
      keeper_entries(allocator),
      keeper_keep(allocator),
      keeper_targets(allocator),
      removal_overlay(allocator) {}

StoreHandle::~StoreHandle() {
  clear_selection_cache(*this);
  clear_user_protected(*this);
  if (user_cache_folder) free_bytes(allocator, *user_cache_folder);
  removed_set_deinit(removed);
  delete aux_arena;
  free_string_list(roots);
  free_c_text(allocator, store_path);
  free_c_text(allocator, last_error);
  call_arena.release();
  unmap(data);
}

void install_home_folder(StoreHandle& handle, std::optional<std::string_view> home) {
  if (!home) return;
  const std::string_view folder = trim_trailing_slashes(*home);
  if (folder.empty() || folder == "/") return;  // "/" would protect nothing the system roots do not
  // Ignored: out of memory leaves the handle without a home folder.
  (void)handle.protect.install_home_folder(folder);
}

void install_user_cache_folder(StoreHandle& handle, const char* xdg_cache_home) {
  Result<std::optional<std::string_view>> folder =
      resolve_user_cache_folder(handle.allocator, handle.protect.home(), xdg_cache_home);
  if (handle.user_cache_folder) free_bytes(handle.allocator, *handle.user_cache_folder);
  // Ignored: out of memory leaves the handle without one, and only names rank a cache.
  handle.user_cache_folder = folder ? *folder : std::nullopt;
}

void begin_handle_call(StoreHandle& handle) {
  handle.call_arena.reset();
  if (handle.aux_arena != nullptr) handle.aux_arena->clear();
}

// ---- last-error texts

const char* set_error_text(StoreHandle& handle, std::string_view text) {
  const std::lock_guard<std::mutex> hold(handle.last_error_lock);
  free_c_text(handle.allocator, handle.last_error);
  handle.last_error = {};
  Result<std::string_view> copy = copy_c_text(handle.allocator, text);
  if (!copy) return nullptr;
  handle.last_error = *copy;
  return copy->data();
}

const char* set_error_invalid_store(StoreHandle& handle, Error code) {
  return set_error_text(handle,
                        code == Error::Invalid ? kInvalidStoreMessage : kCorruptStoreMessage);
}

const char* set_error_out_of_memory(StoreHandle& handle) {
  return set_error_text(handle, kOutOfMemoryMessage);
}

const char* set_error_from_code(StoreHandle& handle, Error code) {
  switch (code) {
    case Error::Invalid:
    case Error::OutOfRange:
      return set_error_invalid_store(handle, code);
    case Error::OutOfMemory:
      return set_error_out_of_memory(handle);
    default:
      return set_error_text(handle, error_name(code));
  }
}

// ---- readers

Result<std::string_view> blob_bytes(const StoreHandle& handle, uint64_t offset, uint64_t length) {
  const SectionRef& blob = handle.header.section(StoreSection::blob);
  if (offset > blob.count || length > blob.count - offset) return Error::OutOfRange;
  return std::string_view(reinterpret_cast<const char*>(handle.data.data() + blob.offset + offset),
                          length);
}

bool run_in_section(const StoreHandle& handle, StoreSection section, uint64_t first,
                    uint64_t count) {
  const uint64_t records = handle.header.section(section).count;
  return first <= records && count <= records - first;
}

Result<std::span<const MemberView>> list_group_members(StoreHandle& handle,
                                                       const DuplicateGroupRecord& group) {
  std::pmr::vector<MemberView>& members = handle.member_scratch;
  members.clear();
  if (!run_in_section(handle, StoreSection::members, group.first_member, group.member_count)) {
    return Error::OutOfRange;
  }
  try {
    // The run lies inside the file, so the count is bounded by the file's size.
    members.reserve(group.member_count);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  for (uint32_t i = 0; i < group.member_count; ++i) {
    MV_TRY_ASSIGN(
        GroupMemberRecord record,
        read_record<GroupMemberRecord>(handle, StoreSection::members, group.first_member + i));
    MV_TRY_ASSIGN(std::string_view path, blob_bytes(handle, record.path_offset, record.path_len));
    if (is_removed(handle.removed, path)) continue;
    members.push_back(MemberView{path, record.mtime, i, record.clone_id});  // reserved
  }
  return std::span<const MemberView>(members);
}

// ---- roots

namespace {

Result<StringList> one_root_or_none(Allocator* alloc, std::optional<std::string_view> root) {
  StringList roots(alloc);
  if (root) MV_TRY(append_copy(roots, *root));
  return roots;
}

// Narrows `common` over the paths of every run of `Run` records (groups or sets) in
// `runs`, whose members are `Member` records in `members`. False when a run or a path lies
// outside its section.
template <class Run, class Member>
bool narrow_over_runs(const StoreHandle& handle, StoreSection runs, StoreSection members,
                      std::optional<std::string_view>& common) {
  const uint64_t run_count = handle.header.section(runs).count;
  for (uint64_t r = 0; r < run_count; ++r) {
    const Run run = *read_record<Run>(handle, runs, r);
    if (!run_in_section(handle, members, run.first_member, run.member_count)) return false;
    for (uint64_t m = 0; m < run.member_count; ++m) {
      const Member member = *read_record<Member>(handle, members, run.first_member + m);
      Result<std::string_view> path = blob_bytes(handle, member.path_offset, member.path_len);
      if (!path) return false;
      narrow_common_parent(common, *path);
    }
  }
  return true;
}

Result<StringList> derive_space_roots(const StoreHandle& handle) {
  const SpaceView& view = handle.space_section_view;
  const uint64_t blob_length = view.header.blob_length;
  StringList roots(handle.allocator);
  uint64_t i = 0;
  while (i < view.header.nodes_count) {
    const SpaceNode node = view.node(i);
    if (node.name_offset > blob_length || node.name_length > blob_length - node.name_offset)
      break;
    const std::string_view name(
        reinterpret_cast<const char*>(view.section + view.header.blob_offset + node.name_offset),
        node.name_length);
    if (append_copy(roots, name) != Error::None) {
      free_string_list(roots);
      return Error::OutOfMemory;
    }
    if (node.subtree_end <= i) break;  // the section check rules this out; never loop on it
    i = node.subtree_end;
  }
  return roots;
}

// Appends to `gone` the stored path of each record of `section` that gone_below_pending
// finds gone. Records outside the mapping end the look. Throws bad_alloc.
template <class Member>
void collect_gone_below_pending(const StoreHandle& handle, StoreSection section,
                                std::vector<std::string_view>& gone) {
  const uint64_t count = handle.header.section(section).count;
  for (uint64_t i = 0; i < count; ++i) {
    Result<Member> member = read_record<Member>(handle, section, i);
    if (!member) return;
    Result<std::string_view> path = blob_bytes(handle, member->path_offset, member->path_len);
    if (path && gone_below_pending(handle.removed, *path)) gone.push_back(*path);
  }
}

// A job killed while it emptied a folder leaves the folder pending and part of it gone: the
// files and folders of the results that went are removals like any other.
void settle_pending_folders(StoreHandle& handle) {
  RemovedPathSet& set = handle.removed;
  if (set.pending_present.empty()) return;
  std::vector<std::string_view> gone;  // views into the mapping
  bool complete = true;
  try {
    if (!handle.is_space_store) {
      collect_gone_below_pending<GroupMemberRecord>(handle, StoreSection::members, gone);
      collect_gone_below_pending<SetMemberRecord>(handle, StoreSection::set_members, gone);
    }
  } catch (const std::bad_alloc&) {
    complete = false;
  }
  add_gone_below_pending(set, gone, complete);
}

}  // namespace

Result<StringList> derive_roots(const StoreHandle& handle) {
  if (handle.is_space_store) return derive_space_roots(handle);
  std::optional<std::string_view> common;
  const bool whole = narrow_over_runs<DuplicateGroupRecord, GroupMemberRecord>(
                         handle, StoreSection::groups, StoreSection::members, common) &&
                     narrow_over_runs<IdenticalSetRecord, SetMemberRecord>(
                         handle, StoreSection::sets, StoreSection::set_members, common);
  return one_root_or_none(handle.allocator, whole ? common : std::nullopt);
}

void clear_selection_cache(StoreHandle& handle) {
  SelectionCache& cache = handle.selection_cache;
  if (!cache.valid) return;
  free_bytes(handle.allocator, cache.text);
  for (std::optional<std::string_view>* text : {&cache.under, &cache.name, &cache.ext}) {
    if (*text) free_bytes(handle.allocator, **text);
  }
  cache.groups.clear();
  cache.groups.shrink_to_fit();
  cache.text = {};
  cache.min_bytes = 0;
  cache.under = cache.name = cache.ext = std::nullopt;
  cache.redundant_only = false;
  cache.removed_version = 0;
  cache.mode = 0;
  cache.valid = false;
}

void clear_user_protected(StoreHandle& handle) { handle.protect.clear_user_protected(); }

}  // namespace mv

using mv::Error;
using mv::Result;

extern "C" {

MvStoreHandle* mv_store_open(const char* path, const char* roots_json) {
  mv::clear_path_refusal();
  if (path == nullptr) return nullptr;
  const size_t path_length = std::strlen(path);
  if (path_length >= mv::kStorePathLimit) return nullptr;
  return mv::c_entry(static_cast<MvStoreHandle*>(nullptr), [&]() -> MvStoreHandle* {
    Result<std::span<const uint8_t>> data = mv::map_store_file(path);
    if (!data) return nullptr;
    Result<mv::CheckedStore> checked = mv::check_store(*data);
    if (!checked) {
      mv::unmap(*data);
      return nullptr;
    }
    std::unique_ptr<MvStoreHandle> handle(new (std::nothrow) MvStoreHandle());
    if (handle == nullptr) {
      mv::unmap(*data);
      return nullptr;
    }
    // From here the handle owns the mapping: deleting it undoes everything.
    handle->data = *data;
    handle->header = checked->header;
    handle->space_section_view = checked->space;
    handle->is_space_store = checked->is_space_store;
    handle->identity = mv::store_identity(data->first(checked->header.header_size));
    handle->aux_arena = new (std::nothrow) mv::FolderKindCache();
    Result<std::string_view> store_path =
        mv::copy_c_text(handle->allocator, std::string_view(path, path_length));
    if (handle->aux_arena == nullptr || !store_path) return nullptr;
    handle->store_path = *store_path;

    Result<mv::StringList> roots = mv::open_roots(*handle, roots_json);
    if (!roots) return nullptr;
    handle->roots = std::move(*roots);
    // Before anything is written beside the store: a user's file at the journal's name
    // refuses the open.
    if (!mv::load_removed_journal(handle->removed, handle->store_path, roots_json != nullptr,
                                  handle->identity)) {
      mv::set_path_refusal(handle->removed.journal_path);
      return nullptr;
    }
    if (roots_json != nullptr) {
      mv::write_roots_sidecar(handle->store_path, handle->roots, handle->identity);
    }
    mv::settle_pending_folders(*handle);
    mv::install_home_folder(*handle, mv::home_dir());
    mv::install_user_cache_folder(*handle, std::getenv("XDG_CACHE_HOME"));
    return handle.release();
  });
}

void mv_store_close(MvStoreHandle* store) { delete store; }

const char* mv_store_path_refusal(void) { return mv::path_refusal(); }

const char* mv_last_error(const MvStoreHandle* store) {
  if (store == nullptr) return nullptr;
  const std::lock_guard<std::mutex> hold(store->last_error_lock);
  return store->last_error.data();
}

}  // extern "C"

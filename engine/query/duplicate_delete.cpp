#include "query/duplicate_delete.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "query/folder_delete.h"
#include "query/group_selection.h"
#include "query/protected_locations.h"
#include "query/query_frame.h"
#include "scan/file_digest.h"
#include "store/store_format.h"
#include "util/c_entry.h"
#include "util/saturating.h"
#include "util/trash_folders.h"

namespace mv {
namespace {

#ifdef MORVAST_TEST_HOOKS
Error (*g_chunk_hook)(size_t entries, size_t prehashed) = nullptr;
#endif

Error run_chunk_hook([[maybe_unused]] size_t entries, [[maybe_unused]] size_t prehashed) {
#ifdef MORVAST_TEST_HOOKS
  if (g_chunk_hook) return g_chunk_hook(entries, prehashed);
#endif
  return Error::None;
}

// What the pre-hash reads for an entry: every target and one survivor.
uint64_t chunk_weight(const DeletionPlanEntry& entry) {
  return saturating_mul(uint64_t{entry.count} + 1, entry.size);
}

// One statx of the path itself (a final link is not followed), without syncing.
bool stat_path(std::string_view path, struct statx& st) {
  if (!fits_path_buffer(path)) return false;
  const PathZ path_z(path);
  return ::statx(AT_FDCWD, path_z.bytes, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
                 STATX_TYPE | kFileStampStatxMask, &st) == 0;
}

struct EntryIdentityHash {
  size_t operator()(const EntryIdentity& id) const noexcept {
    return std::hash<uint64_t>{}(id.inode * 0x9E3779B97F4A7C15ull ^ id.device);
  }
};
using IdentitySet = std::pmr::unordered_set<EntryIdentity, EntryIdentityHash>;

// The member records of one group, bounds-checked against the store.
class GroupMembers {
 public:
  static Result<GroupMembers> of(const StoreHandle& handle, const DuplicateGroupRecord& group) {
    if (!run_in_section(handle, StoreSection::members, group.first_member, group.member_count)) {
      return Error::OutOfRange;
    }
    return GroupMembers(handle, group);
  }

  uint32_t count() const { return group_.member_count; }

  Result<GroupMemberRecord> record(uint32_t i) const {
    return read_record<GroupMemberRecord>(handle_, StoreSection::members, group_.first_member + i);
  }
  Result<std::string_view> path(const GroupMemberRecord& record) const {
    return blob_bytes(handle_, record.path_offset, record.path_len);
  }

 private:
  GroupMembers(const StoreHandle& handle, const DuplicateGroupRecord& group)
      : handle_(handle), group_(group) {}

  const StoreHandle& handle_;
  DuplicateGroupRecord group_;
};

// Which member indices of one group are targets, for the survivor searches.
class TargetFlags {
 public:
  explicit TargetFlags(Allocator* alloc) : flags_(alloc) {}

  void set(uint32_t member_count, std::span<const uint32_t> targets) {
    flags_.assign(member_count, 0);
    for (uint32_t t : targets) {
      if (t < member_count) flags_[t] = 1;
    }
  }
  bool is_target(uint32_t member) const { return flags_[member] != 0; }

 private:
  std::pmr::vector<uint8_t> flags_;
};

// An extra path and what it named among every stored member.
struct ExtraMatch {
  uint32_t matches = 0;
  uint32_t group = 0;
  uint32_t member = 0;
};

struct ExtraHit {
  uint32_t group;
  uint32_t member;

  bool operator<(const ExtraHit& other) const {
    return group != other.group ? group < other.group : member < other.member;
  }
};

class DeletionJob {
 public:
  DeletionJob(StoreHandle& handle, DeleteReport& report, bool use_trash, TrashCallback callback,
              void* context)
      : handle_(handle),
        report_(report),
        arena_(&handle.call_arena),
        use_trash_(use_trash),
        callback_(callback),
        context_(context),
        protect_(handle.protect.context(handle.aux_arena)),
        trash_folders_(protect_.home),
        plan_(arena_),
        flags_(arena_),
        batch_(arena_),
        accepted_here_(arena_),
        survivors_(arena_),
        accepted_(arena_) {
    mode_.check_digest = !use_trash;
    mode_.use_sha256 = mode_.check_digest && (handle.header.flags & kStoreSha256Digests) != 0;
  }

  Error plan(const RuleSelection& selection, std::span<const std::string_view> extra) {
    std::pmr::unordered_map<std::string_view, ExtraMatch, PathBytesHash> matches(arena_);
    std::pmr::vector<ExtraHit> hits(arena_);
    MV_TRY(match_extras(extra, matches, hits));
    std::pmr::unordered_set<uint32_t> planned(arena_);
    if (selection.rule) MV_TRY(plan_rule_groups(selection, hits, planned));
    MV_TRY(plan_extra_groups(hits, planned));
    // Extras that named no member, or several, come first in the report.
    for (std::string_view path : extra) {
      auto found = matches.find(path);
      const uint32_t n = found == matches.end() ? 0 : found->second.matches;
      if (n == 1) continue;
      (void)record_failure(report_, arena_, path, n == 0 ? kNotADuplicateReason
                                                         : kMatchesSeveralReason);  // count kept
    }
    return Error::None;
  }

  Error run() {
    uint64_t total = 0;
    for (const DeletionPlanEntry& entry : plan_.entries) total = saturating_add(total, entry.count);
    handle_.delete_job_total.store(total, std::memory_order_relaxed);
    batch_.reserve(kRemovalBatchItems);

    PrehashTable table(handle_.allocator);
    const bool prehash = mode_.check_digest && !mode_.use_sha256;
    const std::span<const DeletionPlanEntry> entries = plan_.entries;
    for (size_t start = 0; start < entries.size();) {
      const size_t end = prehash ? chunk_end(entries, start) : entries.size();
      const std::span<const DeletionPlanEntry> chunk = entries.subspan(start, end - start);
      if (prehash) MV_TRY(prehash_chunk(chunk, table));
      MV_TRY(run_chunk_hook(chunk.size(), table.jobs().size()));
      chunk_ = chunk;
      for (chunk_at_ = 0; chunk_at_ < chunk.size(); ++chunk_at_) {
        const DeletionPlanEntry& entry = chunk[chunk_at_];
        if (delete_cancel_requested(handle_)) {
          report_.cancelled = true;
          flush_batch();
          return Error::None;
        }
        MV_TRY(check_group(entry, prehash ? &table : nullptr));
        handle_.delete_job_done.fetch_add(entry.count, std::memory_order_relaxed);
      }
      flush_batch();
      chunk_named_pending_ = false;
      start = end;
    }
    return Error::None;
  }

 private:
  Result<DuplicateGroupRecord> group_record(uint64_t group) const {
    return read_record<DuplicateGroupRecord>(handle_, StoreSection::groups, group);
  }

  // Every stored member, removed ones too, against the extra paths: one UTF-8 repair and one
  // look-up per member. A path that names one member is a hit; more than one, none.
  Error match_extras(std::span<const std::string_view> extra,
                     std::pmr::unordered_map<std::string_view, ExtraMatch, PathBytesHash>& matches,
                     std::pmr::vector<ExtraHit>& hits) {
    if (extra.empty()) return Error::None;
    for (std::string_view path : extra) matches.try_emplace(path);
    std::string scratch;
    const uint64_t groups = handle_.header.section(StoreSection::groups).count;
    for (uint64_t g = 0; g < groups; ++g) {
      MV_TRY_ASSIGN(DuplicateGroupRecord group, group_record(g));
      MV_TRY_ASSIGN(GroupMembers members, GroupMembers::of(handle_, group));
      for (uint32_t i = 0; i < members.count(); ++i) {
        MV_TRY_ASSIGN(GroupMemberRecord record, members.record(i));
        MV_TRY_ASSIGN(std::string_view path, members.path(record));
        auto found = matches.find(shown_path(path, scratch));
        if (found == matches.end()) continue;
        ExtraMatch& m = found->second;
        if (m.matches++ == 0) {
          m.group = static_cast<uint32_t>(g);
          m.member = i;
        }
      }
    }
    for (const auto& [path, m] : matches) {
      if (m.matches == 1) hits.push_back(ExtraHit{m.group, m.member});
    }
    std::sort(hits.begin(), hits.end());
    return Error::None;
  }

  // The selected groups in their order: the keep rules' targets less the excluded paths, then
  // the group's extras that are not targets already.
  Error plan_rule_groups(const RuleSelection& selection, std::span<const ExtraHit> hits,
                         std::pmr::unordered_set<uint32_t>& planned) {
    const DeletionRule& rule = *selection.rule;
    const ExcludedCopies excluded(rule.excluded, arena_);
    std::string scratch;
    for (uint32_t g : selection.groups) {
      MV_TRY_ASSIGN(DuplicateGroupRecord group, group_record(g));
      MV_TRY_ASSIGN(std::span<const MemberView> live, list_group_members(handle_, group));
      MV_TRY_ASSIGN(KeeperChoice choice, choose_keeper(handle_, rule.keep, group.digest, live));
      DeletionPlanEntry entry{plan_.targets.size(), 0, g, group.size};
      for (size_t i = 0; i < live.size(); ++i) {
        if (choice.targets[i] == 0) continue;
        if (excluded.contains(live[i].path, scratch)) continue;
        plan_.targets.push_back(live[i].index);
      }
      // Rule targets come in member order, so a look-up among them is a binary search.
      const auto rule_begin = static_cast<ptrdiff_t>(entry.first_target);
      const auto rule_end = static_cast<ptrdiff_t>(plan_.targets.size());
      const auto [first, last] = std::equal_range(hits.begin(), hits.end(), ExtraHit{g, 0},
                                                  [](const ExtraHit& a, const ExtraHit& b) {
                                                    return a.group < b.group;
                                                  });
      for (auto hit = first; hit != last; ++hit) {
        if (!std::binary_search(plan_.targets.begin() + rule_begin,
                                plan_.targets.begin() + rule_end, hit->member)) {
          plan_.targets.push_back(hit->member);
        }
      }
      entry.count = static_cast<uint32_t>(plan_.targets.size() - entry.first_target);
      plan_.entries.push_back(entry);
      planned.insert(g);
    }
    return Error::None;
  }

  // Groups that only extras named, in stored order, their extras in member order.
  Error plan_extra_groups(std::span<const ExtraHit> hits,
                          const std::pmr::unordered_set<uint32_t>& planned) {
    for (size_t at = 0; at < hits.size();) {
      const uint32_t g = hits[at].group;
      size_t end = at;
      while (end < hits.size() && hits[end].group == g) ++end;
      if (!planned.contains(g)) {
        MV_TRY_ASSIGN(DuplicateGroupRecord group, group_record(g));
        DeletionPlanEntry entry{plan_.targets.size(), static_cast<uint32_t>(end - at), g,
                                group.size};
        for (size_t i = at; i < end; ++i) plan_.targets.push_back(hits[i].member);
        plan_.entries.push_back(entry);
      }
      at = end;
    }
    return Error::None;
  }

  // The files of a chunk, re-hashed on every processor at once: one survivor candidate and
  // every unprotected target of each entry. An entry without targets checks nothing.
  Error prehash_chunk(std::span<const DeletionPlanEntry> chunk, PrehashTable& table) {
    table.clear();
    for (const DeletionPlanEntry& entry : chunk) {
      if (entry.count == 0) continue;
      MV_TRY_ASSIGN(DuplicateGroupRecord group, group_record(entry.group));
      MV_TRY_ASSIGN(GroupMembers members, GroupMembers::of(handle_, group));
      const std::span<const uint32_t> targets = plan_.targets_of(entry);
      flags_.set(members.count(), targets);
      for (uint32_t i = 0; i < members.count(); ++i) {
        if (flags_.is_target(i)) continue;
        MV_TRY_ASSIGN(GroupMemberRecord record, members.record(i));
        MV_TRY_ASSIGN(std::string_view path, members.path(record));
        if (trash_folders_.holds(path)) continue;
        struct statx st {};
        if (!stat_path(path, st) || !S_ISREG(st.stx_mode) || st.stx_size != group.size) continue;
        table.add(path, group.size);
        break;
      }
      for (uint32_t t : targets) {
        if (t >= members.count()) return Error::OutOfRange;
        MV_TRY_ASSIGN(GroupMemberRecord record, members.record(t));
        MV_TRY_ASSIGN(std::string_view path, members.path(record));
        if (!is_protected(protect_, path)) table.add(path, group.size);
      }
    }
    return rehash_files(table.jobs(), &handle_.delete_job_cancel);
  }

  // The first member outside the plan and outside the Trash that is still the scanned content,
  // reached without links, and no target accepted so far under another name.
  Result<std::optional<EntryIdentity>> find_survivor(const DuplicateGroupRecord& group,
                                                     const GroupMembers& members,
                                                     const PrehashTable* table) {
    for (uint32_t i = 0; i < members.count(); ++i) {
      if (flags_.is_target(i)) continue;
      MV_TRY_ASSIGN(GroupMemberRecord record, members.record(i));
      MV_TRY_ASSIGN(std::string_view path, members.path(record));
      EntryIdentity seen;
      if (trash_folders_.holds_under_any_name(path) || !parent_is_canonical(path) ||
          !file_unchanged_since_scan(path, group.size, record.mtime, group.digest, mode_, table,
                                     &seen) ||
          accepted_.contains(seen)) {
        continue;
      }
      survivors_.insert(seen);
      return std::optional<EntryIdentity>(seen);
    }
    return std::optional<EntryIdentity>();
  }

  Error check_group(const DeletionPlanEntry& entry, const PrehashTable* table) {
    MV_TRY_ASSIGN(DuplicateGroupRecord group, group_record(entry.group));
    if (entry.count == 0) return Error::None;
    MV_TRY_ASSIGN(GroupMembers members, GroupMembers::of(handle_, group));
    const std::span<const uint32_t> targets = plan_.targets_of(entry);
    for (uint32_t t : targets) {
      if (t >= members.count()) return Error::OutOfRange;
    }
    flags_.set(members.count(), targets);
    MV_TRY_ASSIGN(std::optional<EntryIdentity> survivor, find_survivor(group, members, table));
    if (!survivor) {
      report_.skipped_changed = saturating_add(report_.skipped_changed, entry.count);
      return Error::None;
    }
    // Every target is checked before any of them goes, so none is checked against a file
    // system that its own group's removals changed.
    accepted_here_.clear();
    for (uint32_t t : targets) {
      MV_TRY_ASSIGN(GroupMemberRecord record, members.record(t));
      MV_TRY_ASSIGN(std::string_view path, members.path(record));
      check_target(path, group, record.mtime, table);
    }
    for (const RemovalItem& item : accepted_here_) {
      batch_.push_back(item);
      if (batch_.size() == kRemovalBatchItems) flush_batch();
    }
    return Error::None;
  }

  // Records the target in accepted_here_ when it may go, else counts why not.
  void check_target(std::string_view path, const DuplicateGroupRecord& group, int64_t mtime,
                    const PrehashTable* table) {
    if (!parent_is_canonical(path)) {
      (void)record_failure(report_, arena_, path, kReachedThroughLinkReason);  // count kept
      return;
    }
    // Trashed again, it would free nothing and its first restore record would lose its item.
    if (use_trash_ && trash_folders_.holds(path)) {
      (void)record_failure(report_, arena_, path, kInTrashReason);  // count kept
      return;
    }
    if (is_protected(protect_, path)) {
      (void)record_failure(report_, arena_, path, kProtectedLocationReason);  // count kept
      return;
    }
    EntryIdentity seen;
    std::optional<FileStamp> stamp;
    // A target that is a survivor under another name (a bind mount, a repeated member, a
    // link made since the scan) would take the survivor with it.
    if (!file_unchanged_since_scan(path, group.size, mtime, group.digest, mode_, table, &seen,
                                   &stamp) ||
        survivors_.contains(seen)) {
      ++report_.skipped_changed;
      return;
    }
    std::optional<VerifiedIdentity> verified;
    if (!use_trash_) {
      // The unlink works from the parent reached without links and only on this very file,
      // not written since the look-up that preceded its content check.
      verified = capture_verified_identity(path);
      if (!verified || verified->entry != seen || !stamp) {
        ++report_.skipped_changed;
        return;
      }
      verified->stamp = stamp;
    }
    accepted_.insert(seen);
    accepted_here_.emplace_back(path, group.size, verified);
  }

  // A journal write before a batch goes holds every earlier removal as removed and the batch
  // as pending, so a kill at any moment loses nothing that went. Where the rest of the chunk
  // is small it goes pending in the same write, and the chunk's later batches need none.
  void flush_batch() {
    if (batch_.empty()) return;
    if (!chunk_named_pending_) {
      std::vector<std::string_view> pending;
      pending.reserve(batch_.size());
      for (const RemovalItem& item : batch_) pending.push_back(item.path);
      chunk_named_pending_ = append_chunk_targets(pending);
      journal_removals(handle_, report_, pending);
    }
    remove_batch(arena_, batch_, use_trash_, callback_, context_, report_, &handle_);
    batch_.clear();
  }

  // Appends the targets of the chunk's entries from the one being checked on, which hold every
  // target the chunk may still accept. False, with nothing appended, when they are more than
  // kChunkPendingPaths or cannot be read.
  bool append_chunk_targets(std::vector<std::string_view>& pending) {
    uint64_t count = 0;
    for (size_t i = chunk_at_; i < chunk_.size(); ++i) count += chunk_[i].count;
    if (count > kChunkPendingPaths) return false;
    const size_t before = pending.size();
    if (append_chunk_target_paths(pending) == Error::None) return true;
    pending.resize(before);
    return false;
  }

  Error append_chunk_target_paths(std::vector<std::string_view>& pending) {
    for (size_t i = chunk_at_; i < chunk_.size(); ++i) {
      MV_TRY_ASSIGN(DuplicateGroupRecord group, group_record(chunk_[i].group));
      MV_TRY_ASSIGN(GroupMembers members, GroupMembers::of(handle_, group));
      for (uint32_t t : plan_.targets_of(chunk_[i])) {
        if (t >= members.count()) return Error::OutOfRange;
        MV_TRY_ASSIGN(GroupMemberRecord record, members.record(t));
        MV_TRY_ASSIGN(std::string_view path, members.path(record));
        pending.push_back(path);
      }
    }
    return Error::None;
  }

  // Few enough for every write of a small chunk to name them.
  static constexpr uint64_t kChunkPendingPaths = 4 * kRemovalBatchItems;

  StoreHandle& handle_;
  DeleteReport& report_;
  Allocator* const arena_;
  const bool use_trash_;
  const TrashCallback callback_;
  void* const context_;
  const ProtectContext protect_;
  // A copy there is gone with the next emptying of the Trash: never the one that survives.
  const TrashFolders trash_folders_;
  CheckMode mode_;
  DeletionPlan plan_;
  TargetFlags flags_;
  std::pmr::vector<RemovalItem> batch_;
  std::pmr::vector<RemovalItem> accepted_here_;  // of the group being checked
  std::span<const DeletionPlanEntry> chunk_;     // being checked, at chunk_at_
  size_t chunk_at_ = 0;
  // The journal names every target of the chunk from some entry before chunk_at_ on as pending.
  bool chunk_named_pending_ = false;
  IdentitySet survivors_;  // every survivor confirmed in this job
  IdentitySet accepted_;   // every target accepted in this job
};

Error read_rule(json::Value& value, DeletionRule& out) {
  return json::read_fields(value, {
                                      json::field("filters", out.filters, parse_filters),
                                      json::field("keep", out.keep, parse_keep_spec),
                                      json::field("excluded", out.excluded),
                                  });
}

// The report, or null with the last-error text set; an error code for the caller to turn
// into the last-error text.
Result<const char*> delete_duplicates(StoreHandle& handle, const char* text, bool use_trash,
                                      TrashCallback callback, void* context) {
  begin_handle_call(handle);
  // The request's strings view the reader's copy, so both live until the job is done. Every
  // failure of the reading, memory included, is the request's fault.
  std::optional<json::Reader> reader;
  std::optional<DuplicateDeleteRequest> request;
  const Error unreadable = c_entry(Error::OutOfMemory, [&] {
    reader.emplace();
    request.emplace();
    return reader->read(std::string_view(text, std::strlen(text)), [&](json::Value& root) {
      return parse_duplicate_delete(root, *request);
    });
  });
  if (unreadable != Error::None) return set_error_text(handle, kSelectionUnreadable), nullptr;
  if (use_trash && callback == nullptr) {
    set_error_no_trash_callback(handle);
    return nullptr;
  }
  RuleSelection selection;
  if (request->rule) {
    selection.rule = &*request->rule;
    MV_TRY_ASSIGN(selection.groups,
                  select_groups(handle, GroupSort::savings, request->rule->filters));
  }
  DeleteReport report(&handle.call_arena);
  const Error error = c_entry(Error::OutOfMemory, [&] {
    return execute_deletion(handle, report, selection, request->extra, use_trash, callback,
                            context);
  });
  return end_delete_job(handle, report, error);
}

}  // namespace

Error parse_duplicate_delete(json::Value& value, DuplicateDeleteRequest& out) {
  return json::read_fields(value, {
                                      json::field("rule", out.rule, read_rule),
                                      json::field("extra", out.extra),
                                  });
}

size_t chunk_end(std::span<const DeletionPlanEntry> entries, size_t start) {
  size_t end = start + 1;
  uint64_t sum = chunk_weight(entries[start]);
  while (end < entries.size() && end - start < kChunkEntries && sum < kChunkBytes) {
    sum = saturating_add(sum, chunk_weight(entries[end]));
    ++end;
  }
  return end;
}

void PrehashTable::add(std::string_view path, uint64_t size) {
  if (!index_.try_emplace(path, static_cast<uint32_t>(jobs_.size())).second) return;
  HashJob job;
  job.path = path;
  job.size = size;
  jobs_.push_back(job);
}

const HashJob* PrehashTable::find(std::string_view path) const {
  auto found = index_.find(path);
  return found == index_.end() ? nullptr : &jobs_[found->second];
}

void PrehashTable::clear() {
  index_.clear();
  jobs_.clear();
}

bool file_unchanged_since_scan(std::string_view path, uint64_t size, int64_t mtime,
                               const uint8_t* digest, CheckMode mode, const PrehashTable* table,
                               EntryIdentity* seen, std::optional<FileStamp>* stamp) {
  struct statx st {};
  if (!stat_path(path, st)) return false;
  if (seen) *seen = identity_of(st);
  if (stamp) *stamp = file_stamp_from_statx(st);
  if (!mode.check_digest) {
    return looks_as_scanned(S_ISREG(st.stx_mode), st.stx_size, st.stx_mtime.tv_sec, size, mtime);
  }
  if (!S_ISREG(st.stx_mode) || st.stx_size != size) return false;
  if (table && !table->empty()) {
    if (const HashJob* job = table->find(path)) {
      // The digest stands for the file at the path only while it is the same file, not
      // written since: a rewrite in the same second or a same-size file renamed over it
      // keeps the whole-second time. A job that failed or saw another file is not hashed again.
      const std::optional<FileStamp> now = file_stamp_from_statx(st);
      return job->state == 1 && now && *now == job->stamp &&
             std::memcmp(job->digest, digest, kDigestBytes) == 0;
    }
  }
  const HashOutcome now = hash_path(nullptr, mode.use_sha256, path, false);
  return now.error == Error::None && std::memcmp(now.digest, digest, kDigestBytes) == 0;
}

bool parent_is_canonical(std::string_view path) {
  const size_t cut = path.rfind('/');
  if (path.empty() || path == "/" || cut == std::string_view::npos) return true;
  return path_is_canonical(cut == 0 ? path.substr(0, 1) : path.substr(0, cut));
}

Error execute_deletion(StoreHandle& handle, DeleteReport& report, const RuleSelection& selection,
                       std::span<const std::string_view> extra, bool use_trash,
                       TrashCallback callback, void* context) {
  DeletionJob job(handle, report, use_trash, callback, context);
  MV_TRY(job.plan(selection, extra));
  return job.run();
}

#ifdef MORVAST_TEST_HOOKS
void test_set_chunk_hook(Error (*hook)(size_t entries, size_t prehashed)) { g_chunk_hook = hook; }
#endif

}  // namespace mv

extern "C" const char* mv_delete_duplicates(MvStoreHandle* store, const char* request,
                                            int use_trash, TrashCallback trash, void* context) {
  if (store == nullptr || request == nullptr) return nullptr;
  if (!mv::claim_delete_job(*store)) return nullptr;
  if (!mv::accept_delete_mode(*store, use_trash)) {
    mv::release_delete_job(*store);
    return nullptr;
  }
  const mv::Result<const char*> answer =
      mv::c_entry(mv::Result<const char*>(mv::Error::OutOfMemory), [&] {
        return mv::delete_duplicates(*store, request, use_trash == mv::kDeleteModeTrash, trash,
                                     context);
      });
  if (!answer) mv::set_error_from_code(*store, answer.error());
  mv::release_delete_job(*store);
  return answer ? *answer : nullptr;
}

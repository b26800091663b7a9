#include "space/space_trash.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "mv.h"
#include "query/delete_job.h"
#include "query/protected_locations.h"
#include "space/removal_overlay.h"
#include "space/space_paths.h"
#include "space/space_view.h"
#include "store/store_handle.h"
#include "util/c_entry.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/mount_points.h"
#include "util/trash_folders.h"

namespace mv {
namespace {

constexpr std::string_view kNotValidJsonMessage = "item list is not valid JSON";

constexpr std::string_view kUnknownFolderPath = "(unknown folder)";
constexpr std::string_view kUnknownFilePath = "(unknown file)";
constexpr std::string_view kNotInResultsReason = "not in these results";
constexpr std::string_view kAlreadyRemovedReason = "already removed";
constexpr std::string_view kScannedFolderReason =
    "is a scanned folder; remove what is inside it instead";
constexpr std::string_view kInProtectedReason = "is in a protected location";
constexpr std::string_view kNoLongerExistsReason = "no longer exists";
constexpr std::string_view kChangedReason = "changed since the scan; rescan to see it as it is now";

constexpr std::string_view kKindNames[] = {"dir", "file"};

#ifdef MORVAST_TEST_HOOKS
void (*g_after_trash_item)(uint64_t item) = nullptr;
#endif

void after_trash_item(uint64_t item) {
#ifdef MORVAST_TEST_HOOKS
  if (g_after_trash_item) g_after_trash_item(item);
#else
  (void)item;
#endif
}

enum class ItemKind : uint8_t { dir, file };

struct TrashItem {
  uint64_t id = 0;
  ItemKind kind = ItemKind::dir;
};

Error read_item(json::Value& value, TrashItem& item) {
  return json::read_fields(value, {
                                      json::field("id", item.id, json::kRequired),
                                      json::field("kind", item.kind, kKindNames, json::kRequired),
                                  });
}

Error read_items(json::Value& value, std::vector<TrashItem>& items) {
  return value.for_each_element(
      [&](json::Value& element) { return read_item(element, items.emplace_back()); });
}

Error read_request(json::Reader& reader, const char* text, std::vector<TrashItem>& items) {
  return reader.read(text, [&](json::Value& root) {
    return json::read_fields(root, {json::field("items", items, read_items, json::kRequired)});
  });
}

// A folder that passed every check of the first pass.
struct AcceptedFolder {
  uint64_t index;
  uint64_t subtree_end;
  std::string_view path;
  uint64_t bytes;  // after removals
  bool refused = false;  // it holds a volume mounted since: what it holds goes on its own
};

// An item left to go with the accepted folder `holder`: a file by its id, a folder by its
// place in the accepted list.
struct HeldItem {
  size_t holder;
  ItemKind kind;
  uint64_t id;
};

constexpr size_t kNotAFolder = SIZE_MAX;

// What statx says of an entry, without following a final link and without a sync.
std::optional<struct statx> stat_entry(std::string_view path) {
  if (!fits_path_buffer(path)) return std::nullopt;
  const PathZ path_z(path);
  struct statx st {};
  if (::statx(AT_FDCWD, path_z.get(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
              STATX_TYPE | STATX_SIZE | STATX_MTIME, &st) != 0) {
    return std::nullopt;
  }
  return st;
}

// The folder that holds `path` is still reached as the scan reached it.
bool parent_is_canonical(std::string_view path) {
  const std::optional<ParentAndName> split = split_parent(path);
  return split && path_is_canonical(split->parent);
}

class SpaceTrashJob {
 public:
  SpaceTrashJob(StoreHandle& handle, const SpaceQueryContext& context,
                const std::vector<TrashItem>& items, TrashCallback callback, void* callback_context)
      : handle_(handle),
        context_(context),
        view_(context.view),
        items_(items),
        callback_(callback),
        callback_context_(callback_context),
        arena_(&handle.call_arena),
        report_(arena_),
        seen_dirs_(arena_),
        seen_files_(arena_),
        accepted_(arena_),
        held_(arena_),
        batch_(arena_),
        batch_folders_(arena_),
        trash_folders_(context.protect.home) {
    batch_.reserve(kRemovalBatchItems);
    batch_folders_.reserve(kRemovalBatchItems);
  }

  DeleteReport& report() { return report_; }

  Error run() {
    MV_TRY(check_folders());
    journal_request();
    return move_items();
  }

 private:
  void fail(std::string_view path, std::string_view reason) {
    (void)record_failure(report_, arena_, path, reason);  // the count is kept either way
  }
  void skip_changed(std::string_view path, std::string_view reason) {
    ++report_.skipped_changed;
    fail(path, reason);
  }

  // Every check of a chosen folder, before anything moves.
  Error check_folders() {
    for (const TrashItem& item : items_) {
      if (item.kind != ItemKind::dir) continue;
      if (item.id >= view_.header.nodes_count) {
        fail(kUnknownFolderPath, kNotInResultsReason);
        continue;
      }
      if (!seen_dirs_.insert(item.id).second) continue;
      MV_TRY_ASSIGN(std::string_view path, space_node_path(view_, arena_, item.id));
      check_folder(item.id, path);
    }
    return Error::None;
  }

  void check_folder(uint64_t index, std::string_view path) {
    const SpaceNode node = view_.node(index);
    if (folder_removed(context_.overlay, index)) return fail(path, kAlreadyRemovedReason);
    if (node.parent == kNoParent) return fail(path, kScannedFolderReason);
    if (!parent_is_canonical(path)) return skip_changed(path, kReachedThroughLinkReason);
    if (trash_folders_.holds(path)) return fail(path, kInTrashReason);
    if ((node.flags & kNodeHoldsOtherVolume) != 0 || is_or_holds_protected(context_.protect, path)) {
      return fail(path, kHoldsProtectedReason);
    }
    if (path.size() >= kRemovalPathBuffer) return fail(path, kTooLongReason);
    const std::optional<struct statx> st = stat_entry(path);
    if (!st) return skip_changed(path, kCannotReadReason);
    if (!S_ISDIR(st->stx_mode)) return skip_changed(path, kNotRealFolderReason);
    // The scan saw the volumes mounted then; one mounted below the folder since would go to
    // the Trash with it.
    if (mounts_.at_or_below(path)) return fail(path, kHoldsProtectedReason);
    const NodeCounters after = node_counters_after_removals(context_.overlay, index, node);
    accepted_.push_back(AcceptedFolder{index, node.subtree_end, path, after.bytes});
  }

  // One write before anything moves names every folder that passed and every file asked for
  // as pending: what a job killed midway moved is known at the next start. A file whose path
  // cannot be read is left out; the second pass meets the same error.
  void journal_request() {
    std::pmr::vector<std::string_view> paths(arena_);
    paths.reserve(accepted_.size() + items_.size());
    for (const AcceptedFolder& folder : accepted_) paths.push_back(folder.path);
    for (const TrashItem& item : items_) {
      if (item.kind != ItemKind::file || item.id >= view_.header.files_count) continue;
      Result<std::string_view> path = space_file_path(view_, arena_, item.id);
      if (path) paths.push_back(*path);
    }
    journal_removals(handle_, report_, paths);
  }

  // The second pass: every item in request order, into batches for the Trash.
  Error move_items() {
    size_t next_accepted = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
      if (delete_cancel_requested(handle_)) {
        report_.cancelled = true;
        break;
      }
      handle_.delete_job_done.fetch_add(1, std::memory_order_relaxed);
      if (late_error_ != Error::None) return late_error_;
      const TrashItem& item = items_[i];
      if (item.kind == ItemKind::file) {
        MV_TRY(take_file(item.id));
      } else if (next_accepted < accepted_.size() && accepted_[next_accepted].index == item.id) {
        take_folder(next_accepted++);
      }
      // A refused folder's content may take the batch past its size.
      if (batch_.size() >= kRemovalBatchItems) hand_over_batch();
      after_trash_item(i);
    }
    // Items accepted before a cancel still go.
    hand_over_batch();
    return late_error_;
  }

  // The place in accepted_ of a folder not refused whose subtree holds folder `index` (itself
  // included when `inclusive`), or kNotAFolder.
  size_t inside_accepted(uint64_t index, bool inclusive) const {
    for (size_t k = 0; k < accepted_.size(); ++k) {
      const AcceptedFolder& a = accepted_[k];
      if (a.refused) continue;
      if ((inclusive ? a.index <= index : a.index < index) && index < a.subtree_end) return k;
    }
    return kNotAFolder;
  }

  void take_folder(size_t k) {
    const AcceptedFolder& folder = accepted_[k];
    // It goes with the folder that holds it.
    if (const size_t holder = inside_accepted(folder.index, false); holder != kNotAFolder) {
      held_.push_back(HeldItem{holder, ItemKind::dir, k});
      return;
    }
    // Again now: a volume may have been mounted below it since the first pass.
    if (mounts_.at_or_below(folder.path)) return refuse(k);
    batch_.push_back(RemovalItem(folder.path, folder.bytes));
    batch_folders_.push_back(k);
  }

  // The folder stays; what was left to go with it is taken on its own now.
  void refuse(size_t k) {
    accepted_[k].refused = true;
    fail(accepted_[k].path, kHoldsProtectedReason);
    std::pmr::vector<HeldItem> held(arena_);
    std::erase_if(held_, [&](const HeldItem& h) {
      if (h.holder == k) held.push_back(h);
      return h.holder == k;
    });
    for (const HeldItem& h : held) {
      if (h.kind == ItemKind::dir) {
        take_folder(h.id);
      } else if (Error error = take_seen_file(h.id); error != Error::None && late_error_ == Error::None) {
        late_error_ = error;  // ends the job at its next item
      }
    }
  }

  Error take_file(uint64_t id) {
    if (id >= view_.header.files_count) {
      fail(kUnknownFilePath, kNotInResultsReason);
      return Error::None;
    }
    if (!seen_files_.insert(id).second) return Error::None;
    return take_seen_file(id);
  }

  Error take_seen_file(uint64_t id) {
    const SpaceFile file = view_.file(id);
    if (file.folder >= view_.header.nodes_count) return Error::OutOfRange;
    if (const size_t holder = inside_accepted(file.folder, true); holder != kNotAFolder) {
      held_.push_back(HeldItem{holder, ItemKind::file, id});
      return Error::None;
    }
    MV_TRY_ASSIGN(std::string_view path, space_file_path(view_, arena_, id));
    check_file(id, file, path);
    return Error::None;
  }

  void check_file(uint64_t id, const SpaceFile& file, std::string_view path) {
    if (file_removed(context_.overlay, id)) return fail(path, kAlreadyRemovedReason);
    if (!parent_is_canonical(path)) return skip_changed(path, kReachedThroughLinkReason);
    if (trash_folders_.holds(path)) return fail(path, kInTrashReason);
    if (is_protected(context_.protect, path)) return fail(path, kInProtectedReason);
    if (path.size() >= kRemovalPathBuffer) return fail(path, kTooLongReason);
    const std::optional<struct statx> st = stat_entry(path);
    if (!st) return skip_changed(path, kNoLongerExistsReason);
    if (!S_ISREG(st->stx_mode) || st->stx_size != file.logical ||
        st->stx_mtime.tv_sec != file.mtime) {
      return skip_changed(path, kChangedReason);
    }
    // A further link frees nothing while another name keeps the content.
    const uint64_t bytes = (file.flags & kFileHardLinked) != 0 ? 0 : file.bytes;
    batch_.push_back(RemovalItem(path, bytes));
    batch_folders_.push_back(kNotAFolder);
  }

  // Every folder of the batch once more, right before the Trash gets it: a volume mounted
  // while later items were checked, or while the Trash moved the batch before, would go too.
  void recheck_batch_folders() {
    size_t kept = 0;
    // Refusing a folder may add what it held to the batch's end: the loop reaches that too.
    for (size_t i = 0; i < batch_.size(); ++i) {
      const size_t k = batch_folders_[i];
      if (k != kNotAFolder && mounts_.at_or_below(accepted_[k].path)) {
        refuse(k);
      } else {
        batch_[kept++] = batch_[i];
      }
    }
    batch_.resize(kept);
    batch_folders_.clear();
  }

  void hand_over_batch() {
    recheck_batch_folders();
    remove_batch(arena_, batch_, true, callback_, callback_context_, report_, &handle_);
    batch_.clear();
    journal_removals_each_second(handle_, report_);
  }

  StoreHandle& handle_;
  const SpaceQueryContext& context_;
  const SpaceView& view_;
  const std::vector<TrashItem>& items_;
  const TrashCallback callback_;
  void* const callback_context_;
  Allocator* const arena_;
  DeleteReport report_;
  std::pmr::unordered_set<uint64_t> seen_dirs_;
  std::pmr::unordered_set<uint64_t> seen_files_;
  std::pmr::vector<AcceptedFolder> accepted_;
  std::pmr::vector<HeldItem> held_;  // left to go with a folder that may yet be refused
  std::pmr::vector<RemovalItem> batch_;
  std::pmr::vector<size_t> batch_folders_;  // batch_'s folders' places in accepted_
  const TrashFolders trash_folders_;
  CurrentMounts mounts_;  // read again whenever the mounts change
  Error late_error_ = Error::None;  // from taking what a refused folder held
};

// The report, or null with the last-error text set (an error code: the caller sets its text).
Result<const char*> space_trash(StoreHandle& handle, const char* text, TrashCallback callback,
                                void* callback_context) {
  begin_handle_call(handle);
  json::Reader reader(json::ReadOptions{.lenient_integers = true});
  std::vector<TrashItem> items;
  if (read_request(reader, text, items) != Error::None) {
    return set_error_text(handle, kNotValidJsonMessage), nullptr;
  }
  if (items.size() > kSpaceTrashMaxItems) {
    const std::string message = "too many items at once (" + std::to_string(items.size()) +
                                "; at most " + std::to_string(kSpaceTrashMaxItems) + ")";
    return set_error_text(handle, message), nullptr;
  }
  if (callback == nullptr) {
    set_error_no_trash_callback(handle);
    return nullptr;
  }
  Result<SpaceQueryContext> context = space_view(handle);
  if (!context) return nullptr;  // space_view has set its text
  handle.delete_job_total.store(items.size(), std::memory_order_relaxed);

  SpaceTrashJob job(handle, *context, items, callback, callback_context);
  Error error = Error::None;
  try {
    error = job.run();
  } catch (const std::bad_alloc&) {
    error = Error::OutOfMemory;
  }
  // Whatever ended the job, what already went is in the Trash: it is journalled, or every
  // view would offer it again.
  return end_delete_job(handle, job.report(), error);
}

}  // namespace

#ifdef MORVAST_TEST_HOOKS
void test_set_after_trash_item(void (*hook)(uint64_t item)) { g_after_trash_item = hook; }
#endif

}  // namespace mv

extern "C" const char* mv_space_trash(MvStoreHandle* store, const char* request,
                                      TrashCallback trash, void* context) {
  if (store == nullptr || request == nullptr) return nullptr;
  // A refused claim touches nothing: the scratch areas hold the running job's report.
  if (!mv::claim_delete_job(*store)) return nullptr;
  mv::Result<const char*> answer =
      mv::c_entry(mv::Result<const char*>(mv::Error::OutOfMemory),
                  [&] { return mv::space_trash(*store, request, trash, context); });
  if (!answer) mv::set_space_query_error(*store, answer.error());
  mv::release_delete_job(*store);
  return answer ? *answer : nullptr;
}

#include "scan/scan_results.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "scan/release_list.h"
#include "util/engine_thread.h"
#include "util/saturating.h"

namespace mv {
namespace {

bool digests_equal(const FileRecord& a, const FileRecord& b) {
  return std::memcmp(a.digest, b.digest, kDigestBytes) == 0;
}

// Clone numbers for the members of one run of equal files, in member order: an identity
// carried by two or more members gets the next number at its first member; the rest get 0.
void assign_clone_ids(std::span<const FileIdentity> identities, std::span<const uint32_t> members,
                      std::pmr::vector<uint32_t>& clone_ids, Allocator* alloc) {
  clone_ids.assign(members.size(), 0);
  if (identities.empty()) return;
  auto clone_identity = [&](size_t index) {
    return index < identities.size() ? identities[index].clone_identity : 0;
  };
  bool any = false;
  for (size_t index : members) any |= clone_identity(index) != 0;
  if (!any) return;

  struct Identity {
    uint32_t carriers = 0;
    uint32_t number = 0;
  };
  std::pmr::unordered_map<uint64_t, Identity> carried(alloc);
  for (size_t index : members) {
    if (clone_identity(index) != 0) ++carried[clone_identity(index)].carriers;
  }
  uint32_t next = 1;
  for (size_t i = 0; i < members.size(); ++i) {
    uint64_t identity = clone_identity(members[i]);
    if (identity == 0) continue;
    Identity& entry = carried[identity];
    if (entry.carriers < 2) continue;
    if (entry.number == 0) entry.number = next++;
    clone_ids[i] = entry.number;
  }
}

// One group found, before it is built: its members are indices[begin, begin + count).
struct GroupPlan {
  uint64_t savings = 0;
  size_t begin = 0;
  size_t count = 0;
  uint64_t distinct_copies = 0;
};

uint64_t distinct_copies(std::span<const uint32_t> clone_ids, Allocator* alloc) {
  uint64_t distinct = 0;
  std::pmr::unordered_set<uint32_t> seen(alloc);  // clone ids already counted
  for (uint32_t clone_id : clone_ids) {
    if (clone_id == 0 || seen.insert(clone_id).second) ++distinct;
  }
  return distinct;
}

// Plans the groups of the size runs that start in indices[begin, end) (a run that starts
// there ends there too), sorting each run by digest and each group by member order in place.
// Temporaries come from `scratch`, so that several threads can plan at once.
template <class Plans>
void plan_groups(std::span<const FileRecord> files, std::span<const FileIdentity> identities,
                 const ScanSettings& settings,
                 std::span<uint32_t> indices, size_t begin, size_t end, Plans& plans,
                 Allocator* scratch) {
  std::pmr::vector<uint32_t> clone_ids(scratch);
  for (size_t size_start = begin; size_start < end;) {
    const uint64_t size = files[indices[size_start]].size;
    size_t size_end = size_start + 1;
    while (size_end < end && files[indices[size_end]].size == size) ++size_end;
    auto same_size = indices.subspan(size_start, size_end - size_start);
    size_start = size_end;
    // With folder analysis on the walker recorded every size, so the bounds apply here.
    if (same_size.size() < 2 ||
        !size_within_bounds(size, settings.min_size, settings.max_size)) {
      continue;
    }

    std::sort(same_size.begin(), same_size.end(),
              [&](size_t a, size_t b) { return file_digest_less(files, a, b); });
    for (size_t start = 0; start < same_size.size();) {
      size_t stop = start + 1;
      while (stop < same_size.size() &&
             digests_equal(files[same_size[start]], files[same_size[stop]])) {
        ++stop;
      }
      auto members = same_size.subspan(start, stop - start);
      start = stop;
      if (members.size() < 2) continue;
      std::sort(members.begin(), members.end(),
                [&](size_t a, size_t b) { return member_order_less(files, a, b); });
      assign_clone_ids(identities, members, clone_ids, scratch);
      GroupPlan plan;
      plan.begin = static_cast<size_t>(members.data() - indices.data());
      plan.count = members.size();
      plan.distinct_copies = distinct_copies(clone_ids, scratch);
      plan.savings = saturating_mul(size, plan.distinct_copies - 1);
      plans.push_back(plan);
    }
  }
}

// Below this many files one thread plans the groups alone.
constexpr size_t kParallelPlanFiles = 16384;

// Plans the groups of `indices` on several threads, each taking whole size runs of one slice,
// and gives the plans in the order one thread would have found them. Returns false when a
// thread ran out of memory.
bool plan_groups_parallel(std::span<const FileRecord> files,
                          std::span<const FileIdentity> identities, const ScanSettings& settings,
                          std::span<uint32_t> indices, uint32_t workers, const PoolRunner* runner,
                          std::pmr::vector<GroupPlan>& plans) {
  std::vector<size_t> bounds(workers + 1, indices.size());
  bounds[0] = 0;
  for (uint32_t w = 1; w < workers; ++w) {
    size_t at = std::max(bounds[w - 1], indices.size() / workers * w);
    while (at > 0 && at < indices.size() &&
           files[indices[at]].size == files[indices[at - 1]].size) {
      ++at;
    }
    bounds[w] = at;
  }
  std::vector<std::vector<GroupPlan>> parts(workers);
  // Slices are taken, not assigned, so that the threads that do start plan all of them.
  std::atomic<uint32_t> next_slice{0};
  const std::function<void(uint32_t)> plan_slices = [&](uint32_t) {
    for (uint32_t w = next_slice++; w < workers; w = next_slice++) {
      plan_groups(files, identities, settings, indices, bounds[w], bounds[w + 1], parts[w],
                  heap());
    }
  };
  const PoolRun pool =
      runner ? (*runner)(workers, plan_slices) : run_engine_pool(workers, plan_slices);
  if (pool.out_of_memory) return false;
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  plans.reserve(total);
  for (const auto& part : parts) plans.insert(plans.end(), part.begin(), part.end());
  return true;
}

// Forms the groups of `indices`, files ordered by size. The span is reordered in place so
// that each group's members lie together in member order; the groups are built once, in
// group order, which spares moving them into it.
Error form_groups(ScanRun& run, std::span<uint32_t> indices, const PoolRunner* runner) {
  Allocator* alloc = run.config.allocator;
  std::span<const FileRecord> files = run.files;
  std::span<const FileIdentity> identities = run.identities;
  const ScanSettings& settings = run.config.settings;

  std::pmr::vector<GroupPlan> plans(alloc);
  const uint32_t workers = indices.size() < kParallelPlanFiles
                               ? 1
                               : resolve_thread_count(settings.threads);
  if (workers > 1) {
    if (!plan_groups_parallel(files, identities, settings, indices, workers, runner, plans)) {
      return Error::OutOfMemory;
    }
  } else {
    plans.reserve(indices.size() / 2);  // every group has two members or more
    plan_groups(files, identities, settings, indices, 0, indices.size(), plans, alloc);
  }
  std::pmr::vector<uint32_t> clone_ids(alloc);

  // The order of group_order_less, on plans that do not exist as groups yet.
  std::sort(plans.begin(), plans.end(), [&](const GroupPlan& a, const GroupPlan& b) {
    if (a.savings != b.savings) return a.savings > b.savings;
    return std::memcmp(files[indices[a.begin]].digest, files[indices[b.begin]].digest,
                       kDigestBytes) < 0;
  });

  run.groups.reserve(run.groups.size() + plans.size());
  for (const GroupPlan& plan : plans) {
    auto members = indices.subspan(plan.begin, plan.count);
    assign_clone_ids(identities, members, clone_ids, alloc);
    DuplicateGroup group(alloc);
    const FileRecord& first = files[members[0]];
    group.size = first.size;
    std::memcpy(group.digest, first.digest, kDigestBytes);
    group.savings = plan.savings;
    group.distinct_copies = plan.distinct_copies;
    group.members.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      const FileRecord& file = files[members[i]];
      group.members.push_back(GroupMember{file.path, file.mtime, clone_ids[i]});
    }
    run.groups.push_back(std::move(group));
  }
  return Error::None;
}

// Only files that took part in size grouping can carry a digest that counts here; empty
// files carry one for the folder digests but never form groups.
bool may_join_group(const FileRecord& file) {
  return file.has_digest && file.size != 0 && !file.is_extra_link && !file.dataless;
}

Error form_groups(ScanRun& run) {
  Allocator* alloc = run.config.allocator;
  std::span<const FileRecord> files = run.files;
  // Sorted as (size, index) pairs: comparing through the indices would read a whole file
  // record for every comparison.
  struct SizedIndex {
    uint64_t size;
    uint32_t index;
  };
  std::pmr::vector<SizedIndex> by_size(alloc);
  for (size_t i = 0; i < files.size(); ++i) {
    if (may_join_group(files[i])) by_size.push_back({files[i].size, static_cast<uint32_t>(i)});
  }
  std::sort(by_size.begin(), by_size.end(),
            [](const SizedIndex& a, const SizedIndex& b) { return a.size < b.size; });
  std::pmr::vector<uint32_t> hashed(by_size.size(), alloc);
  for (size_t i = 0; i < by_size.size(); ++i) hashed[i] = by_size[i].index;
  release_list(by_size);
  return form_groups(run, hashed, nullptr);
}

void set_group_counters(ScanRun& run) {
  ScanCounters& counters = run.counters;
  counters.duplicate_groups = run.groups.size();
  counters.duplicate_files = 0;
  counters.space_savings = 0;
  for (const DuplicateGroup& group : run.groups) {
    counters.duplicate_files += group.members.size() - 1;
    // A saturated group must not wrap the total round to a small figure.
    counters.space_savings = saturating_add(counters.space_savings, group.savings);
  }
}

}  // namespace

bool file_digest_less(std::span<const FileRecord> files, size_t a, size_t b) {
  return std::memcmp(files[a].digest, files[b].digest, kDigestBytes) < 0;
}

bool member_order_less(std::span<const FileRecord> files, size_t a, size_t b) {
  const FileRecord& x = files[a];
  const FileRecord& y = files[b];
  if (x.mtime != y.mtime) return x.mtime < y.mtime;
  // string_view compares bytes as unsigned, and a prefix sorts before its extensions.
  return x.path < y.path;
}

bool group_order_less(std::span<const DuplicateGroup> groups, size_t a, size_t b) {
  const DuplicateGroup& x = groups[a];
  const DuplicateGroup& y = groups[b];
  if (x.savings != y.savings) return x.savings > y.savings;
  return std::memcmp(x.digest, y.digest, kDigestBytes) < 0;
}

Error form_duplicate_groups(ScanRun& run) {
  Error error = Error::None;
  try {
    error = form_groups(run);
  } catch (const std::bad_alloc&) {
    error = Error::OutOfMemory;
  }
  if (error != Error::None) return error;
  set_group_counters(run);
  return Error::None;
}

Error form_duplicate_groups(ScanRun& run, std::span<uint32_t> by_size,
                            const PoolRunner* runner) {
  Error error = Error::None;
  try {
    // Files without a digest leave the list; the rest keep their order.
    std::span<const FileRecord> files = run.files;
    const auto kept = std::remove_if(by_size.begin(), by_size.end(),
                                     [&](uint32_t i) { return !may_join_group(files[i]); });
    error = form_groups(run, by_size.first(static_cast<size_t>(kept - by_size.begin())), runner);
  } catch (const std::bad_alloc&) {
    error = Error::OutOfMemory;
  }
  if (error != Error::None) return error;
  set_group_counters(run);
  return Error::None;
}

void scan_run_deinit(ScanRun& run) {
  release_list(run.files);
  release_list(run.identities);
  release_list(run.skip_records);
  release_list(run.path_arenas);
  release_list(run.groups);  // each group frees its own lists
  if (run.dir_analysis_present) {
    run.dir_analysis = DirAnalysis{};  // its arena holds everything it points at
    run.dir_analysis_present = false;
  }
}

}  // namespace mv

#include "scan/hash_pools.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "scan/file_digest.h"
#include "util/engine_thread.h"
#include "util/unique_fd.h"

namespace mv {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr uint64_t kWindowBytes = kBigFileBytes;

// Opens the folder of a batch (`path` below kPathLimitBytes). A failure gives an invalid
// descriptor, and the batch's files are then opened by their whole paths.
UniqueFd open_folder(std::string_view path) {
  const PathText text(path);
  int fd;
  do {
    fd = ::open(text.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

HashOutcome hash_job(const HashPool& pool, int folder, const DigestJob& job, const FileRecord& file,
                     uint64_t budget) {
  const HashSettings settings{pool.progress, pool.use_sha256, pool.follow_symlinks};
  const std::string_view name = file.path.name();
  if (folder >= 0 && name.size() < kPathLimitBytes) {
    return hash_one_file(settings, folder, PathText(name).text, !job.quick, file.size, budget);
  }
  return hash_one_file(settings, file.path, !job.quick, file.size, budget);
}

// On the pool's runner, or on engine threads started for this call. None or OutOfMemory.
Error run_workers(const HashPool& pool, uint32_t workers,
                  const std::function<void(uint32_t)>& worker) {
  const PoolRun run =
      pool.runner ? (*pool.runner)(workers, worker) : run_engine_pool(workers, worker);
  return run.out_of_memory ? Error::OutOfMemory : Error::None;
}

void build_batches(HashPool& pool) {
  pool.batches.clear();
  uint64_t start = 0;
  uint64_t bytes = 0;
  std::string_view folder = parent_folder(pool.files[pool.jobs[0].file].path);
  for (uint64_t i = 0; i < pool.jobs.size(); ++i) {
    const DigestJob& job = pool.jobs[i];
    const FileRecord& file = pool.files[job.file];
    const std::string_view parent = parent_folder(file.path);
    if (parent != folder || i - start >= kMaxBatchJobs || bytes >= kMaxBatchBytes) {
      pool.batches.push_back({start, i});
      start = i;
      bytes = 0;
      folder = parent;
    }
    bytes += job.quick ? quick_job_bytes(file.size) : full_job_bytes(file);
  }
  pool.batches.push_back({start, pool.jobs.size()});
}

// One member of a group being hashed window by window.
struct WindowMember {
  Sha256Hasher state;
  uint8_t window[kDigestBytes] = {};
  ProgressBudget budget;
  bool alive = true;
};

void drop(WindowMember& member) {
  member.alive = false;
  member.budget.release();
}

// Hashes one group. None, Cancelled or OutOfMemory (thrown by the allocation).
Error hash_group(GroupPool& pool, std::span<const uint64_t> group, uint32_t worker) {
  std::pmr::vector<WindowMember> members(group.size(), pool.allocator);
  for (size_t i = 0; i < group.size(); ++i) {
    members[i].budget = ProgressBudget{pool.progress, full_job_bytes(pool.files[group[i]])};
  }
  auto release_all = [&] {
    for (WindowMember& m : members) m.budget.release();
  };
  const uint64_t size = pool.files[group[0]].size;
  for (uint64_t start = 0; start < size; start += kWindowBytes) {
    const uint64_t end = std::min(size, start + kWindowBytes);
    for (size_t i = 0; i < members.size(); ++i) {
      WindowMember& m = members[i];
      if (!m.alive) continue;
      const FileRecord& record = pool.files[group[i]];
      ProgressItem item(pool.progress, worker, record.path);
      // A file that changed size since the walk is not the file the walk saw; reading on
      // would digest a prefix of it and could match a shorter copy.
      Result<RegularFile> file = open_regular_file(record.path, pool.follow_symlinks);
      if (!file || file->info().size != record.size) {
        drop(m);
        continue;
      }
      RangeOutcome read =
          hash_range_sparse(file->fd(), start, end, m.state, pool.progress, m.budget);
      if (read.error == Error::Cancelled) {
        release_all();
        return Error::Cancelled;
      }
      if (read.error != Error::None || !read.complete) {
        drop(m);
        continue;
      }
      m.state.finalize(m.window);
    }

    // Decide on the whole alive set first, so that a drop cannot hide another's partner.
    std::pmr::vector<uint8_t> matched(members.size(), 0, pool.allocator);
    bool any_pair = false;
    for (size_t i = 0; i < members.size(); ++i) {
      if (!members[i].alive) continue;
      for (size_t j = 0; j < members.size() && !matched[i]; ++j) {
        if (j != i && members[j].alive &&
            std::memcmp(members[i].window, members[j].window, kDigestBytes) == 0) {
          matched[i] = 1;
        }
      }
      any_pair |= matched[i] != 0;
    }
    for (size_t i = 0; i < members.size(); ++i) {
      if (!members[i].alive || matched[i]) continue;
      drop(members[i]);
      if (end < size) pool.early_drops.fetch_add(1, kRelaxed);
    }
    if (!any_pair) break;
  }

  for (size_t i = 0; i < members.size(); ++i) {
    FileRecord& record = pool.files[group[i]];
    if (members[i].alive) {
      std::memcpy(record.digest, members[i].window, kDigestBytes);
      record.has_digest = true;
    }
  }
  release_all();
  progress_add_done(pool.progress, group.size());
  return Error::None;
}

}  // namespace

uint64_t quick_job_bytes(uint64_t size) {
  if (size < kQuickSampleFromBytes) return std::min<uint64_t>(size, kQuickBlockBytes);
  return uint64_t{quick_sample_count(size)} * kQuickBlockBytes;
}

uint64_t full_job_bytes(const FileRecord& file) {
  return file.allocated != 0 && file.allocated < file.size ? file.allocated : file.size;
}

std::string_view parent_folder(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string_view parent_folder(const SplitPath& path) { return path.folder(); }

namespace {

// The batches on `workers` threads, each running `lead` first when there is one. A thread of
// its own opens and closes a file per job: it takes a descriptor table of its own.
Error run_batch_workers(HashPool& pool, uint64_t workers, const LeadWork* lead) {
  const pid_t caller = ::gettid();
  return run_workers(pool, static_cast<uint32_t>(workers), [&](uint32_t index) {
    if (::gettid() != caller) use_own_descriptor_table();
    if (lead != nullptr) lead->run(index);
    dir_batch_worker(pool, index);
  });
}

}  // namespace

Error hash_in_dir_batches(HashPool& pool) {
  if (pool.jobs.empty()) return Error::None;
  pool.next_batch.store(0, kRelaxed);
  try {
    build_batches(pool);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  const uint64_t workers = std::min<uint64_t>(std::max(pool.threads, 1u), pool.batches.size());
  if (workers <= 1) {
    dir_batch_worker(pool, 0);
    return Error::None;
  }
  return run_batch_workers(pool, workers, nullptr);
}

Error hash_in_dir_batches(HashPool& pool, const LeadWork& lead) {
  pool.next_batch.store(0, kRelaxed);
  try {
    pool.batches.clear();
    if (!pool.jobs.empty()) build_batches(pool);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  const uint64_t workers =
      std::clamp<uint64_t>(pool.batches.size() + lead.jobs, 1, std::max(pool.threads, 1u));
  return run_batch_workers(pool, workers, &lead);
}

void dir_batch_worker(HashPool& pool, uint32_t worker) {
  for (;;) {
    const uint64_t b = pool.next_batch.fetch_add(1, kRelaxed);
    if (b >= pool.batches.size()) return;
    const HashBatch batch = pool.batches[b];
    UniqueFd folder;
    const std::string_view parent = parent_folder(pool.files[pool.jobs[batch.first].file].path);
    // One file gains nothing from opening its folder first.
    if (batch.end - batch.first > 1 && parent.size() < kPathLimitBytes) {
      folder = open_folder(parent);
    }

    for (uint64_t i = batch.first; i < batch.end; ++i) {
      if (progress_cancelled(pool.progress)) return;
      const DigestJob& job = pool.jobs[i];
      FileRecord& file = pool.files[job.file];
      const uint64_t budget = job.quick ? quick_job_bytes(file.size) : full_job_bytes(file);
      HashOutcome outcome;
      {
        ProgressItem item(pool.progress, worker, file.path);
        outcome = hash_job(pool, folder.get(), job, file, budget);
      }
      const bool ok = outcome.error == Error::None;
      if (ok) {
        std::memcpy(file.digest, outcome.digest, kDigestBytes);
      } else {
        std::memset(file.digest, 0, kDigestBytes);
      }
      (job.quick ? file.has_quick_digest : file.has_digest) = ok;
      // Added, never stored: two workers storing their own counts could move it backwards.
      progress_add_done(pool.progress, 1);
    }
  }
}

void sha256_group_worker(GroupPool& pool, uint32_t worker) {
  for (;;) {
    if (pool.failed.load(std::memory_order_acquire) || progress_cancelled(pool.progress)) return;
    const uint64_t g = pool.next_group.fetch_add(1, kRelaxed);
    if (g >= pool.groups.size()) return;
    Error error = Error::None;
    try {
      error = hash_group(pool, pool.groups[g], worker);
    } catch (const std::bad_alloc&) {
      error = Error::OutOfMemory;
    }
    if (error == Error::None) continue;
    bool expected = false;
    if (error != Error::Cancelled &&
        pool.failed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      pool.first_error = error;
    }
    return;
  }
}

Error hash_sha256_groups(GroupPool& pool, uint32_t threads) {
  pool.next_group.store(0, kRelaxed);
  const uint64_t workers = std::min<uint64_t>(threads, pool.groups.size());
  if (workers < 2) {
    sha256_group_worker(pool, 0);
  } else {
    PoolRun run = run_engine_pool(static_cast<uint32_t>(workers),
                                  [&pool](uint32_t index) { sha256_group_worker(pool, index); });
    if (run.out_of_memory) return Error::OutOfMemory;
  }
  return pool.failed.load(std::memory_order_acquire) ? pool.first_error : Error::None;
}

}  // namespace mv

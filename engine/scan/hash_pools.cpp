#include "scan/hash_pools.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "scan/file_digest.h"
#include "util/deep_path.h"
#include "util/engine_thread.h"
#include "util/unique_fd.h"

namespace mv {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr uint64_t kWindowBytes = kBigFileBytes;

// Opens the folder of a batch, piece by piece when its path is longer than one call takes. A
// failure gives an invalid descriptor, and the batch's files are then opened by their paths.
UniqueFd open_folder(std::string_view path) {
  return UniqueFd(open_deep_path(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Result<RegularFile> open_job_file(const HashPool& pool, int folder, const FileRecord& file) {
  const std::string_view name = file.path.name();
  if (folder >= 0 && name.size() < kPathLimitBytes) {
    return open_regular_file(folder, PathText(name).text, pool.follow_symlinks);
  }
  return open_walked_file(file.path, pool.follow_symlinks);
}

// The bytes from the start that a job's digest reads, when they are one range worth a hint.
uint64_t hinted_bytes(const DigestJob& job, const FileRecord& file) {
  if (!job.quick) return file.size;
  return file.size < kQuickSampleFromBytes ? std::min<uint64_t>(file.size, kQuickBlockBytes) : 0;
}

#ifdef MORVAST_TEST_HOOKS
std::atomic<bool> g_always_open_ahead{false};
#endif

// Whether the first byte of the file is in the page cache, without waiting for the disk. A
// file system that cannot say counts as not cached.
bool first_byte_cached(int fd) {
#ifdef MORVAST_TEST_HOOKS
  if (g_always_open_ahead.load(kRelaxed)) return false;
#endif
  char byte;
  iovec io{&byte, 1};
  ssize_t n;
  do {
    n = ::preadv2(fd, &io, 1, 0, RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// A worker's jobs, batch after batch. A batch that finds its first file out of the page cache
// has its files opened a few jobs ahead of their turn, each with a hint that its bytes will be
// read, and the worker takes its next batch early to do the same there: the disk then has
// many reads at once instead of one per worker, also where one batch ends and the next
// begins. A cached batch is read as it comes, at no extra call per file. A file that fails to
// open ahead is opened again at its turn, and that open decides.
class JobStream {
 public:
  static constexpr uint64_t kJobs = 16;  // opened ahead at most
  static constexpr uint64_t kBytes = uint64_t{8} << 20;

  explicit JobStream(HashPool& pool) : pool_(pool) {}

  // The next job of this worker; false when no batch is left.
  bool next(uint64_t& job) {
    if (opened_first_ < opened_end_) {
      job = opened_[opened_first_ % kJobs].job;
      return true;
    }
    if (!at_job(false)) return false;
    release_claims_before(claim_);
    job = job_;
    return true;
  }

  // The file of the job that next() gave: opened ahead, or opened now. Opens the jobs after it
  // ahead when its batch is not cached.
  Result<RegularFile> open() {
    if (opened_first_ < opened_end_) {
      Opened& o = opened_[opened_first_++ % kJobs];
      release_claims_before(o.claim);
      bytes_ -= o.hint;
      std::optional<RegularFile> ahead = std::exchange(o.file, std::nullopt);
      Result<RegularFile> file = ahead ? Result<RegularFile>(std::move(*ahead))
                                       : open_job(o.claim, o.job);
      fill();
      return file;
    }
    Claim& c = claim_at(claim_);
    Result<RegularFile> file = open_job(claim_, job_++);
    // A batch of one file costs no probe when its file is read at once.
    if (!c.probed && job_ < c.batch.end && file) {
      c.probed = true;
      c.ahead = !first_byte_cached(file->fd());
    }
    if (c.ahead) fill();
    return file;
  }

 private:
  struct Claim {
    HashBatch batch;
    UniqueFd folder;
    bool probed = false;
    bool ahead = false;
  };
  struct Opened {
    uint64_t job = 0;
    uint64_t claim = 0;
    std::optional<RegularFile> file;
    uint64_t hint = 0;  // bytes hinted, counted in bytes_
  };
  // Every held claim but the current one has a job opened ahead.
  static constexpr uint64_t kClaims = kJobs + 1;

  Claim& claim_at(uint64_t seq) { return claims_[seq % kClaims]; }

  Result<RegularFile> open_job(uint64_t claim, uint64_t job) {
    return open_job_file(pool_, claim_at(claim).folder.get(), pool_.files[pool_.jobs[job].file]);
  }

  // Leaves claim_/job_ at a job not opened yet, taking the next batch when this one is done;
  // false when none is left. A batch taken early starts with `ahead`.
  bool at_job(bool ahead) {
    if (claims_first_ < claims_end_ && job_ < claim_at(claim_).batch.end) return true;
    const uint64_t b = pool_.next_batch.fetch_add(1, kRelaxed);
    if (b >= pool_.batches.size()) return false;
    claim_ = claims_end_++;
    Claim& c = claim_at(claim_);
    c.batch = pool_.batches[b];
    c.probed = false;
    c.ahead = ahead;
    c.folder.reset();
    const std::string_view parent = pool_.files[pool_.jobs[c.batch.first].file].path.folder();
    // One file gains nothing from opening its folder first.
    if (c.batch.end - c.batch.first > 1) c.folder = open_folder(parent);
    job_ = c.batch.first;
    return true;
  }

  void release_claims_before(uint64_t seq) {
    for (; claims_first_ < seq; ++claims_first_) claim_at(claims_first_).folder.reset();
  }

  // Opens jobs ahead up to the window's limits, while their batches are not cached.
  void fill() {
    while (opened_end_ - opened_first_ < kJobs && bytes_ < kBytes) {
      if (!at_job(true)) return;
      Claim& c = claim_at(claim_);
      if (c.probed && !c.ahead) return;
      Opened& o = opened_[opened_end_++ % kJobs];
      o.job = job_++;
      o.claim = claim_;
      o.hint = 0;
      Result<RegularFile> file = open_job(o.claim, o.job);
      if (!file) continue;
      if (!c.probed) {
        c.probed = true;
        c.ahead = !first_byte_cached(file->fd());
      }
      const DigestJob& job = pool_.jobs[o.job];
      if (c.ahead) o.hint = hinted_bytes(job, pool_.files[job.file]);
      if (o.hint != 0) {
        ::posix_fadvise(file->fd(), 0, static_cast<off_t>(o.hint), POSIX_FADV_WILLNEED);
      }
      bytes_ += o.hint;
      o.file = std::move(*file);
    }
  }

  HashPool& pool_;
  Claim claims_[kClaims];
  uint64_t claims_first_ = 0;  // claims [first, end) hold their batch and folder
  uint64_t claims_end_ = 0;
  uint64_t claim_ = 0;  // the claim of job_
  uint64_t job_ = 0;    // the first job not opened yet
  Opened opened_[kJobs];
  uint64_t opened_first_ = 0;  // jobs opened ahead, in order: [first, end)
  uint64_t opened_end_ = 0;
  uint64_t bytes_ = 0;  // hinted bytes of the jobs opened ahead
};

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
  std::string_view folder = pool.files[pool.jobs[0].file].path.folder();
  for (uint64_t i = 0; i < pool.jobs.size(); ++i) {
    const DigestJob& job = pool.jobs[i];
    const FileRecord& file = pool.files[job.file];
    const std::string_view parent = file.path.folder();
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
  std::optional<FileStamp> stamp;  // as the first window's open saw the file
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
      Result<RegularFile> file = open_walked_file(record.path, pool.follow_symlinks);
      if (!file || file->info().size != record.size) {
        drop(m);
        continue;
      }
      // Windows of a file written between their reads would join two contents: every open
      // must see the first one's stamp, and the file must still have it after the last read.
      if (start == 0) {
        m.stamp = file->stamp();
      } else if (file->stamp() != m.stamp) {
        drop(m);
        continue;
      }
      after_size_check(file->fd());
      RangeOutcome read =
          hash_range_sparse(file->fd(), start, end, m.state, pool.progress, m.budget);
      if (read.error == Error::Cancelled) {
        release_all();
        return Error::Cancelled;
      }
      if (read.complete) after_read(file->fd(), start);
      // The last window ends the digest, so the file must end with it.
      if (read.complete && end == size) {
        read.complete = ends_at(file->fd(), size) && unchanged_since(file->fd(), m.stamp);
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

// Descriptors closed a few at a time: a worker's table hands out the lowest free numbers, so
// the files it read one after the other mostly hold consecutive numbers, and one close_range
// closes such a run. A system call per file fewer, on machines where each costs much.
class DeferredCloses {
 public:
  DeferredCloses() = default;
  DeferredCloses(const DeferredCloses&) = delete;
  DeferredCloses& operator=(const DeferredCloses&) = delete;
  ~DeferredCloses() { flush(); }

  void add(int fd) {
    if (fd < 0) return;
    fds_[count_++] = fd;
    if (count_ == kHeld) flush();
  }

  void flush() {
    std::sort(fds_, fds_ + count_);
    for (size_t i = 0; i < count_;) {
      size_t end = i + 1;
      while (end < count_ && fds_[end] == fds_[end - 1] + 1) ++end;
      // Every number of the run is a descriptor held here, so the range closes nothing else.
      if (end - i == 1 || ::close_range(static_cast<unsigned>(fds_[i]),
                                        static_cast<unsigned>(fds_[end - 1]), 0) != 0) {
        for (size_t k = i; k < end; ++k) ::close(fds_[k]);
      }
      i = end;
    }
    count_ = 0;
  }

 private:
  static constexpr size_t kHeld = 32;
  int fds_[kHeld];
  size_t count_ = 0;
};

void dir_batch_worker(HashPool& pool, uint32_t worker) {
  const HashSettings settings{pool.progress, pool.use_sha256, pool.follow_symlinks};
  DeferredCloses closes;  // declared before the stream, so flushed after it closes its own
  JobStream stream(pool);
  uint64_t i = 0;
  while (!progress_cancelled(pool.progress) && stream.next(i)) {
    const DigestJob& job = pool.jobs[i];
    FileRecord& file = pool.files[job.file];
    const uint64_t budget = job.quick ? quick_job_bytes(file.size) : full_job_bytes(file);
    HashOutcome outcome;
    {
      ProgressItem item(pool.progress, worker, file.path);
      Result<RegularFile> opened = stream.open();
      outcome = hash_open_file(settings, opened, !job.quick, file.size, budget);
      if (opened) closes.add(opened->release_fd());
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

#ifdef MORVAST_TEST_HOOKS
void test_always_open_ahead(bool on) { g_always_open_ahead.store(on, kRelaxed); }
#endif

}  // namespace mv

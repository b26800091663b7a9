#include "query/copy_compare.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "store/folder_compare.h"
#include "util/engine_thread.h"
#include "util/unique_fd.h"

namespace mv {
namespace {

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

#ifdef MORVAST_TEST_HOOKS
std::atomic<void (*)()> g_before_read{nullptr};
#endif

void run_before_read_hook() {
#ifdef MORVAST_TEST_HOOKS
  if (void (*hook)() = g_before_read.load()) hook();
#endif
}

// Walks `below` one name at a time, each folder opened without following a link: for a
// kernel without openat2, one that a sandbox keeps it from, or a path longer than one call
// takes.
int open_below_by_names(int folder_fd, const std::string& below) {
  UniqueFd held;
  int at = folder_fd;
  size_t start = 0;
  for (;;) {
    const size_t slash = below.find('/', start);
    const std::string name = below.substr(start, slash - start);
    if (name.empty() || name == "." || name == "..") {
      errno = ENOENT;
      return -1;
    }
    if (slash == std::string::npos) return ::openat(at, name.c_str(), kOpenFlags);
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    held.reset(next);
    at = next;
    start = slash + 1;
  }
}

// `below` opened beneath the folder open as `folder_fd`: no link on the way or at the end,
// no step out of the folder, no other mount.
int open_below(int folder_fd, const std::string& below) {
  struct open_how how {};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  const long fd = ::syscall(SYS_openat2, folder_fd, below.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != ENAMETOOLONG)) {
    return static_cast<int>(fd);
  }
  return open_below_by_names(folder_fd, below);
}

bool still_as_walked(int fd, const FileStamp& walked) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kFileStampStatxMask | STATX_TYPE,
              &st) != 0 ||
      !S_ISREG(st.stx_mode)) {
    return false;
  }
  const std::optional<FileStamp> now = file_stamp_from_statx(st);
  return now && *now == walked;
}

// Both sides of one pair, opened and found as their walks saw them.
struct OpenPair {
  UniqueFd file;
  UniqueFd copy;
};

// Opens both sides; an outcome other than `same` when that fails.
CopyOutcome open_pair(int folder_fd, int copy_fd, const CopyPair& pair, std::string& below,
                      OpenPair& out) {
  below.assign(pair.below);
  for (auto [dir, side, walked] : {std::tuple{folder_fd, &out.file, &pair.file},
                                   std::tuple{copy_fd, &out.copy, &pair.copy}}) {
    side->reset(open_below(dir, below));
    if (!side->valid()) {
      // Gone, or something other than the walked file on the way (a link, another mount): it
      // changed. Anything else keeps this account from reading it, which no rescan mends.
      const int error = errno;
      return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EXDEV
                 ? CopyOutcome::changed
                 : CopyOutcome::unreadable;
    }
    if (!still_as_walked(side->get(), *walked)) return CopyOutcome::changed;
  }
  return CopyOutcome::same;
}

struct CopyWork {
  int folder_fd = -1;
  int copy_fd = -1;
  std::span<const CopyPair> pairs;
  std::span<CopyOutcome> out;
  std::vector<CompareJob> jobs;
  char* buffers = nullptr;  // 2 x kCompareStepBytes per worker
  const std::function<bool()>* cancelled = nullptr;
  std::atomic<uint64_t> next_job{0};
  std::atomic<bool> stop{false};
};

// One chunk of one pair; `same` when its bytes agree and both sides stayed as walked.
CopyOutcome compare_chunk(CopyWork& work, const CompareJob& job, uint32_t worker,
                          std::string& below) {
  const CopyPair& pair = work.pairs[job.pair];
  const std::atomic_ref<CopyOutcome> outcome(work.out[job.pair]);
  OpenPair open;
  CopyOutcome result = open_pair(work.folder_fd, work.copy_fd, pair, below, open);
  char* const a = work.buffers + size_t{worker} * 2 * kCompareStepBytes;
  char* const b = a + kCompareStepBytes;
  for (uint64_t offset = job.start; result == CopyOutcome::same && offset < job.end;) {
    run_before_read_hook();
    if ((*work.cancelled)()) {
      work.stop.store(true, std::memory_order_relaxed);
      return CopyOutcome::same;
    }
    // Another chunk of the pair decided it already.
    if (outcome.load(std::memory_order_relaxed) != CopyOutcome::same) return CopyOutcome::same;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kCompareStepBytes, job.end - offset));
    if (!read_exactly(open.file.get(), a, n, offset) ||
        !read_exactly(open.copy.get(), b, n, offset)) {
      result = CopyOutcome::unreadable;
    } else if (std::memcmp(a, b, n) != 0) {
      result = CopyOutcome::different;
    }
    offset += n;
  }
  // A file written while it was read proves nothing either way; a short read is most likely
  // that too.
  if (result != CopyOutcome::changed && open.file.valid() && open.copy.valid() &&
      (!still_as_walked(open.file.get(), pair.file) ||
       !still_as_walked(open.copy.get(), pair.copy))) {
    result = CopyOutcome::changed;
  }
  return result;
}

void copy_worker(CopyWork& work, uint32_t worker) {
  std::string below;
  while (!work.stop.load(std::memory_order_relaxed)) {
    const uint64_t next = work.next_job.fetch_add(1, std::memory_order_relaxed);
    if (next >= work.jobs.size()) return;
    const CompareJob& job = work.jobs[next];
    const std::atomic_ref<CopyOutcome> outcome(work.out[job.pair]);
    if (outcome.load(std::memory_order_relaxed) != CopyOutcome::same) continue;
    const CopyOutcome found = compare_chunk(work, job, worker, below);
    if (found == CopyOutcome::same) continue;
    CopyOutcome expected = CopyOutcome::same;
    // The first finding of a pair stands.
    outcome.compare_exchange_strong(expected, found, std::memory_order_relaxed);
  }
}

}  // namespace

Error compare_copies(int folder_fd, int copy_fd, std::span<const CopyPair> pairs,
                     std::span<CopyOutcome> out, uint32_t threads,
                     const std::function<bool()>& cancelled) {
  CopyWork work;
  work.folder_fd = folder_fd;
  work.copy_fd = copy_fd;
  work.pairs = pairs;
  work.out = out;
  work.cancelled = &cancelled;
  try {
    for (size_t i = 0; i < pairs.size(); ++i) {
      out[i] = CopyOutcome::same;
      // An empty pair still has both sides opened and looked at.
      append_chunk_jobs(work.jobs, pairs[i].file.size, kCompareChunkBytes,
                        static_cast<uint32_t>(i));
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  if (work.jobs.empty()) return Error::None;
  // Largest first, so that the last to finish are short; one pair's chunks stay in order.
  std::stable_sort(work.jobs.begin(), work.jobs.end(),
                   [&](const CompareJob& x, const CompareJob& y) {
                     return pairs[x.pair].file.size > pairs[y.pair].file.size;
                   });
  const uint32_t workers = static_cast<uint32_t>(std::min<uint64_t>(
      {std::max<uint32_t>(threads, 1), kMaxCompareWorkers, work.jobs.size()}));
  std::unique_ptr<char[]> buffers(new (std::nothrow) char[size_t{workers} * 2 * kCompareStepBytes]);
  if (!buffers) return Error::OutOfMemory;
  work.buffers = buffers.get();
  if (workers == 1) {
    copy_worker(work, 0);
  } else {
    const PoolRun run =
        run_engine_pool(workers, [&work](uint32_t index) { copy_worker(work, index); });
    if (run.out_of_memory) return Error::OutOfMemory;
  }
  if (work.stop.load(std::memory_order_relaxed)) return Error::Cancelled;
  return Error::None;
}

#ifdef MORVAST_TEST_HOOKS
void test_set_before_copy_read(void (*hook)()) { g_before_read.store(hook); }
#endif

}  // namespace mv

#include "store/folder_compare.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_set>
#include <utility>

#include "scan/file_digest.h"
#include "scan/file_info.h"
#include "scan/hard_links.h"
#include "scan/walker.h"
#include "util/engine_thread.h"
#include "util/file_util.h"
#include "util/paths.h"
#include "util/saturating.h"

namespace mv {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

#ifdef MORVAST_TEST_HOOKS
std::atomic<void (*)()> g_after_index{nullptr};
#endif

void run_after_index_hook() {
#ifdef MORVAST_TEST_HOOKS
  if (auto hook = g_after_index.load()) hook();
#endif
}

// The folder's text and then one '/' removed: "sub/x.txt", or "" for a file given as the root.
std::string_view relative_to(std::string_view root, std::string_view path) {
  if (path.starts_with(root)) path.remove_prefix(root.size());
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

// Entries the walk passed over that may hold data. Taken before the post pass, which adds the
// subfolders skipped by a rule (already in excluded_entries) to their parents' tallies.
uint64_t unseen_in_walk(const WalkConfig& walk) {
  uint64_t unseen = walk.walk_errors + walk.excluded_entries + walk.links.size();
  for (const FolderTally& tally : walk.folder_tallies) unseen += tally.skipped_entries;
  return unseen;
}

// Opens one side of a pair and makes sure it is still the file the walk indexed, of the
// indexed size; a file without a descriptor otherwise. A file swapped for a link since the walk
// must not be read in its place: a deletion may trust what this comparison says.
RegularFile open_indexed(const IndexedFile& file, bool follow_symlinks) {
  Result<RegularFile> opened = open_walked_file(file.path, follow_symlinks);
  if (!opened) return RegularFile();
  const FileInfo& info = opened->info();
  if (info.device != file.device || info.inode != file.inode || info.size != file.size) {
    return RegularFile();
  }
  return std::move(*opened);
}


enum class ChunkOutcome { Same, Different, Cancelled };

ChunkOutcome compare_chunk(const CompareWork& work, const CompareJob& job, ComparePair& pair,
                           uint32_t index) {
  ProgressBlock* const progress = work.progress;
  char* const buffer_a = work.buffers + size_t{index} * 2 * kCompareStepBytes;
  char* const buffer_b = buffer_a + kCompareStepBytes;
  const std::atomic_ref<uint8_t> modified(pair.modified);

  ProgressItem item(progress, index, pair.a.path);
  uint64_t remaining = 2 * (job.end - job.start);
  ChunkOutcome outcome = ChunkOutcome::Same;
  RegularFile a = open_indexed(pair.a, work.follow_symlinks);
  RegularFile b = a.fd() >= 0 ? open_indexed(pair.b, work.follow_symlinks) : RegularFile();
  if (b.fd() < 0) outcome = ChunkOutcome::Different;

  for (uint64_t offset = job.start; outcome == ChunkOutcome::Same && offset < job.end;) {
    if (progress_cancelled(progress)) {
      outcome = ChunkOutcome::Cancelled;
      break;
    }
    // Another chunk of this pair found a difference: reading on would prove nothing.
    if (modified.load(kRelaxed) != 0) {
      outcome = ChunkOutcome::Different;
      break;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kCompareStepBytes, job.end - offset));
    if (!read_exactly(a.fd(), buffer_a, n, offset) || !read_exactly(b.fd(), buffer_b, n, offset) ||
        std::memcmp(buffer_a, buffer_b, n) != 0) {
      outcome = ChunkOutcome::Different;
      break;
    }
    const uint64_t step = std::min<uint64_t>(2 * n, remaining);
    progress_add_bytes(progress, step);
    remaining -= step;
    offset += n;
  }
  // A chunk that ends early counts its unread bytes at once, so that bytes_done still reaches
  // the bytes of every chunk taken up.
  progress_add_bytes(progress, remaining);
  return outcome;
}

Result<PathIndex> index_tree_impl(const CompareConfig& config, std::string_view folder) {
  WalkConfig walk(config.allocator);
  struct WalkOwner {
    WalkConfig& walk;
    ~WalkOwner() { walk_deinit(walk); }
  } owner{walk};
  walk.progress = config.progress;
  walk.min_size = config.min_size;
  walk.max_size = config.max_size;
  walk.threads = config.threads;
  walk.include_hidden = config.include_hidden;
  walk.follow_symlinks = config.follow_symlinks;
  walk.same_volume = config.same_volume;
  // Kept only to count what the walk passed over and to name what it could not read; with
  // hard links not collapsed, every name of a file stays a record of its own.
  walk.record_details = true;
  walk.record_cut_listings = true;

  MV_TRY(walk_root(walk, folder));
  const uint64_t unseen = unseen_in_walk(walk);
  MV_TRY(dedupe_hard_links(walk));

  PathIndex index(config.allocator);
  index.unseen_entries = unseen;
  index.files.reserve(walk.files.size());
  const std::string_view root = drop_one_trailing_slash(folder);
  for (const SkipRecord& skip : walk.skips)
    if (skip.unread) index.unread.push_back(relative_to(root, skip.path));
  // The walk holds a file's folder and name apart; a key needs the relative path in one piece.
  auto whole_paths = std::make_unique<Arena>();
  for (const FileRecord& record : walk.files) {
    char* bytes = static_cast<char*>(whole_paths->allocate(record.path.size(), 1));
    const std::string_view path(bytes, record.path.copy_to(bytes));
    // Of two records under one relative path the first stays.
    index.files.try_emplace(relative_to(root, path),
                            IndexedFile{path, record.size, record.identity.device,
                                        record.identity.inode});
  }
  index.arenas = take_worker_arenas(walk);
  index.arenas.push_back(std::move(whole_paths));
  return index;
}

Result<CompareResult> compare_trees_impl(const CompareConfig& config, std::string_view folder_a,
                                         std::string_view folder_b) {
  // The walk would see the text only up to the NUL, and so another folder.
  if (folder_a.find('\0') != std::string_view::npos ||
      folder_b.find('\0') != std::string_view::npos)
    return Error::StatFailed;
  ProgressBlock* const progress = config.progress;
  const uint64_t chunk = config.chunk_size != 0 ? config.chunk_size : kCompareChunkBytes;

  CompareResult result(config.allocator);
  MV_TRY_ASSIGN(result.folder_a, canonical_path_copy(config.allocator, folder_a));
  MV_TRY_ASSIGN(result.folder_b, canonical_path_copy(config.allocator, folder_b));

  progress_set_phase(progress, ScanPhase::Walking, 0, 0);
  MV_TRY_ASSIGN(const PathIndex index_a, index_tree(config, result.folder_a));
  MV_TRY_ASSIGN(const PathIndex index_b, index_tree(config, result.folder_b));
  run_after_index_hook();
  if (progress_cancelled(progress)) return Error::Cancelled;
  result.unseen_entries = saturating_add(index_a.unseen_entries, index_b.unseen_entries);

  std::pmr::vector<ComparePair> pairs(config.allocator);
  // What a walk could not read is modified, whatever the other tree holds there; the files at
  // or below it on either side are not known to be only there, nor to be equal.
  std::pmr::unordered_set<std::string_view> unread(config.allocator);
  std::pmr::vector<std::string_view> unread_in_order(config.allocator);
  for (const PathIndex* index : {&index_a, &index_b}) {
    for (const std::string_view path : index->unread)
      if (unread.insert(path).second) unread_in_order.push_back(path);
  }
  auto below_unread = [&](std::string_view path) {
    if (unread.empty()) return false;
    if (unread.contains(path) || unread.contains("")) return true;
    for (size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (unread.contains(path.substr(0, slash))) return true;
    }
    return false;
  };
  for (const auto& [relative, file] : index_a.files) {
    if (below_unread(relative)) continue;
    const auto match = index_b.files.find(relative);
    if (match == index_b.files.end()) {
      MV_TRY(append_copy(result.only_in_a, relative));
    } else {
      pairs.push_back(ComparePair{relative, file, match->second});
    }
  }
  for (const auto& entry : index_b.files)
    if (!index_a.files.contains(entry.first) && !below_unread(entry.first))
      MV_TRY(append_copy(result.only_in_b, entry.first));
  if (pairs.size() > std::numeric_limits<uint32_t>::max()) return Error::OutOfMemory;

  // Sizes decide first: pairs of unequal size and pairs of empty files never open a file.
  std::pmr::vector<CompareJob> jobs(config.allocator);
  uint64_t bytes_to_compare = 0;
  uint64_t decided = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    ComparePair& pair = pairs[i];
    const uint64_t size = pair.a.size;
    const bool one_file = config.distinct_files && pair.a.device == pair.b.device &&
                          pair.a.inode == pair.b.inode;
    if (size != pair.b.size || size == 0 || one_file) {
      pair.modified = size != pair.b.size || one_file;
      ++decided;
      continue;
    }
    const uint64_t chunks = (size - 1) / chunk + 1;
    if (chunks > std::numeric_limits<uint32_t>::max()) return Error::OutOfMemory;
    pair.pending = static_cast<uint32_t>(chunks);
    append_chunk_jobs(jobs, size, chunk, static_cast<uint32_t>(i));
    bytes_to_compare = saturating_add(bytes_to_compare, saturating_mul(size, 2));
  }
  // Largest files first, so that the last jobs to finish are short ones; stable, so that one
  // pair's chunks stay in offset order.
  std::stable_sort(jobs.begin(), jobs.end(), [&](const CompareJob& x, const CompareJob& y) {
    return pairs[x.pair].a.size > pairs[y.pair].a.size;
  });

  progress_set_phase(progress, ScanPhase::FullHash, pairs.size(), bytes_to_compare);
  progress_add_done(progress, decided);

  if (!jobs.empty()) {
    const uint32_t workers = static_cast<uint32_t>(std::min<uint64_t>(
        {resolve_thread_count(config.threads), kMaxCompareWorkers, jobs.size()}));
    // Two 1 MiB buffers per worker for the whole comparison: nothing is allocated while
    // files are read.
    std::unique_ptr<char[]> buffers(new (std::nothrow)
                                        char[size_t{workers} * 2 * kCompareStepBytes]);
    if (!buffers) return Error::OutOfMemory;
    CompareWork work;
    work.pairs = pairs;
    work.jobs = jobs;
    work.progress = progress;
    work.follow_symlinks = config.follow_symlinks;
    work.buffers = buffers.get();
    run_engine_pool(workers, [&work](uint32_t index) { compare_worker(work, index); });
    if (progress_cancelled(progress)) return Error::Cancelled;
  }

  for (const ComparePair& pair : pairs)
    MV_TRY(append_copy(pair.modified ? result.modified : result.identical, pair.relative_path));
  for (const std::string_view path : unread_in_order) MV_TRY(append_copy(result.modified, path));
  return result;
}

}  // namespace

bool read_exactly(int fd, char* buffer, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buffer + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

PathIndex::PathIndex(Allocator* alloc)
    : allocator(alloc), files(alloc), arenas(alloc), unread(alloc) {}

PathIndex::~PathIndex() { path_index_deinit(allocator, *this); }

PathIndex::PathIndex(PathIndex&& other) noexcept
    : allocator(other.allocator),
      files(std::move(other.files)),
      arenas(std::move(other.arenas)),
      unseen_entries(std::exchange(other.unseen_entries, 0)),
      unread(std::move(other.unread)) {
  other.files.clear();
  other.unread.clear();
}

void path_index_deinit(Allocator* allocator, PathIndex& index) {
  // The table goes before the arenas its keys view.
  std::pmr::unordered_map<std::string_view, IndexedFile>(allocator).swap(index.files);
  std::pmr::vector<std::string_view>(allocator).swap(index.unread);
  std::pmr::vector<std::unique_ptr<Arena>>(allocator).swap(index.arenas);
  index.unseen_entries = 0;
}

CompareResult::CompareResult(Allocator* alloc)
    : allocator(alloc), identical(alloc), only_in_a(alloc), only_in_b(alloc), modified(alloc) {}

CompareResult::~CompareResult() { compare_result_deinit(*this); }

CompareResult::CompareResult(CompareResult&& other) noexcept
    : allocator(other.allocator),
      folder_a(std::exchange(other.folder_a, {})),
      folder_b(std::exchange(other.folder_b, {})),
      identical(std::move(other.identical)),
      only_in_a(std::move(other.only_in_a)),
      only_in_b(std::move(other.only_in_b)),
      modified(std::move(other.modified)),
      unseen_entries(std::exchange(other.unseen_entries, 0)) {}

void compare_result_deinit(CompareResult& result) {
  free_bytes(result.allocator, std::exchange(result.folder_a, {}));
  free_bytes(result.allocator, std::exchange(result.folder_b, {}));
  free_string_list(result.identical);
  free_string_list(result.only_in_a);
  free_string_list(result.only_in_b);
  free_string_list(result.modified);
  result.unseen_entries = 0;
}

Result<PathIndex> index_tree(const CompareConfig& config, std::string_view folder) {
  try {
    return index_tree_impl(config, folder);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

Result<CompareResult> compare_trees(const CompareConfig& config, std::string_view folder_a,
                                    std::string_view folder_b) {
  try {
    return compare_trees_impl(config, folder_a, folder_b);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

void compare_worker(CompareWork& work, uint32_t index) {
  for (;;) {
    if (progress_cancelled(work.progress)) return;
    const uint64_t next = work.next_job.fetch_add(1, kRelaxed);
    if (next >= work.jobs.size()) return;
    const CompareJob& job = work.jobs[next];
    ComparePair& pair = work.pairs[job.pair];
    const std::atomic_ref<uint8_t> modified(pair.modified);
    // A pair already known to differ: its other chunks are neither read nor counted.
    if (modified.load(kRelaxed) == 0) {
      const ChunkOutcome outcome = compare_chunk(work, job, pair, index);
      if (outcome == ChunkOutcome::Cancelled) return;
      if (outcome == ChunkOutcome::Different) modified.store(1, kRelaxed);
    }
    if (std::atomic_ref<uint32_t>(pair.pending).fetch_sub(1, kRelaxed) == 1)
      progress_add_done(work.progress, 1);
  }
}

#ifdef MORVAST_TEST_HOOKS
void test_set_compare_after_index(void (*hook)()) { g_after_index.store(hook); }
#endif

}  // namespace mv

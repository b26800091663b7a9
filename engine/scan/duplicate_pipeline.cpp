#include "scan/duplicate_pipeline.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

#include "scan/blake3_subtree.h"
#include "scan/directory_analysis.h"
#include "scan/file_digest.h"
#include "scan/hard_links.h"
#include "scan/hash_pools.h"
#include "scan/release_list.h"
#include "scan/segment_pool.h"
#include "scan/walker.h"
#include "util/engine_thread.h"
#include "util/file_util.h"
#include "util/huge_pages.h"
#include "util/saturating.h"
#include "util/worker_team.h"

namespace mv {
namespace {

#ifdef MORVAST_TEST_HOOKS
std::atomic<uint32_t> g_last_team_size{0};
#endif

// Size groups at or below this go straight to the full hash: a quick digest of a file this
// small would read nearly as much as the full one.
constexpr uint64_t kQuickThresholdFloor = 65536;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Below this many files one thread copies the identities faster than threads share it.
constexpr size_t kParallelCopyFiles = 65536;

// Indices [begin, end) of `Scan::candidates`: the files of one size, in ascending index order.
struct SizeEntry {
  uint64_t size = 0;
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t count() const { return end - begin; }
};

// Files [begin, end) of `Scan::big_members`: one big group.
struct BigRange {
  uint64_t begin = 0;
  uint64_t end = 0;
};

class Scan {
 public:
  Scan(ScanRun& run, std::span<const std::string_view> roots, const PhaseObserver* observer)
      : run_(run),
        settings_(run.config.settings),
        alloc_(run.config.allocator),
        progress_(settings_.progress),
        given_roots_(roots),
        observer_(observer),
        walk_(alloc_),
        roots_(alloc_),
        never_scan_(alloc_),
        candidates_(alloc_),
        entries_(alloc_),
        jobs_(alloc_),
        job_marks_(alloc_),
        big_members_(alloc_),
        big_ranges_(alloc_),
        clone_sources_(alloc_),
        runner_([this](uint32_t workers, const std::function<void(uint32_t)>& worker) {
          return team_->run(workers, worker);
        }) {}

  ~Scan() {
    walk_deinit(walk_);
    free_string_list(never_scan_);
    free_string_list(roots_);
  }

  Error run() {
    const uint64_t started = monotonic_ns();
    enter_phase(ScanPhase::Walking, 0, 0);
    MV_TRY(walk());
    if (run_.files.empty()) {
      enter_phase(ScanPhase::Done, 0, 0);
      return Error::None;
    }
    enter_phase(ScanPhase::SizeGrouping, run_.files.size(), 0);
    team_.emplace(team_size());
#ifdef MORVAST_TEST_HOOKS
    g_last_team_size = team_size();
#endif
    team_->start();  // its threads come up while the sizes are grouped
    group_by_size();
    find_clones();
    MV_TRY(quick_hash());
    if (progress_cancelled(progress_)) return Error::Cancelled;
    copy_clone_digests();
    MV_TRY(full_hash());
    if (progress_cancelled(progress_)) return Error::Cancelled;
    enter_phase(ScanPhase::Grouping, 0, 0);
    copy_clone_digests();
    // The groups are formed at the scan's peak: only the digests and the size order count now.
    release_hash_plan();
    MV_TRY(form_duplicate_groups(run_, candidates_, &runner_));
    // The rest of the scan runs on this thread, but for the folder analysis.
    if (!settings_.analyze_dirs) team_->stop();
    release_list(candidates_);
    const uint64_t now = monotonic_ns();
    run_.counters.scan_time_ns = now > started ? now - started : 0;
    if (settings_.analyze_dirs) MV_TRY(analyse_folders());
    enter_phase(ScanPhase::Done, run_.files.size(), 0);
    return Error::None;
  }

 private:
  void enter_phase(ScanPhase phase, uint64_t total, uint64_t bytes_total) {
    progress_set_phase(progress_, phase, total, bytes_total);
    if (observer_ && observer_->on_phase) observer_->on_phase(observer_->context, phase);
  }

  // No more threads than pieces of work: a file, a 64 MiB segment of a large one, and with
  // the folder analysis a folder. A team of the thread count alone would start thousands of
  // threads for a few files when asked to.
  uint32_t team_size() const {
    const uint64_t limit = default_thread_count(settings_);
    uint64_t work = settings_.analyze_dirs ? walk_.folder_tallies.size() : 0;
    for (const FileRecord& file : run_.files) {
      if (work >= limit) break;
      work += file.size >= kBigFileBytes ? segment_count(file.size) : 1;
    }
    return static_cast<uint32_t>(std::clamp<uint64_t>(work, 1, limit));
  }

  Error walk() {
    WalkConfig& w = walk_;
    w.progress = progress_;
    w.exclude_names = settings_.exclude_names;
    w.threads = default_thread_count(settings_);
    w.include_hidden = settings_.include_hidden;
    w.same_volume = settings_.same_volume;
    w.skip_cachedir_folders = settings_.skip_cachedir_folders;
    w.skip_steam_libraries = settings_.skip_app_libraries;
    w.skip_media_libraries = settings_.skip_app_libraries;
    w.collapse_hard_links = true;
    // Folder digests need every file, every folder and every link as it is on disk.
    w.record_details = settings_.analyze_dirs;
    w.min_size = settings_.analyze_dirs ? 0 : settings_.min_size;
    w.max_size = settings_.analyze_dirs ? 0 : settings_.max_size;
    w.follow_symlinks = !settings_.analyze_dirs && settings_.follow_symlinks;

    MV_TRY_ASSIGN(roots_, prepare_roots(alloc_, given_roots_));
    run_.counters.overlapping_roots = given_roots_.size() - roots_.size();
    MV_TRY_ASSIGN(never_scan_, canonicalize_path_list(alloc_, settings_.never_scan_paths));
    w.never_scan_paths = never_scan_;
    w.never_scan_folders = settings_.never_scan_folders;

    for (std::string_view root : roots_) {
      Error error = walk_root(w, root);
      if (error == Error::Cancelled || error == Error::OutOfMemory) return error;
      if (error != Error::None) ++run_.failed_roots;
    }
    if (progress_cancelled(progress_)) return Error::Cancelled;
    MV_TRY(dedupe_hard_links(w));
    release_list(w.visited_folders);  // only the walk asks which folders it has seen

    run_.files = std::move(w.files);
    run_.path_arenas = take_worker_arenas(w);
    run_.skip_records = std::move(w.skips);
    run_.counters.files_scanned = w.files_counted;
    run_.counters.bytes_scanned = w.bytes_counted;
    run_.counters.excluded_entries = w.excluded_entries;
    return Error::None;
  }

  void group_by_size() {
    ScanCounters& c = run_.counters;
    uint8_t empty_digest[kDigestBytes];
    if (settings_.use_sha256) {
      Sha256Hasher().finalize(empty_digest);
    } else {
      Blake3Hasher().finalize(empty_digest);
    }

    // Sort keys: size above the index bits, so that sorting plain numbers gives each size's
    // files in index order. Sizes too large to fit beside the index share the largest key and
    // are ordered exactly afterwards.
    const uint64_t file_count = run_.files.size();
    const int index_bits = std::bit_width(file_count);
    const uint64_t index_mask = (uint64_t{1} << index_bits) - 1;
    const uint64_t key_size_limit = kU64Max >> index_bits;
    if (settings_.analyze_dirs) set_identities_aside();
    std::pmr::vector<uint64_t> keys(alloc_);
    keys.reserve(file_count);
    bool clone_identities = false;
    for (uint64_t i = 0; i < file_count; ++i) {
      FileRecord& file = run_.files[i];
      clone_identities |= file.identity.clone_identity != 0;
      if (file.is_extra_link) continue;
      if (file.dataless) {
        ++c.dataless_skipped;
        c.dataless_bytes = saturating_add(c.dataless_bytes, file.size);
        continue;
      }
      if (file.size == 0) {
        ++c.empty_files;
        // Folder digests count empty files; they never form groups.
        if (settings_.analyze_dirs) {
          std::memcpy(file.digest, empty_digest, kDigestBytes);
          file.has_digest = true;
        }
        continue;
      }
      keys.push_back(std::min(file.size, key_size_limit) << index_bits | i);
    }
    // Without folder analysis no digest has been written over an identity yet.
    if (clone_identities && run_.identities.empty()) set_identities_aside();
    sort_size_keys(keys, index_bits);
    const std::span<const FileRecord> files = run_.files;
    auto size_at = [&](size_t k) { return files[keys[k] & index_mask].size; };
    auto huge = std::lower_bound(keys.begin(), keys.end(), key_size_limit << index_bits);
    std::sort(huge, keys.end(), [&](uint64_t a, uint64_t b) {
      const uint64_t sa = files[a & index_mask].size;
      const uint64_t sb = files[b & index_mask].size;
      return sa != sb ? sa < sb : a < b;
    });

    // Runs of one size: each run of two or more joins the candidates, as plain indices.
    size_t entry_count = 0;
    size_t candidate_count = 0;
    for (size_t start = 0, end = 0; start < keys.size(); start = end) {
      end = start + 1;
      while (end < keys.size() && size_at(end) == size_at(start)) ++end;
      entry_count += end - start > 1;
      candidate_count += end - start > 1 ? end - start : 0;
    }
    entries_.reserve(entry_count);
    candidates_.reserve(candidate_count);
    for (size_t start = 0, end = 0; start < keys.size(); start = end) {
      const uint64_t size = size_at(start);
      end = start + 1;
      while (end < keys.size() && size_at(end) == size) ++end;
      if (end - start == 1) {
        ++c.unique_size_files;
        continue;
      }
      SizeEntry entry{size, candidates_.size(), 0};
      for (size_t k = start; k < end; ++k) {
        candidates_.push_back(static_cast<uint32_t>(keys[k] & index_mask));
      }
      entry.end = candidates_.size();
      entries_.push_back(entry);
    }
    c.size_groups = entries_.size();
    c.candidate_files = candidates_.size();
  }

  // Sorts keys made in ascending index order by their size bits, digit by digit from the
  // lowest: each pass keeps the order of equal digits, so equal sizes stay in index order,
  // as a sort of the whole keys would give them. Cheaper than comparison sorting here, and
  // passes above the largest size are left out.
  void sort_size_keys(std::pmr::vector<uint64_t>& keys, int index_bits) {
    constexpr int kDigitBits = 11;
    constexpr size_t kBuckets = size_t{1} << kDigitBits;
    uint64_t largest = 0;
    for (uint64_t key : keys) largest = std::max(largest, key);
    const int top = std::bit_width(largest);
    if (top <= index_bits) return;
    std::pmr::vector<uint64_t> other(keys.size(), alloc_);
    std::pmr::vector<size_t> place(kBuckets, alloc_);
    for (int shift = index_bits; shift < top; shift += kDigitBits) {
      std::fill(place.begin(), place.end(), 0);
      for (uint64_t key : keys) ++place[(key >> shift) & (kBuckets - 1)];
      size_t at = 0;
      for (size_t& p : place) at += std::exchange(p, at);
      for (uint64_t key : keys) other[place[(key >> shift) & (kBuckets - 1)]++] = key;
      keys.swap(other);
    }
  }

  // Before any digest is written over the records' identities. First touches of fresh pages
  // cost more than the copy, so they and the copy are shared out to the team.
  void set_identities_aside() {
    const size_t n = run_.files.size();
    reserve_huge(run_.identities, n);
    const uint32_t slices = n < kParallelCopyFiles ? 1 : team_->size();
    auto in_slices = [&](auto&& copy) {
      std::atomic<uint32_t> next{0};
      // Slices are taken, not assigned, so that the threads that do start copy all of them.
      runner_(slices, [&](uint32_t) {
        for (uint32_t k; (k = next.fetch_add(1)) < slices;) {
          copy(n * k / slices, n * (k + 1) / slices);
        }
      });
    };
    FileIdentity* room = run_.identities.data();
    in_slices([&](size_t from, size_t to) {
      std::memset(static_cast<void*>(room + from), 0, (to - from) * sizeof(FileIdentity));
    });
    run_.identities.resize(n);  // within the room: nothing moves
    in_slices([&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) room[i] = run_.files[i].identity;
    });
  }

  // Files that share storage with an earlier candidate take its digests instead of being
  // read. The walker records no clone identity on this platform, so this finds none there.
  void find_clones() {
    if (run_.identities.empty()) return;  // no file has a clone identity
    struct Key {
      uint64_t device;
      uint64_t identity;
      bool operator==(const Key&) const = default;
    };
    struct KeyHash {
      size_t operator()(const Key& k) const { return dev_ino_hash(k.device, k.identity); }
    };
    std::pmr::unordered_map<Key, uint64_t, KeyHash> first_of(alloc_);
    for (uint32_t index : candidates_) {
      const FileIdentity& identity = run_.identities[index];
      if (identity.clone_identity == 0) continue;
      auto [it, inserted] =
          first_of.try_emplace(Key{identity.device, identity.clone_identity}, index);
      if (inserted) continue;
      clone_sources_.push_back({index, it->second});
      run_.files[index].clone_skip = true;
      ++run_.counters.clone_hash_skips;
    }
  }

  void copy_clone_digests() {
    for (const auto& [clone, source] : clone_sources_) {
      FileRecord& file = run_.files[clone];
      const FileRecord& from = run_.files[source];
      file.has_quick_digest = from.has_quick_digest;
      std::memcpy(file.digest, from.digest, kDigestBytes);
      file.has_digest = from.has_digest;
    }
  }

  void release_hash_plan() {
    release_list(entries_);
    release_list(jobs_);
    release_list(job_marks_);
    release_list(big_members_);
    release_list(big_ranges_);
  }

  uint64_t quick_threshold() const {
    return std::max(settings_.quick_hash_min_size, kQuickThresholdFloor);
  }

  std::span<uint32_t> files_of(const SizeEntry& entry) {
    return std::span<uint32_t>(candidates_).subspan(entry.begin, entry.count());
  }

  void mark_job(uint64_t file) {
    job_marks_[file >> 6] |= uint64_t{1} << (file & 63);
    ++marked_jobs_;
  }

  // The marked files become the job list in file order, which is walk order and keeps the
  // files of one folder together for the batches; the marks are cleared for the next pass.
  void take_marked_jobs(bool quick) {
    jobs_.clear();
    jobs_.reserve(marked_jobs_);
    for (size_t w = 0; w < job_marks_.size(); ++w) {
      for (uint64_t bits = std::exchange(job_marks_[w], 0); bits != 0; bits &= bits - 1) {
        jobs_.push_back({static_cast<uint32_t>(w * 64 + std::countr_zero(bits)), quick});
      }
    }
    marked_jobs_ = 0;
  }

  void fill_hash_pool(HashPool& pool) {
    pool.files = run_.files;
    pool.jobs = jobs_;
    pool.progress = progress_;
    pool.threads = default_thread_count(settings_);
    pool.use_sha256 = settings_.use_sha256;
    pool.follow_symlinks = walk_.follow_symlinks;
    pool.runner = &runner_;
  }

  Error run_digest_jobs() {
    if (jobs_.empty()) return Error::None;
    HashPool pool(alloc_);
    fill_hash_pool(pool);
    return hash_in_dir_batches(pool);
  }

  Error quick_hash() {
    job_marks_.assign((run_.files.size() + 63) / 64, 0);
    uint64_t bytes = 0;
    for (const SizeEntry& entry : entries_) {
      if (entry.size <= quick_threshold()) continue;
      for (uint64_t index : files_of(entry)) {
        if (run_.files[index].clone_skip) continue;
        mark_job(index);
        bytes = saturating_add(bytes, quick_job_bytes(entry.size));
      }
    }
    take_marked_jobs(true);
    run_.counters.quick_hash_jobs = jobs_.size();
    enter_phase(ScanPhase::QuickHash, jobs_.size(), bytes);
    return run_digest_jobs();
  }

  // Splits every size entry into runs of one quick digest (files without one share the
  // all-zero key) and sends each run of two or more to the full digest: big files of a run
  // as one group for the piecewise pools, the others as single jobs.
  void plan_full_hash(uint64_t& bytes) {
    static constexpr uint8_t kNoQuick[kDigestBytes] = {};
    std::span<const FileRecord> files = run_.files;
    auto key = [&](uint64_t i) {
      return files[i].has_quick_digest ? files[i].digest : kNoQuick;
    };
    for (const SizeEntry& entry : entries_) {
      std::span<uint32_t> members = files_of(entry);
      if (entry.size > quick_threshold()) {
        std::sort(members.begin(), members.end(), [&](uint64_t a, uint64_t b) {
          int order = std::memcmp(key(a), key(b), kDigestBytes);
          return order != 0 ? order < 0 : a < b;
        });
      }
      for (size_t start = 0; start < members.size();) {
        size_t end = start + 1;
        while (end < members.size() &&
               std::memcmp(key(members[start]), key(members[end]), kDigestBytes) == 0) {
          ++end;
        }
        plan_sub_group(entry.size, members.subspan(start, end - start), bytes);
        start = end;
      }
    }
  }

  void plan_sub_group(uint64_t size, std::span<const uint32_t> sub_group, uint64_t& bytes) {
    if (sub_group.size() < 2) return;
    const std::span<const FileRecord> files = run_.files;
    const auto hashed = std::count_if(sub_group.begin(), sub_group.end(),
                                      [&](uint64_t i) { return !files[i].clone_skip; });
    const bool big = size >= kBigFileBytes && hashed >= 2;
    const uint64_t first = big_members_.size();
    for (uint64_t index : sub_group) {
      if (files[index].clone_skip) continue;
      if (big) {
        big_members_.push_back(index);
      } else {
        mark_job(index);
      }
      bytes = saturating_add(bytes, full_job_bytes(files[index]));
    }
    if (big) big_ranges_.push_back({first, big_members_.size()});
  }

  // The quick digests have done their work once the full pass is planned: the field goes
  // back to "no digest" before the full digests are written into it.
  void forget_quick_digests() {
    for (const SizeEntry& entry : entries_) {
      if (entry.size <= quick_threshold()) continue;
      for (uint64_t index : files_of(entry)) {
        FileRecord& file = run_.files[index];
        std::memset(file.digest, 0, kDigestBytes);
      }
    }
  }

  Error full_hash() {
    uint64_t bytes = 0;
    plan_full_hash(bytes);
    take_marked_jobs(false);
    forget_quick_digests();
    run_.counters.full_hash_jobs = jobs_.size() + big_members_.size();
    enter_phase(ScanPhase::FullHash, run_.counters.full_hash_jobs, bytes);
    if (big_ranges_.empty()) return run_digest_jobs();
    return hash_with_big_groups();
  }

  // The big groups' pieces go first, on the workers that then take the folder batches: a
  // thread without a piece hashes small files meanwhile, and no large file is left for the
  // end with the other threads idle.
  Error hash_with_big_groups() {
    std::pmr::vector<std::span<const uint64_t>> groups(alloc_);
    groups.reserve(big_ranges_.size());
    for (const BigRange& r : big_ranges_) {
      groups.push_back(std::span<const uint64_t>(big_members_).subspan(r.begin, r.end - r.begin));
    }
    HashPool batches(alloc_);
    fill_hash_pool(batches);
    LeadWork lead;
    if (settings_.use_sha256) {
      GroupPool pool;
      pool.files = run_.files;
      pool.groups = groups;
      pool.progress = progress_;
      pool.allocator = alloc_;
      pool.follow_symlinks = walk_.follow_symlinks;
      lead.run = [&pool](uint32_t worker) { sha256_group_worker(pool, worker); };
      lead.jobs = groups.size();
      MV_TRY(hash_in_dir_batches(batches, lead));
      return pool.failed.load(std::memory_order_acquire) ? pool.first_error : Error::None;
    }
    SegmentPool pool;
    MV_TRY(prepare_segment_pool(pool, run_.files, groups, progress_, walk_.follow_symlinks));
    lead.run = [&pool](uint32_t worker) { blake3_segment_worker(pool, worker); };
    lead.jobs = pool.jobs.size();
    return hash_in_dir_batches(batches, lead);
  }

  Error analyse_folders() {
    DirAnalysisLimits limits;
    limits.skip_records = run_.skip_records;
    limits.threads = team_->size();
    limits.runner = &runner_;
    MV_TRY_ASSIGN(run_.dir_analysis,
                  directory_analysis(alloc_, run_.files, run_.identities, walk_.folder_tallies,
                                     walk_.links, settings_.use_sha256, limits));
    team_->stop();
    run_.dir_analysis_present = true;
    return Error::None;
  }

  ScanRun& run_;
  const ScanSettings& settings_;
  Allocator* alloc_;
  ProgressBlock* progress_;
  std::span<const std::string_view> given_roots_;
  const PhaseObserver* observer_;
  WalkConfig walk_;
  StringList roots_;
  StringList never_scan_;
  // The files of every size entry, entry by entry: records refer to one another by 32-bit
  // indices.
  std::pmr::vector<uint32_t> candidates_;
  std::pmr::vector<SizeEntry> entries_;    // sizes shared by two or more files
  std::pmr::vector<DigestJob> jobs_;
  std::pmr::vector<uint64_t> job_marks_;  // one bit per file: a job of the coming pass
  uint64_t marked_jobs_ = 0;
  std::pmr::vector<uint64_t> big_members_;
  std::pmr::vector<BigRange> big_ranges_;
  std::pmr::vector<std::pair<uint64_t, uint64_t>> clone_sources_;  // (clone, file it copies)
  std::optional<WorkerTeam> team_;  // sized once the walk has told how much work there is
  const PoolRunner runner_;         // runs a pass on team_
};

}  // namespace

#ifdef MORVAST_TEST_HOOKS
uint32_t test_last_team_size() { return g_last_team_size.load(); }
#endif

uint32_t default_thread_count(const ScanSettings& settings) {
  return resolve_thread_count(settings.threads);
}

Result<StringList> prepare_roots(Allocator* alloc, std::span<const std::string_view> roots) {
  StringList canonical(alloc);  // empty view: no canonical form
  StringList kept(alloc);
  std::pmr::vector<uint8_t> keep(alloc);
  auto fail = [&](Error error) {
    free_string_list(canonical);
    free_string_list(kept);
    return error;
  };
  try {
    canonical.reserve(roots.size());
    kept.reserve(roots.size());
    keep.resize(roots.size());
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  for (std::string_view root : roots) {
    Result<std::optional<std::string_view>> c = canonicalize_path(alloc, root);
    if (!c) return fail(c.error());
    canonical.push_back(c->value_or(std::string_view()));
  }
  for (size_t i = 0; i < roots.size(); ++i) {
    const std::string_view c = canonical[i];
    bool dropped = false;
    for (size_t j = 0; j < roots.size() && !c.empty() && !dropped; ++j) {
      const std::string_view other = canonical[j];
      if (j == i || other.empty()) continue;
      // The first of several equal roots stays; one inside another goes, whichever is first.
      dropped = (j < i && other == c) || path_is_strictly_under(c, other);
    }
    keep[i] = !dropped;
  }
  // Every decision is made: a kept canonical text can now move to `kept`, leaving an empty
  // view behind so that it is freed once.
  for (size_t i = 0; i < roots.size(); ++i) {
    if (!keep[i]) continue;
    if (!canonical[i].empty()) {
      kept.push_back(std::exchange(canonical[i], std::string_view()));
      continue;
    }
    Result<std::string_view> copy = copy_bytes(alloc, roots[i]);
    if (!copy) return fail(copy.error());
    kept.push_back(*copy);
  }
  free_string_list(canonical);
  return kept;
}

Error run_duplicate_scan(ScanRun& run, std::span<const std::string_view> roots,
                         const PhaseObserver* observer) {
  try {
    Scan scan(run, roots, observer);
    return scan.run();
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

}  // namespace mv

// Times a permanent duplicate deletion over a 10 GiB duplicate set in the page cache: 4 groups
// of two 1 GiB copies and 512 groups of two 2 MiB copies, each copy holding random bytes.
// Deleting one copy of each group re-reads both, so the deletion re-hashes the whole 10 GiB
// before it unlinks the 516 targets. Each run prints, with wall and CPU time and the rate over
// the set:
//  - the re-hash alone: the rehash pool over the chunks the deletion forms, each survivor and
//    target of a chunk at once, as the deletion does before checking the chunk's groups;
//  - the whole deletion (mv_delete_duplicates through the C interface, as the application
//    calls it), which adds the checks and the unlinks (freeing 5 GiB of cached pages costs
//    the kernel about a second);
// next to `b3sum --num-threads N` over the same files, N being the processors of the affinity
// mask.
//
//   dup_delete_bench [FOLDER [REPEATS]]
//   dup_delete_bench --folders [COUNT [REPEATS]]
//   dup_delete_bench --small-files [COUNT [REPEATS]]
//
// After the runs, a permanent folder deletion (mv_delete_folders) of 10,000 folders, each with
// an identical keeper, is timed REPEATS times; --folders runs that case alone, COUNT folders, in
// TMPDIR.
// --small-files deletes one copy of each of COUNT (100,000) groups of two small files for good,
// in TMPDIR: a job whose cost is per file rather than per byte.
// --trash-set moves to the Trash one folder of COUNT (100,000) small files whose identical
// keeper holds a copy of each, in TMPDIR: the Trash's check of every file's copy.
// --unscanned-set moves to the Trash, and in turn deletes for good, one folder of COUNT
// (10,000) files of 64 KiB that the results hold no record of, as under a never-scan name,
// with an identical keeper, in TMPDIR: the Trash reads every file beside its copy, as the
// permanent deletion compares the two folders.
// Any other option, a count that is not a whole number from 1 up, or more arguments print the
// usage and write nothing; --help prints it too.
//
// Run it as `taskset -c 0-7 build/release/bench/dup_delete_bench` for a mask of 8 CPUs. A
// FOLDER that holds the set of an earlier run is used as it is (writing 10 GiB takes a while);
// one that does not is filled and kept. Without FOLDER the set goes to TMPDIR (or /tmp) and is
// removed at the end. Between runs the deleted copies are copied back from their survivors and
// written to disk, and each run first reads the whole set once untimed.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mv.h"
#include "query/duplicate_delete.h"
#include "scan/rehash_pool.h"
#include "bench_support.h"

extern char** environ;

namespace {

constexpr int kLargeGroups = 4;
constexpr uint64_t kLargeBytes = uint64_t{1} << 30;
constexpr int kSmallGroups = 512;
constexpr uint64_t kSmallBytes = uint64_t{2} << 20;
constexpr int64_t kOldest = 1600000000;
constexpr int kFolderPairs = 10000;
constexpr int kSmallFiles = 100000;
constexpr int kUnscannedFiles = 10000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "dup_delete_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Group {
  uint64_t size;
  std::string copies[2];  // the survivor first: it is the older one
};

std::vector<Group> layout(const std::string& folder) {
  std::vector<Group> groups;
  for (int g = 0; g < kLargeGroups + kSmallGroups; ++g) {
    Group group{g < kLargeGroups ? kLargeBytes : kSmallBytes, {}};
    for (int c = 0; c < 2; ++c) {
      group.copies[c] = folder + "/" + (c == 0 ? "kept" : "copies") + "/" + std::to_string(g);
    }
    groups.push_back(group);
  }
  return groups;
}

void set_mtime(const std::string& path, int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fail("cannot set the time of " + path);
}

void write_random_file(const std::string& path, uint64_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create " + path);
  for (uint64_t done = 0; done < size;) {
    for (uint64_t& word : block) word = rng();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size() * 8));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) fail("cannot write " + path);
    done += n;
  }
  ::close(fd);
}

// The copy of a group, copied from its survivor inside the kernel.
void copy_back(const Group& group) {
  const int in = ::open(group.copies[0].c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(group.copies[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) fail("cannot copy " + group.copies[0]);
  for (uint64_t done = 0; done < group.size;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, group.size - done, 0);
    if (n <= 0) fail("cannot copy " + group.copies[0]);
    done += static_cast<uint64_t>(n);
  }
  ::close(in);
  ::close(out);
  set_mtime(group.copies[1], kOldest + 1);
}

std::string digest_hex(const std::string& path) {
  uint8_t digest[32];
  if (mv_hash_file(path.c_str(), 0, digest) != 0) fail("cannot hash " + path);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

void write_fixture(const std::string& description, const std::string& store) {
  const std::string command = std::string(MVSTORE_PATH) + " write-fixture - '" + store + "'";
  FILE* pipe = ::popen(command.c_str(), "w");
  if (pipe == nullptr) fail("cannot run mvstore");
  const bool written =
      std::fwrite(description.data(), 1, description.size(), pipe) == description.size();
  if (::pclose(pipe) != 0 || !written) fail("mvstore write-fixture failed");
}

void write_set(const std::string& folder, const std::vector<Group>& groups) {
  std::filesystem::create_directories(folder + "/kept");
  std::filesystem::create_directories(folder + "/copies");
  std::string description = "{\"groups\":[";
  for (size_t g = 0; g < groups.size(); ++g) {
    write_random_file(groups[g].copies[0], groups[g].size, g + 1);
    set_mtime(groups[g].copies[0], kOldest);
    copy_back(groups[g]);
    description += std::string(g ? "," : "") + "{\"size\":" + std::to_string(groups[g].size) +
                   ",\"digest\":\"" + digest_hex(groups[g].copies[0]) + "\",\"members\":[";
    for (int c = 0; c < 2; ++c) {
      description += std::string(c ? "," : "") + "{\"path\":\"" + groups[g].copies[c] +
                     "\",\"mtime\":" + std::to_string(kOldest + c) + "}";
    }
    description += "]}";
  }
  description += "]}";
  write_fixture(description, folder + "/store.mvs");
}

bool set_is_there(const std::string& folder, const std::vector<Group>& groups) {
  struct stat st {};
  if (::stat((folder + "/store.mvs").c_str(), &st) != 0) return false;
  for (const Group& g : groups) {
    for (const std::string& copy : g.copies) {
      if (::stat(copy.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != g.size) {
        return false;
      }
    }
  }
  return true;
}

// Wall milliseconds of b3sum over every file of the set.
double time_b3sum(const std::vector<Group>& groups, int threads) {
  std::vector<std::string> args = {"b3sum", "--no-names", "--num-threads",
                                   std::to_string(threads)};
  for (const Group& g : groups) args.insert(args.end(), {g.copies[0], g.copies[1]});
  return time_program(std::move(args));
}

struct Timed {
  double wall_ms;
  double cpu_ms;
};

// The deletion's pre-hash of every chunk of the plan that deletes the second copy of each
// group, in stored order.
Timed time_rehash(const std::vector<Group>& groups) {
  std::vector<mv::DeletionPlanEntry> plan;
  for (size_t g = 0; g < groups.size(); ++g) {
    plan.push_back({g, 1, static_cast<uint32_t>(g), groups[g].size});
  }
  const double wall = now_ms(CLOCK_MONOTONIC);
  const double cpu = now_ms(CLOCK_PROCESS_CPUTIME_ID);
  for (size_t start = 0; start < plan.size();) {
    const size_t end = mv::chunk_end(plan, start);
    std::vector<mv::HashJob> jobs;
    for (size_t e = start; e < end; ++e) {
      for (const std::string& copy : groups[e].copies) {
        mv::HashJob& job = jobs.emplace_back();
        job.path = copy;
        job.size = groups[e].size;
      }
    }
    if (mv::rehash_files(jobs, nullptr) != mv::Error::None) fail("re-hash failed");
    for (const mv::HashJob& job : jobs) {
      if (job.state != 1) fail("re-hash failed for " + std::string(job.path));
    }
    start = end;
  }
  return {now_ms(CLOCK_MONOTONIC) - wall, now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu};
}

void print_line(const std::string& what, const Timed& t, uint64_t bytes) {
  std::printf("%-36s %9.0f ms wall %9.0f ms cpu %7.2f GB/s\n", what.c_str(), t.wall_ms,
              t.cpu_ms, bytes / t.wall_ms / 1e6);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int processors() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  return sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : 0;
}

using OpenStore = std::unique_ptr<MvStoreHandle, decltype(&mv_store_close)>;

// The store in `base`, opened with `base` as its root as the first open after a scan. The store
// is not written anew between runs, so the journal of the last run names it and an open would
// take it in.
OpenStore open_as_after_scan(const std::string& base) {
  ::unlink((base + "/store.removed.json").c_str());
  const std::string roots = "[\"" + base + "\"]";
  OpenStore store(mv_store_open((base + "/store.mvs").c_str(), roots.c_str()), &mv_store_close);
  if (store == nullptr) fail("cannot open " + base + "/store.mvs");
  return store;
}

// Ends the benchmark unless the job's `report` says it deleted `count` items.
void expect_deleted(MvStoreHandle* store, const char* report, size_t count) {
  if (report == nullptr) fail(std::string("delete failed: ") + mv_last_error(store));
  const std::string expected = "{\"deleted\":" + std::to_string(count) + ",";
  if (std::strncmp(report, expected.c_str(), expected.size()) != 0) {
    fail(std::string("unexpected report ") + report);
  }
}

// `repeats` runs of a permanent deletion job on the store in `base`, opened afresh with `base`
// as its root for each, which must delete `count` items; `restore` puts them back after each
// run. The wall times.
std::vector<double> time_deletions(const std::string& base, int count, int repeats,
                                   const std::string& label,
                                   const std::function<const char*(MvStoreHandle*)>& job,
                                   const std::function<void()>& restore) {
  std::vector<double> walls;
  for (int run = 0; run < repeats; ++run) {
    const OpenStore store = open_as_after_scan(base);
    const double wall = now_ms(CLOCK_MONOTONIC);
    const double cpu = now_ms(CLOCK_PROCESS_CPUTIME_ID);
    const char* report = job(store.get());
    const Timed whole{now_ms(CLOCK_MONOTONIC) - wall, now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu};
    expect_deleted(store.get(), report, static_cast<size_t>(count));
    std::printf("%-36s %9.0f ms wall %9.0f ms cpu\n", (label + std::to_string(run + 1)).c_str(),
                whole.wall_ms, whole.cpu_ms);
    walls.push_back(whole.wall_ms);
    restore();
  }
  return walls;
}

// `count` folders del/N, each holding one small file, deleted for good with keep/N, an
// identical copy, as their keeper: the comparison of two tiny trees is cheap, so the figure
// shows what the job spends per folder around it.
void write_folder_pairs(const std::string& base, int count) {
  for (int i = 0; i < count; ++i) {
    for (const char* side : {"/del/", "/keep/"}) {
      const std::string dir = base + side + std::to_string(i);
      std::filesystem::create_directories(dir);
      const int fd = ::open((dir + "/f").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const std::string content = "folder " + std::to_string(i);
      if (fd < 0 || ::write(fd, content.data(), content.size()) != ssize_t(content.size())) {
        fail("cannot write " + dir);
      }
      ::close(fd);
    }
  }
}

void time_folder_deletion(const std::string& folder, int count, int repeats) {
  const std::string base = folder + "/folder-pairs";
  std::string description = "{\"dir_analysis\":{\"sets\":[";
  std::string request = "[";
  for (int i = 0; i < count; ++i) {
    const std::string del = base + "/del/" + std::to_string(i);
    const std::string keep = base + "/keep/" + std::to_string(i);
    description += std::string(i ? "," : "") + "{\"digest\":\"" + std::string(64, '0') +
                   "\",\"file_count\":1,\"bytes\":1,\"folders\":[{\"path\":\"" + del +
                   "\"},{\"path\":\"" + keep + "\"}]}";
    request += std::string(i ? "," : "") + "{\"path\":\"" + del + "\",\"keepers\":[\"" + keep +
               "\"],\"bytes\":1}";
  }
  description += "]}}";
  request += "]";
  std::filesystem::create_directories(base);
  write_folder_pairs(base, count);
  write_fixture(description, base + "/store.mvs");
  const std::vector<double> walls = time_deletions(
      base, count, repeats, "mv_delete_folders, " + std::to_string(count) + " folders ",
      [&](MvStoreHandle* store) {
        return mv_delete_folders(store, request.c_str(), 0, nullptr, nullptr);
      },
      [&] { write_folder_pairs(base, count); });
  std::printf("median folder deletion: %.0f ms for %d folders\n", median(walls), count);
  std::filesystem::remove_all(base);
}

// A folder `del` and its identical keeper `keep` below `base`, one identical set in a store
// written after the duplicate groups the caller describes, and a Trash of the folder that
// renames it aside; put_back renames it back.
struct SetTrash {
  explicit SetTrash(const std::string& folder)
      : base(folder), del(folder + "/del"), keep(folder + "/keep"), aside(folder + "/trashed") {
    request = "[{\"path\":\"" + del + "\",\"keepers\":[\"" + keep + "\"],\"bytes\":1}]";
  }

  // `groups` is the store description's "groups" array, or empty; `folder_fields` follows each
  // folder's path in the set.
  void write_store(const std::string& groups, int files, uint64_t bytes,
                   const std::string& folder_fields) const {
    std::string description = "{" + (groups.empty() ? "" : "\"groups\":" + groups + ",") +
                              "\"dir_analysis\":{\"sets\":[{\"digest\":\"" +
                              std::string(64, '0') + "\",\"file_count\":" +
                              std::to_string(files) + ",\"bytes\":" + std::to_string(bytes) +
                              ",\"folders\":[";
    for (const std::string& side : {del, keep}) {
      description +=
          std::string(side == del ? "" : ",") + "{\"path\":\"" + side + "\"" + folder_fields + "}";
    }
    description += "]}]}}";
    write_fixture(description, base + "/store.mvs");
  }

  const char* trash(MvStoreHandle* store) {
    const TrashCallback rename_aside = [](void* to, const char* const* paths, size_t, char*,
                                          size_t) {
      return ::rename(paths[0], static_cast<const std::string*>(to)->c_str()) == 0 ? 0 : -1;
    };
    return mv_delete_folders(store, request.c_str(), 1, rename_aside, &aside);
  }

  void put_back() const {
    if (::rename(aside.c_str(), del.c_str()) != 0) fail("cannot put back " + del);
  }

  std::string base, del, keep, aside, request;
};

// One folder of `count` small files, in folders of 1,000, moved to the Trash with its identical
// keeper: each file a duplicate group of its two copies, so the figure shows the Trash's check
// that every file still has its copy (a walk of both folders and one pass over the members).
// The Trash only renames the folder aside, and the restore renames it back.
void time_set_trash(const std::string& folder, int count, int repeats) {
  SetTrash set(folder + "/trash-set");
  const std::string& del = set.del;
  const std::string& keep = set.keep;
  std::string groups = "[";
  uint64_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = "/" + std::to_string(i / 1000) + "/f" + std::to_string(i);
    const std::string content = "trash set file " + std::to_string(i);
    for (const std::string& side : {del, keep}) {
      std::filesystem::create_directories(side + "/" + std::to_string(i / 1000));
      const int fd =
          ::open((side + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, content.data(), content.size()) != ssize_t(content.size())) {
        fail("cannot write " + side + name);
      }
      ::close(fd);
      set_mtime(side + name, kOldest);
    }
    bytes += content.size();
    char digest[65];
    std::snprintf(digest, sizeof digest, "%064x", i + 1);
    groups += std::string(i ? "," : "") + "{\"size\":" + std::to_string(content.size()) +
              ",\"digest\":\"" + digest + "\",\"members\":[{\"path\":\"" + del + name +
              "\",\"mtime\":" + std::to_string(kOldest) + "},{\"path\":\"" + keep + name +
              "\",\"mtime\":" + std::to_string(kOldest) + "}]}";
  }
  groups += "]";
  set.write_store(groups, count, bytes, ",\"newest_mtime\":" + std::to_string(kOldest));
  const std::vector<double> walls = time_deletions(
      set.base, 1, repeats, "Trash of one set, " + std::to_string(count) + " files ",
      [&](MvStoreHandle* store) { return set.trash(store); }, [&] { set.put_back(); });
  std::printf("median Trash of one set: %.0f ms for %d files\n", median(walls), count);
  std::filesystem::remove_all(set.base);
}

// `count` files of 64 KiB in folders of 1,000, below `side`.
void write_unscanned_files(const std::string& side, int count) {
  std::string content(64 * 1024, '.');
  for (int i = 0; i < count; ++i) {
    const std::string dir = side + "/unscanned/" + std::to_string(i / 1000);
    std::filesystem::create_directories(dir);
    const std::string head = "unscanned file " + std::to_string(i) + " ";
    content.replace(0, head.size(), head);
    const std::string path = dir + "/f" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != ssize_t(content.size())) {
      fail("cannot write " + path);
    }
    ::close(fd);
  }
}

// One folder of `count` files the results keep no record of, and its identical keeper: the
// Trash, which must read every file beside its copy, timed beside the permanent deletion of
// the same folder, alternated, after an untimed Trash that brings both into the page cache.
void time_unscanned_set(const std::string& folder, int count, int repeats) {
  SetTrash set(folder + "/unscanned-set");
  for (const std::string& side : {set.del, set.keep}) write_unscanned_files(side, count);
  set.write_store("", count, uint64_t(count) * 64 * 1024, "");
  const std::string& base = set.base;
  const auto trash = [&](MvStoreHandle* store) { return set.trash(store); };
  const auto put_back = [&] { set.put_back(); };
  time_deletions(base, 1, 1, "warm-up Trash ", trash, put_back);
  std::vector<double> trash_walls;
  std::vector<double> permanent_walls;
  for (int run = 0; run < repeats; ++run) {
    const std::vector<double> t = time_deletions(
        base, 1, 1, "Trash of " + std::to_string(count) + " unscanned files ", trash, put_back);
    trash_walls.push_back(t[0]);
    const std::vector<double> p = time_deletions(
        base, 1, 1, "permanent, " + std::to_string(count) + " unscanned files ",
        [&](MvStoreHandle* store) {
          return mv_delete_folders(store, set.request.c_str(), 0, nullptr, nullptr);
        },
        [&] { write_unscanned_files(set.del, count); });
    permanent_walls.push_back(p[0]);
  }
  const double trashed = median(trash_walls);
  const double deleted = median(permanent_walls);
  std::printf("median Trash of the unscanned set: %.0f ms, its permanent deletion: %.0f ms "
              "(%.2fx)\n",
              trashed, deleted, trashed / deleted);
  std::filesystem::remove_all(base);
}

// `count` groups of two small files deleted for good, one copy each: the re-hash is cheap, so
// the figure shows what the job spends per file around it (checks, unlinks, the journal).
void time_small_file_deletion(const std::string& folder, int count, int repeats) {
  const std::string base = folder + "/small-files";
  std::filesystem::create_directories(base + "/kept");
  std::filesystem::create_directories(base + "/copies");
  std::vector<Group> groups;
  std::string description = "{\"groups\":[";
  for (int g = 0; g < count; ++g) {
    const std::string name = std::to_string(g);
    Group group{0, {base + "/kept/" + name, base + "/copies/" + name}};
    const std::string content = "small file " + name + std::string(64, '.');
    group.size = content.size();
    const int fd = ::open(group.copies[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != ssize_t(content.size())) {
      fail("cannot write " + group.copies[0]);
    }
    ::close(fd);
    set_mtime(group.copies[0], kOldest);
    copy_back(group);
    description += std::string(g ? "," : "") + "{\"size\":" + std::to_string(group.size) +
                   ",\"digest\":\"" + digest_hex(group.copies[0]) + "\",\"members\":[";
    for (int c = 0; c < 2; ++c) {
      description += std::string(c ? "," : "") + "{\"path\":\"" + group.copies[c] +
                     "\",\"mtime\":" + std::to_string(kOldest + c) + "}";
    }
    description += "]}";
    groups.push_back(std::move(group));
  }
  description += "]}";
  write_fixture(description, base + "/store.mvs");
  const std::vector<double> walls = time_deletions(
      base, count, repeats, "small files, " + std::to_string(count) + " deleted ",
      [](MvStoreHandle* store) {
        return mv_delete_duplicates(store, "{\"rule\":{}}", 0, nullptr, nullptr);
      },
      [&] {
        for (const Group& g : groups) copy_back(g);
      });
  std::printf("median small-file deletion: %.0f ms for %d files\n", median(walls), count);
  std::filesystem::remove_all(base);
}

constexpr const char* kUsage =
    "usage: dup_delete_bench [FOLDER [REPEATS]]\n"
    "       dup_delete_bench --folders [COUNT [REPEATS]]\n"
    "       dup_delete_bench --small-files [COUNT [REPEATS]]\n"
    "       dup_delete_bench --trash-set [COUNT [REPEATS]]\n"
    "       dup_delete_bench --unscanned-set [COUNT [REPEATS]]\n";

struct Mode {
  const char* flag;
  int count;
  void (*time)(const std::string&, int, int);
};

constexpr Mode kModes[] = {{"--small-files", kSmallFiles, time_small_file_deletion},
                           {"--folders", kFolderPairs, time_folder_deletion},
                           {"--trash-set", kSmallFiles, time_set_trash},
                           {"--unscanned-set", kUnscannedFiles, time_unscanned_set}};

// A whole number from 1 up, or 0 for any other text.
int positive_number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || n < 1 || n > INT_MAX) return 0;
  return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const Mode* mode = nullptr;
  for (const Mode& m : kModes) {
    if (argc > 1 && std::strcmp(argv[1], m.flag) == 0) mode = &m;
  }
  // Anything not understood writes nothing: a mistyped option would otherwise name the folder
  // that receives 10 GiB.
  std::string refused;
  if (mode == nullptr && argc > 1 && argv[1][0] == '-') {
    refused = std::string("unknown option ") + argv[1];
  } else if (mode == nullptr && argc > 1 && argv[1][0] == '\0') {
    refused = "an empty FOLDER";
  } else if (argc > (mode != nullptr ? 4 : 3)) {
    refused = "too many arguments";
  }
  std::vector<int> numbers;
  for (int i = 2; refused.empty() && i < argc; ++i) {
    numbers.push_back(positive_number(argv[i]));
    if (numbers.back() == 0) refused = std::string("not a count: ") + argv[i];
  }
  if (!refused.empty()) {
    std::fprintf(stderr, "dup_delete_bench: %s\n%s", refused.c_str(), kUsage);
    return 2;
  }
  const auto number = [&](size_t i, int otherwise) {
    return i < numbers.size() ? numbers[i] : otherwise;
  };

  if (mode != nullptr) {
    const auto [folder, remove_after] = scratch_path(nullptr, "dup_delete_bench");
    mode->time(folder, number(0, mode->count), number(1, 3));
    if (remove_after) std::filesystem::remove_all(folder);
    return 0;
  }
  const auto [folder, remove_after] =
      scratch_path(argc > 1 ? argv[1] : nullptr, "dup_delete_bench");
  const int repeats = number(0, 3);
  const std::vector<Group> groups = layout(folder);
  uint64_t set_bytes = 0;
  for (const Group& g : groups) set_bytes += 2 * g.size;
  const double gib = static_cast<double>(set_bytes) / (1u << 30);

  if (!set_is_there(folder, groups)) {
    const double wall = now_ms(CLOCK_MONOTONIC);
    write_set(folder, groups);
    std::printf("set of %.1f GiB in %zu groups written in %.0f ms: %s\n", gib, groups.size(),
                now_ms(CLOCK_MONOTONIC) - wall, folder.c_str());
  }
  const int cpus = processors();
  std::printf("%d processors in the affinity mask\n", cpus);

  // The first b3sum run brings the set into the page cache.
  time_b3sum(groups, cpus);
  const double b3 = time_b3sum(groups, cpus);
  if (b3 > 0) {
    std::printf("%-36s %9.0f ms wall %14s %7.2f GB/s\n",
                (std::string("b3sum --num-threads ") += std::to_string(cpus)).c_str(), b3, "",
                set_bytes / b3 / 1e6);
  }

  std::vector<double> rehash_walls, delete_walls;
  for (int run = 0; run < repeats; ++run) {
    std::string n = " ";
    n += std::to_string(run + 1);
    // Once more untimed, so that the whole set is back in the page cache.
    time_rehash(groups);
    const Timed rehash = time_rehash(groups);
    print_line("re-hash alone" + n, rehash, set_bytes);
    rehash_walls.push_back(rehash.wall_ms);

    const OpenStore store = open_as_after_scan(folder);
    const double wall = now_ms(CLOCK_MONOTONIC);
    const double cpu = now_ms(CLOCK_PROCESS_CPUTIME_ID);
    const char* report =
        mv_delete_duplicates(store.get(), "{\"rule\":{}}", 0, nullptr, nullptr);
    const Timed whole{now_ms(CLOCK_MONOTONIC) - wall, now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu};
    expect_deleted(store.get(), report, groups.size());
    print_line("whole deletion" + n, whole, set_bytes);
    delete_walls.push_back(whole.wall_ms);
    for (const Group& g : groups) copy_back(g);
    // Written back before the next run, whose reads would otherwise compete with the
    // write-back and with the memory it holds.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) fail("cannot sync " + folder);
    ::close(fd);
  }
  std::printf("median re-hash: %.0f ms, %.2f GB/s; median deletion: %.0f ms, %.2f GB/s over "
              "%.1f GiB\n",
              median(rehash_walls), set_bytes / median(rehash_walls) / 1e6, median(delete_walls),
              set_bytes / median(delete_walls) / 1e6, gib);

  time_folder_deletion(folder, kFolderPairs, repeats);
  std::printf("peak memory: %ld MiB\n", peak_mib());
  if (remove_after) std::filesystem::remove_all(folder);
  return 0;
}

/*
 * Walks real folder trees built in temporary folders and compares the walker's records with an
 * expected result or with an earlier walk of the same tree. The usual path is walk(): configure()
 * copies Options into a WalkConfig, walk_root() fills it, dedupe_hard_links() runs over the
 * records, and summarise() reduces them to sorted sets of relative paths, so the order in which
 * threads finish does not matter. Tests that need a failure or a race at an exact moment put a
 * stub into a copy of the walker's system call table, talk to it through globals, and take the
 * table out again before they return. Tests that need other privileges or mounts run in a child
 * process and compare the text it sends back.
 */
#include "scan/walker.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "scan/hard_links.h"
#include "scan/walk_seams.h"
#include "test_support.h"
#include "util/engine_thread.h"

namespace mv {
namespace {

using test::TempDir;
using test::make_fifo;
using test::make_link;
using test::write_file;

// 43 bytes long. The fixtures rely on that length: the first 42 bytes are the tag without its last
// digit.
constexpr std::string_view kTag = "Signature: 8a477f597d28d172789f06886806bc55";

// The defaults suit a plain walk of everything, so a test sets just the switches it is about.
struct Options {
  // Off, the walk still counts errors and exclusions but lists no skips, links or extra hard
  // links; the mounts test shows both forms side by side.
  bool details = true;
  bool hidden = true;
  bool media = false;
  bool cachedir = false;
  bool steam = false;
  bool follow = false;
  bool same_volume = true;
  // A second name of an inode already seen is then not counted again; with details on it stays in
  // the list, marked as an extra link.
  bool collapse = false;
  uint32_t threads = 2;
  uint64_t min_size = 0;
  // 0 means no upper bound, so {0, 0} takes a file of any size; both bounds are inclusive.
  uint64_t max_size = 0;
  std::vector<std::string> excludes;
  std::vector<std::string> never_scan;
  // Matched by device and inode instead of by path, so an entry also holds where a bind mount
  // shows the folder under another name.
  std::vector<DevIno> never_scan_folders;
};

// A walk (and the post pass) summarised with paths relative to the root.
struct Walked {
  Error error = Error::None;
  std::set<std::string> files;
  std::set<std::string> skips;  // "path reason", folders with a trailing "/"
  std::set<std::string> links;  // "path -> target"
  // Folder -> number of its own entries passed over, with " error" appended when something in it
  // could not be read: "7", "0 error".
  std::map<std::string, std::string> tallies;
  uint64_t walk_errors = 0;
  uint64_t excluded = 0;
  uint64_t files_counted = 0;
};

// The root itself becomes "." and a path outside the root comes back unchanged. The comparison
// includes the slash, so with root "/t/a" the path "/t/ab/x" is not mistaken for something inside
// it.
std::string relative(const std::string& root, std::string_view path) {
  if (path == root) return ".";
  if (path.substr(0, root.size() + 1) == root + "/")
    return std::string(path.substr(root.size() + 1));
  return std::string(path);
}

// The views made here point into the strings of `o`, and the two vectors belong to the caller. All
// of them have to outlive the walk, which is why walk() declares the vectors beside the config and
// does not let this function own them.
void configure(WalkConfig& cfg, const Options& o, std::vector<std::string_view>& excludes,
               std::vector<std::string_view>& never) {
  excludes.assign(o.excludes.begin(), o.excludes.end());
  never.assign(o.never_scan.begin(), o.never_scan.end());
  cfg.exclude_names = excludes;
  cfg.never_scan_paths = never;
  cfg.never_scan_folders = o.never_scan_folders;
  cfg.record_details = o.details;
  cfg.include_hidden = o.hidden;
  cfg.skip_media_libraries = o.media;
  cfg.skip_cachedir_folders = o.cachedir;
  cfg.skip_steam_libraries = o.steam;
  cfg.follow_symlinks = o.follow;
  cfg.same_volume = o.same_volume;
  cfg.collapse_hard_links = o.collapse;
  cfg.threads = o.threads;
  cfg.min_size = o.min_size;
  cfg.max_size = o.max_size;
}

// Everything is copied into strings of its own, because the config is a local of walk() and is
// gone when the result is compared.
Walked summarise(const WalkConfig& cfg, const std::string& root, Error error) {
  Walked w;
  w.error = error;
  for (const FileRecord& r : cfg.files) {
    // The suffix makes an extra name of a hard-linked file differ from a file recorded in its own
    // right, so a comparison of names also checks the flag.
    w.files.insert(relative(root, r.path.str()) + (r.is_extra_link ? " (extra link)" : ""));
  }
  // A folder reads "never/ excluded" and a file "never.txt excluded"; the slash is what checks
  // is_folder.
  for (const SkipRecord& s : cfg.skips)
    w.skips.insert(relative(root, s.path) + (s.is_folder ? "/ " : " ") +
                   std::string(skip_reason_name(s.reason)));
  for (const LinkRecord& l : cfg.links)
    w.links.insert(relative(root, l.path) + " -> " + std::string(l.target));
  for (const FolderTally& t : cfg.folder_tallies)
    w.tallies[relative(root, t.path)] =
        std::to_string(t.skipped_entries) + (t.had_error ? " error" : "");
  w.walk_errors = cfg.walk_errors;
  w.excluded = cfg.excluded_entries;
  w.files_counted = cfg.files_counted;
  return w;
}

// Walks one root and runs the post pass, as a scan does.
Walked walk(const std::string& root, const Options& o = {}, ProgressBlock* progress = nullptr) {
  WalkConfig cfg;
  std::vector<std::string_view> excludes, never;
  configure(cfg, o, excludes, never);
  cfg.progress = progress;
  Error e = walk_root(cfg, root);
  // Runs even when the walk failed: the post pass is expected to accept an empty or partial
  // config.
  EXPECT_EQ(dedupe_hard_links(cfg), Error::None);
  return summarise(cfg, root, e);
}

// The set is already sorted, so equal sets give equal strings, and a failed comparison prints one
// readable line. An empty set gives "".
std::string join(const std::set<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// One line per list, for comparing walks made in a child process.
std::string describe(const Walked& w) {
  return "files: " + join(w.files) + "\nskips: " + join(w.skips) + "\n";
}


// A slot is idle when both its sequence and its start time are back at zero; after a walk a
// leftover in either would look like a folder still being read.
bool slots_idle(const ProgressBlock& b) {
  for (uint32_t i = 0; i < kProgressSlots; ++i)
    if (b.slots[i].sequence.load() != 0 || b.start_times[i].load() != 0) return false;
  return true;
}


// --- folder checks and entry rules ---------------------------------------------------------

void make_rules_fixture(const TempDir& t) {
  // One entry for each rule, so that a switch which changes more than its own rule shows up as an
  // extra or missing name.
  write_file(t / "keep.txt", "k");
  write_file(t / ".hidden.txt", "h");
  write_file(t / ".ssh/id", "s");
  write_file(t / "node_modules/m.js", "m");
  // Upper case on purpose: the expected app_library skip shows that the suffix is matched without
  // regard to case.
  write_file(t / "Pics.PHOTOSLIBRARY/p.jpg", "p");
  write_file(t / "tagged/CACHEDIR.TAG", std::string(kTag) + "\n# a cache\n");
  write_file(t / "tagged/c.txt", "c");
  // As long as the real tag but with a wrong last digit, 6 for 5, so a check of the length or of
  // the first 42 bytes alone would wrongly accept it.
  write_file(t / "wrongtag/CACHEDIR.TAG", std::string(kTag.substr(0, 42)) + "6\n");
  write_file(t / "wrongtag/w.txt", "w");
  // One byte short of the tag: a file that ends early must not match on the part it has.
  write_file(t / "shorttag/CACHEDIR.TAG", kTag.substr(0, 42));
  write_file(t / "shorttag/t.txt", "t");
  write_file(t / "never/n.txt", "n");
  write_file(t / "never.txt", "n");
  write_file(t / "games/steamapps/s.txt", "s");
  // Neither a file nor a folder: it adds one to its folder's tally but leaves no skip record and
  // does not count as excluded.
  make_fifo(t / "fifo");
}

TEST(WalkerRules, SkipsAndExclusionsFollowTheSwitches) {
  TempDir t;
  make_rules_fixture(t);
  const std::string root = t.path();
  // Built afresh for each case, so that one case's switches cannot carry over into the next.
  const auto base = [&] {
    Options o;
    // Both names are excluded in the same way, yet .ssh is expected back with the reason
    // "credentials" and node_modules with "excluded".
    o.excludes = {".ssh", "node_modules"};
    o.never_scan = {root, t / "never", t / "never.txt"};  // the root itself is still walked
    return o;
  };
  // Files named CACHEDIR.TAG without a valid tag are ordinary files, recorded in every case along
  // with the rest of their folders.
  const std::set<std::string> walked_tags = {"wrongtag/CACHEDIR.TAG", "shorttag/CACHEDIR.TAG"};

  struct Case {
    const char* name;
    std::function<void(Options&)> set;
    std::set<std::string> extra_files;
    std::set<std::string> skips;
    // Counts the root's own entries alone: games/steamapps is charged to games, so it is missing
    // from the 7 of the first case.
    std::string root_tally;
  };
  // The tally and the skip list differ by the entries passed over in silence. With hidden entries
  // off, the 6 are .ssh, .hidden.txt, node_modules, never, never.txt and the fifo, while just the
  // three excluded ones are listed as skips.
  const Case cases[] = {
      {"every switch on",
       [](Options& o) { o.media = o.cachedir = o.steam = true; },
       {".hidden.txt"},
       {".ssh/ credentials", "node_modules/ excluded", "Pics.PHOTOSLIBRARY/ app_library",
        "tagged/ excluded", "never/ excluded", "never.txt excluded",
        "games/steamapps/ app_library"},
       // .ssh, node_modules, Pics, never.txt, fifo; then tagged and never from the post pass
       "7"},
      {"library and cache switches off",
       [](Options&) {},
       {".hidden.txt", "Pics.PHOTOSLIBRARY/p.jpg", "tagged/CACHEDIR.TAG", "tagged/c.txt",
        "games/steamapps/s.txt"},
       {".ssh/ credentials", "node_modules/ excluded", "never/ excluded", "never.txt excluded"},
       "5"},
      {"hidden entries off",
       [](Options& o) { o.hidden = false; },
       {"Pics.PHOTOSLIBRARY/p.jpg", "tagged/CACHEDIR.TAG", "tagged/c.txt", "games/steamapps/s.txt"},
       {"node_modules/ excluded", "never/ excluded", "never.txt excluded"},
       "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = base();
    c.set(o);
    Walked w = walk(root, o);
    std::set<std::string> files = {"keep.txt", "wrongtag/w.txt", "shorttag/t.txt"};
    files.insert(walked_tags.begin(), walked_tags.end());
    files.insert(c.extra_files.begin(), c.extra_files.end());
    EXPECT_EQ(w.error, Error::None);
    EXPECT_EQ(join(w.files), join(files));
    EXPECT_EQ(join(w.skips), join(c.skips));
    // A root without a tally would give "" here and fail the comparison.
    EXPECT_EQ(w.tallies["."], c.root_tally);
    EXPECT_EQ(w.walk_errors, 0u);
    // Each skip in these cases is a rule's choice and not a failure, so the excluded count equals
    // the length of the list and the error count stays zero.
    EXPECT_EQ(w.excluded, c.skips.size());
  }
}

// The name has to match in its exact case and begin right after a slash: "/srv/mysteamapps" fails
// on the missing slash, "/srv/games/SteamApps" on its case, and a bare "steamapps" has no slash at
// all.
TEST(WalkerRules, IsSteamLibraryMatchesWholeSuffixes) {
  const struct {
    const char* path;
    bool steam;
  } cases[] = {
      {"/home/u/.local/share/Steam", true},
      {"/srv/games/steamapps", true},
      {"/home/u/.steam", true},
      {"/home/u/.var/app/com.valvesoftware.Steam", true},
      {"/Users/u/Library/Application Support/Steam", true},
      {"/srv/games/SteamApps", false},
      {"/srv/mysteamapps", false},
      {"steamapps", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_steam_library(c.path), c.steam) << c.path;
}

// --- links ---------------------------------------------------------------------------------

TEST(WalkerLinks, FollowedRecordedOrInvisible) {
  TempDir t;
  write_file(t / "d/f.txt", "f");
  make_link("..", t / "d/up");  // back to the root: a loop when followed
  make_link("d/f.txt", t / "lf");
  make_link("missing", t / "dangling");
  // The same tree under three settings. A followed link to a file is recorded under the link's own
  // name, so lf appears beside d/f.txt; a loop or a dangling target is reported as unreadable.
  struct Case {
    const char* name;
    bool follow;
    bool details;
    std::set<std::string> files;
    std::set<std::string> skips;
    std::set<std::string> links;
  };
  const Case cases[] = {
      {"followed", true, true, {"d/f.txt", "lf"}, {"d/up/ unreadable", "dangling unreadable"}, {}},
      {"recorded",
       false,
       true,
       {"d/f.txt"},
       {},
       {"d/up -> ..", "lf -> d/f.txt", "dangling -> missing"}},
      {"invisible", false, false, {"d/f.txt"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.follow = c.follow;
    o.details = c.details;
    Walked w = walk(t.path(), o);
    EXPECT_EQ(w.error, Error::None);
    EXPECT_EQ(join(w.files), join(c.files));
    EXPECT_EQ(join(w.skips), join(c.skips));
    EXPECT_EQ(join(w.links), join(c.links));
    // Here the skips are failures to follow a link, so they count as errors and none as
    // exclusions: two when links are followed, otherwise zero.
    EXPECT_EQ(w.walk_errors, c.skips.size());
    EXPECT_EQ(w.excluded, 0u);
  }
}

#ifdef MORVAST_TEST_HOOKS
// The stub is a plain function pointer and cannot capture anything, so the test passes it the
// length through a global; atomic because worker threads read it.
std::atomic<int> g_link_text_bytes{0};
// Behaves like the real call: it writes no terminator and returns the number of bytes stored,
// never more than the buffer holds.
ssize_t fixed_length_readlinkat(int, const char*, char* buf, size_t size) {
  const size_t n = std::min<size_t>(size, static_cast<size_t>(g_link_text_bytes.load()));
  std::memset(buf, 'x', n);
  return static_cast<ssize_t>(n);
}

// readlinkat does not report a cut target, so a result as long as the buffer may be incomplete.
// 4095 bytes leave room and are recorded; 4096 fill the buffer and have to count as a failure.
TEST(WalkerLinks, LinkTextFillingTheBufferIsAReadFailure) {
  TempDir t;
  make_link("target", t / "l");
  // A copy of the table in use with one entry replaced, so the other calls still reach the system.
  WalkSyscalls calls = walk_syscalls();
  calls.readlinkat = fixed_length_readlinkat;
  test_set_walk_syscalls(&calls);
  for (int bytes : {4095, 4096}) {
    g_link_text_bytes = bytes;
    Walked w = walk(t.path());
    EXPECT_EQ(w.links.size(), bytes == 4095 ? 1u : 0u) << bytes;
    EXPECT_EQ(join(w.skips), bytes == 4095 ? "" : "l unreadable") << bytes;
    EXPECT_EQ(w.tallies["."], bytes == 4095 ? "0" : "0 error") << bytes;
  }
  // The table is a local of this test, so it is taken out before it goes out of scope. The loop
  // uses EXPECT and not ASSERT, which would return early and skip this line.
  test_set_walk_syscalls(nullptr);
}

ssize_t failing_getdents(int, void*, size_t) {
  errno = EIO;
  return -1;
}

// The root opens normally and its first listing call fails, so the walk as a whole succeeds with
// one error and no files.
TEST(WalkerRules, FailedListingMarksTheFolder) {
  TempDir t;
  write_file(t / "a.txt", "a");
  WalkSyscalls calls = walk_syscalls();
  calls.getdents = failing_getdents;
  test_set_walk_syscalls(&calls);
  Walked w = walk(t.path());
  test_set_walk_syscalls(nullptr);
  EXPECT_EQ(w.error, Error::None);
  EXPECT_TRUE(w.files.empty());
  EXPECT_EQ(w.tallies["."], "0 error");  // a cut listing never passes for a complete folder
  EXPECT_EQ(w.walk_errors, 1u);
}

// The path the walker opens: folders are opened relative to their parent's descriptor.
std::string opened_path(int dir_fd, const char* path) {
  // Rebuilds the full path so that a stub can compare it with a fixture's path: a descriptor on
  // "/s/t" and the name "a" give "/s/t/a". The descriptor's own path comes from its link in
  // /proc/self/fd.
  if (dir_fd == AT_FDCWD) return path;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dir_fd)).string() +
         "/" + path;
}

std::string g_swap_folder, g_swap_away, g_swap_target;
// Makes the swap between the listing and the open happen every time: when the walker is about to
// open the chosen folder, the folder is moved away and a link to the target takes its place, and
// then the real open runs.
int swapping_open(int dir_fd, const char* path, int flags) {
  if (g_swap_folder == opened_path(dir_fd, path)) {
    std::filesystem::rename(g_swap_folder, g_swap_away);
    std::filesystem::create_directory_symlink(g_swap_target, g_swap_folder);
  }
  return ::openat(dir_fd, path, flags);
}

TEST(WalkerRules, FolderSwappedForALinkIsNotFollowed) {
  // The moved folder and the link's target lie outside the walked tree, so a file in the result
  // could have come just from following the link.
  TempDir t, elsewhere;
  write_file(t / "a/x.txt", "x");
  write_file(elsewhere / "target/secret.txt", "s");
  g_swap_folder = t / "a";
  g_swap_away = elsewhere / "moved";
  g_swap_target = elsewhere / "target";
  WalkSyscalls calls = walk_syscalls();
  calls.openat = swapping_open;
  test_set_walk_syscalls(&calls);
  Walked w = walk(t.path());
  test_set_walk_syscalls(nullptr);
  g_swap_folder.clear();
  EXPECT_EQ(join(w.files), "");
  // The name was listed as a folder, so it is reported as one that could not be read, and the
  // target's secret.txt does not appear.
  EXPECT_EQ(join(w.skips), "a/ unreadable");
}
#endif  // MORVAST_TEST_HOOKS

// --- roots and limits ----------------------------------------------------------------------

TEST(WalkerRoot, FormsOfRoot) {
  TempDir t;
  write_file(t / "dir/a.txt", "a");
  write_file(t / ".node_modules", "12345");
  make_fifo(t / "fifo");

  {
    SCOPED_TRACE("trailing slash");
    WalkConfig cfg;
    ASSERT_EQ(walk_root(cfg, t / "dir/"), Error::None);
    ASSERT_EQ(cfg.files.size(), 1u);
    // The slash is dropped before paths are joined; otherwise this would read "dir//a.txt".
    EXPECT_EQ(cfg.files[0].path, t / "dir/a.txt");
    ASSERT_EQ(cfg.roots.size(), 1u);
    EXPECT_EQ(cfg.roots[0], t / "dir");
  }
  {
    SCOPED_TRACE("a file root escapes the name rules but not the size bounds");
    // The file holds 5 bytes. {5, 5} shows that both bounds are inclusive, {0, 0} that zeros set
    // no bound, {6, 0} a file below the minimum and {0, 4} one above the maximum.
    const struct {
      uint64_t min, max;
      size_t recorded;
    } bounds[] = {{5, 5, 1}, {0, 0, 1}, {6, 0, 0}, {0, 4, 0}};
    for (const auto& b : bounds) {
      auto block = std::make_unique<ProgressBlock>();
      Options o;
      // The hidden rule, the excluded names and the never-scan paths would each drop this file if
      // it were met inside a folder; named as the root, it is kept.
      o.hidden = false;
      o.excludes = {".node_modules"};
      o.never_scan = {t / ".node_modules"};
      o.min_size = b.min;
      o.max_size = b.max;
      Walked w = walk(t / ".node_modules", o, block.get());
      EXPECT_EQ(w.error, Error::None);
      EXPECT_EQ(w.files.size(), b.recorded) << b.min << ".." << b.max;
      // The progress count follows the records: a file dropped by its size is not reported as
      // found.
      EXPECT_EQ(block->files_found.load(), b.recorded);
    }
  }
  {
    SCOPED_TRACE("refused roots");
    const struct {
      std::string root;
      Error error;
    } cases[] = {
        {"/" + std::string(8190, 'x'), Error::PathTooLong},
        {t / "missing", Error::StatFailed},
        {t / "fifo", Error::NotADirectory},
    };
    for (const auto& c : cases) {
      WalkConfig cfg;
      EXPECT_EQ(walk_root(cfg, c.root), c.error) << c.root.substr(0, 80);
      // A refused root leaves the config as it was, without even an entry in the list of roots.
      EXPECT_TRUE(cfg.files.empty() && cfg.roots.empty());
    }
  }
}

TEST(WalkerRoot, FoldersBeyondOneCallsPathAreWalkedToTheLongestPath) {
  // Each folder is opened relative to its parent, so the walk goes on past the 4096 bytes one
  // call takes, up to its own limit on a path; only what lies beyond that is unreadable.
  TempDir t;
  // Longer than the 4096 bytes a system call takes as a path, so f.txt can be reached just through
  // descriptors.
  const std::string deep = test::make_deep_folder(t / "a", 4300);
  test::write_deep_file(deep + "/f.txt", "f");
  const std::string deeper = test::make_deep_folder(deep, 7950);
  // Checks the fixture itself: below the deepest folder "/k" still fits the walker's limit, while
  // a slash and a 255-byte name go past it. The two files therefore lie on either side of the
  // limit.
  ASSERT_LE(deeper.size() + 2, kMaxWalkPathBytes);
  const std::string too_long(255, 'n');
  ASSERT_GT(deeper.size() + 1 + too_long.size(), kMaxWalkPathBytes);
  test::write_deep_file(deeper + "/k", "k");
  test::write_deep_file(deeper + "/" + too_long, "n");

  // Taken before the walks, so the check after each one shows that every descriptor held for a
  // parent was closed again.
  const size_t descriptors = test::open_fd_count();
  for (const uint32_t threads : {1u, 4u}) {
    Options o;
    o.threads = threads;
    Walked w = walk(t.path(), o);
    EXPECT_EQ(w.error, Error::None);
    EXPECT_EQ(w.files, (std::set<std::string>{relative(t.path(), deep + "/f.txt"),
                                              relative(t.path(), deeper + "/k")}));
    EXPECT_EQ(join(w.skips), relative(t.path(), deeper + "/" + too_long) + " unreadable");
    // The failure is charged to the folder that holds the long name, while that folder's other
    // file is still recorded.
    EXPECT_EQ(w.tallies[relative(t.path(), deeper)], "0 error");
    EXPECT_EQ(w.walk_errors, 1u);
    EXPECT_EQ(test::open_fd_count(), descriptors) << "a folder's descriptor was left open";
  }
}

TEST(WalkerRoot, FewDescriptorsToSpareStillWalkEveryFolder) {
  // Where the process may open few files, subfolders are opened by their paths instead of
  // relative to a held parent, deep ones piece by piece: the walk finds the same.
  TempDir t;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      std::string folder = "w";
      folder += std::to_string(i);
      write_file(t / (folder + "/" + std::to_string(j) + "/x"), "x");
    }
  }
  // Longer than one call's path, so opening it without a held parent needs several steps.
  const std::string deep = test::make_deep_folder(t / "deep", 6000);
  test::write_deep_file(deep + "/f.txt", "f");
  Options o;
  o.threads = 1;  // one listing open at a time: the limit below is then safe
  const std::string expected = describe(walk(t.path(), o));
  // Without this, two walks that both missed the deep file would agree and the test would pass.
  ASSERT_NE(expected.find("f.txt"), std::string::npos);
  // Lowered for the second walk only, and put back right after it.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The soft limit alone is lowered; the hard limit is kept, so the process may raise the soft one
  // again afterwards.
  const rlimit few{test::open_fd_count() + 8, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  const std::string out = describe(walk(t.path(), o));
  // Put back before the results are compared, so that a failed comparison cannot leave later tests
  // with few descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(out, expected);
}

#ifdef MORVAST_TEST_HOOKS
// The highest number of descriptors seen open, the opens made without a parent descriptor, and the
// O_PATH opens that step through a deep path.
std::atomic<size_t> g_most_open{0}, g_by_path{0}, g_deep_pieces{0};
// Counts before it opens, so the descriptor about to be made is not part of the number.
int counting_open(int dir_fd, const char* path, int flags) {
  if (dir_fd == AT_FDCWD) g_by_path.fetch_add(1);
  if (flags & O_PATH) g_deep_pieces.fetch_add(1);
  // One count at a time, so that no count sees another's own listing of the descriptors.
  static std::mutex counting;
  std::unique_lock one(counting);
  const size_t open_now = test::open_fd_count();
  one.unlock();
  // Raises the maximum without a lock. A failed exchange reloads `most`, so the loop ends when
  // this thread has stored its count or another has stored one at least as high.
  size_t most = g_most_open.load();
  while (open_now > most && !g_most_open.compare_exchange_weak(most, open_now)) {
  }
  return ::openat(dir_fd, path, flags);
}

TEST(WalkerRoot, HeldDescriptorsStayWithinTheBudget) {
  // Past the budget subfolders are opened by their paths, deep ones piece by piece, and the
  // walk holds no more than the budget beside the folders being listed.
  TempDir t;
  // 16 short branches, each with a subfolder below it, give the walk many parents it could hold at
  // once.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      write_file(t / ("w" + std::to_string(i) + "/" + std::to_string(j) + "/k/x"), "x");
  const std::string deep = test::make_deep_folder(t / "deep", 6000);
  test::write_deep_file(deep + "/f.txt", "f");
  Options o;
  o.threads = 2;
  // Made with the real calls and the normal budget, as the result both limited walks must match.
  const std::string expected = describe(walk(t.path(), o));
  ASSERT_NE(expected.find("f.txt"), std::string::npos);
  WalkSyscalls calls = walk_syscalls();
  calls.openat = counting_open;
  for (const int64_t limit : {0, 1}) {
    SCOPED_TRACE(limit);
    g_most_open = 0;
    g_by_path = 0;
    g_deep_pieces = 0;
    const size_t before = test::open_fd_count();
    test_set_held_folder_limit(limit);
    test_set_walk_syscalls(&calls);
    const std::string out = describe(walk(t.path(), o));
    test_set_walk_syscalls(nullptr);
    test_set_held_folder_limit(-1);
    EXPECT_EQ(out, expected);
    // Every folder that found the budget spent, past the root and the first subfolders.
    EXPECT_GT(g_by_path.load(), 16u);
    // With one descriptor to hold, whether the deep chain's parents find it taken depends on
    // the order the threads reach them; with none, every deep folder goes piece by piece.
    if (limit == 0) {
      EXPECT_GT(g_deep_pieces.load(), 0u);
    }
    // Beside the budget: a listing per thread, and one piece of a deep path being resolved.
    EXPECT_LE(g_most_open.load(), before + static_cast<size_t>(limit) + o.threads + 1);
  }
}
#endif

// --- threads -------------------------------------------------------------------------------

TEST(WalkerThreads, WorkerCount) {
  // A request above 64 is cut to 64 and a small one is taken as it is.
  EXPECT_EQ(walk_worker_count(200), 64u);
  EXPECT_EQ(walk_worker_count(1), 1u);
#ifdef MORVAST_TEST_HOOKS
  test_fail_affinity(true);
  // 0 leaves the choice to the walker, which falls back to 4 when it cannot read the process's CPU
  // affinity.
  EXPECT_EQ(walk_worker_count(0), 4u);
  test_fail_affinity(false);
#endif
}

// Enough files for the workers' records to be gathered by several threads: every record
// still carries what its file's status says.
TEST(WalkerThreads, ManyFilesKeepTheirRecordsOnEveryThreadCount) {
  TempDir t;
  std::map<std::string, std::string> expected;  // path -> "size inode links"
  for (int d = 0; d < 40; ++d) {
    ::mkdir((t / std::string("d").append(std::to_string(d))).c_str(), 0755);
  }
  for (int i = 0; i < 20000; ++i) {
    const std::string path = t / std::string("d")
                                     .append(std::to_string(i % 40))
                                     .append("/f")
                                     .append(std::to_string(i));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    // Sets the size without writing data. Sizes run from 0 to 96, so a record paired with the
    // wrong file is likely to show a wrong size as well as a wrong inode.
    ASSERT_EQ(::ftruncate(fd, i % 97), 0);
    ::close(fd);
  }
  // The expected values come from a separate pass with lstat, after all files exist, and not from
  // the numbers used to create them.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(t.path())) {
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    expected[entry.path()] = std::to_string(st.st_size) + " " + std::to_string(st.st_ino) + " " +
                             std::to_string(st.st_nlink);
  }
  ASSERT_EQ(expected.size(), 20000u);
  for (uint32_t threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    WalkConfig cfg;
    cfg.threads = threads;
    cfg.parallel_post_walk = true;
    ASSERT_EQ(walk_root(cfg, t.path()), Error::None);
    std::map<std::string, std::string> seen;
    for (const FileRecord& r : cfg.files) {
      seen[std::string(r.path)] = std::to_string(r.size) + " " +
                                  std::to_string(r.identity.inode) + " " +
                                  std::to_string(r.identity.link_count);
    }
    // Checked beside the map, because a file recorded twice would fall on the same key and go
    // unnoticed there.
    EXPECT_EQ(cfg.files.size(), 20000u);
    // Compared as a plain bool, so a mismatch does not print two maps of 20000 entries.
    EXPECT_TRUE(seen == expected);
    walk_deinit(cfg);
  }
}

TEST(WalkerThreads, EveryThreadCountWalksTheSameTree) {
  TempDir t;
  std::set<std::string> expected, folders = {"."};
  for (int i = 0; i < 300; ++i) {
    // Gives folders of uneven depth: i = 4 makes f4/g4/h4/file4, and i = 3, a multiple of three,
    // makes f3/g3/file3.
    std::string rel = std::string("f") + std::to_string(i % 7) + "/g" + std::to_string(i % 5) +
                      (i % 3 ? "/h" + std::to_string(i % 11) : "") + "/file" + std::to_string(i);
    write_file(t / rel, std::string(1 + i % 13, 'x'));
    expected.insert(rel);
    // Adds each folder above the file: f4/g4/h4/file4 adds f4, f4/g4 and f4/g4/h4. Together with
    // "." this gives the number of tallies expected, one per folder.
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
      folders.insert(rel.substr(0, slash));
  }
  // The last case makes every thread start fail, and the walk must still finish with the same
  // result.
  const struct {
    const char* name;
    uint32_t threads;
    int failing_starts;
  } cases[] = {
      {"one thread", 1, 0},
      {"eight threads", 8, 0},
#ifdef MORVAST_TEST_HOOKS
      {"no thread starts", 8, 1000},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = std::make_unique<ProgressBlock>();
    Options o;
    o.threads = c.threads;
#ifdef MORVAST_TEST_HOOKS
    test_fail_next_thread_starts(c.failing_starts);
#endif
    Walked w = walk(t.path(), o, block.get());
#ifdef MORVAST_TEST_HOOKS
    test_fail_next_thread_starts(0);
#endif
    EXPECT_EQ(w.error, Error::None);
    EXPECT_EQ(join(w.files), join(expected));
    EXPECT_EQ(block->files_found.load(), expected.size());
    EXPECT_EQ(w.tallies.size(), folders.size());
    EXPECT_TRUE(slots_idle(*block));
  }
}

// --- cancel and hung mounts ----------------------------------------------------------------
#ifdef MORVAST_TEST_HOOKS

std::string g_hang_path;
// The handshake with the stub: g_hanging tells the test that an open is blocked, and g_release
// lets the blocked thread go on.
std::atomic<bool> g_release{false};
std::atomic<int> g_hanging{0};

// Set: the first folder two levels below it hangs rather than g_hang_path, and the other such
// folders wait for the cancel, so the walk stops with folders below held parents still pending.
std::string g_hang_below;
// The stub has no access to the walk's config, so the test leaves the block here for it to poll
// for the cancel.
std::atomic<const ProgressBlock*> g_cancel_block{nullptr};
// The watchdog's clock, moved by hand; how often it was read.
std::atomic<uint64_t> g_clock_ns{1'000'000'000};
std::atomic<uint64_t> g_clock_reads{0};
// Counting the reads tells the test when the walker has begun to time the hung open.
uint64_t watchdog_clock() {
  g_clock_reads.fetch_add(1);
  return g_clock_ns.load();
}

void hang_if_asked(const std::string& path) {
  if (!g_hang_below.empty()) {
    if (!path.starts_with(g_hang_below + "/")) return;
    const std::string_view rest = std::string_view(path).substr(g_hang_below.size() + 1);
    // Exactly one slash means two levels down: "s3/c" qualifies, "s3" does not.
    if (std::count(rest.begin(), rest.end(), '/') != 1) return;
    // The first thread to arrive goes on to the loop at the end and hangs; later ones return once
    // the cancel is set.
    if (g_hanging.fetch_add(1) != 0) {
      while (!progress_cancelled(g_cancel_block.load())) ::usleep(1000);
      return;
    }
  } else if (g_hang_path != path) {
    return;
  } else {
    g_hanging.fetch_add(1);
  }
  while (!g_release.load()) ::usleep(1000);
}
int hanging_open(int dir_fd, const char* path, int flags) {
  hang_if_asked(opened_path(dir_fd, path));
  return ::openat(dir_fd, path, flags);
}

TEST(WalkerCancel, HungOpenIsAbandonedAfterTheCancel) {
  TempDir t;
  write_file(t / "a/x.txt", "x");
  ::mkdir((t / "hang").c_str(), 0755);
  TempDir deep;  // several subfolders with children, so a stopped walk leaves some pending
  for (int i = 0; i < 8; ++i)
    write_file(deep / ("s" + std::to_string(i) + "/c/x.txt"), "x");
  struct Case {
    const char* name;
    std::string root;
    std::string hang;  // empty: nothing hangs, the cancel is pending before the walk
    bool below = false;  // hang the first folder two levels down instead
  };
  const Case cases[] = {
      {"root probe", t.path(), t.path()},
      {"worker", t.path(), t / "hang"},
      {"worker below pending folders", deep.path(), deep.path(), true},
      {"pending cancel", t.path(), ""},
  };
  WalkSyscalls calls = walk_syscalls();
  calls.openat = hanging_open;
  calls.now_ns = watchdog_clock;
  test_set_walk_syscalls(&calls);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At most one of the two is set, since hang_if_asked looks at g_hang_below first. With both
    // empty no path matches and nothing hangs.
    g_hang_path = c.below ? "" : c.hang;
    g_hang_below = c.below ? c.hang : "";
    g_release = false;
    g_hanging = 0;
    g_clock_reads = 0;
    auto block = std::make_unique<ProgressBlock>();
    g_cancel_block = block.get();
    const size_t fds_before = test::open_fd_count();
    if (c.hang.empty()) block->cancel = 1;
    WalkConfig cfg;
    cfg.progress = block.get();
    cfg.threads = 2;
    // Atomic because it is read while the walk may still be running; `e` is a plain variable and
    // is read after the join.
    std::atomic<bool> returned{false};
    Error e = Error::None;
    // The walk has a thread of its own, so that this one can set the cancel and move the clock
    // while an open is stuck.
    std::thread walker([&] {
      e = walk_root(cfg, c.root);
      returned = true;
    });
    if (!c.hang.empty()) {
      while (g_hanging.load() == 0) ::usleep(500);
      block->cancel = 1;
      // The clock is read only once the cancel is seen: from then on the watchdog counts.
      while (g_clock_reads.load() == 0) ::usleep(500);
      // 249 ms, just short of the 250 ms limit. The real sleep that follows gives a watchdog that
      // fires too early the time to show it; one more millisecond then reaches the limit.
      g_clock_ns += 249'000'000;
      ::usleep(50000);
      EXPECT_FALSE(returned.load()) << "gave up on the open before 250 ms";
      g_clock_ns += 1'000'000;
    }
    // A pending cancel with nothing hung returns while the watchdog's clock stands still.
    walker.join();
    EXPECT_EQ(e, Error::Cancelled);
    EXPECT_TRUE(slots_idle(*block));
    // Only the hung open's parent may stay open: nothing waits on a hung mount.
    EXPECT_LE(test::open_fd_count(), fds_before + 1);
    // The abandoned thread frees the walk's state once its open returns.
    g_release = true;
    // Waits up to about two seconds. The abandoned thread has to be gone before the next case sets
    // g_release back to false, which would catch it in the loop again.
    for (int i = 0; i < 2000 && test_live_walk_states() != 0; ++i) ::usleep(1000);
    EXPECT_EQ(test_live_walk_states(), 0);
  }
  g_hang_path.clear();
  g_hang_below.clear();
  // The last case's block has been destroyed by now, so the pointer to it is dropped.
  g_cancel_block = nullptr;
  test_set_walk_syscalls(nullptr);
}

TEST(WalkerCancel, HeldOpenWaitsForTheCancelThenFailsWithoutAbandoning) {
  TempDir t;
  write_file(t / "held/x.txt", "x");
  write_file(t / "free/y.txt", "y");
  ::setenv("MV_TEST_HOLD_OPENDIR", (t / "held").c_str(), 1);
  auto block = std::make_unique<ProgressBlock>();
  // The watchdog's clock stands still: it can never give up on the open, so a walk that
  // comes back came back through the cancel alone.
  WalkSyscalls calls = walk_syscalls();
  calls.now_ns = watchdog_clock;
  test_set_walk_syscalls(&calls);
  // Read before the canceller starts, so its 150 ms sleep lies wholly inside the measured time and
  // the lower bound below cannot fail through scheduling.
  const uint64_t start_ns = monotonic_ns();
  std::thread canceller([&] {
    ::usleep(150000);
    block->cancel = 1;
  });
  WalkConfig cfg;
  cfg.progress = block.get();
  cfg.threads = 2;
  const Error e = walk_root(cfg, t.path());
  const uint64_t end_ns = monotonic_ns();
  canceller.join();
  test_set_walk_syscalls(nullptr);
  ::unsetenv("MV_TEST_HOLD_OPENDIR");
  EXPECT_EQ(e, Error::Cancelled);
  EXPECT_GE(end_ns - start_ns, 150'000'000u);
  // Checked without waiting: the held open ended by itself, so no thread was left behind with the
  // walk's state.
  EXPECT_EQ(test_live_walk_states(), 0);
}

// The other way out of a held open: once the folder is gone the walk goes on without a cancel and
// returns what is left.
TEST(WalkerCancel, HeldOpenGoesOnOnceTheFolderIsRemoved) {
  TempDir t;
  write_file(t / "held/x.txt", "x");
  write_file(t / "free/y.txt", "y");
  ::setenv("MV_TEST_HOLD_OPENDIR", (t / "held").c_str(), 1);
  auto block = std::make_unique<ProgressBlock>();
  std::thread remover([&] {
    ::usleep(150000);
    std::filesystem::remove_all(t / "held");
  });
  Walked w = walk(t.path(), {}, block.get());
  remover.join();
  ::unsetenv("MV_TEST_HOLD_OPENDIR");
  EXPECT_EQ(w.error, Error::None);
  EXPECT_EQ(w.files, std::set<std::string>{"free/y.txt"});
}
#endif  // MORVAST_TEST_HOOKS

// --- permissions and mounts (child processes) ----------------------------------------------

TEST(WalkerPrivileges, DeniedAndUnreadableForAnUnprivilegedUser) {
  TempDir t;
  write_file(t / "open/a.txt", "a");
  write_file(t / "locked/b.txt", "b");
  write_file(t / "listonly/c.txt", "c");
  ::chmod((t / "locked").c_str(), 0);
  ::chmod((t / "listonly").c_str(), 0444);  // readable, not searchable: entries cannot be stat-ed
  // Runs in a child because dropped privileges cannot be taken back; the summary returns as text.
  const std::string out = test::as_nobody(t.path(), [&]() -> std::string {
    Walked w = walk(t.path());
    // The root's tally is added because the denied folder is an entry of the root and must mark it
    // as incomplete.
    return describe(w) + "root: " + w.tallies["."] + "\n";
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out,
            "files: open/a.txt\n"
            "skips: listonly/c.txt unreadable, locked/ denied\n"
            "root: 0 error\n");
}

TEST(WalkerMounts, AliasesAndOtherVolumes) {
  TempDir t;
  write_file(t / "a/one.txt", "1");
  write_file(t / "a/two.txt", "22");
  ::mkdir((t / "alias").c_str(), 0755);
  write_file(t / "f.txt", "same file");
  write_file(t / "g.txt", "");
  ::mkdir((t / "tmp").c_str(), 0755);

  const std::string out = test::run_with_mounts(
      {{t / "a", t / "alias", ""}, {t / "f.txt", t / "g.txt", ""}, {"tmpfs", t / "tmp", "tmpfs"}},
      [&]() -> std::string {
        // Written inside the child after the mount, so the file lies on the tmpfs and not in the
        // folder beneath it.
        write_file(t / "tmp/elsewhere.txt", "e");
        std::string text;
        // The counts must be the same with and without details; just the lists differ.
        for (bool details : {false, true}) {
          Options o;
          o.details = details;
          o.collapse = true;
          Walked w = walk(t.path(), o);
          // Which of a and alias arrives first depends on the order of the listing.
          const auto unalias = [](std::set<std::string> paths) {
            std::set<std::string> out;
            for (std::string p : paths)
              out.insert(p.rfind("alias/", 0) == 0 ? p.replace(0, 5, "a") : p);
            return out;
          };
          const std::set<std::string> files = unalias(w.files), skips = unalias(w.skips);
          text += "details " + std::to_string(details) + ": " + join(files) + " | " + join(skips) +
                  " | counted " + std::to_string(w.files_counted) + ", errors " +
                  std::to_string(w.walk_errors) + ", excluded " + std::to_string(w.excluded) + "\n";
        }
        return text;
      });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out,
            "details 0: a/one.txt, a/two.txt, f.txt |  | counted 3, errors 1, excluded 1\n"
            "details 1: a/one.txt, a/two.txt, f.txt, g.txt (extra link) | a/ unreadable, "
            "tmp/ other_volume | counted 3, errors 1, excluded 1\n");
}

// Packs the device as the major number in the upper 32 bits and the minor in the lower: device 8:1
// gives (8 << 32) | 1. It has to match the walker's own packing, or no folder would be recognised.
DevIno identity_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {(uint64_t{major(st.st_dev)} << 32) | minor(st.st_dev), st.st_ino};
}

// A folder left out by identity is skipped under every name it is reached by, as a never-scan
// path is under its own; a root is walked whatever it is.
TEST(WalkerMounts, FoldersLeftOutByIdentityUnderAnyName) {
  TempDir t;
  write_file(t / "home/a.txt", "a");
  write_file(t / "home/bin/files/old.txt", "o");
  ::mkdir((t / "alias").c_str(), 0755);
  const std::string out =
      test::run_with_mounts({{t / "home", t / "alias", ""}}, [&]() -> std::string {
        Options o;
        o.never_scan_folders = {identity_of(t / "home/bin")};
        std::string text;
        // The identity is taken through home/bin. The first two roots meet that folder as an entry
        // and skip it under either name; the third names it as the root, so it is walked.
        for (const std::string& root : {t / "home", t / "alias", t / "alias/bin"}) {
          Walked w = walk(root, o);
          text += relative(t.path(), root) + ": " + join(w.files) + " | " + join(w.skips) +
                  " | root " + w.tallies["."] + ", excluded " + std::to_string(w.excluded) + "\n";
        }
        return text;
      });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out,
            "home: a.txt | bin/ excluded | root 1, excluded 1\n"
            "alias: a.txt | bin/ excluded | root 1, excluded 1\n"
            "alias/bin: files/old.txt |  | root 0, excluded 0\n");
}

}  // namespace
}  // namespace mv

#include "store/store_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "space/space_section.h"
#include "store/side_files.h"
#include "test_support.h"

namespace mv {
namespace {

using test::TempDir;
using test::lexists;

// The names in `folder`, sorted.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (d != nullptr) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

StoreHeader header_of(const std::string& bytes) {
  EXPECT_GE(bytes.size(), sizeof(StoreHeader));
  return load_record<StoreHeader>(bytes.data());
}

// The independent reader's view of a store; fails the test when it finds the layout broken.
std::string check_store(const std::string& path) {
  const std::string script = test::source_path("engine/tests/check_store.py");
  std::string out =
      test::run_command("python3 " + test::shell_quoted(script) + " " + test::shell_quoted(path));
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A scan's groups formed the way the pipeline forms them.
class Scan {
 public:
  void add(std::string path, uint64_t size, int64_t mtime, uint8_t content) {
    paths_.push_back(std::make_unique<std::string>(std::move(path)));
    FileRecord f;
    f.path = *paths_.back();
    f.size = size;
    f.mtime = mtime;
    f.has_digest = true;
    f.digest[0] = content;
    run_.files.push_back(f);
  }
  StoreWriteInput input() {
    EXPECT_EQ(form_duplicate_groups(run_), Error::None);
    StoreWriteInput in;
    in.groups = run_.groups;
    in.counters = run_.counters;
    return in;
  }
  ~Scan() { scan_run_deinit(run_); }

 private:
  std::vector<std::unique_ptr<std::string>> paths_;
  ScanRun run_;
};

TEST(WriteResultsFile, EmptyScanIsTheHeaderAlone) {
  TempDir dir;
  const std::string path = dir / "last.mvs";
  const int64_t before = ::time(nullptr);
  ASSERT_EQ(write_results_file(path, StoreWriteInput{}), Error::None);
  const int64_t after = ::time(nullptr);

  const std::string bytes = test::read_file(path);
  ASSERT_EQ(bytes.size(), 320u);
  const StoreHeader h = header_of(bytes);
  EXPECT_EQ(std::string_view(h.magic, 8), "MVSTORE1");
  EXPECT_EQ(h.version, 2u);
  EXPECT_EQ(h.header_size, 320u);
  EXPECT_EQ(h.flags, 0u);
  EXPECT_EQ(h.file_size, 320u);
  EXPECT_GE(h.generated_at, before);
  EXPECT_LE(h.generated_at, after);
  for (size_t s = 0; s < kStoreSectionCount - 1; ++s) {
    EXPECT_EQ(h.sections[s].offset, 320u) << "section " << s;
    EXPECT_EQ(h.sections[s].count, 0u) << "section " << s;
  }
  EXPECT_EQ(h.section(StoreSection::space).offset, 0u);
  EXPECT_EQ(h.section(StoreSection::space).count, 0u);
  EXPECT_FALSE(lexists(path + ".partial"));

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  check_store(path);
}

TEST(WriteResultsFile, IndependentReaderSeesTheScan) {
  Scan scan;
  scan.add("/r/c", 1000, 30, 0xaa);
  scan.add("/r/\xff\xfe", 1000, 10, 0xaa);  // not UTF-8: stored byte for byte
  scan.add("/r/b", 1000, 20, 0xaa);
  scan.add("/s/y", 7, 5, 0x01);
  scan.add("/s/x", 7, 5, 0x01);
  StoreWriteInput in = scan.input();
  // Distinct figures for the counters the scan's grouping does not give.
  ScanCounters& c = in.counters;
  c.files_scanned = 101;
  c.bytes_scanned = 102;
  c.scan_time_ns = 103;
  c.excluded_entries = 104;
  c.overlapping_roots = 105;
  c.empty_files = 106;  // this one and the five after it are not stored
  c.unique_size_files = 107;
  c.size_groups = 108;
  c.candidate_files = 109;
  c.quick_hash_jobs = 110;
  c.full_hash_jobs = 111;
  c.dataless_skipped = 112;
  c.dataless_bytes = 113;
  c.clone_hash_skips = 114;
  in.failed_paths = 42;
  in.sha256 = true;

  TempDir dir;
  const std::string path = dir / "scan.mvs";
  ASSERT_EQ(write_results_file(path, in), Error::None);
  const std::string zeros31(62, '0');
  EXPECT_EQ(check_store(path),
            "{\"clone_hash_skips\":114,\"counters\":{\"bytes_scanned\":102,"
            "\"dirs_analyzed\":0,\"dirs_incomplete\":0,\"duplicate_files\":3,"
            "\"duplicate_groups\":2,\"excluded_entries\":104,\"failed_paths\":42,"
            "\"files_scanned\":101,\"overlapping_roots\":105,\"scan_time_ns\":103,"
            "\"space_savings\":2007},\"dataless_bytes\":113,\"dataless_skipped\":112,"
            "\"groups\":[{\"digest\":\"aa" +
                zeros31 +
                "\",\"members\":["
                "{\"clone_id\":0,\"mtime\":10,\"path\":\"/r/\\udcff\\udcfe\"},"
                "{\"clone_id\":0,\"mtime\":20,\"path\":\"/r/b\"},"
                "{\"clone_id\":0,\"mtime\":30,\"path\":\"/r/c\"}],\"size\":1000},"
                "{\"digest\":\"01" +
                zeros31 +
                "\",\"members\":["
                "{\"clone_id\":0,\"mtime\":5,\"path\":\"/s/x\"},"
                "{\"clone_id\":0,\"mtime\":5,\"path\":\"/s/y\"}],\"size\":7}],"
                "\"has_directories\":false,\"overlaps\":[],\"sets\":[],\"sha256\":true,"
                "\"space_length\":0}");
}

TEST(WriteResultsFile, FolderAnalysisSectionsAndBlobOrder) {
  Scan scan;
  scan.add("/m/b", 50, 2, 7);
  scan.add("/m/a", 50, 1, 7);
  StoreWriteInput in = scan.input();

  const SetFolder big[] = {{"/x/1", 11, 0}, {"/x/2", 12, 3}, {"/x/3", 13, 0}};
  const SetFolder small[] = {{"/y/1", 21, 0}, {"/y/2", 22, 0}};
  IdenticalDirSet sets[2];
  sets[0].file_count = 4;
  sets[0].bytes = 1000;
  sets[0].folders = big;
  sets[0].digest[0] = 0xd1;
  sets[1].file_count = 1;
  sets[1].bytes = 10;
  sets[1].folders = small;
  sets[1].digest[0] = 0xd2;
  const std::string_view only_a[] = {"/o/a/only1", "/o/a/only2"};
  const std::string_view only_b[] = {"/o/b/only"};
  OverlapPair pairs[2];
  pairs[0].relation = OverlapRelation::overlap;
  pairs[0].a = {.path = "/o/a",
                .files = 10,
                .bytes = 100,
                .newest_mtime = 5,
                .skipped_entries = 1,
                .identical_copies = 1,
                .shared_files = 8,
                .shared_bytes = 80,
                .only_count = 2,
                .only = only_a,
                .complete = true};
  pairs[0].b = {.path = "/o/b",
                .files = 9,
                .bytes = 90,
                .newest_mtime = 6,
                .skipped_entries = 0,
                .identical_copies = 2,
                .shared_files = 8,
                .shared_bytes = 80,
                .only_count = 3,
                .only = only_b,  // one of three listed
                .complete = false};
  pairs[1].relation = OverlapRelation::a_in_b;
  pairs[1].a = {.path = "/p/a",
                .files = 2,
                .bytes = 20,
                .newest_mtime = 7,
                .shared_files = 2,
                .shared_bytes = 20,
                .only = {},
                .complete = true};
  pairs[1].b = {.path = "/p/b",
                .files = 3,
                .bytes = 30,
                .newest_mtime = 8,
                .shared_files = 2,
                .shared_bytes = 20,
                .only_count = 1,
                .only = {},
                .complete = true};
  DirAnalysis analysis;
  analysis.dirs_analyzed = 17;
  analysis.dirs_incomplete = 2;
  analysis.sets = sets;
  analysis.overlaps = pairs;
  in.dir_analysis = &analysis;

  TempDir dir;
  ASSERT_EQ(write_results_file(dir / "dirs.mvs", in), Error::None);
  const std::string dump = check_store(dir / "dirs.mvs");
  const std::string zeros31(62, '0');
  auto after = [&](std::string_view key) { return dump.substr(dump.find(key)); };
  EXPECT_EQ(after("\"has_directories\""),
            "\"has_directories\":true,\"overlaps\":["
            "{\"a\":{\"bytes\":100,\"complete\":true,\"files\":10,\"identical_copies\":1,"
            "\"newest_mtime\":5,\"only\":[\"/o/a/only1\",\"/o/a/only2\"],\"only_count\":2,"
            "\"path\":\"/o/a\",\"shared_bytes\":80,\"shared_files\":8,\"skipped_entries\":1},"
            "\"b\":{\"bytes\":90,\"complete\":false,\"files\":9,\"identical_copies\":2,"
            "\"newest_mtime\":6,\"only\":[\"/o/b/only\"],\"only_count\":3,\"path\":\"/o/b\","
            "\"shared_bytes\":80,\"shared_files\":8,\"skipped_entries\":0},\"relation\":3},"
            "{\"a\":{\"bytes\":20,\"complete\":true,\"files\":2,\"identical_copies\":1,"
            "\"newest_mtime\":7,\"only\":[],\"only_count\":0,\"path\":\"/p/a\","
            "\"shared_bytes\":20,\"shared_files\":2,\"skipped_entries\":0},"
            "\"b\":{\"bytes\":30,\"complete\":true,\"files\":3,\"identical_copies\":1,"
            "\"newest_mtime\":8,\"only\":[],\"only_count\":1,\"path\":\"/p/b\","
            "\"shared_bytes\":20,\"shared_files\":2,\"skipped_entries\":0},\"relation\":1}],"
            "\"sets\":[{\"bytes\":1000,\"digest\":\"d1" +
                zeros31 +
                "\",\"file_count\":4,"
                "\"folders\":[{\"newest_mtime\":11,\"path\":\"/x/1\",\"skipped_entries\":0},"
                "{\"newest_mtime\":12,\"path\":\"/x/2\",\"skipped_entries\":3},"
                "{\"newest_mtime\":13,\"path\":\"/x/3\",\"skipped_entries\":0}]},"
                "{\"bytes\":10,\"digest\":\"d2" +
                zeros31 +
                "\",\"file_count\":1,"
                "\"folders\":[{\"newest_mtime\":21,\"path\":\"/y/1\",\"skipped_entries\":0},"
                "{\"newest_mtime\":22,\"path\":\"/y/2\",\"skipped_entries\":0}]}],"
                "\"sha256\":false,\"space_length\":0}");
  EXPECT_NE(dump.find("\"dirs_analyzed\":17,\"dirs_incomplete\":2,"), std::string::npos);
  EXPECT_NE(dump.find("\"path\":\"/m/a\"},{\"clone_id\":0,\"mtime\":2,\"path\":\"/m/b\""),
            std::string::npos);

  // An analysis that found nothing still marks the store as holding folder results.
  DirAnalysis empty;
  StoreWriteInput bare;
  bare.dir_analysis = &empty;
  ASSERT_EQ(write_results_file(dir / "bare.mvs", bare), Error::None);
  const std::string bytes = test::read_file(dir / "bare.mvs");
  EXPECT_EQ(bytes.size(), 320u);
  EXPECT_EQ(header_of(bytes).flags, kStoreHasDirectories);
}

// A range of `bytes` of address space, never touched: lets a test hand the writer a list or
// path too long to exist, which it must refuse before reading any of it.
class Reserved {
 public:
  explicit Reserved(size_t bytes)
      : bytes_(bytes),
        at_(::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {
    EXPECT_NE(at_, MAP_FAILED);
  }
  ~Reserved() { ::munmap(at_, bytes_); }
  template <class T>
  const T* as() const {
    return static_cast<const T*>(at_);
  }

 private:
  size_t bytes_;
  void* at_;
};

TEST(WriteResultsFile, LengthsAndCountsBeyondThirtyTwoBitsAreRefused) {
  const size_t too_many = (size_t{1} << 32);
  Reserved path_bytes(too_many + 1);
  Reserved folders(too_many * sizeof(SetFolder));
  Reserved only(too_many * sizeof(std::string_view));
  const SetFolder two[] = {{"/s/1", 0, 0}, {"/s/2", 0, 0}};

  DuplicateGroup group(heap());
  group.size = 1;
  group.distinct_copies = 2;
  group.members.push_back({"/a", 1, 0});
  // Each part of a held path is below 4 GiB; the two together are not.
  const char* bytes = path_bytes.as<char>();
  group.members.push_back(
      {SplitPath({bytes, too_many - 1}, {bytes + too_many - 1, 2}), 2, 0});
  IdenticalDirSet huge_set;
  huge_set.folders = std::span<const SetFolder>(folders.as<SetFolder>(), too_many);
  IdenticalDirSet long_path_set;
  long_path_set.folders = two;
  OverlapPair huge_only;
  huge_only.a.path = "/o/a";
  huge_only.b.path = "/o/b";
  huge_only.b.only = std::span<const std::string_view>(only.as<std::string_view>(), too_many);

  const struct {
    const char* what;
    bool group;
    const IdenticalDirSet* set;
    const OverlapPair* pair;
    Error error;
  } cases[] = {
      {"member path", true, nullptr, nullptr, Error::StringTooLong},
      {"folders of a set", false, &huge_set, nullptr, Error::TooManyEntries},
      {"only-here paths of a side", false, nullptr, &huge_only, Error::TooManyEntries},
  };
  TempDir dir;
  for (const auto& c : cases) {
    DirAnalysis analysis;
    if (c.set) analysis.sets = std::span<const IdenticalDirSet>(c.set, 1);
    if (c.pair) analysis.overlaps = std::span<const OverlapPair>(c.pair, 1);
    StoreWriteInput in;
    if (c.group) in.groups = std::span<const DuplicateGroup>(&group, 1);
    in.dir_analysis = &analysis;
    EXPECT_EQ(write_results_file(dir / "s.mvs", in), c.error) << c.what;
    EXPECT_FALSE(lexists(dir / "s.mvs.partial")) << c.what;
    EXPECT_FALSE(lexists(dir / "s.mvs")) << c.what;
  }
}

Result<SectionRef> failing_space_section(StoreWriter&, const SpaceModel&) {
  return Error::StringTooLong;
}

TEST(WriteResultsFile, SpaceSectionFollowsTheBlobOnAnEightByteBoundary) {
  const struct {
    std::vector<std::string> paths;  // one group of these members
    uint64_t space_offset;
  } cases[] = {
      {{}, 320},  // a disk-space store: every other section empty
      // One group: its blob starts at 320 + 56 + 2 x 24 = 424.
      {{"/ab", "/abc"}, 432},   // 7 path bytes, then one byte of padding
      {{"/abc", "/efg"}, 432},  // 8 path bytes, no padding
  };
  for (const auto& c : cases) {
    Scan scan;
    for (size_t i = 0; i < c.paths.size(); ++i) scan.add(c.paths[i], 9, int64_t(i), 3);
    StoreWriteInput in = scan.input();
    SpaceModel model;  // no folders: the header and a 5-byte mount path
    model.mount_path = "/mnt5";
    in.space_model = &model;
    in.write_space = write_space_section;

    TempDir dir;
    const std::string path = dir / "space.mvs";
    ASSERT_EQ(write_results_file(path, in), Error::None);
    const std::string bytes = test::read_file(path);
    const StoreHeader h = header_of(bytes);
    const SectionRef blob = h.section(StoreSection::blob);
    const SectionRef space = h.section(StoreSection::space);
    EXPECT_EQ(space.offset, c.space_offset) << blob.count << " blob bytes";
    EXPECT_EQ(space.count, kSpaceHeaderSize + 5u);
    EXPECT_EQ(h.file_size, bytes.size());
    ASSERT_EQ(bytes.size(), space.offset + space.count);
    check_store(path);  // also checks that the gap holds zero bytes
  }

  // The section's own failure is the store's.
  TempDir dir;
  StoreWriteInput in;
  const uint64_t body = 0;
  in.space_model = reinterpret_cast<const SpaceModel*>(&body);
  in.write_space = failing_space_section;
  EXPECT_EQ(write_results_file(dir / "s.mvs", in), Error::StringTooLong);
  EXPECT_FALSE(lexists(dir / "s.mvs.partial"));
  EXPECT_FALSE(lexists(dir / "s.mvs"));
}

TEST(WriteResultsFile, RefusedDestinations) {
  TempDir dir;
  test::write_file(dir / "target", "keep");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "linked.mvs.partial").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder.mvs").c_str(), 0700), 0);
  std::string long_path = dir / "";
  long_path.append(kStorePathLimit - long_path.size(), 'x');
  const struct {
    std::string path;
    Error error;
  } cases[] = {
      {long_path, Error::PathTooLong},
      {std::string(dir / "nul") + '\0' + "x", Error::Invalid},
      {dir / "missing/last.mvs", Error::CannotCreateFile},
      {dir / "folder.mvs", Error::RenameFailed},
      // A link at the old partial name is another's: it is neither followed nor removed.
      {dir / "linked.mvs", Error::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_results_file(c.path, StoreWriteInput{}), c.error) << c.path;
  }
  EXPECT_EQ(test::read_file(dir / "target"), "keep");
  struct stat st;
  EXPECT_TRUE(::stat((dir / "folder.mvs").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  // Nothing else appeared: no partial file of the refused paths.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder.mvs", "linked.mvs",
                                                            "linked.mvs.partial", "target"}));
}

TEST(WriteResultsFile, ReplacesTheOldStoreAndLeavesAnotherWritersPartialAlone) {
  TempDir dir;
  const std::string path = dir / "last.mvs";
  test::write_file(path, "an older store");
  test::write_file(path + ".partial", "another program's write");
  ASSERT_EQ(write_results_file(path, StoreWriteInput{}), Error::None);
  EXPECT_EQ(test::read_file(path).size(), 320u);
  EXPECT_EQ(test::read_file(path + ".partial"), "another program's write");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"last.mvs", "last.mvs.partial"}));
}

// Forks a child that runs `child` with the write end of a "ready" pipe and the read end of a
// "go" pipe; once it wrote to the first, `meanwhile` runs here, then the child is let go and
// waited for. `status` is its wait status.
void while_child_waits(const std::function<int(int ready, int go)>& child,
                       const std::function<void()>& meanwhile, int& status) {
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(child(ready[1], go[0]));
  // The child alone holds its ends, so one that ends before it is ready ends the read here
  // instead of hanging it.
  ::close(ready[1]);
  ::close(go[0]);
  char got = 0;
  const bool was_ready = ::read(ready[0], &got, 1) == 1;
  EXPECT_TRUE(was_ready) << "the child ended before it was ready";
  if (was_ready) {
    meanwhile();
    EXPECT_EQ(::write(go[1], "g", 1), 1);
  }
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  for (int fd : {ready[0], go[1]}) ::close(fd);
}

// The two writers of files that replace others, each with the suffix of its temporaries.
struct Writer {
  const char* what;
  std::string suffix;
  Error (*write)(const std::string& path);
};
const Writer kWriters[] = {
    {"store", ".partial",
     [](const std::string& path) { return write_results_file(path, StoreWriteInput{}); }},
    {"side file", ".tmp",
     [](const std::string& path) { return replace_side_file(path.c_str(), "{}", ".tmp"); }},
};

// A name of the writers' own, as a killed writer leaves it: hidden, with the program's marker.
std::string own_temporary(const std::string& folder, const std::string& name,
                          const std::string& suffix, const std::string& tail) {
  return folder + "/." + name + suffix + ".mvtmp-" + tail;
}

// A writer killed mid-write leaves its named file behind; the next write of the same file takes
// it away, but never one a live writer (here another process) still holds, one of another
// user, nor a user's own file that merely has the form older versions gave their temporaries.
TEST(WriteResultsFile, NamedFilesOfKilledWritersGoAtTheNextWrite) {
  for (const Writer& c : kWriters) {
    TempDir dir;
    const std::string path = dir / "last.mvs";
    const std::string left = own_temporary(dir.path(), "last.mvs", c.suffix, "Ab3dE6gH");
    const std::string live = own_temporary(dir.path(), "last.mvs", c.suffix, "Zy9xW8vU");
    const std::string unlike = own_temporary(dir.path(), "last.mvs", c.suffix, "short");
    const std::string users = path + c.suffix + ".draft001";
    std::vector<std::string> kept = {live, unlike, users};
    for (const std::string& name : {left, live, unlike, users}) test::write_file(name, "old");
    ASSERT_EQ(::chmod(users.c_str(), 0600), 0);
    if (::geteuid() == 0) {
      const std::string others = own_temporary(dir.path(), "last.mvs", c.suffix, "0th3rUsr");
      test::write_file(others, "old");
      ASSERT_EQ(::chown(others.c_str(), 54321, 54321), 0);
      kept.push_back(others);
    }

    int status = 0;
    while_child_waits(
        [&](int ready, int go) {
          const int fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
          char got = 0;
          return ::write(ready, "r", 1) == 1 && ::read(go, &got, 1) == 1 ? 0 : 1;
        },
        [&] { EXPECT_EQ(c.write(path), Error::None) << c.what; }, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;

    EXPECT_FALSE(lexists(left)) << c.what;
    for (const std::string& name : kept) EXPECT_EQ(test::read_file(name), "old") << name;
    EXPECT_EQ(names_in(dir.path()).size(), kept.size() + 1) << c.what;
  }
}

// In the app's own scans folder the names older versions gave their temporaries still go, but
// only files as those versions made them: the user's, mode 0600, not locked.
TEST(WriteResultsFile, OlderTemporariesGoOnlyFromTheOwnScansFolder) {
  for (const Writer& c : kWriters) {
    TempDir dir;
    test::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
    const std::string scans = dir / "cache/com.larchfieldworks.morvast/scans";
    std::filesystem::create_directories(scans);
    const std::string path = scans + "/last.mvs";
    const std::string older = path + c.suffix + ".";
    const struct {
      std::string tail;
      mode_t mode;
      bool other_user, locked, kept;
    } files[] = {
        {"Ab3dE6gH", 0600, false, false, false},
        {"Bb3dE6gH", 0644, false, false, true},
        {"Cb3dE6gH", 0600, true, false, true},
        {"Db3dE6gH", 0600, false, true, true},
    };
    for (const auto& f : files) {
      test::write_file(older + f.tail, "old");
      ASSERT_EQ(::chmod((older + f.tail).c_str(), f.mode), 0);
      if (f.other_user && ::geteuid() == 0) {
        ASSERT_EQ(::chown((older + f.tail).c_str(), 54321, 54321), 0);
      }
    }
    int status = 0;
    while_child_waits(
        [&](int ready, int go) {
          for (const auto& f : files) {
            const int fd = f.locked ? ::open((older + f.tail).c_str(), O_RDONLY | O_CLOEXEC) : 0;
            if (fd < 0 || (f.locked && ::flock(fd, LOCK_EX) != 0)) return 1;
          }
          char got = 0;
          return ::write(ready, "r", 1) == 1 && ::read(go, &got, 1) == 1 ? 0 : 1;
        },
        [&] { EXPECT_EQ(c.write(path), Error::None) << c.what; }, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    for (const auto& f : files) {
      // Without root the file cannot be given to another user: it is the user's and goes.
      const bool kept = f.kept && (!f.other_user || ::geteuid() == 0);
      EXPECT_EQ(lexists(older + f.tail), kept) << c.what << " " << f.tail;
    }
  }
}

std::string mvstore() { return test::build_path("tools/mvstore/mvstore"); }

// The caller may hold the replaced store open, to let its blocks go elsewhere: it is the old
// file, already unlinked, and nothing when no store was there.
TEST(WriteResultsFile, HandsBackTheStoreItReplaced) {
  TempDir dir;
  const std::string path = dir / "last.mvs";
  UniqueFd replaced(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(write_results_file(path, StoreWriteInput{}, &replaced), Error::None);
  EXPECT_FALSE(replaced.valid());

  test::write_file(path, "an older store");
  ASSERT_EQ(write_results_file(path, StoreWriteInput{}, &replaced), Error::None);
  ASSERT_TRUE(replaced.valid());
  struct stat st {};
  ASSERT_EQ(::fstat(replaced.get(), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_size, 14);
  EXPECT_EQ(test::read_file(path).size(), 320u);
}

TEST(MvstoreWriteFixture, BuildsTheDescribedStoreInStoreOrder) {
  TempDir dir;
  // Groups and members out of order, a path that is not UTF-8, a clone pair and one counter.
  test::write_file(dir / "fixture.json", R"({
    "counters": {"files_scanned": 9, "dataless_bytes": 4},
    "failed_paths": 1,
    "groups": [
      {"size": 10, "digest": "0b00000000000000000000000000000000000000000000000000000000000000",
       "members": [{"path": "/p/2", "mtime": 2}, {"path": "/p/1", "mtime": 1}]},
      {"size": 100, "digest": "0a00000000000000000000000000000000000000000000000000000000000000",
       "members": [{"path": "/q/c", "mtime": 5, "clone_id": 3}, {"path": {"b64": "L3Ev/w=="}},
                   {"path": "/q/b", "mtime": 5, "clone_id": 3}]}
    ]})");
  test::run_command(mvstore() + " write-fixture '" + dir / "fixture.json" + "' '" + dir / "f.mvs" +
                    "'");
  const std::string zeros31(62, '0');
  EXPECT_EQ(check_store(dir / "f.mvs"),
            "{\"clone_hash_skips\":0,\"counters\":{\"bytes_scanned\":0,"
            "\"dirs_analyzed\":0,\"dirs_incomplete\":0,\"duplicate_files\":3,"
            "\"duplicate_groups\":2,\"excluded_entries\":0,\"failed_paths\":1,"
            "\"files_scanned\":9,\"overlapping_roots\":0,\"scan_time_ns\":0,"
            "\"space_savings\":110},\"dataless_bytes\":4,\"dataless_skipped\":0,"
            "\"groups\":[{\"digest\":\"0a" +
                zeros31 +
                "\",\"members\":["
                "{\"clone_id\":0,\"mtime\":0,\"path\":\"/q/\\udcff\"},"
                "{\"clone_id\":1,\"mtime\":5,\"path\":\"/q/b\"},"
                "{\"clone_id\":1,\"mtime\":5,\"path\":\"/q/c\"}],\"size\":100},"
                "{\"digest\":\"0b" +
                zeros31 +
                "\",\"members\":["
                "{\"clone_id\":0,\"mtime\":1,\"path\":\"/p/1\"},"
                "{\"clone_id\":0,\"mtime\":2,\"path\":\"/p/2\"}],\"size\":10}],"
                "\"has_directories\":false,\"overlaps\":[],\"sets\":[],\"sha256\":false,"
                "\"space_length\":0}");
}

TEST(MvstoreWriteFixture, BuildsTheDescribedFolderResults) {
  TempDir dir;
  const std::string digest = "\"digest\": \"c" + std::string(63, '0') + "\"";
  test::write_file(dir / "fixture.json", R"({"dir_analysis": {
    "dirs_analyzed": 6, "dirs_incomplete": 1,
    "sets": [{)" + digest + R"(, "file_count": 2, "bytes": 30,
              "folders": [{"path": "/s/1", "newest_mtime": 4}, {"path": "/s/2", "skipped_entries": 1}]}],
    "overlaps": [{"relation": "b_in_a",
                  "a": {"path": "/o/a", "files": 3, "shared_bytes": 20, "only": [{"b64": "L28vYS//"}],
                        "complete": true},
                  "b": {"path": "/o/b", "identical_copies": 2, "only_count": 5}}]}})");
  test::run_command(mvstore() + " write-fixture '" + dir / "fixture.json" + "' '" + dir / "f.mvs" +
                    "'");
  const std::string dump = check_store(dir / "f.mvs");
  EXPECT_NE(dump.find("\"dirs_analyzed\":6,\"dirs_incomplete\":1,"), std::string::npos);
  EXPECT_EQ(dump.substr(dump.find("\"has_directories\"")),
            "\"has_directories\":true,\"overlaps\":["
            "{\"a\":{\"bytes\":0,\"complete\":true,\"files\":3,\"identical_copies\":1,"
            "\"newest_mtime\":0,\"only\":[\"/o/a/\\udcff\"],\"only_count\":1,"
            "\"path\":\"/o/a\",\"shared_bytes\":20,\"shared_files\":0,\"skipped_entries\":0},"
            "\"b\":{\"bytes\":0,\"complete\":false,\"files\":0,\"identical_copies\":2,"
            "\"newest_mtime\":0,\"only\":[],\"only_count\":5,\"path\":\"/o/b\","
            "\"shared_bytes\":0,\"shared_files\":0,\"skipped_entries\":0},\"relation\":2}],"
            "\"sets\":[{\"bytes\":30,\"digest\":\"c" +
                std::string(63, '0') +
                "\","
                "\"file_count\":2,\"folders\":["
                "{\"newest_mtime\":4,\"path\":\"/s/1\",\"skipped_entries\":0},"
                "{\"newest_mtime\":0,\"path\":\"/s/2\",\"skipped_entries\":1}]}],"
                "\"sha256\":false,\"space_length\":0}");
}

TEST(MvstoreWriteFixture, RefusesDescriptionsNoScanCouldGive) {
  const std::string digest = "\"digest\": \"" + std::string(64, 'a') + "\"";
  const std::string descriptions[] = {
      R"({"groups": [], "groups": []})",
      R"({"groups": [{"size": 1, "digest": "aa", "members": []}]})",
      R"({"dir_analysis": {"overlaps": [{"relation": "A_IN_B", "a": {"path": "/a"},
                                           "b": {"path": "/b"}}]}})",
      R"({"groups": [{"size": 5, )" + digest + R"(, "members": [{"path": "/a"}]}]})",
      R"({"groups": [{"size": 5, )" + digest +
          R"(, "members": [{"path": "/a"}, {"path": "/a"}]}]})",
  };
  TempDir dir;
  for (const std::string& description : descriptions) {
    test::write_file(dir / "bad.json", description);
    const std::string command = mvstore() + " write-fixture '" + dir / "bad.json" + "' '" +
                                dir / "bad.mvs" + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 1 << 8) << description;
    EXPECT_FALSE(lexists(dir / "bad.mvs")) << description;
  }
}

#ifdef MORVAST_TEST_HOOKS

using test::open_fd_count;

// Builds a store of many groups, several times the writer's buffer.
void add_many_groups(Scan& scan, int groups) {
  for (int g = 0; g < groups; ++g) {
    for (int m = 0; m < 2; ++m) {
      scan.add("/data/folder-" + std::to_string(g) + "/copy-" + std::to_string(m), 100 + g, m,
               static_cast<uint8_t>(g));
    }
  }
}

// Which call fails, on which of its calls (counted from 1), and how.
struct Fault {
  enum Call { None, Write, Pwrite, Fsync, Close } call = None;
  int on_call = 1;
  ssize_t result = -1;        // what a failing write returns: -1 (EIO) or 0
  bool short_writes = false;  // writes take at most 1000 bytes and are interrupted every other call
};

Fault g_fault;
int g_calls[5];

bool fails(Fault::Call call) { return g_fault.call == call && ++g_calls[call] == g_fault.on_call; }

ssize_t fake_write(int fd, const void* bytes, size_t length) {
  if (fails(Fault::Write)) {
    errno = EIO;
    return g_fault.result;
  }
  if (g_fault.short_writes) {
    if (++g_calls[Fault::None] % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    length = std::min<size_t>(length, 1000);
  }
  return ::write(fd, bytes, length);
}
ssize_t fake_pwrite(int fd, const void* bytes, size_t length, off_t offset) {
  if (fails(Fault::Pwrite)) {
    errno = EIO;
    return g_fault.result;
  }
  if (g_fault.short_writes) length = std::min<size_t>(length, 100);
  return ::pwrite(fd, bytes, length, offset);
}
int fake_fsync(int fd) {
  if (fails(Fault::Fsync)) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}
int fake_close(int fd) {
  ::close(fd);  // the descriptor is gone either way, as with a real failing close
  if (fails(Fault::Close)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

const StoreSyscalls kFakeCalls = {fake_write, fake_pwrite, fake_fsync, fake_close};

class InjectedFaults : public ::testing::Test {
 protected:
  void TearDown() override {
    test_set_named_replacements(false);
    test_set_fd_links(nullptr);
    test_set_store_syscalls(nullptr);
  }
  Error write_with(const Fault& fault, const std::string& path, const StoreWriteInput& in) {
    g_fault = fault;
    std::fill(std::begin(g_calls), std::end(g_calls), 0);
    test_set_store_syscalls(&kFakeCalls);
    Error error = write_results_file(path, in);
    test_set_store_syscalls(nullptr);
    return error;
  }
};

TEST_F(InjectedFaults, FailedWritesKeepTheOldStore) {
  Scan scan;
  add_many_groups(scan, 2000);  // about 260 KiB: the buffer is written out several times
  const StoreWriteInput in = scan.input();
  const struct {
    const char* what;
    Fault fault;
  } cases[] = {
      {"first buffer write fails", {Fault::Write, 1}},
      {"a later buffer write fails", {Fault::Write, 3}},
      {"a write writes nothing", {Fault::Write, 2, 0}},
      {"the header write fails", {Fault::Pwrite, 1}},
      {"the header write writes nothing", {Fault::Pwrite, 1, 0}},
      {"the sync fails", {Fault::Fsync, 1}},
      {"the close fails", {Fault::Close, 1}},
  };
  TempDir dir;
  const std::string path = dir / "last.mvs";
  for (const auto& c : cases) {
    test::write_file(path, "the previous store");
    const size_t fds = open_fd_count();
    EXPECT_EQ(write_with(c.fault, path, in), Error::WriteFailed) << c.what;
    EXPECT_EQ(test::read_file(path), "the previous store") << c.what;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"last.mvs"}) << c.what;
    EXPECT_EQ(open_fd_count(), fds) << c.what;
  }
}

// Where the file system has no unnamed files, the file takes a random name of its own from the
// start: never a link planted at the old name, and gone again on a failure.
TEST_F(InjectedFaults, WithoutUnnamedFilesTheNameIsOneOfItsOwn) {
  test_set_named_replacements(true);
  Scan scan;
  add_many_groups(scan, 10);
  const StoreWriteInput in = scan.input();
  TempDir dir;
  const std::string path = dir / "last.mvs";
  test::write_file(dir / "victim", "keep");
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (path + ".partial").c_str()), 0);
  EXPECT_EQ(write_with({Fault::Fsync, 1}, path, in), Error::WriteFailed);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"last.mvs.partial", "victim"}));
  EXPECT_EQ(write_results_file(path, in), Error::None);
  check_store(path);
  EXPECT_EQ(test::read_file(dir / "victim"), "keep");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"last.mvs", "last.mvs.partial", "victim"}));
}

TEST_F(InjectedFaults, ShortAndInterruptedWritesStillWriteEveryByte) {
  Scan scan;
  add_many_groups(scan, 2000);
  const StoreWriteInput in = scan.input();
  TempDir dir;
  ASSERT_EQ(write_results_file(dir / "plain.mvs", in), Error::None);
  Fault fault;
  fault.short_writes = true;
  ASSERT_EQ(write_with(fault, dir / "short.mvs", in), Error::None);
  const std::string plain = test::read_file(dir / "plain.mvs");
  const std::string written = test::read_file(dir / "short.mvs");
  ASSERT_GT(plain.size(), 3 * kStoreWriterBufferBytes);
  // Equal but for the time of writing.
  EXPECT_EQ(written.substr(40), plain.substr(40));
  EXPECT_EQ(written.substr(0, 32), plain.substr(0, 32));
  check_store(dir / "short.mvs");
}

// Whether a name of the write's own was there at its first write.
std::string g_watched;
bool g_named_at_first_write = false;

ssize_t watching_write(int fd, const void* bytes, size_t length) {
  if (!g_watched.empty()) {
    for (const std::string& name : names_in(g_watched)) {
      if (name.starts_with(".last.mvs.partial.mvtmp-")) g_named_at_first_write = true;
    }
    g_watched.clear();
  }
  return ::write(fd, bytes, length);
}

const StoreSyscalls kWatchingCalls = {watching_write, ::pwrite, ::fsync, ::close};

// Without the descriptor links an unnamed file could be given its name only with a privilege:
// the writer takes a name of its own before it writes anything, not after the whole write.
TEST_F(InjectedFaults, WithoutDescriptorLinksTheFileIsNamedFromTheStart) {
  TempDir dir;
  const std::string path = dir / "last.mvs";
  test_set_fd_links("/nonexistent-fd-links/");
  test_set_store_syscalls(&kWatchingCalls);
  g_watched = dir.path();
  g_named_at_first_write = false;
  EXPECT_EQ(write_results_file(path, StoreWriteInput{}), Error::None);
  EXPECT_TRUE(g_named_at_first_write);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"last.mvs"});
}

// The first write of a store waits on these pipes (when set) for a second program's write.
int g_pause_ready = -1;
int g_pause_go = -1;

ssize_t pausing_write(int fd, const void* bytes, size_t length) {
  if (g_pause_ready >= 0) {
    char c = 'r';
    EXPECT_EQ(::write(g_pause_ready, &c, 1), 1);
    EXPECT_EQ(::read(g_pause_go, &c, 1), 1);
    g_pause_ready = -1;
  }
  return ::write(fd, bytes, length);
}

const StoreSyscalls kPausingCalls = {pausing_write, ::pwrite, ::fsync, ::close};

// Two copies of the program write one store at once: the first has begun its file when the
// second writes and installs a whole store of its own. Each writes a file of its own, so the
// later rename puts a whole store in place and neither write fails.
TEST(WriteResultsFile, TwoProgramsWritingOneStoreNeverShareAFile) {
  TempDir dir;
  const std::string path = dir / "last.mvs";
  Scan first, second;
  first.add("/data/a/x", 100, 1, 1);
  first.add("/data/b/x", 100, 2, 1);
  add_many_groups(second, 2000);  // larger: a torn file would not end where its header says
  const StoreWriteInput first_input = first.input();
  const StoreWriteInput second_input = second.input();

  int status = 0;
  while_child_waits(
      [&](int ready, int go) {
        g_pause_ready = ready;
        g_pause_go = go;
        test_set_store_syscalls(&kPausingCalls);
        return write_results_file(path, first_input) == Error::None ? 0 : 1;
      },
      [&] { EXPECT_EQ(write_results_file(path, second_input), Error::None); }, status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first program's write";

  // The first program renamed last: its store is in place, whole.
  const std::string bytes = test::read_file(path);
  EXPECT_EQ(header_of(bytes).file_size, bytes.size());
  EXPECT_EQ(header_of(bytes).section(StoreSection::groups).count, 1u);
  check_store(path);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"last.mvs"});
}

#endif  // MORVAST_TEST_HOOKS

// The folder tree the independent reader prints for a disk-space store, one folder a line
// (relative to the first root), each file as name=bytes, "*" marking a hard-linked one.
std::string space_tree(const std::string& store) {
  const std::string script = test::source_path("engine/tests/check_store.py");
  const std::string tree_of = R"(import json, sys
s = json.load(sys.stdin)["space"]
root = s["folders"][0]["path"]
for f in s["folders"]:
    files = " ".join(x["name"] + ("*" if x["hard_linked"] else "") + "=" + str(x["bytes"])
                     for x in f["files"])
    print((f["path"][len(root):] or ".") + ": " + files)
print("hard_links", s["totals"]["hard_links"]))";
  return test::run_command("python3 " + test::shell_quoted(script) + " " +
                           test::shell_quoted(store) + " | python3 -c " +
                           test::shell_quoted(tree_of));
}

TEST(WriteResultsFile, DiskSpaceScanReadsBackIndependently) {
  TempDir dir;
  const std::string d = dir / "d";
  test::make_sparse_file(d + "/a/w", 30);
  test::make_sparse_file(d + "/a/x", 30);
  test::make_sparse_file(d + "/a/b/y", 10);
  ASSERT_EQ(::link((d + "/a/x").c_str(), (d + "/a/zz").c_str()), 0);
  const std::string store = dir / "s.mvs";
  const test::ToolRun scan = test::run_tool(test::build_path("tools/mvscan/mvscan") +
                                            " --space --store " + test::shell_quoted(store) +
                                            " " + test::shell_quoted(d));
  ASSERT_EQ(scan.status, 0) << scan.out;

  EXPECT_EQ(space_tree(store), ".: \n/a: w=30 x*=30\n/a/b: y=10\nhard_links 1\n");
  const std::string bytes = test::read_file(store);
  const StoreHeader h = header_of(bytes);
  for (StoreSection s : {StoreSection::groups, StoreSection::members, StoreSection::sets,
                         StoreSection::set_members, StoreSection::overlaps,
                         StoreSection::only_paths, StoreSection::blob}) {
    EXPECT_EQ(h.section(s).offset, 320u);
    EXPECT_EQ(h.section(s).count, 0u);
  }
  EXPECT_EQ(h.section(StoreSection::space).offset, 320u);

  // Without the roots side file the root comes from the section.
  ASSERT_EQ(::unlink((dir / "s.roots.json").c_str()), 0);
  const test::ToolRun summary =
      test::run_tool(mvstore() + " summary " + test::shell_quoted(store));
  ASSERT_EQ(summary.status, 0) << summary.out;
  for (const std::string& part : std::vector<std::string>{"\"files_scanned\":3,", "\"bytes_scanned\":70,",
                                 "\"duplicate_groups\":0,", "\"roots\":[\"" + d + "\"]"}) {
    EXPECT_NE(summary.out.find(part), std::string::npos) << part << " in " << summary.out;
  }

  // One byte changed in a folder's first_file and the store no longer opens.
  std::string broken = bytes;
  const uint64_t space = h.section(StoreSection::space).offset;
  const auto sh = load_record<SpaceSectionHeader>(bytes.data() + space);
  broken[space + sh.nodes_offset + 1 * sizeof(SpaceNode) + offsetof(SpaceNode, first_file)] ^= 1;
  test::write_file(dir / "broken.mvs", broken);
  EXPECT_NE(test::run_tool(mvstore() + " summary " + test::shell_quoted(dir / "broken.mvs")).status,
            0);
}

}  // namespace
}  // namespace mv

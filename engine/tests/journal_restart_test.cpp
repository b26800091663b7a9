// What a restart knows of removals: after a job killed midway, and after two copies of the
// program deleted from one store.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "deletion_harness.h"
#include "mv.h"
#include "query/delete_job.h"
#include "query/duplicate_delete.h"
#include "query/folder_delete.h"
#include "scan/scan_results.h"
#include "store/journal_lock.h"
#include "store/side_files.h"
#include "store/store_handle.h"
#include "store/store_writer.h"
#include "store_fixture.h"
#include "test_support.h"
#include "util/base64.h"

namespace mv {
namespace {

using test::TempDir;
using Groups = std::vector<std::vector<std::string>>;

// `count` groups of two small files under `folder`, the kept copy the older one.
Groups write_pairs(const std::string& folder, int count) {
  Groups groups;
  for (int g = 0; g < count; ++g) {
    const std::string name = std::to_string(g);
    std::vector<std::string> paths = {folder + "/kept/" + name, folder + "/copies/" + name};
    for (size_t c = 0; c < paths.size(); ++c) {
      test::write_file(paths[c], "content " + name);
      test::set_mtime(paths[c], 1600000000 + static_cast<int64_t>(c));
    }
    groups.push_back(paths);
  }
  return groups;
}

// The results store of `groups` at `path`, as a scan of the files as they are writes it.
void write_store(const std::string& path, const Groups& groups) {
  std::vector<DuplicateGroup> stored;
  stored.reserve(groups.size());
  for (const std::vector<std::string>& paths : groups) {
    DuplicateGroup& g = stored.emplace_back(heap());
    struct stat st {};
    ASSERT_EQ(::lstat(paths.front().c_str(), &st), 0);
    g.size = static_cast<uint64_t>(st.st_size);
    ASSERT_EQ(mv_hash_file(paths.front().c_str(), 0, g.digest), 0);
    for (const std::string& p : paths) {
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      g.members.push_back(GroupMember{p, st.st_mtim.tv_sec, 0});
    }
    g.distinct_copies = paths.size();
    g.savings = g.size * (paths.size() - 1);
  }
  StoreWriteInput input;
  input.groups = stored;
  ASSERT_EQ(write_results_file(path, input), Error::None);
}

MvStoreHandle* open_store(const std::string& path, const std::string& home,
                          const char* roots = nullptr) {
  MvStoreHandle* h = mv_store_open(path.c_str(), roots);
  if (h != nullptr) {
    EXPECT_EQ(mv_set_home_folder(h, home.c_str()), 0);
  }
  return h;
}

std::string delete_copy_request(const std::string& path) {
  return "{\"rule\":null,\"extra\":[\"" + path + "\"]}";
}

// Every stored member that the store lists is on disk and every one it leaves out is gone;
// one line per member where they differ.
std::string listing_against_disk(StoreHandle& handle) {
  std::string out;
  const uint64_t groups = handle.header.section(StoreSection::groups).count;
  for (uint64_t g = 0; g < groups; ++g) {
    Result<DuplicateGroupRecord> group =
        read_record<DuplicateGroupRecord>(handle, StoreSection::groups, g);
    if (!group) return "unreadable group";
    Result<std::span<const MemberView>> live = list_group_members(handle, *group);
    if (!live) return "unreadable members";
    std::vector<bool> listed(group->member_count, false);
    for (const MemberView& m : *live) listed[m.index] = true;
    for (uint32_t i = 0; i < group->member_count; ++i) {
      Result<GroupMemberRecord> member = read_record<GroupMemberRecord>(
          handle, StoreSection::members, group->first_member + i);
      if (!member) return "unreadable member";
      Result<std::string_view> path = blob_bytes(handle, member->path_offset, member->path_len);
      if (!path) return "unreadable path";
      const bool on_disk = test::lexists(std::string(*path));
      if (on_disk != listed[i]) {
        out += std::string(*path) + (on_disk ? " is left out\n" : " is listed but gone\n");
      }
    }
  }
  return out;
}

#ifdef MORVAST_TEST_HOOKS
int g_chunks_seen = 0;
Error kill_at_second_chunk(size_t, size_t) {
  if (++g_chunks_seen == 2) ::kill(::getpid(), SIGKILL);
  return Error::None;
}

// The first chunk of 256 groups ends with a part batch of 56: it goes before the kill, with
// no journal write after it.
TEST(JournalRestart, AJobKilledBetweenTwoWritesLeavesAStoreThatMatchesTheDisk) {
  TempDir t;
  const Groups groups = write_pairs(t / "roots", 300);
  const std::string store = t / "results.mvs";
  write_store(store, groups);
  ASSERT_TRUE(test::killed_in_child([&] {
    MvStoreHandle* h = open_store(store, t / "home");
    g_chunks_seen = 0;
    test_set_chunk_hook(&kill_at_second_chunk);
    (void)mv_delete_duplicates(h, "{\"rule\":{}}", kDeleteModePermanent, nullptr, nullptr);
  }));
  size_t gone = 0;
  for (const auto& paths : groups) gone += test::lexists(paths[1]) ? 0 : 1;
  ASSERT_EQ(gone, 256u);

  MvStoreHandle* h = open_store(store, t / "home");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(mv_removed_status(h), "{\"count\":256,\"needs_rescan\":false}");
  EXPECT_EQ(listing_against_disk(*h), "");
  mv_store_close(h);
}

size_t g_folders_reached = 0;
void kill_at_second_folder(std::string_view) {
  if (++g_folders_reached == 2) ::kill(::getpid(), SIGKILL);
}

// The folders of the request are pending from the start: the one that went before the kill
// is known, the one still there is not taken for gone.
TEST(JournalRestart, AFolderJobKilledMidwayLeavesWhatWentKnown) {
  TempDir t;
  TempDir store_dir;
  for (const char* f : {"roots/a", "roots/ka", "roots/b", "roots/kb"}) {
    test::write_file(t / f + "/f", "same");
  }
  test::TestStore store(store_dir, {t / "roots"}, std::nullopt,
                        {t / "roots/a", t / "roots/ka", t / "roots/b", t / "roots/kb"});
  const std::string request = "[{\"path\":\"" + t / "roots/a" + "\",\"keepers\":[\"" +
                              t / "roots/ka" + "\"],\"bytes\":4},{\"path\":\"" + t / "roots/b" +
                              "\",\"keepers\":[\"" + t / "roots/kb" + "\"],\"bytes\":4}]";
  ASSERT_TRUE(test::killed_in_child([&] {
    g_folders_reached = 0;
    test_set_before_removal(&kill_at_second_folder);
    (void)mv_delete_folders(store.handle(), request.c_str(), kDeleteModePermanent, nullptr,
                            nullptr);
  }));
  ASSERT_FALSE(test::lexists(t / "roots/a"));
  ASSERT_TRUE(test::lexists(t / "roots/b"));
  EXPECT_EQ(test::journal_paths(store.path()), (std::set<std::string>{t / "roots/a"}));
}

// Twin folders under `top` as a scan stores them: each file of `copy` a group with its twin in
// `kept`, and the two folders one identical set. Answers the request to delete `copy` keeping
// `kept`.
std::string write_twin_folders(test::StoreFixture& store, const std::string& top,
                               const std::string& copy, const std::string& kept,
                               const std::vector<std::string>& files) {
  uint64_t bytes = 0;
  for (const std::string& f : files) {
    const std::string content = "content of " + f;
    test::write_file(top + "/" + kept + "/" + f, content);
    test::write_file(top + "/" + copy + "/" + f, content);
    store.groups.push_back({content.size(), {top + "/" + kept + "/" + f, top + "/" + copy + "/" + f}});
    bytes += content.size();
  }
  store.sets.push_back({bytes, {top + "/" + copy, top + "/" + kept}});
  return "{\"path\":\"" + top + "/" + copy + "\",\"keepers\":[\"" + top + "/" + kept +
         "\"],\"bytes\":" + std::to_string(bytes) + "}";
}

uint64_t g_kill_after_removed = 0;
void kill_after_removed(uint64_t removed) {
  if (removed > g_kill_after_removed) ::kill(::getpid(), SIGKILL);
}

// The folder being emptied is still there after the kill, pending: what went of it is known at
// the restart, and the folder itself counts once it is gone too.
TEST(JournalRestart, AFolderEmptiedInPartBeforeAKillLeavesWhatWentKnown) {
  TempDir t;
  constexpr int kFolders = 4;
  constexpr int kFiles = 30;
  std::vector<std::string> files;
  for (int s = 0; s < kFolders; ++s) {
    for (int f = 0; f < kFiles; ++f) files.push_back(std::to_string(s) + "/" + std::to_string(f));
  }
  test::StoreFixture fixture;
  const std::string request = "[" + write_twin_folders(fixture, t / "roots", "A", "K", files) + "]";
  const std::string store = t / "results.mvs";
  test::write_file(store, fixture.bytes());
  const std::string roots = "[\"" + t / "roots" + "\"]";
  ASSERT_TRUE(test::killed_in_child([&] {
    MvStoreHandle* h = open_store(store, t / "home", roots.c_str());
    g_kill_after_removed = 2 * (kFiles + 1);  // two subfolders, then a file of the third
    test_set_while_emptying(&kill_after_removed);
    (void)mv_delete_folders(h, request.c_str(), kDeleteModePermanent, nullptr, nullptr);
  }));
  ASSERT_TRUE(test::lexists(t / "roots/A"));
  std::set<std::string> gone;
  for (const std::string& f : files) {
    if (!test::lexists(t / "roots/A/" + f)) gone.insert(t / "roots/A/" + f);
  }
  ASSERT_GT(gone.size(), size_t{kFiles});
  ASSERT_LT(gone.size(), files.size());
  const auto status = [](size_t count) {
    return "{\"count\":" + std::to_string(count) + ",\"needs_rescan\":false}";
  };

  MvStoreHandle* h = open_store(store, t / "home");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(mv_removed_status(h), status(gone.size()));
  EXPECT_EQ(listing_against_disk(*h), "");
  ASSERT_TRUE(record_removed_paths(h->removed, {}));  // any later write journals them
  mv_store_close(h);
  EXPECT_EQ(test::journal_paths(store), gone);

  std::filesystem::remove_all(t / "roots/A");
  h = open_store(store, t / "home");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(mv_removed_status(h), status(gone.size() + 1));
  EXPECT_EQ(listing_against_disk(*h), "");
  mv_store_close(h);
}

void kill_at_first_folder(std::string_view) { ::kill(::getpid(), SIGKILL); }

// A folder at the top of a volume is pending when the job is killed; while the volume is not
// mounted its mount point is there and the folder is not, yet nothing of it went.
TEST(JournalRestart, APendingFolderOfAVolumeThatIsNotMountedIsNotTakenForGone) {
  TempDir t;
  test::StoreFixture fixture;
  const std::string big = write_twin_folders(fixture, t / "Big", "a", "k", {"f"});
  test::write_file(t / "vol/Photos/p", "content of p");
  test::write_file(t / "keep/Photos/p", "content of p");
  std::filesystem::create_directories(t / "mnt");
  fixture.groups.push_back({12, {t / "keep/Photos/p", t / "mnt/Photos/p"}});
  fixture.sets.push_back({12, {t / "mnt/Photos", t / "keep/Photos"}});
  const std::string photos = "{\"path\":\"" + t / "mnt/Photos" + "\",\"keepers\":[\"" +
                             t / "keep/Photos" + "\"],\"bytes\":12}";
  const std::string request = "[" + big + "," + photos + "]";
  const std::string store = t / "results.mvs";
  test::write_file(store, fixture.bytes());
  const std::string roots = "[\"" + t.path() + "\"]";

  const std::string out = test::run_with_mounts({{t / "vol", t / "mnt", ""}}, [&]() -> std::string {
    const bool killed = test::killed_in_child([&] {
      MvStoreHandle* h = open_store(store, t / "home", roots.c_str());
      test_set_before_removal(&kill_at_first_folder);
      (void)mv_delete_folders(h, request.c_str(), kDeleteModePermanent, nullptr, nullptr);
    });
    if (!killed) return "the job was not killed";
    if (::umount2((t / "mnt").c_str(), 0) != 0) return "SKIP: umount refused";
    std::string seen;
    MvStoreHandle* h = open_store(store, t / "home");
    if (h == nullptr) return "cannot open";
    seen += std::string(mv_removed_status(h)) + " ";
    // A later delete writes the journal while the volume is away.
    (void)record_removed_paths(h->removed, {});
    mv_store_close(h);
    if (::mount((t / "vol").c_str(), (t / "mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return "SKIP: mount refused";
    }
    h = open_store(store, t / "home");
    if (h == nullptr) return seen + "cannot open";
    seen += std::string(mv_removed_status(h)) + " " + listing_against_disk(*h);
    mv_store_close(h);
    return seen;
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out,
            "{\"count\":0,\"needs_rescan\":false} {\"count\":0,\"needs_rescan\":false} ");
}
#endif

// Another copy of the program in a child process: it opens the store as a restart does, then
// runs one duplicate deletion per line the parent sends and answers, on one line, the report
// and its removed status. It ends when the parent closes its end.
class ProgramCopy {
 public:
  ProgramCopy(const std::string& store, const std::string& home) {
    int to_child[2], from_child[2];
    EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(60);  // a hang fails the test instead of stalling the run
      ::close(to_child[1]);
      ::close(from_child[0]);
      serve(store, home, ::fdopen(to_child[0], "r"), ::fdopen(from_child[1], "w"));
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = ::fdopen(to_child[1], "w");
    from_ = ::fdopen(from_child[0], "r");
    EXPECT_EQ(line(), "open");
  }
  ~ProgramCopy() {
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // The report of deleting the copy at `path`, then the copy's removed status.
  std::string remove(const std::string& path) {
    send_remove(path);
    return answer();
  }
  // The same in two steps, for a deletion that must overlap with what this process does.
  void send_remove(const std::string& path) {
    std::fprintf(to_, "%s\n", delete_copy_request(path).c_str());
    std::fflush(to_);
  }
  std::string answer() { return line(); }
  // An answer is waiting to be read.
  bool answered() const {
    pollfd ready{::fileno(from_), POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  }
  pid_t pid() const { return pid_; }

 private:
  static void serve(const std::string& store, const std::string& home, FILE* in, FILE* out) {
    MvStoreHandle* h = open_store(store, home);
    std::fprintf(out, h ? "open\n" : "cannot open\n");
    std::fflush(out);
    char request[4096];
    while (h != nullptr && std::fgets(request, sizeof request, in) != nullptr) {
      const char* report = mv_delete_duplicates(h, request, kDeleteModePermanent, nullptr, nullptr);
      const std::string answer = std::string(report ? report : "null") + " ";
      std::fprintf(out, "%s%s\n", answer.c_str(), mv_removed_status(h));
      std::fflush(out);
    }
    mv_store_close(h);
  }

  std::string line() {
    char text[4096];
    if (std::fgets(text, sizeof text, from_) == nullptr) return "(ended)";
    std::string s(text);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

constexpr const char* kOneRemoved =
    "{\"deleted\":1,\"freed_bytes\":9,\"skipped_changed\":0,\"failed_count\":0,\"failed\":[],"
    "\"cancelled\":false,\"needs_rescan\":false} ";

// The store reopened after a restart knows `count` removals, and lists what is on disk.
void expect_reopened_with(const std::string& store, const std::string& home, int count) {
  MvStoreHandle* h = open_store(store, home);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::string(mv_removed_status(h)),
            "{\"count\":" + std::to_string(count) + ",\"needs_rescan\":false}");
  EXPECT_EQ(listing_against_disk(*h), "");
  mv_store_close(h);
}

// Two windows open on one store, each deleting one copy: the later write keeps the other's.
TEST(JournalRestart, TwoCopiesOnOneStoreKeepEachOthersRemovals) {
  TempDir t;
  const Groups groups = write_pairs(t / "roots", 3);
  const std::string store = t / "results.mvs";
  write_store(store, groups);
  {
    ProgramCopy first(store, t / "home");
    ProgramCopy second(store, t / "home");
    EXPECT_EQ(first.remove(groups[0][1]),
              std::string(kOneRemoved) + "{\"count\":1,\"needs_rescan\":false}");
    // The second copy knows the first one's removal once it has written.
    EXPECT_EQ(second.remove(groups[1][1]),
              std::string(kOneRemoved) + "{\"count\":2,\"needs_rescan\":false}");
  }
  expect_reopened_with(store, t / "home", 2);
}

// A copy still on the store that a newer scan replaced must not write its journal over the
// new store's: it writes nothing and asks for a rescan.
TEST(JournalRestart, ACopyOnAReplacedStoreWritesNothingAndAsksForARescan) {
  TempDir t;
  Groups groups = write_pairs(t / "roots", 3);
  const std::string store = t / "results.mvs";
  write_store(store, groups);
  ProgramCopy older(store, t / "home");
  groups.pop_back();  // the newer scan differs
  write_store(store, groups);
  const std::string roots = "[\"" + t / "roots" + "\"]";
  MvStoreHandle* newer = open_store(store, t / "home", roots.c_str());
  ASSERT_NE(newer, nullptr);
  test::parse_report(mv_delete_duplicates(newer, delete_copy_request(groups[0][1]).c_str(),
                                          kDeleteModePermanent, nullptr, nullptr));
  const std::string journal = test::read_file(t / "results.removed.json");

  EXPECT_EQ(older.remove(groups[1][1]),
            "{\"deleted\":1,\"freed_bytes\":9,\"skipped_changed\":0,\"failed_count\":0,"
            "\"failed\":[],\"cancelled\":false,\"needs_rescan\":true} "
            "{\"count\":1,\"needs_rescan\":true}");
  EXPECT_EQ(test::read_file(t / "results.removed.json"), journal);
  mv_store_close(newer);
}

// A new scan's store is renamed into place before its first open, and a copy that restores
// it meanwhile may delete from it: that open keeps what the copy journaled, and removes only
// a journal of the store it replaced.
TEST(JournalRestart, TheFirstOpenOfANewStoreKeepsWhatWasRemovedFromItAlready) {
  TempDir t;
  const Groups groups = write_pairs(t / "roots", 3);
  const std::string store = t / "results.mvs";
  const std::string journal = t / "results.removed.json";
  const std::string roots = "[\"" + t / "roots" + "\"]";
  write_store(store, groups);
  {
    ProgramCopy copy(store, t / "home");
    EXPECT_EQ(copy.remove(groups[0][1]),
              std::string(kOneRemoved) + "{\"count\":1,\"needs_rescan\":false}");
  }
  const Groups rest(groups.begin() + 1, groups.end());
  write_store(store, rest);  // the old store's journal names the old store
  MvStoreHandle* h = open_store(store, t / "home", roots.c_str());
  ASSERT_NE(h, nullptr);
  mv_store_close(h);
  EXPECT_FALSE(test::lexists(journal));

  write_store(store, rest);
  {
    ProgramCopy copy(store, t / "home");
    EXPECT_EQ(copy.remove(rest[0][1]),
              std::string(kOneRemoved) + "{\"count\":1,\"needs_rescan\":false}");
  }
  h = open_store(store, t / "home", roots.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(mv_removed_status(h), "{\"count\":1,\"needs_rescan\":false}");
  mv_store_close(h);
  expect_reopened_with(store, t / "home", 1);
}

#ifdef MORVAST_TEST_HOOKS
// Entries the program did not make, at the name of the journal's lock file: none can be
// locked.
const struct {
  const char* what;
  void (*place)(const std::string& at, const std::string& folder);
} kLockNameTaken[] = {
    {"a link to a user's file",
     [](const std::string& at, const std::string& folder) {
       test::write_file(folder + "/notes.txt", "my notes");
       ASSERT_EQ(::symlink("notes.txt", at.c_str()), 0);
     }},
    {"a FIFO", [](const std::string& at, const std::string&) {
       ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
     }},
    {"a folder", [](const std::string& at, const std::string&) {
       ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
     }},
};

// The process waits for a lock of the journal's that another holds: it keeps the lock file open
// while it tries (and this process holds its lock meanwhile, so it cannot be holding it).
bool waits_for_a_lock(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (target.ends_with(".removed.json.mvlock") || target.ends_with(".removed.json.mvwrite")) {
      return true;
    }
  }
  return false;
}

// Another copy deletes while this process, having looked at the journal, has yet to replace or
// remove it: until that copy has answered, or waits for a lock this process holds.
struct Race {
  ProgramCopy* copy;
  std::string victim;
  bool ran = false;
};
Race* g_race = nullptr;

void delete_in_other_copy(const char*) {
  if (g_race == nullptr || g_race->ran) return;
  g_race->ran = true;
  g_race->copy->send_remove(g_race->victim);
  while (!g_race->copy->answered() && !waits_for_a_lock(g_race->copy->pid())) {
    ::usleep(1000);
  }
}

// Runs `write`, which looks at the journal and then writes it, with `copy` deleting `victim`
// in between.
void with_delete_in_between(ProgramCopy& copy, const std::string& victim,
                            const std::function<void()>& write) {
  Race race{&copy, victim};
  g_race = &race;
  test_set_journal_look_hook(&delete_in_other_copy);
  write();
  test_set_journal_look_hook(nullptr);
  g_race = nullptr;
  EXPECT_TRUE(race.ran);
}

// A results folder as two copies of the program share it: a store of three pairs and the
// journal beside it.
struct SharedStore {
  TempDir t;
  const Groups groups = write_pairs(t / "roots", 3);
  const std::string store = t / "results.mvs";
  const std::string journal = t / "results.removed.json";
};

// The journal's writers another copy's delete can meet, each with the journal it finds and
// the removals the store had before: a store's first open after its scan, which removes the
// journal the replaced store left; and a scan into the store's path, which stamps the journal
// of an older version with the store still there (the program then ends before its rename).
const struct {
  const char* what;
  int (*prepare)(const SharedStore&);
  void (*write)(const SharedStore&);
} kWritersBesideADelete[] = {
    {"a first open",
     [](const SharedStore& s) {
       test::write_file(s.journal,
                        R"({"overflowed":false,"paths_b64":[],"store":"0123456789abcdef"})");
       return 0;
     },
     [](const SharedStore& s) {
       const std::string roots = "[\"" + s.t / "roots" + "\"]";
       MvStoreHandle* fresh = open_store(s.store, s.t / "home", roots.c_str());
       EXPECT_NE(fresh, nullptr);
       mv_store_close(fresh);
     }},
    {"a scan's end",
     [](const SharedStore& s) {
       EXPECT_EQ(::unlink(s.groups[0][1].c_str()), 0);
       std::string encoded;
       base64_append_encoded(s.groups[0][1], encoded);
       test::write_file(s.journal, "{\"overflowed\":false,\"paths_b64\":[\"" + encoded + "\"]}");
       return 1;
     },
     [](const SharedStore& s) { EXPECT_EQ(stamp_side_files(s.store), Error::None); }},
};

TEST(JournalRestart, AWriterBesideAnotherCopysDeleteKeepsItsRemovalWhateverHoldsTheLockName) {
  for (const auto& writer : kWritersBesideADelete) {
    for (const auto& c : kLockNameTaken) {
      SCOPED_TRACE(std::string(writer.what) + " beside " + c.what);
      SharedStore s;
      write_store(s.store, s.groups);
      c.place(s.t / ".results.removed.json.mvlock", s.t.path());
      const int before = writer.prepare(s);
      const std::string count = std::to_string(before + 1);
      {
        ProgramCopy copy(s.store, s.t / "home");
        with_delete_in_between(copy, s.groups[1][1], [&] { writer.write(s); });
        EXPECT_EQ(copy.answer(),
                  std::string(kOneRemoved) + "{\"count\":" + count + ",\"needs_rescan\":false}");
      }
      expect_reopened_with(s.store, s.t / "home", before + 1);
    }
  }
}
#endif

}  // namespace
}  // namespace mv

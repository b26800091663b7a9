/*
 * Gives the deletion tests the means to compare a tree before and after a job and to bring about
 * awkward moments in between. Manifests record what lies on disk, and the comparing functions
 * return one line for each breach and an empty string when there is none, so a failed expectation
 * prints the paths. FakeTrash moves items into a folder the manifests can see, or fails on demand.
 * JobInOtherCopy runs a job in a child process, which reports over a pipe and can stop in the
 * middle until the parent answers; its globals are set in the child, before the store is opened.
 * TestStore writes a store, opens it and closes it when it goes.
 */
#include "deletion_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "query/delete_job.h"
#include "store/removed_paths.h"
#include "store/store_handle.h"
#include "store_fixture.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/paths.h"
#include "util/removal.h"

namespace mv::test {
namespace {

// Uses lstat, so a link is recorded as itself and not as what it points to. A path that cannot be
// looked up gives an entry with its default values.
ManifestEntry entry_of(const std::string& path) {
  ManifestEntry e;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return e;
  e.type = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'o';
  e.size = static_cast<uint64_t>(st.st_size);
  e.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  e.device = st.st_dev;
  e.inode = st.st_ino;
  if (e.type == 'l') {
    std::error_code ec;
    e.link_target = std::filesystem::read_symlink(path, ec).string();
  } else if (e.type == 'f') {
    uint8_t digest[32];
    // When hashing fails the digest stays empty, and lost_content_violations then treats all such
    // files as having the same content.
    if (mv_hash_file(path.c_str(), 0, digest) == 0) {
      e.digest.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
  }
  return e;
}

// A folder's times and size follow its entries; only what it is counts.
bool same_entry(const ManifestEntry& a, const ManifestEntry& b) {
  // Removing one file changes its parent's times, which must not count as a change to the parent.
  // Another folder put under the same name has another inode and does count.
  if (a.type == 'd' && b.type == 'd') return a.device == b.device && a.inode == b.inode;
  return a == b;
}

// Callers pass single files as well as folders, such as the lock files in expect_untouched, so a
// path has to count as being under itself. An empty list covers nothing.
bool under_any(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (path_is_under(path, folder)) return true;
  }
  return false;
}

std::string describe(const ManifestEntry& e) {
  return std::string(1, e.type) + " " + std::to_string(e.size) + " bytes, inode " +
         std::to_string(e.inode);
}

}  // namespace

Manifest take_manifest(const std::string& folder) {
  Manifest m;
  // The walk below yields what the folder holds but not the folder itself, so it is entered first.
  m[folder] = entry_of(folder);
  std::error_code ec;
  // Links to folders are recorded but not entered, which is the iterator's default. A folder that
  // may not be read is passed over, while another error ends the walk.
  for (auto it = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    m[path] = entry_of(path);
  }
  // A walk cut short would make files look gone or, in the earlier manifest, new, so it fails the
  // test here at its cause.
  if (ec) ADD_FAILURE() << "cannot list " << folder << ": " << ec.message();
  return m;
}

std::string deletion_violations(const Manifest& before, const Manifest& after,
                                const SafetyRules& rules) {
  std::string out;
  for (const auto& [path, entry] : before) {
    auto found = after.find(path);
    const bool went = found == after.end();
    if (!went && same_entry(entry, found->second)) continue;
    // All three have to hold: planned for deletion, inside a root and not to be kept. A planned
    // file outside the roots is reported when it goes, and so is one that is also in the keep
    // list.
    const bool allowed = under_any(path, rules.planned) && under_any(path, rules.roots) &&
                         !under_any(path, rules.keep);
    if (!allowed) out += (went ? "went: " : "changed: ") + path + " (" + describe(entry) + ")\n";
  }
  for (const auto& [path, entry] : after) {
    // With no Trash folder given, each new path is a breach; with one, new paths are accepted
    // inside it.
    if (!before.contains(path) && (rules.trash.empty() || !path_is_under(path, rules.trash))) {
      out += "appeared: " + path + "\n";
    }
  }
  // Even a planned removal is reported here when it took the last file with that content.
  return out + lost_content_violations(before, after);
}

std::string untouched_violations(const Manifest& before, const Manifest& after,
                                 const std::vector<std::string>& areas,
                                 const std::vector<std::string>& except) {
  // An exception wins over an area, so a test can watch a whole folder and leave out one part of
  // it. Unlike deletion_violations, this check does not ask whether content was lost.
  auto watched = [&](const std::string& path) {
    return under_any(path, areas) && !under_any(path, except);
  };
  std::string out;
  for (const auto& [path, entry] : before) {
    if (!watched(path)) continue;
    auto found = after.find(path);
    if (found == after.end()) {
      out += "went: " + path + "\n";
    } else if (!same_entry(entry, found->second)) {
      out += "changed: " + path + "\n";
    }
  }
  for (const auto& [path, entry] : after) {
    if (watched(path) && !before.contains(path)) out += "appeared: " + path + "\n";
  }
  return out;
}

void expect_untouched(const FakeTrash& trash, const Manifest& before, const std::string& folder) {
  EXPECT_TRUE(trash.call_sizes.empty());
  const Manifest after = take_manifest(folder);
  std::vector<std::string> new_locks;
  for (const auto& [path, entry] : after) {
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    // A job may leave its lock file behind, so such a file is excepted, but only when it is new,
    // empty, a regular file and named like one, as ".results.mvs.mvdelete" is. One with bytes in
    // it, or one that was there before and changed, is still reported.
    if (!before.contains(path) && entry.type == 'f' && entry.size == 0 && name.starts_with('.') &&
        name.ends_with(".mvdelete")) {
      new_locks.push_back(path);
    }
  }
  EXPECT_EQ(untouched_violations(before, after, {folder}, new_locks), "");
}

// Goes by content and not by path: a file moved to the Trash or renamed still counts as kept. With
// two equal files, removing one gives no line and removing both gives two.
std::string lost_content_violations(const Manifest& before, const Manifest& after) {
  std::set<std::string> digests;
  for (const auto& [path, entry] : after) {
    if (entry.type == 'f') digests.insert(entry.digest);
  }
  std::string out;
  for (const auto& [path, entry] : before) {
    if (entry.type == 'f' && !digests.contains(entry.digest)) out += "lost content: " + path + "\n";
  }
  return out;
}

std::vector<std::string> gone_items(const Manifest& before, const Manifest& after) {
  std::vector<std::string> out;
  for (const auto& [path, entry] : before) {
    if (after.contains(path)) continue;
    // Map order puts a folder before what it holds.
    if (!out.empty() && path_is_under(path, out.back())) continue;
    out.push_back(path);
  }
  return out;
}

// Puts "$" in place of the test's folder, whose name differs from run to run: with base /tmp/t the
// path /tmp/t/a becomes $/a. A path that does not start with base comes back whole.
std::string shown(const std::string& path, const std::string& base) {
  if (path.rfind(base, 0) != 0) return path;
  std::string out(1, '$');
  out.append(path, base.size());
  return out;
}

Failures shown_failures(const ReportView& report, const std::string& base) {
  Failures out;
  for (const auto& [path, reason] : report.failed) out.emplace_back(shown(path, base), reason);
  return out;
}

// ---- FakeTrash

FakeTrash::FakeTrash(std::string folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
}

// Returns -1 in each case; what differs is the text. With room for one byte or less there is no
// place for a text and its NUL, so the buffer is left alone.
int FakeTrash::fail(char* error, size_t capacity) const {
  if (error == nullptr || capacity <= 1) return -1;
  // Fills the whole buffer and leaves out the NUL, to test that the reader stops at the capacity.
  // An empty reason writes nothing, so the caller's own bytes remain.
  if (reason_without_nul) {
    std::memset(error, 'r', capacity);
  } else if (!reason.empty()) {
    const size_t n = std::min(reason.size(), capacity - 1);
    std::memcpy(error, reason.data(), n);
    error[n] = '\0';
  }
  return -1;
}

int FakeTrash::callback(void* self, const char* const* paths, size_t count, char* error,
                        size_t capacity) {
  FakeTrash& trash = *static_cast<FakeTrash*>(self);
  // Recorded before anything can fail, so the size of the list is also the number of the current
  // call, counted from 1.
  trash.call_sizes.push_back(count);
  std::vector<std::string> given(paths, paths + count);
  // With misbehave_calls at 1 the first call compares 1 <= 1 and misbehaves, and the second
  // compares 2 <= 1 and moves normally. A negative number sets no limit.
  const Behaviour behaviour =
      trash.misbehave_calls < 0 ||
              trash.call_sizes.size() <= static_cast<size_t>(trash.misbehave_calls)
          ? trash.behaviour
          : Behaviour::move;
  if (behaviour == Behaviour::fail) return trash.fail(error, capacity);
  // Rounds down: of 4 paths 2 are moved, and a single path is not moved at all. Whatever is left
  // over makes the call fail at its end.
  const size_t moving = behaviour == Behaviour::move_half_then_fail ? count / 2 : count;
  bool refused = moving < count;
  for (size_t i = 0; i < moving; ++i) {
    // A refused path is passed over and the others still move, so the call fails with part of its
    // batch gone.
    if (trash.refuse.contains(given[i])) {
      refused = true;
      continue;
    }
    struct stat st {};
    // A single path that is already gone has nothing left to move.
    if (::lstat(given[i].c_str(), &st) != 0 && count == 1) return 0;
    const std::string name = std::filesystem::path(given[i]).filename().string();
    // The serial number keeps two files with the same name from different folders apart; without
    // it the second rename would replace the first file.
    const std::string target = trash.folder_ + "/" + std::to_string(trash.serial_++) + "-" + name;
    if (remove_rename(given[i].c_str(), target.c_str()) != 0) {
      std::string text = std::strerror(errno);
      const size_t n = std::min(text.size(), capacity - 1);
      if (error != nullptr && capacity > 1) {
        std::memcpy(error, text.data(), n);
        error[n] = '\0';
      }
      return -1;
    }
    // Noted after the rename has succeeded, so the list holds what really went, also when a later
    // path fails the call.
    trash.moved.push_back(given[i]);
  }
  return refused ? trash.fail(error, capacity) : 0;
}

// The folder stays whole under ".moved", so its files are not lost, while the old path now leads
// through the link to target.
void swap_for_link(const std::string& folder, const std::string& target) {
  ASSERT_EQ(std::rename(folder.c_str(), (folder + ".moved").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), folder.c_str()), 0);
}

// ---- reports, journals and stores

WritableMapping::WritableMapping(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st {};
  // An empty file is turned away here because mmap does not accept a length of zero.
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
    ADD_FAILURE() << "cannot map " << path << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return;
  }
  size_ = static_cast<size_t>(st.st_size);
  // Shared, so that writes reach the file and other mappings of it see them. The mapping stays
  // valid after its descriptor is closed.
  void* map = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    ADD_FAILURE() << "cannot map " << path << ": " << std::strerror(errno);
    size_ = 0;
    return;
  }
  data_ = static_cast<char*>(map);
  // The first write into a clean page stamps the file; the writes after it do not. Volatile,
  // or the compiler drops a store of the value already there.
  volatile char* first = data_;
  *first = *first;
}

WritableMapping::~WritableMapping() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

// Writes from the start of the file and cannot make it longer, as the mapping has the size found
// on opening.
void WritableMapping::write(std::string_view bytes) {
  ASSERT_NE(data_, nullptr);
  ASSERT_LE(bytes.size(), size_);
  std::memcpy(data_, bytes.data(), bytes.size());
}

// Each field is required, so a report that lacks one fails the test. A null pointer, the answer of
// a refused call, also fails it and gives an empty view.
ReportView parse_report(const char* json) {
  ReportView r;
  if (json == nullptr) {
    ADD_FAILURE() << "no report";
    return r;
  }
  // These views do not own their text, so the pairs are copied into strings before the reader
  // goes.
  std::vector<std::vector<std::string_view>> failed;
  json::Reader reader;
  const Error e = reader.read(json, [&](json::Value& root) {
    return json::read_fields(root,
                             {
                                 json::field("deleted", r.deleted, json::kRequired),
                                 json::field("freed_bytes", r.freed_bytes, json::kRequired),
                                 json::field("skipped_changed", r.skipped_changed, json::kRequired),
                                 json::field("failed_count", r.failed_count, json::kRequired),
                                 json::field("failed", failed, json::kRequired),
                                 json::field("cancelled", r.cancelled, json::kRequired),
                                 json::field("needs_rescan", r.needs_rescan, json::kRequired),
                             });
  });
  EXPECT_EQ(e, Error::None) << json;
  for (const auto& pair : failed) {
    EXPECT_EQ(pair.size(), 2u) << json;
    // A pair of the wrong size has already failed the test above; it is left out so that reading
    // its second element cannot go out of bounds.
    if (pair.size() == 2) r.failed.emplace_back(pair[0], pair[1]);
  }
  return r;
}

// True when the body ended its own process with SIGKILL. A body that returns leads to an exit
// status of 0, a hang ends by SIGALRM and a failed fork gives no child, and each of these answers
// false.
bool killed_in_child(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(60);  // a hang ends by SIGALRM and fails, instead of stalling the run
    body();
    ::_exit(0);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
         WTERMSIG(status) == SIGKILL;
}

namespace {

// The child's ends of its two pipes, and where its job holds.
int g_to_parent = -1;
// Both descriptors are -1 until the child sets them, which is how hold() tells that it runs in a
// process with no parent to answer it.
int g_from_parent = -1;
int g_hold_at_removal = 0;

#ifdef MORVAST_TEST_HOOKS
void hold_at_removal(std::string_view) {
  static int removals = 0;
  // Called before a removal, so a count of 3 holds the job with two removals done and the third
  // still to come. A count of 0 matches none.
  if (++removals == g_hold_at_removal) JobInOtherCopy::hold();
}
#endif

}  // namespace

JobInOtherCopy::JobInOtherCopy(const std::string& store_path, const Job& job,
                               int hold_at_removal_count)
    : child_([&](int to_parent, int from_parent) {
        g_to_parent = to_parent;
        g_from_parent = from_parent;
        g_hold_at_removal = hold_at_removal_count;
#ifdef MORVAST_TEST_HOOKS
        // Set inside the child, so the parent's own removals run without the hook.
        test_set_before_removal(hold_at_removal_count > 0 ? hold_at_removal : nullptr);
#endif
        // Opened in the child rather than handed over: flock locks belong to the open file, and an
        // inherited descriptor would share the parent's lock instead of competing for it.
        MvStoreHandle* store = mv_store_open(store_path.c_str(), nullptr);
        if (store == nullptr) {
          ChildCopy::say(to_parent, "cannot open " + store_path);
          ::_exit(1);
        }
        const char* answer = job(store);
        const char* error = mv_last_error(store);
        // The first word tells the parent which answer it got: "report " before the JSON, or "null
        // " before the error text of a refused job.
        ChildCopy::say(to_parent, answer ? std::string("report ") + answer
                                         : std::string("null ") + (error ? error : ""));
        ::_exit(0);
      }) {}

void JobInOtherCopy::hold() {
  static bool held = false;
  // Holds once in a process; later calls go straight on, so a job is not stopped again after the
  // parent has let it continue.
  if (held || g_to_parent < 0) return;
  held = true;
  // Said before waiting, as the parent learns from it that the job has stopped. The other way
  // round both sides would wait for each other.
  ChildCopy::say(g_to_parent, "held");
  ChildCopy::wait_for_parent(g_from_parent);
}

std::set<std::string> journal_paths(const std::string& store_path) {
  RemovedPathSet set;
  load_removed_journal(set, store_path, false);
  // Copied into strings of their own before the set is taken down.
  std::set<std::string> out(set.paths.begin(), set.paths.end());
  removed_set_deinit(set);
  return out;
}

TestStore::TestStore(const TempDir& dir, const std::vector<std::string>& roots,
                     std::optional<std::string> home, const std::vector<std::string>& folders)
    : path_(dir / "results.mvs") {
  {
    // The stream further down closes at the end of this block, which writes its last bytes to
    // disk. Opening the store any earlier could find it cut short.
    StoreFixture fixture;
    // As a scan of the tree as it is now would record it: started after every file was
    // written, and no file newer than its folder's newest.
    if (!folders.empty()) {
      fixture.sets.push_back(FixtureSet{0, folders, INT64_MAX});
      fixture.generated_at = static_cast<int64_t>(::time(nullptr)) + 60;
    }
    std::ofstream out(path_, std::ios::binary);
    out << fixture.bytes();
  }
  ByteBuffer roots_json;
  JsonWriter json(roots_json);
  json.begin_array();
  for (const std::string& root : roots) json.string(root);
  json.end_array();
  // The roots go in as a C string, so the JSON needs its closing NUL.
  roots_json.push_back('\0');
  handle_ = mv_store_open(path_.c_str(), roots_json.data());
  if (handle_ == nullptr) {
    ADD_FAILURE() << "cannot open the test store " << path_;
    return;
  }
  if (home) {
    EXPECT_EQ(handle_->protect.install_home_folder(*home), Error::None);
  }
}

TestStore::~TestStore() { mv_store_close(handle_); }

std::string TestStore::last_error() const {
  const char* text = mv_last_error(handle_);
  return text ? text : "";
}

// Claims the job itself and cancels it, then makes the call in each mode. The flags are checked
// afterwards because a refused call must leave the running job as it is: still busy and still
// cancelled.
void expect_refused_while_a_delete_runs(MvStoreHandle* h, std::initializer_list<int> modes,
                                        const std::function<const char*(int mode)>& call) {
  ASSERT_TRUE(claim_delete_job(*h));
  mv_cancel_delete(h);
  for (int mode : modes) {
    EXPECT_EQ(call(mode), nullptr) << mode;
    EXPECT_STREQ(mv_last_error(h), "A delete is already running") << mode;
  }
  EXPECT_EQ(h->delete_job_busy.load(), 1);
  EXPECT_EQ(h->delete_job_cancel.load(), 1);
  release_delete_job(*h);
}

}  // namespace mv::test

// What every test of deleting or trashing shares, so that each proves the same things: a
// manifest of the fixture taken before and after the job, the checks that only planned items
// went and that every content still exists somewhere, a fake Trash that can misbehave, and a store
// handle to run jobs on.
//
// The removal layer itself aborts any removal outside the test sandbox; these checks are about
// what happens inside it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_copy.h"
#include "mv.h"
#include "test_support.h"

namespace mv::test {

// One entry as lstat saw it, with the content digest of a regular file.
struct ManifestEntry {
  char type = '?';  // 'f' regular file, 'd' folder, 'l' link, 'o' anything else
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::string link_target;  // links only
  std::string digest;       // regular files: 32 bytes; empty when the file could not be read

  bool operator==(const ManifestEntry&) const = default;
};

// Every entry at and below a folder, by absolute path. Links are recorded, never followed;
// mounted file systems below the folder are included.
using Manifest = std::map<std::string, ManifestEntry>;
Manifest take_manifest(const std::string& folder);

// What a job was allowed to do, for deletion_violations.
struct SafetyRules {
  std::vector<std::string> roots;    // where anything may be removed at all
  std::vector<std::string> planned;  // the items the job was asked to remove (folders whole)
  std::vector<std::string> keep;     // keepers and protected locations: never changed
  std::string trash;                 // the fake Trash's folder, the one place that may grow
};

// What went wrong between two manifests of one folder, one line each; empty when all holds:
//  - every entry that went or changed lies at or under a planned item inside a root, and not
//    under a keep path (a folder's own times may change as its entries go);
//  - nothing appeared, except in the Trash;
//  - every file content that existed before still exists somewhere.
std::string deletion_violations(const Manifest& before, const Manifest& after,
                                const SafetyRules& rules);
inline void expect_deletion_safe(const Manifest& before, const Manifest& after,
                                 const SafetyRules& rules) {
  EXPECT_EQ(deletion_violations(before, after, rules), "");
}

// For tests whose own hooks change the tree during the job: entries at or under `areas` but
// not under `except` that went, changed or appeared.
std::string untouched_violations(const Manifest& before, const Manifest& after,
                                 const std::vector<std::string>& areas,
                                 const std::vector<std::string>& except);
// File contents of `before` found nowhere in `after`.
std::string lost_content_violations(const Manifest& before, const Manifest& after);

// The entries of `before` missing from `after`, outermost only (a folder stands for what it
// held), in path order.
std::vector<std::string> gone_items(const Manifest& before, const Manifest& after);

// A Trash for the engine's callback that moves each path into its own folder (inside the
// sandbox, so manifests see what it holds) through the removal layer, or misbehaves as told.
class FakeTrash {
 public:
  enum class Behaviour { move, fail, move_half_then_fail };

  explicit FakeTrash(std::string folder);
  // The TrashCallback; `self` is the FakeTrash.
  static int callback(void* self, const char* const* paths, size_t count, char* error,
                      size_t capacity);

  const std::string& folder() const { return folder_; }

  Behaviour behaviour = Behaviour::move;
  int misbehave_calls = -1;         // the behaviour holds for this many calls (-1: all), then moves
  std::string reason;               // written on failure, cut to fit; empty writes nothing
  bool reason_without_nul = false;  // fill the whole buffer with 'r', no NUL
  std::set<std::string> refuse;     // a call holding one of these fails, the others move

  std::vector<size_t> call_sizes;  // the count of every call, in order
  std::vector<std::string> moved;  // every path moved, in order

 private:
  int fail(char* error, size_t capacity) const;

  std::string folder_;
  size_t serial_ = 0;
};

// After requests refused whole: the Trash was never called and nothing in `folder` changed,
// but for a job's lock file (".<store name>.mvdelete"), which its claim leaves beside a store.
void expect_untouched(const FakeTrash& trash, const Manifest& before, const std::string& folder);

// Moves `folder` aside to `folder` + ".moved" and puts a link to `target` in its place: the
// adversary of the race tests, run between a job's checks and its removal.
void swap_for_link(const std::string& folder, const std::string& target);

// A file mapped shared and writable, as a database program holds its file, its descriptor
// closed: the mapping alone keeps the file open for writing until the object dies. Writes
// through it into a page already written change none of the file's times.
class WritableMapping {
 public:
  // Maps the whole of the existing file at `path` (a test fails when it cannot) and writes
  // its first byte again, unchanged, so that later writes touch no times.
  explicit WritableMapping(const std::string& path);
  ~WritableMapping();
  WritableMapping(const WritableMapping&) = delete;
  WritableMapping& operator=(const WritableMapping&) = delete;

  // Writes `bytes` at the start of the file through the mapping; they must fit its size.
  void write(std::string_view bytes);

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// A job's report as the engine wrote it.
struct ReportView {
  uint64_t deleted = 0;
  uint64_t freed_bytes = 0;
  uint64_t skipped_changed = 0;
  uint64_t failed_count = 0;
  std::vector<std::pair<std::string, std::string>> failed;  // path, reason
  bool cancelled = false;
  bool needs_rescan = false;
};
// Reads a report; a test fails when the text is null or not a report.
ReportView parse_report(const char* json);

// The path with `base` at its start shown as "$".
std::string shown(const std::string& path, const std::string& base);
// A report's failures (path, reason), their paths shown against `base`.
using Failures = std::vector<std::pair<std::string, std::string>>;
Failures shown_failures(const ReportView& report, const std::string& base);

// Runs `body` in a child process; true when the child ended by SIGKILL (which `body` sends
// itself at the moment a test names).
bool killed_in_child(const std::function<void()>& body);

// Another copy of the program, as a second window is: a forked child that opens the store file
// at `store_path` through the C interface, as a restored results file, and runs `job` on it.
// The job holds where it calls hold() (with the test hooks, also at its `hold_at_removal`-th
// permanent removal, before it; 0: never there) until the test lets it go on or kills it.
class JobInOtherCopy {
 public:
  using Job = std::function<const char*(MvStoreHandle* store)>;

  JobInOtherCopy(const std::string& store_path, const Job& job, int hold_at_removal = 0);

  // Waits until the job holds and answers "held", or what the child said when it ended first.
  std::string wait_held() { return child_.line(); }
  // Lets the job go on and answers its end: "report <json>" or "null <last error>".
  std::string finish() { return child_.finish(); }
  // Ends the child as kill -9 does, where it holds.
  void kill() { child_.kill(); }

  // In the child's job (a Trash callback, say): holds there the first time it is called.
  static void hold();

 private:
  ChildCopy child_;
};

// The paths in the removed-item journal beside a store file.
std::set<std::string> journal_paths(const std::string& store_path);

// A store handle over a results file in `dir` without groups, opened as right after a scan
// of `roots`, with its home folder set to `home` when one is given. `folders` are stored as
// one identical set, in the order given, for folder deletion to find.
class TestStore {
 public:
  TestStore(const TempDir& dir, const std::vector<std::string>& roots,
            std::optional<std::string> home = std::nullopt,
            const std::vector<std::string>& folders = {});
  ~TestStore();
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  MvStoreHandle* handle() const { return handle_; }
  const std::string& path() const { return path_; }
  // mv_last_error as a string ("" when none).
  std::string last_error() const;

 private:
  std::string path_;
  MvStoreHandle* handle_ = nullptr;
};

// A running job keeps its flags and its text, whatever the mode of the refused call: with a
// job claimed and asked to stop, `call` in each of `modes` answers null with the busy text.
// The job is released at the end.
void expect_refused_while_a_delete_runs(MvStoreHandle* h, std::initializer_list<int> modes,
                                        const std::function<const char*(int mode)>& call);

}  // namespace mv::test

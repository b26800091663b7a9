/*
 * Runs the duplicate deletion job against real files in temporary folders and compares its report,
 * its journal and the file system with what should have happened. A typical test writes copies,
 * builds a ScannedStore over them, changes some files, then takes a manifest on each side of the
 * run. The store has to be built before the changes, because it records sizes, times and digests
 * as it finds them. Tests that step into the middle of a job install a hook; hooks are plain
 * function pointers, so what they act on sits in globals set before the run, and the hook is
 * cleared right after it. The chunk table needs no files, and the seeded random jobs at the end
 * check the same promises on mixed trees.
 */
#include "query/duplicate_delete.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "deletion_harness.h"
#include "scan/scan_results.h"
#include "store/store_writer.h"
#include "test_support.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace mv {
namespace {

using test::FakeTrash;
using test::Manifest;
using test::TempDir;
using test::set_mtime;
using test::Failures;
using test::shown;
using test::shown_failures;
using Groups = std::vector<std::vector<std::string>>;

// Mode values as the C interface takes them, kept as plain ints so that tests can also pass 2, 3
// or -1, which name no mode.
constexpr int kPermanent = 0;
constexpr int kTrash = 1;
// Expected both when the folder above a copy became a link and when that folder is gone. Such a
// copy counts as failed, while a copy that merely changed counts as skipped.
constexpr const char* kLink =
    "is reached through a link (or a folder above it changed since the scan)";

// The defaults stand for a path that cannot be examined, so a missing file reads as not regular,
// with size 0 and time 0.
struct Facts {
  bool regular = false;
  uint64_t size = 0;
  int64_t mtime = 0;
};

// Uses lstat, so a link at the path itself is described as a link and not as the file it leads to.
// The time keeps whole seconds only; tests that put a time back rely on having set a whole second
// before the store was built.
Facts facts(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec};
}

// Tests send this text in requests and also search answers for it, so its escaping has to match
// that of the answers. That is why the program's own writer makes it.
std::string json_string(std::string_view text) {
  ByteBuffer out;
  JsonWriter json(out);
  json.string(text);
  return std::string(out.view());
}

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) {
    // The opening bracket is one character and an item adds at least its two quotes, so a size
    // above 1 means that an item is already there. An empty list comes out as "[]".
    if (out.size() > 1) out += ',';
    out += json_string(item);
  }
  return out + "]";
}

// {"rule": `rule` (JSON text, or null when empty), "extra": [...]}.
std::string request_of(const std::string& rule, const std::vector<std::string>& extra) {
  // The two ways of having no conditions differ: request_of("{}", {}) sends an empty rule, which
  // takes every group and deletes all but its keeper, while an empty string sends null, which
  // leaves the extras alone to make the plan.
  return "{\"rule\":" + (rule.empty() ? std::string("null") : rule) +
         ",\"extra\":" + json_list(extra) + "}";
}

// The content digest of a file, large ones on every processor.
void digest_of(const std::string& path, uint64_t size, bool sha256, uint8_t* out) {
  // SHA-256 goes through the single-file call at any size, because the job below is given no
  // digest kind. Small BLAKE3 files take it too.
  if (sha256 || size < kSegmentBytes) {
    EXPECT_EQ(mv_hash_file(path.c_str(), sha256 ? 1 : 0, out), 0) << path;
    return;
  }
  HashJob job;
  job.path = path;
  job.size = size;
  EXPECT_EQ(rehash_files({&job, 1}, nullptr), Error::None);
  // The outcome of one file is kept in its job, apart from the return value, so both are checked
  // before the digest is copied.
  EXPECT_EQ(job.state, 1) << path;
  std::memcpy(out, job.digest, sizeof job.digest);
}

// A results store over the files as they are now, the way a scan would have written it: each
// group holds the paths of one content's copies in the order given (a scan stores them oldest
// first), with the content's digest and size taken from its first copy and each copy's own
// modification time. The handle's home folder is `home`.
class ScannedStore {
 public:
  // Each group needs at least one path: the first gives the size and the digest, and the savings
  // subtract one from the number of paths, which would wrap round for an empty group. The files
  // must exist with their scan-time content and times when this runs.
  ScannedStore(const TempDir& dir, const Groups& groups, const std::string& home,
               bool sha256 = false)
      : path_(dir / "results.mvs") {
    std::vector<DuplicateGroup> stored;
    stored.reserve(groups.size());
    for (const std::vector<std::string>& paths : groups) {
      DuplicateGroup& g = stored.emplace_back(heap());
      g.size = facts(paths.front()).size;
      digest_of(paths.front(), g.size, sha256, g.digest);
      for (const std::string& p : paths) {
        g.members.push_back(GroupMember{p, facts(p).mtime, 0});
      }
      g.distinct_copies = paths.size();
      // One copy stays, so three copies of 9 bytes save 18.
      g.savings = g.size * (paths.size() - 1);
    }
    StoreWriteInput input;
    input.groups = stored;
    input.sha256 = sha256;
#ifdef MORVAST_TEST_HOOKS
    // A scan syncs its store to disk; these stores live for one test and need not wait.
    static const StoreSyscalls unsynced = {::write, ::pwrite, [](int) { return 0; }, ::close};
    // The replacement calls stay in force until the null below puts the real ones back, before the
    // store is opened, so journal writes made by the job are not affected. The table is static
    // because only its address is handed over.
    test_set_store_syscalls(&unsynced);
#endif
    EXPECT_EQ(write_results_file(path_, input), Error::None);
#ifdef MORVAST_TEST_HOOKS
    test_set_store_syscalls(nullptr);
#endif
    // Opened as a later session does: no roots side file to sync, the journal read back.
    handle_ = mv_store_open(path_.c_str(), nullptr);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed open
    // is recorded here and the guard below keeps the null handle out of the next call.
    EXPECT_NE(handle_, nullptr);
    if (handle_) {
      EXPECT_EQ(mv_set_home_folder(handle_, home.c_str()), 0);
    }
  }
  // The handle belongs to this object, and copying is deleted because two owners would close it
  // twice.
  ~ScannedStore() { mv_store_close(handle_); }
  ScannedStore(const ScannedStore&) = delete;
  ScannedStore& operator=(const ScannedStore&) = delete;

  MvStoreHandle* handle() const { return handle_; }
  const std::string& path() const { return path_; }
  std::string last_error() const {
    const char* text = mv_last_error(handle_);
    // A std::string must not be built from a null pointer, so having no error text reads as an
    // empty string.
    return text ? text : "";
  }
  void protect(const std::vector<std::string>& folders) const {
    // A failure here returns from this method only; the calling test goes on with the folders
    // unprotected.
    ASSERT_EQ(mv_set_protected_locations(handle_, json_list(folders).c_str()), 0);
  }
  // The report of one job (a test fails when there is none).
  test::ReportView run(const std::string& request, int mode, FakeTrash* trash) const {
    // The trash object is passed as the callback's context. Without one no callback is given
    // either, which a permanent job accepts and a Trash job refuses.
    return test::parse_report(mv_delete_duplicates(handle_, request.c_str(), mode,
                                                   trash ? &FakeTrash::callback : nullptr, trash));
  }
  DeleteProgress progress() const {
    DeleteProgress p{};
    mv_delete_progress(handle_, &p);
    return p;
  }

 private:
  std::string path_;
  MvStoreHandle* handle_ = nullptr;
};

// Replaces the temporary folder with "$", so that expected lists can be written out as constants.
// The order is that of gone_items.
std::vector<std::string> shown_gone(const Manifest& before, const Manifest& after,
                                    const std::string& base) {
  std::vector<std::string> out;
  for (const std::string& g : test::gone_items(before, after)) out.push_back(shown(g, base));
  return out;
}

#ifdef MORVAST_TEST_HOOKS
// One group: `root`/k/f, the survivor, and its copy `root`/p/f.
Groups two_copies(const std::string& root) {
  // The survivor comes first because the default rule keeps the first of copies of equal age. The
  // content has 7 bytes, so tests can write "CONTENT" over it without changing the size.
  test::write_file(root + "/k/f", "content");
  test::write_file(root + "/p/f", "content");
  return {{root + "/k/f", root + "/p/f"}};
}
#endif

// ---- whole requests

TEST(DeleteDuplicates, RefusesWholeRequests) {
  TempDir t;
  // The store and its journal live outside the tree under test, so writing them never shows up as
  // a change between two manifests. The other tests here keep the two folders apart for the same
  // reason.
  TempDir store_dir;
  test::write_file(t / "roots/a/x", "x");
  test::write_file(t / "roots/b/x", "x");
  ScannedStore store(store_dir, {{t / "roots/a/x", t / "roots/b/x"}}, t / "home");
  MvStoreHandle* h = store.handle();
  FakeTrash trash(t / "trash");
  const Manifest before = test::take_manifest(t.path());
  // The malformed requests cover broken text, a wrong top-level type, a repeated key, null where a
  // list or an object belongs, a wrong element type, an unknown word and text after the end. The
  // unknown modes come with a callback, so that a missing callback cannot be the reason for their
  // refusal.
  const struct {
    const char* request;
    int mode;
    bool callback;
    const char* error;
  } cases[] = {
      {"{", kPermanent, false, "selection is not valid JSON"},
      {"[]", kPermanent, false, "selection is not valid JSON"},
      {R"({"rule":null,"rule":null})", kPermanent, false, "selection is not valid JSON"},
      {R"({"extra":null})", kPermanent, false, "selection is not valid JSON"},
      {R"({"extra":[1]})", kPermanent, false, "selection is not valid JSON"},
      {R"({"rule":{"filters":null}})", kPermanent, false, "selection is not valid JSON"},
      {R"({"rule":{"keep":{"fallback":"largest"}}})", kPermanent, false,
       "selection is not valid JSON"},
      {R"({"rule":{"excluded":[],"excluded":[]}})", kPermanent, false,
       "selection is not valid JSON"},
      {"{} x", kPermanent, false, "selection is not valid JSON"},
      {R"({"rule":{}})", kTrash, false, "no Trash callback was provided"},
      {R"({"rule":{}})", 2, true, "unknown delete mode"},
      {R"({"rule":{}})", -1, true, "unknown delete mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(mv_delete_duplicates(h, c.request, c.mode,
                                   c.callback ? &FakeTrash::callback : nullptr, &trash),
              nullptr);
    EXPECT_EQ(store.last_error(), c.error);
    // A refusal has to give the busy flag back, or the store would turn down each later job.
    EXPECT_EQ(h->delete_job_busy.load(), 0);
  }
  EXPECT_EQ(mv_delete_duplicates(nullptr, "{}", kPermanent, nullptr, nullptr), nullptr);
  EXPECT_EQ(mv_delete_duplicates(h, nullptr, kPermanent, nullptr, nullptr), nullptr);

  // An unknown mode is tried beside a valid one, so the refusal must hold for both while another
  // job has the store.
  test::expect_refused_while_a_delete_runs(h, {kPermanent, 3}, [&](int mode) {
    return mv_delete_duplicates(h, "{}", mode, nullptr, nullptr);
  });

  // Naming nothing is a success with an empty report, not an error. A missing rule equals a null
  // one, and an unknown key is passed over together with the nested values under it.
  for (const char* nothing : {"{}", R"({"rule":null,"extra":[]})", R"({"other":[1,{"x":2}]})"}) {
    EXPECT_STREQ(mv_delete_duplicates(h, nothing, kPermanent, nullptr, nullptr),
                 "{\"deleted\":0,\"freed_bytes\":0,\"skipped_changed\":0,\"failed_count\":0,"
                 "\"failed\":[],\"cancelled\":false,\"needs_rescan\":false}")
        << nothing;
  }
  test::expect_untouched(trash, before, t.path());
}

// ---- the plan

TEST(DeleteDuplicates, PlansTheRuleThenTheExtras) {
  TempDir t;
  TempDir store_dir;
  const std::string r = t / "roots";
  // The bytes 0xFF and 0xFE are both invalid in UTF-8 and are both shown as U+FFFD. One request
  // string therefore fits two different files, and the job has to refuse it instead of choosing
  // one.
  const std::string bad_a = r + "/bad/\xff.dat", bad_b = r + "/bad/\xfe.dat";
  const Groups groups = {
      // keep rules: the oldest stays; c is excluded from the rule, yet named as an extra
      {r + "/a/1.txt", r + "/b/1.txt", r + "/c/1.txt"},
      // the keeper a is named as an extra; the excluded c survives for both
      {r + "/a/2.txt", r + "/b/2.txt", r + "/c/2.txt"},
      // every copy is an extra: no survivor
      {r + "/a/3.bin", r + "/b/3.bin"},
      // an extra in a protected location
      {r + "/a/4.bin", r + "/repo/.git/4.bin"},
      // one extra string names two copies whose names differ only in bytes that are not UTF-8
      {r + "/a/5.bin", bad_a, bad_b},
  };
  for (size_t g = 0; g < groups.size(); ++g) {
    // The group number makes the content differ between groups while its length stays at 9 bytes,
    // which keeps the freed bytes easy to work out.
    for (const std::string& path : groups[g]) test::write_file(path, "content " + std::to_string(g));
  }
  ScannedStore store(store_dir, groups, t / "home");
  // The extension filter holds the rule to the first two groups, so whatever happens to the .bin
  // groups comes from the extras alone.
  const std::string rule = R"({"filters":{"ext":".txt"},"excluded":)" +
                           json_list({r + "/c/1.txt", r + "/c/2.txt"}) + "}";
  // The unknown path is named twice, once at each end, to show that a repeated bad extra is
  // reported each time and that such failures keep the order of the request.
  const std::vector<std::string> extra = {r + "/nope",     r + "/c/1.txt", r + "/a/2.txt",
                                          r + "/a/3.bin",  r + "/b/3.bin", r + "/bad/\uFFFD.dat",
                                          r + "/repo/.git/4.bin", r + "/nope"};
  const Manifest before = test::take_manifest(t.path());
  const test::ReportView report = store.run(request_of(rule, extra), kPermanent, nullptr);
  const Manifest after = test::take_manifest(t.path());

  const std::vector<std::string> gone = {"$/roots/a/2.txt", "$/roots/b/1.txt", "$/roots/b/2.txt",
                                         "$/roots/c/1.txt"};
  EXPECT_EQ(shown_gone(before, after, t.path()), gone);
  EXPECT_EQ(report.deleted, 4u);
  // Four files of 9 bytes, 36 in all.
  EXPECT_EQ(report.freed_bytes, 4 * std::string("content 0").size());
  // These are a/3.bin and b/3.bin: with both copies planned neither has a survivor, so both stay.
  EXPECT_EQ(report.skipped_changed, 2u);
  // The extras that match no single file come first, in request order. The protected one follows
  // although it was named before the second unknown path, because it did enter the plan and was
  // refused there.
  EXPECT_EQ(shown_failures(report, t.path()),
            (Failures{{"$/roots/nope", "not a duplicate in the current results"},
                      {"$/roots/bad/\uFFFD.dat", "matches more than one file in the current results"},
                      {"$/roots/nope", "not a duplicate in the current results"},
                      {"$/roots/repo/.git/4.bin", "is in a protected location"}}));
  EXPECT_EQ(report.failed_count, 4u);
  std::set<std::string> journal;
  for (const std::string& j : test::journal_paths(store.path())) journal.insert(shown(j, t.path()));
  EXPECT_EQ(journal, std::set<std::string>(gone.begin(), gone.end()));
  // Planned: two targets in each rule group, the two extras of group 3, the protected extra.
  EXPECT_EQ(store.progress().total, 7u);
  // Done counts what the job dealt with, not what it deleted: 4 removed, 2 skipped and 1 refused.
  // The three extras that matched no single copy never entered the plan and are in neither number.
  EXPECT_EQ(store.progress().done, 7u);
  std::vector<std::string> planned;
  // Dropping the "$" and putting the real folder in front turns "$/roots/a/2.txt" back into a full
  // path.
  for (const std::string& g : gone) planned.push_back(t.path() + g.substr(1));
  // The b and c copies are listed as planned beside the extras, and the repository folder must
  // come through whole. The last value is the Trash folder, empty for a permanent job.
  test::expect_deletion_safe(before, after, {{r}, planned, {r + "/repo"}, ""});
}

TEST(DeleteDuplicates, RulesNameFoldersAsTheyWereShown) {
  // The interface shows a folder name that is not UTF-8 with U+FFFD, and can only send that
  // text back: the filters and the keep rule must still find the copy in it.
  TempDir t;
  TempDir store_dir;
  const std::string r = t / "root";
  const std::string plain = r + "/new/a.jpg", odd = r + "/caf\xe9/a.jpg";
  test::write_file(plain, "photo");
  test::write_file(odd, "photo");
  // The plainly named copy is the older one and would be kept by default. The other is kept only
  // if the preferred folder is matched through its replacement character.
  set_mtime(plain, 1600000000);
  set_mtime(odd, 1600000100);
  ScannedStore store(store_dir, {{plain, odd}}, t / "home");
  const std::string shown_folder = json_string(r + "/caf\uFFFD");
  // A null answer becomes visible text, so a failed query shows up as a failed search and not as a
  // crash.
  const auto text = [](const char* answer) { return std::string(answer ? answer : "(null)"); };

  const std::string listed = text(mv_get_groups(
      store.handle(), ("{\"filters\":{\"under\":" + shown_folder + "}}").c_str()));
  EXPECT_NE(listed.find("\"total\":1"), std::string::npos) << listed;

  const std::string keep = "{\"prefer_under\":[" + shown_folder + "]}";
  const std::string rows = text(mv_get_groups(store.handle(), ("{\"keep\":" + keep + "}").c_str()));
  EXPECT_NE(rows.find("\"keeper\":" + json_string(r + "/caf\uFFFD/a.jpg")), std::string::npos)
      << rows;
  // The same rule must hold in the folder view: the folder of the older copy has something to
  // delete, while the preferred folder holds only the keeper and does not appear.
  const std::string plan = text(mv_bulk_plan(
      store.handle(),
      ("{\"filters\":{},\"keep\":" + keep + ",\"under\":" + json_string(r) + "}").c_str()));
  EXPECT_NE(plan.find("\"key\":" + json_string(r + "/new")), std::string::npos) << plan;
  EXPECT_EQ(plan.find("caf"), std::string::npos) << plan;

  // The deletion itself has to agree with what the two queries announced.
  const test::ReportView report =
      store.run(request_of("{\"filters\":{},\"keep\":" + keep + "}", {}), kPermanent, nullptr);
  EXPECT_EQ(report.deleted, 1u);
  EXPECT_FALSE(std::filesystem::exists(plain));
  EXPECT_TRUE(facts(odd).regular);
}

// ---- re-checks

TEST(DeleteDuplicates, ChangesSinceTheScanLeaveTheCopyAlone) {
  using Setup = std::function<void(const std::string& roots)>;
  // Both texts have 7 bytes and the old time is put back, so size and time say nothing and only
  // reading the file reveals the change.
  const Setup same_size_other_content = [](const std::string& r) {
    const Facts f = facts(r + "/p/f");
    test::write_file(r + "/p/f", "CONTENT");
    set_mtime(r + "/p/f", f.mtime);
  };
  const Setup touched = [](const std::string& r) { set_mtime(r + "/p/f", 1700000000); };
  const Setup survivor_gone = [](const std::string& r) { ::unlink((r + "/k/f").c_str()); };
  // The same path still reaches the same content, but through a link, so the job may no longer act
  // on it.
  const Setup parent_linked = [](const std::string& r) {
    test::swap_for_link(r + "/p", r + "/p.moved");
  };
  const Setup parent_gone = [](const std::string& r) {
    std::filesystem::remove_all(r + "/p");
  };
  const Setup target_gone = [](const std::string& r) { ::unlink((r + "/p/f").c_str()); };
  const Setup target_folder = [](const std::string& r) {
    ::unlink((r + "/p/f").c_str());
    ::mkdir((r + "/p/f").c_str(), 0755);
  };
  // Both names now lead to one file. The path of the survivor exists and its content matches, yet
  // it is not a second copy.
  const Setup survivor_linked = [](const std::string& r) {
    ::unlink((r + "/k/f").c_str());
    ASSERT_EQ(::link((r + "/p/f").c_str(), (r + "/k/f").c_str()), 0);
  };
  // The modes differ in what they check. Permanent deletion compares content, so it spots the
  // hidden rewrite and ignores a mere new time; the Trash goes by size and time, so it takes the
  // rewritten file and leaves the touched one. In the last case p/f goes as the target of the
  // first group, which leaves q/f in the second group without its survivor, hence one deleted and
  // one skipped.
  const struct {
    const char* name;
    Setup setup;
    int mode;
    uint64_t deleted, skipped;
    const char* failure;
    // Most cases use this one group; a case with its own groups replaces it whole.
    Groups groups = {{"k/f", "p/f"}};
  } cases[] = {
      {"content changed, size and time restored", same_size_other_content, kPermanent, 0, 1, {}},
      {"content changed, size and time restored", same_size_other_content, kTrash, 1, 0, {}},
      {"time touched, content the same", touched, kPermanent, 1, 0, {}},
      {"time touched, content the same", touched, kTrash, 0, 1, {}},
      {"every survivor gone", survivor_gone, kPermanent, 0, 1, {}},
      {"every survivor gone", survivor_gone, kTrash, 0, 1, {}},
      {"parent replaced by a link to its copy", parent_linked, kPermanent, 0, 0, kLink},
      {"parent replaced by a link to its copy", parent_linked, kTrash, 0, 0, kLink},
      {"parent gone", parent_gone, kPermanent, 0, 0, kLink},
      {"target gone", target_gone, kPermanent, 0, 1, {}},
      {"target replaced by a folder", target_folder, kPermanent, 0, 1, {}},
      {"target replaced by a folder", target_folder, kTrash, 0, 1, {}},
      {"survivor now a hard link of the target", survivor_linked, kPermanent, 0, 1, {}},
      {"survivor now a hard link of the target", survivor_linked, kTrash, 0, 1, {}},
      {"one path stored twice", nullptr, kPermanent, 0, 1, {}, {{"k/f", "k/f"}}},
      {"one file under two spellings", nullptr, kTrash, 0, 1, {}, {{"k/f", "k//f"}}},
      {"a target of one group stored as the survivor of the next",
       nullptr,
       kPermanent,
       1,
       1,
       {},
       {{"k/f", "p/f"}, {"p/f", "q/f"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.mode == kTrash ? " (Trash)" : " (permanent)"));
    TempDir t;
    TempDir store_dir;
    const std::string r = t / "roots";
    // All files get the same content and the same whole-second time, so the order in the store
    // decides which is kept, and putting the time back later restores it exactly.
    for (const char* f : {"k/f", "p/f", "q/f"}) {
      test::write_file(r + "/" + f, "content");
      set_mtime(r + "/" + f, 1600000000);
    }
    Groups groups;
    for (const auto& members : c.groups) {
      std::vector<std::string>& paths = groups.emplace_back();
      for (const std::string& m : members) paths.push_back(r + "/" + m);
    }
    // Built before the setup runs, so that the store describes the files as they were and the
    // change comes after the scan.
    ScannedStore store(store_dir, groups, t / "home");
    if (c.setup) c.setup(r);
    FakeTrash trash(t / "trash");
    // Taken after the setup, so the changes made by the case are not blamed on the job.
    const Manifest before = test::take_manifest(t.path());
    const test::ReportView report =
        store.run(request_of("{}", {}), c.mode, c.mode == kTrash ? &trash : nullptr);
    const Manifest after = test::take_manifest(t.path());
    EXPECT_EQ(report.deleted, c.deleted);
    EXPECT_EQ(report.skipped_changed, c.skipped);
    EXPECT_EQ(shown_failures(report, t.path()),
              (c.failure ? Failures{{"$/roots/p/f", c.failure}} : Failures{}));
    // The report must match the disk, whatever the case.
    EXPECT_EQ(test::gone_items(before, after).size(), c.deleted);
    test::expect_deletion_safe(before, after, {{r}, {r + "/p/f"}, {r + "/k"}, trash.folder()});
  }
}

// A copy in the Trash goes with its next emptying: it never stands for the content, and the
// Trash never takes it twice.
TEST(DeleteDuplicates, ACopyInTheTrashIsNeverTheSurvivor) {
  const std::string in_trash = "is already in the Trash; empty the Trash instead";
  // By the rule, the Trash copy is the keeper and both outside copies are targets. Neither has a
  // survivor outside the Trash, so both are skipped. Named alone, the Trash copy may be deleted
  // for good because two copies remain outside, but moving it to the Trash again is refused.
  const struct {
    const char* name;
    int mode;
    bool by_rule;  // else the Trash copy alone, named as an extra
    uint64_t deleted, skipped;
    bool refused;
  } cases[] = {
      {"every copy outside the Trash, by the rule", kPermanent, true, 0, 2, false},
      {"every copy outside the Trash, by the rule", kTrash, true, 0, 2, false},
      {"the Trash copy itself", kPermanent, false, 1, 0, false},
      {"the Trash copy itself", kTrash, false, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.mode == kTrash ? " (Trash)" : " (permanent)"));
    TempDir t;
    TempDir store_dir;
    const std::string home = t / "home";
    // The place of the home Trash below the home folder that the store is given.
    const std::string trashed = home + "/.local/share/Trash/files/f";
    const std::string r = t / "roots";
    for (const std::string& f : {trashed, r + "/a/f", r + "/b/f"}) test::write_file(f, "content");
    // Stored first, as the oldest copy: the one the keep rules keep.
    ScannedStore store(store_dir, {{trashed, r + "/a/f", r + "/b/f"}}, home);
    FakeTrash trash(t / "trash");
    const Manifest before = test::take_manifest(t.path());
    const test::ReportView report =
        store.run(c.by_rule ? request_of("{}", {}) : request_of("", {trashed}), c.mode,
                  c.mode == kTrash ? &trash : nullptr);
    const Manifest after = test::take_manifest(t.path());
    EXPECT_EQ(report.deleted, c.deleted);
    EXPECT_EQ(report.skipped_changed, c.skipped);
    EXPECT_EQ(shown_failures(report, t.path()),
              (c.refused ? Failures{{"$/home/.local/share/Trash/files/f", in_trash}} : Failures{}));
    EXPECT_TRUE(std::filesystem::exists(r + "/a/f") && std::filesystem::exists(r + "/b/f"));
    EXPECT_EQ(std::filesystem::exists(trashed), c.deleted == 0);
  }
}

#ifdef MORVAST_TEST_HOOKS
// The file that the chunk hooks change, set by a test just before its run.
std::string g_rewritten;
// Runs once a chunk has been pre-hashed and before its deletions, so the digest in hand describes
// the old content. The result None lets the job go on.
Error rewrite_after_prehash(size_t, size_t) {
  test::write_file(g_rewritten, "CONTENT");
  set_mtime(g_rewritten, 1700000000);
  return Error::None;
}

TEST(DeleteDuplicates, AFileRewrittenAfterItsPrehashIsLeftAlone) {
  TempDir t;
  TempDir store_dir;
  const std::string r = t / "roots";
  ScannedStore store(store_dir, two_copies(r), t / "home");
  g_rewritten = r + "/p/f";
  test_set_chunk_hook(&rewrite_after_prehash);
  const test::ReportView report = store.run(request_of("{}", {}), kPermanent, nullptr);
  // Cleared before the expectations, since a hook left in place would also fire in the next test.
  test_set_chunk_hook(nullptr);
  EXPECT_EQ(report.deleted, 0u);
  EXPECT_EQ(report.skipped_changed, 1u);
  EXPECT_EQ(test::read_file(r + "/p/f"), "CONTENT");
}

// Changes after the pre-hash that keep the size and the whole-second time: only the file's
// identity and change time tell them apart.
void (*g_same_second_change)(const std::string& path) = nullptr;
Error change_after_prehash(size_t, size_t) {
  // The change time comes from a clock that may tick only every few milliseconds.
  ::usleep(20000);
  // The change is chosen by the running case, which lets one hook serve all three.
  g_same_second_change(g_rewritten);
  return Error::None;
}

TEST(DeleteDuplicates, ASameSecondChangeAfterThePrehashLeavesTheTarget) {
  // Writes into the same file, so its identity stays and only the change time gives it away.
  const auto rewrite = [](const std::string& path) {
    test::write_file(path, "CONTENT");
    set_mtime(path, 1600000000);
  };
  // Puts another file under the name, at the same size and time, as programs do that save to a
  // temporary name first.
  const auto rename_over = [](const std::string& path) {
    test::write_file(path + ".new", "CONTENT");
    set_mtime(path + ".new", 1600000000);
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  };
  const struct {
    const char* name;
    const char* changed;
    void (*change)(const std::string&);
  } cases[] = {
      {"survivor rewritten", "k/f", rewrite},
      {"survivor replaced by rename", "k/f", rename_over},
      {"target rewritten", "p/f", rewrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    TempDir store_dir;
    const std::string r = t / "roots";
    const Groups groups = two_copies(r);
    // The recorded time must be the very second that the change functions write back, or the time
    // alone would give the change away.
    for (const char* f : {"/k/f", "/p/f"}) set_mtime(r + f, 1600000000);
    ScannedStore store(store_dir, groups, t / "home");
    g_rewritten = r + "/" + c.changed;
    g_same_second_change = c.change;
    test_set_chunk_hook(&change_after_prehash);
    const test::ReportView report = store.run(request_of("{}", {}), kPermanent, nullptr);
    test_set_chunk_hook(nullptr);
    EXPECT_EQ(report.deleted, 0u);
    EXPECT_EQ(report.skipped_changed, 1u);
    // The name is wrapped in a std::string because comparing two character pointers would compare
    // addresses. Whichever file changed, the target must still hold what was last written to it.
    EXPECT_EQ(test::read_file(r + "/p/f"), c.changed == std::string("p/f") ? "CONTENT" : "content");
    // Shows that the change kept the time as intended. A missing survivor would read as 0 here.
    EXPECT_EQ(facts(r + "/k/f").mtime, 1600000000);
  }
}
#endif

// A bind mount gives one file a second path with no link to notice, so the two stored copies are a
// single file and deleting either would lose the content.
TEST(DeleteDuplicates, ACopySeenThroughABindMountIsTheSurvivor) {
  TempDir t;
  TempDir store_dir;
  const std::string r = t / "roots";
  test::write_file(r + "/k/f", "content");
  ::mkdir((r + "/alias").c_str(), 0755);
  // The body hands back what it saw as text, and the comparison is made outside, after the test
  // has had the chance to skip itself.
  const std::string out =
      test::run_with_mounts({{r + "/k", r + "/alias", ""}}, [&]() -> std::string {
        ScannedStore store(store_dir, {{r + "/k/f", r + "/alias/f"}}, t / "home");
        FakeTrash trash(t / "trash");
        std::string text;
        // Both modes can use the same tree, because neither is expected to remove anything.
        for (int mode : {kPermanent, kTrash}) {
          const Manifest before = test::take_manifest(r);
          const test::ReportView report =
              store.run(request_of("{}", {}), mode, mode == kTrash ? &trash : nullptr);
          text += "deleted " + std::to_string(report.deleted) + ", skipped " +
                  std::to_string(report.skipped_changed) + "\n" +
                  test::untouched_violations(before, test::take_manifest(r), {r}, {});
        }
        return text;
      });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, "deleted 0, skipped 1\ndeleted 0, skipped 1\n");
  EXPECT_EQ(test::read_file(r + "/k/f"), "content");
}

// The home Trash reached through a bind mount of home is still the Trash: its copy never
// stands for the content.
TEST(DeleteDuplicates, ACopyInTheHomeTrashSeenThroughABindMountIsNeverTheSurvivor) {
  TempDir t;
  TempDir store_dir;
  const std::string home = t / "home", alias = t / "alias";
  const std::string r = t / "roots";
  test::write_file(home + "/.local/share/Trash/files/f", "content");
  test::write_file(r + "/a/f", "content");
  ::mkdir(alias.c_str(), 0755);
  // The stored path lies under the alias, so comparing it with the path of the home folder would
  // not find it in the Trash. The copy in roots must be skipped all the same, since its only
  // companion is a Trash copy.
  const std::string out = test::run_with_mounts({{home, alias, ""}}, [&]() -> std::string {
    // Stored first, as the oldest copy: the one the keep rules keep.
    ScannedStore store(store_dir, {{alias + "/.local/share/Trash/files/f", r + "/a/f"}}, home);
    const test::ReportView report = store.run(request_of("{}", {}), kPermanent, nullptr);
    return "deleted " + std::to_string(report.deleted) + ", skipped " +
           std::to_string(report.skipped_changed) + "\n";
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, "deleted 0, skipped 1\n");
  EXPECT_EQ(test::read_file(r + "/a/f"), "content");
}

#ifdef MORVAST_TEST_HOOKS
std::string g_parent, g_elsewhere;
// Swaps the parent folder between the check of the target and its removal, which is the moment
// when deleting by full path would follow the link.
void swap_parent(std::string_view) { test::swap_for_link(g_parent, g_elsewhere); }

TEST(DeleteDuplicates, RemovesOnlyTheFileItChecked) {
  TempDir t;
  TempDir store_dir;
  const std::string r = t / "roots";
  // The same name and the same content as the target, so a job that followed the link would have
  // no reason to stop and this file would be lost.
  test::write_file(t / "elsewhere/f", "content");  // where the link leads
  ScannedStore store(store_dir, two_copies(r), t / "home");
  g_parent = r + "/p";
  g_elsewhere = t / "elsewhere";
  const Manifest before = test::take_manifest(t.path());
  test_set_before_removal(&swap_parent);
  const test::ReportView report = store.run(request_of("{}", {}), kPermanent, nullptr);
  test_set_before_removal(nullptr);
  const Manifest after = test::take_manifest(t.path());
  EXPECT_EQ(shown_failures(report, t.path()), (Failures{{"$/roots/p/f", kLink}}));
  EXPECT_EQ(report.deleted, 0u);
  // The hook itself changes p and creates p.moved, so these two are left out of the comparison.
  // The rest, including the file behind the link, must be as it was.
  EXPECT_EQ(test::untouched_violations(before, after, {t.path()}, {r + "/p", r + "/p.moved"}), "");
  EXPECT_EQ(test::lost_content_violations(before, after), "");
}
#endif

#ifdef MORVAST_TEST_HOOKS
// Written in place between its check and its unlink, at its size and time: the check no
// longer stands for what the file holds (in a SHA-256 store a check may wait while a whole
// batch is hashed).
void rewrite_in_place(std::string_view path) {
  // The change time comes from a clock that may tick only every few milliseconds.
  ::usleep(20000);
  const std::string p(path);
  // Read before the write and put back after it, so that only the change time moves.
  const int64_t mtime = facts(p).mtime;
  test::write_file(p, "CONTENT");
  set_mtime(p, mtime);
}

// A database program holds the target mapped for writing and saves through the mapping after
// the target's check: no time of the file moves, yet unlinking it would lose the save.
test::WritableMapping* g_database = nullptr;
void save_through_mapping(std::string_view) { g_database->write("CONTENT"); }

TEST(DeleteDuplicates, ATargetWrittenAfterItsCheckIsLeftAlone) {
  const struct {
    const char* name;
    void (*write)(std::string_view path);
    bool mapped;  // the target is mapped for writing from before the scan
  } cases[] = {
      {"rewritten in place", &rewrite_in_place, false},
      {"saved through a writable mapping", &save_through_mapping, true},
  };
  for (const auto& c : cases) {
    // Both digest kinds are tried because the time between a check and its removal differs between
    // them.
    for (bool sha256 : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (sha256 ? ", SHA-256" : ", BLAKE3"));
      TempDir t;
      TempDir store_dir;
      const std::string r = t / "roots";
      const Groups groups = two_copies(r);
      // The mapping has to exist before the store is built and stay open through the run, as the
      // hook writes through the global pointer to it. It stays empty in the case that rewrites the
      // file in place.
      std::optional<test::WritableMapping> database;
      if (c.mapped) g_database = &database.emplace(r + "/p/f");
      ScannedStore store(store_dir, groups, t / "home", sha256);
      test_set_before_removal(c.write);
      const test::ReportView report = store.run(request_of("{}", {}), kPermanent, nullptr);
      test_set_before_removal(nullptr);
      EXPECT_EQ(report.deleted, 0u);
      EXPECT_EQ(report.skipped_changed, 1u);
      EXPECT_EQ(report.failed_count, 0u);
      // The late write must still be readable, which is what leaving the file alone is for.
      EXPECT_EQ(test::read_file(r + "/p/f"), "CONTENT");
    }
  }
}
#endif

#ifdef MORVAST_TEST_HOOKS
// Only a file's owner may lease it: where the kernel cannot tell whether another owner's copy
// is open for writing, the copy goes as its check found it.
TEST(DeleteDuplicates, RemovesAnotherOwnersTargetItCannotLease) {
  TempDir t;
  TempDir store_dir;
  const std::string r = t / "roots";
  const Groups groups = two_copies(r);
  // The whole tree goes to the unprivileged user and then only the target goes back to root.
  // Removing a name needs rights on its folder, so that user may unlink the target without owning
  // it, and owning it is what a lease would need.
  test::run_command("chown -R 65534:65534 '" + r + "'");
  ASSERT_EQ(::chown((r + "/p/f").c_str(), 0, 0), 0);
  ScannedStore store(store_dir, groups, t / "home");
  const std::string out = test::as_nobody(r, [&]() -> std::string {
    const test::ReportView report = store.run(request_of("{}", {}), kPermanent, nullptr);
    return "deleted " + std::to_string(report.deleted) + ", skipped " +
           std::to_string(report.skipped_changed) + ", failed " +
           std::to_string(report.failed_count);
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, "deleted 1, skipped 0, failed 0");
  EXPECT_FALSE(std::filesystem::exists(r + "/p/f"));
}
#endif

// ---- batches, chunks and cancelling

// `groups` groups of `copies` copies each under `root`, their first copy the oldest.
Groups write_groups(const std::string& root, size_t groups, size_t copies) {
  Groups out;
  for (size_t g = 0; g < groups; ++g) {
    std::vector<std::string>& paths = out.emplace_back();
    for (size_t c = 0; c < copies; ++c) {
      paths.push_back(root + "/g" + std::to_string(g) + "/" + std::to_string(c));
      // The root is part of the content, so groups of the same number under different roots stay
      // different from each other.
      test::write_file(paths.back(), "content of " + root + " " + std::to_string(g));
      // Copy number c is c seconds younger than the first, so the default rule keeps copy 0.
      set_mtime(paths.back(), 1600000000 + static_cast<int64_t>(c));
    }
  }
  return out;
}

TEST(DeleteDuplicates, RemovesInBatchesOf200) {
  TempDir t;
  TempDir store_dir;
  const Groups groups = write_groups(t / "roots", 9, 51);  // 450 targets
  ScannedStore store(store_dir, groups, t / "home");
  FakeTrash trash(t / "trash");
  const test::ReportView report = store.run(request_of("{}", {}), kTrash, &trash);
  // A batch runs on across groups: with 50 targets in a group, four groups fill the first 200,
  // four more the second, and the ninth leaves 50.
  EXPECT_EQ(trash.call_sizes, (std::vector<size_t>{200, 200, 50}));
  EXPECT_EQ(report.deleted, 450u);
  EXPECT_EQ(trash.moved.size(), 450u);
}

#ifdef MORVAST_TEST_HOOKS
// One pair for each chunk formed: the plan entries in it and the files hashed ahead for it. It has
// to be emptied before each run that is counted.
std::vector<std::pair<size_t, size_t>> g_chunks;
Error note_chunk(size_t entries, size_t prehashed) {
  g_chunks.emplace_back(entries, prehashed);
  return Error::None;
}

TEST(DeleteDuplicates, PrehashesPermanentBlake3DeletionsInChunks) {
  // A group of two copies hashes both its target and its survivor, so 256 entries make 512 files
  // and the remaining 44 make 88. The other two kinds hash nothing ahead, so all 300 groups form
  // one chunk.
  const struct {
    const char* name;
    int mode;
    bool sha256;
    std::vector<std::pair<size_t, size_t>> chunks;
  } cases[] = {
      {"permanent, BLAKE3", kPermanent, false, {{256, 512}, {44, 88}}},
      {"permanent, SHA-256: hashed on the spot", kPermanent, true, {{300, 0}}},
      {"Trash", kTrash, false, {{300, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    TempDir store_dir;
    const Groups groups = write_groups(t / "roots", 300, 2);
    ScannedStore store(store_dir, groups, t / "home", c.sha256);
    // One target that changed in content alone: only a digest of the store's kind sees it.
    const std::string changed = groups[7][1];
    const Facts f = facts(changed);
    // The same length and the same time, with only the bytes different.
    test::write_file(changed, std::string(f.size, 'z'));
    set_mtime(changed, f.mtime);
    FakeTrash trash(t / "trash");
    g_chunks.clear();
    test_set_chunk_hook(&note_chunk);
    const test::ReportView report =
        store.run(request_of("{}", {}), c.mode, c.mode == kTrash ? &trash : nullptr);
    test_set_chunk_hook(nullptr);
    EXPECT_EQ(g_chunks, c.chunks);
    // The Trash goes by size and time and takes the changed copy too; permanent deletion notices
    // it and leaves one of the 300.
    EXPECT_EQ(report.deleted, c.mode == kTrash ? 300u : 299u);
    EXPECT_EQ(report.skipped_changed, c.mode == kTrash ? 0u : 1u);
    if (c.mode == kPermanent) {
      EXPECT_EQ(test::read_file(changed), std::string(f.size, 'z'));
    }
  }
}

TEST(DeleteDuplicates, AGroupOfLargeCopiesEndsItsChunk) {
  TempDir t;
  TempDir store_dir;
  const std::string r = t / "roots";
  constexpr uint64_t kThreeGiB = uint64_t{3} << 30;
  // (4 + 1) x 3 GiB passes 8 GiB: the large group is the last entry of the chunk it joins and
  // alone in the chunk it starts.
  Groups groups;
  for (const char* name : {"small1", "large", "small2"}) {
    std::vector<std::string>& paths = groups.emplace_back();
    for (int c = 0; c < (name[0] == 'l' ? 5 : 2); ++c) {
      paths.push_back(r + "/" + name + "/" + std::to_string(c));
      if (name[0] == 'l') {
        // Sparse files take hardly any disk space, though their sizes count in full when chunks
        // are measured. The few bytes written in the middle give the file some real data.
        test::make_sparse_file(paths.back(), kThreeGiB);
        test::write_at(paths.back(), kThreeGiB / 2, name);
      } else {
        test::write_file(paths.back(), name);
      }
      set_mtime(paths.back(), 1600000000 + c);
    }
  }
  ScannedStore store(store_dir, groups, t / "home");
  // Extras alone make the plan, in stored order: every copy but the first of each group.
  auto all_but_first = [&](std::initializer_list<size_t> of) {
    std::vector<std::string> extra;
    for (size_t g : of) extra.insert(extra.end(), groups[g].begin() + 1, groups[g].end());
    return extra;
  };
  test_set_chunk_hook(&note_chunk);
  // With the large group first. A cancel from before the job stops its pre-hash at once and
  // the job before its first group, so only the first chunk forms and nothing is read.
  g_chunks.clear();
  mv_cancel_delete(store.handle());
  const test::ReportView first = store.run(request_of("", all_but_first({1, 2})), kPermanent,
                                           nullptr);
  // One entry and five files: the four targets and their survivor.
  EXPECT_EQ(g_chunks, (std::vector<std::pair<size_t, size_t>>{{1, 5}}));
  EXPECT_TRUE(first.cancelled);
  EXPECT_EQ(first.deleted, 0u);
  // After a small one.
  g_chunks.clear();
  const test::ReportView report = store.run(request_of("", all_but_first({0, 1, 2})),
                                            kPermanent, nullptr);
  test_set_chunk_hook(nullptr);
  // The cancel was used up by the first job, so this one runs through. The small group brings 2
  // files and the large one 5, and passing the limit closes that chunk; the last small group
  // starts another.
  EXPECT_EQ(g_chunks, (std::vector<std::pair<size_t, size_t>>{{2, 7}, {1, 2}}));
  // One from each small group and four from the large one.
  EXPECT_EQ(report.deleted, 6u);
  EXPECT_EQ(report.failed_count, 0u);
  for (const auto& paths : groups) {
    EXPECT_TRUE(std::filesystem::exists(paths.front())) << paths.front();
    for (size_t c = 1; c < paths.size(); ++c) EXPECT_FALSE(std::filesystem::exists(paths[c]));
  }
}

// The pairs stored here are empty; only their number matters, to tell the second call from the
// first. The list must be cleared before the run.
Error fail_second_chunk(size_t, size_t) {
  g_chunks.emplace_back();
  return g_chunks.size() == 2 ? Error::OutOfMemory : Error::None;
}

#ifdef MORVAST_TEST_HOOKS
size_t g_removals = 0;
void kill_before_the_450th(std::string_view) {
  // The kill comes before the 450th file is unlinked, so 449 are gone. This signal cannot be
  // caught, so the job has no chance to tidy up or finish its journal.
  if (++g_removals == 450) ::kill(::getpid(), SIGKILL);
}

// Each batch of 200 is journaled before it goes, as pending: a process killed in the third
// leaves the first two recorded and what went of the third known.
TEST(DeleteDuplicates, AKilledJobLeavesEveryFinishedBatchJournalled) {
  TempDir t;
  TempDir store_dir;
  const Groups groups = write_groups(t / "roots", 9, 51);  // 450 targets
  ScannedStore store(store_dir, groups, t / "home");
  // The job runs in a child process, so what its handle learned dies with it, and the checks below
  // rest on the disk alone.
  ASSERT_TRUE(test::killed_in_child([&] {
    g_removals = 0;
    test_set_before_removal(&kill_before_the_450th);
    store.run(request_of("{}", {}), kPermanent, nullptr);
  }));
  std::set<std::string> gone;
  for (const std::vector<std::string>& paths : groups) {
    for (const std::string& p : paths) {
      if (!std::filesystem::exists(p)) gone.insert(p);
    }
  }
  // Two full batches of 200, and 49 of the last 50.
  EXPECT_EQ(gone.size(), 449u);
  // The 450th file was journaled as pending with its batch but still exists, so it must not be
  // read back as removed.
  EXPECT_EQ(test::journal_paths(store.path()), gone);
}
#endif

// A journal that cannot be written would lose the removals at the next start: the results
// then ask for a rescan.
TEST(DeleteDuplicates, AJournalThatCannotBeWrittenAsksForARescan) {
  TempDir t;
  TempDir store_dir;
  const Groups groups = write_groups(t / "roots", 3, 2);
  ScannedStore store(store_dir, groups, t / "home");
  // A folder in the journal's place: the new journal cannot be renamed over it.
  test::write_file(store_dir / "results.removed.json/x", "x");
  const test::ReportView report = store.run(request_of("{}", {}), kPermanent, nullptr);
  // The failed journal does not undo or hide the deletions: all three are reported and counted,
  // and the rescan flag carries the warning.
  EXPECT_EQ(report.deleted, 3u);
  EXPECT_TRUE(report.needs_rescan);
  EXPECT_STREQ(mv_removed_status(store.handle()), "{\"count\":3,\"needs_rescan\":true}");
}

TEST(DeleteDuplicates, WhatWentBeforeAnErrorIsJournalled) {
  TempDir t;
  TempDir store_dir;
  const Groups groups = write_groups(t / "roots", 300, 2);  // chunks of 256 and 44 groups
  ScannedStore store(store_dir, groups, t / "home");
  g_chunks.clear();
  test_set_chunk_hook(&fail_second_chunk);
  // Called directly because an error gives no report, which the run helper would count as a
  // failure.
  EXPECT_EQ(mv_delete_duplicates(store.handle(), request_of("{}", {}).c_str(), kPermanent,
                                 nullptr, nullptr),
            nullptr);
  test_set_chunk_hook(nullptr);
  EXPECT_EQ(store.last_error(), "out of memory");
  std::set<std::string> removed;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (!std::filesystem::exists(groups[g][1])) removed.insert(groups[g][1]);
  }
  // The first chunk holds one target in each of its 256 groups. The second fails before it deletes
  // anything.
  EXPECT_EQ(removed.size(), 256u);
  EXPECT_EQ(test::journal_paths(store.path()), removed);
  // The journal itself was written, so the results are still usable without a rescan.
  EXPECT_STREQ(mv_removed_status(store.handle()), "{\"count\":256,\"needs_rescan\":false}");
  // The error path must release the store as well, or no later job could start.
  EXPECT_EQ(store.handle()->delete_job_busy.load(), 0);
}

MvStoreHandle* g_cancel_store = nullptr;
// Asks for the cancel on the first removal only; the pointer is then emptied so that the other
// removals pass through without asking again.
void cancel_on_first_removal(std::string_view) {
  if (g_cancel_store) mv_cancel_delete(g_cancel_store);
  g_cancel_store = nullptr;
}

TEST(DeleteDuplicates, ACancelStopsBeforeTheNextGroupAndEmptiesTheBatch) {
  TempDir t;
  TempDir store_dir;
  Groups groups = write_groups(t / "roots/big", 1, 251);  // 250 targets: a batch and 50 more
  const Groups small = write_groups(t / "roots/small", 1, 2);
  // The second group has one target, so the plan has 251, and the cancel arrives long before that
  // group's turn.
  groups.push_back(small[0]);
  ScannedStore store(store_dir, groups, t / "home");
  g_cancel_store = store.handle();
  test_set_before_removal(&cancel_on_first_removal);
  const test::ReportView report = store.run(request_of("{}", {}), kPermanent, nullptr);
  test_set_before_removal(nullptr);
  EXPECT_TRUE(report.cancelled);
  // The group in hand is finished, including the 50 targets still waiting for a batch when the
  // cancel came. The next group is not begun.
  EXPECT_EQ(report.deleted, 250u);
  EXPECT_EQ(test::journal_paths(store.path()).size(), 250u);
  EXPECT_TRUE(std::filesystem::exists(small[0][1]));
  const DeleteProgress p = store.progress();
  EXPECT_EQ(p.running, 0);
  EXPECT_EQ(p.done, 250u);
  EXPECT_EQ(p.total, 251u);
  // A cancel set before a job starts stops that job, so one left over from this run would stop the
  // next.
  EXPECT_EQ(store.handle()->delete_job_cancel.load(), 0);
}
#endif

TEST(ChunkEnd, Table) {
  const uint64_t big = uint64_t{3} << 30;
  // Each pair is a number of targets and a file size; the other fields play no part in finding the
  // end of a chunk.
  auto entries = [](std::vector<std::pair<uint32_t, uint64_t>> shape) {
    std::vector<DeletionPlanEntry> out;
    for (const auto& [count, size] : shape) out.push_back({0, count, 0, size});
    return out;
  };
  // An entry weighs its targets plus one survivor times the size. With no targets and a size one
  // byte short of 8 GiB the chunk goes on, while one target of 4 GiB makes exactly 8 GiB and ends
  // it. In the last case 4 times 2^63 is 2^65, which would wrap to 0 in 64 bits and look like
  // nothing, yet the chunk must still end there.
  const struct {
    const char* name;
    std::vector<DeletionPlanEntry> plan;
    size_t start, end;
  } cases[] = {
      {"at most 256 entries", entries(std::vector<std::pair<uint32_t, uint64_t>>(300, {1, 10})), 0,
       256},
      {"the rest", entries(std::vector<std::pair<uint32_t, uint64_t>>(300, {1, 10})), 256, 300},
      {"large first: alone", entries({{4, big}, {1, 10}}), 0, 1},
      {"large after a small one: last", entries({{1, 10}, {4, big}, {1, 10}}), 0, 2},
      {"just below 8 GiB goes on", entries({{0, (uint64_t{1} << 33) - 1}, {1, 10}}), 0, 2},
      {"exactly 8 GiB ends it", entries({{1, uint64_t{1} << 32}, {1, 10}}), 0, 1},
      {"a product that overflows", entries({{3, uint64_t{1} << 63}, {1, 10}}), 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_end(c.plan, c.start), c.end) << c.name;
}

// ---- the harness's invariants over random jobs

// What the group query shows of one row.
struct Row {
  std::vector<std::string_view> files;
  std::vector<char> targets;
  std::optional<std::string_view> keeper;
};

Error read_bools(json::Value& v, std::vector<char>& out) {
  return v.for_each_element([&](json::Value& e) {
    bool b = false;
    MV_TRY(e.get(b));
    out.push_back(b);
    return Error::None;
  });
}

Error read_row(json::Value& v, Row& out) {
  return json::read_fields(v, {json::field("files", out.files),
                               json::field("targets", out.targets, read_bools),
                               json::field("keeper", out.keeper)});
}

Error read_rows(json::Value& v, std::vector<Row>& out) {
  return v.for_each_element([&](json::Value& e) { return read_row(e, out.emplace_back()); });
}

// One seeded job: a random tree of copies in plain, protected and user-protected folders, a
// random rule and extras, random changes after the scan, either mode. What the rule may
// delete comes from the group query's targets, so the plan must agree with it; whatever the
// job does, only planned copies may go, each group that lost a copy keeps its content (in
// permanent mode at one of its own paths), and report, journal and file system agree.
void run_random_job(uint32_t seed) {
  std::mt19937 rng(seed);
  // Draws from 0 to n - 1, so n must not be 0. One generator serves the whole job, so a draw added
  // or removed anywhere shifts all later choices and gives a seed a different story.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  TempDir t;
  TempDir store_dir;
  const std::string r = t / "roots";
  const std::vector<std::string> folders = {r + "/a", r + "/b", r + "/a/sub", r + "/c",
                                            r + "/repo/.git", r + "/kept"};
  Groups groups;
  std::vector<std::string> digests;  // BLAKE3 of each group's content
  std::map<std::string, uint64_t> size_of;
  std::set<std::string> used;
  const size_t contents = 2 + pick(3);
  for (size_t g = 0; g < contents; ++g) {
    // The lengths are 9, 12, 15 and 18 bytes, so the filter with a minimum of 12 leaves out
    // exactly the first group.
    const std::string content = "content " + std::to_string(g) + std::string(3 * g, 'x');
    const std::string ext = pick(2) ? ".txt" : ".bin";
    std::vector<std::pair<int64_t, std::string>> members;
    for (size_t c = 2 + pick(3); c > 0; --c) {
      std::string path;
      do {
        path = folders[pick(folders.size())] + "/f" + std::to_string(pick(20)) + ext;
      } while (!used.insert(path).second);
      test::write_file(path, content);
      const int64_t mtime = 1600000000 + static_cast<int64_t>(pick(3));  // ties happen
      set_mtime(path, mtime);
      members.emplace_back(mtime, path);
      size_of[path] = content.size();
    }
    // The store expects this order, and the path settles equal times so that a seed gives the same
    // order each run.
    std::sort(members.begin(), members.end());  // oldest first, then by path
    std::vector<std::string>& paths = groups.emplace_back();
    for (const auto& m : members) paths.push_back(m.second);
    uint8_t digest[32];
    // This is BLAKE3 even when the store uses SHA-256, since it is compared with the digests of
    // the manifest and not with those of the store.
    ASSERT_EQ(mv_hash_file(paths[0].c_str(), 0, digest), 0);
    digests.emplace_back(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  // Neither of the next two files is in the store, and the second lies outside the root, so no job
  // may touch them.
  test::write_file(r + "/a/single.txt", "alone");
  test::write_file(t / "outside/f.txt", "outside");
  const bool sha256 = pick(4) == 0;
  ScannedStore store(store_dir, groups, t / "home", sha256);
  store.protect({r + "/kept"});
  std::vector<std::string> members;
  for (const auto& paths : groups) members.insert(members.end(), paths.begin(), paths.end());

  std::string rule, filters, keep_rules;
  std::set<std::string> excluded;
  // Three jobs in ten have no rule; the empty string then becomes null in the request and only the
  // extras can plan anything.
  if (pick(10) < 7) {
    const std::string filter_choices[] = {"{}", R"({"ext":".txt"})",
                                          "{\"under\":" + json_string(r + "/a") + "}",
                                          R"({"min_bytes":12})"};
    const std::string keep_choices[] = {"{}",
                                        R"({"fallback":"newest"})",
                                        R"({"fallback":"shortest_path"})",
                                        "{\"prefer_under\":" + json_list({r + "/b"}) + "}",
                                        "{\"avoid_under\":" + json_list({r + "/a"}) + "}",
                                        "{\"delete_only_under\":" + json_list({r + "/c"}) + "}"};
    filters = filter_choices[pick(4)];
    keep_rules = keep_choices[pick(6)];
    for (size_t n = pick(3); n > 0; --n) excluded.insert(members[pick(members.size())]);
    rule = "{\"filters\":" + filters + ",\"keep\":" + keep_rules +
           ",\"excluded\":" + json_list({excluded.begin(), excluded.end()}) + "}";
  }
  std::vector<std::string> extra;
  // The same copy may be drawn twice, and it may also be a target of the rule or lie in a
  // protected folder.
  for (size_t n = pick(4); n > 0; --n) extra.push_back(members[pick(members.size())]);
  if (pick(4) == 0) extra.push_back(r + "/nope");

  // Changes after the scan.
  for (size_t n = pick(3); n > 0; --n) {
    const std::vector<std::string>& paths = groups[pick(groups.size())];
    const std::string& path = paths[pick(paths.size())];
    const Facts f = facts(path);
    // An earlier round may have removed this path or put a folder in its place, and the changes
    // below need a file.
    if (!f.regular) continue;
    switch (pick(6)) {
      case 0:  // other content, same size and time
        test::write_at(path, 0, "Z");
        set_mtime(path, f.mtime);
        break;
      case 1:
        set_mtime(path, f.mtime + 100);
        break;
      case 2:
        ::unlink(path.c_str());
        break;
      case 3:
        ::unlink(path.c_str());
        ::mkdir(path.c_str(), 0755);
        break;
      case 4: {  // a hard link of another copy in its place
        const std::string& other = paths[pick(paths.size())];
        // The old name has to go first, because link refuses a name that exists. If the other copy
        // is itself gone the link fails and the path stays missing, which is a change worth
        // testing too, so the result is ignored.
        if (other != path && ::unlink(path.c_str()) == 0) (void)::link(other.c_str(), path.c_str());
        break;
      }
      default:
        // is_directory follows links, so the second test is needed to avoid swapping a folder that
        // has already been swapped.
        if (std::filesystem::is_directory(r + "/b") && !std::filesystem::is_symlink(r + "/b")) {
          test::swap_for_link(r + "/b", r + "/b.moved");
        }
    }
  }

  // What the job may remove: the rule's targets as the group query shows them, the extras.
  std::set<std::string> planned(extra.begin(), extra.end());
  std::set<std::string> keepers;
  if (!rule.empty()) {
    // The query carries the same filters and keep rules as the job, and its limit is far above the
    // four groups there can be, so one page has them all. The exclusions are not part of it and
    // are applied to the rows by hand below.
    const std::string query =
        "{\"limit\":200,\"filters\":" + filters + ",\"keep\":" + keep_rules + "}";
    const char* answer = mv_get_groups(store.handle(), query.c_str());
    ASSERT_NE(answer, nullptr) << query << ": " << store.last_error();
    json::Reader reader;
    std::vector<Row> rows;
    ASSERT_EQ(reader.read(answer,
                          [&](json::Value& root) {
                            return json::read_fields(root, {json::field("rows", rows, read_rows)});
                          }),
              Error::None);
    for (const Row& row : rows) {
      for (size_t i = 0; i < row.files.size(); ++i) {
        const std::string file(row.files[i]);
        if (row.targets[i] && !excluded.contains(file)) planned.insert(file);
      }
      if (row.keeper) keepers.insert(std::string(*row.keeper));
    }
  }
  std::vector<std::string> keep = {r + "/repo", r + "/kept"};
  for (const std::string& k : keepers) {
    // A keeper that was also named as an extra may be deleted, so only the others are required to
    // stay.
    if (!planned.contains(k)) keep.push_back(k);
  }

  FakeTrash trash(t / "trash");
  const int mode = pick(2) ? kTrash : kPermanent;
  const Manifest before = test::take_manifest(t.path());
  const test::ReportView report =
      store.run(request_of(rule, extra), mode, mode == kTrash ? &trash : nullptr);
  const Manifest after = test::take_manifest(t.path());

  test::expect_deletion_safe(before, after,
                             {{r}, {planned.begin(), planned.end()}, keep, trash.folder()});
  const std::vector<std::string> gone = test::gone_items(before, after);
  EXPECT_EQ(report.deleted, gone.size());
  EXPECT_EQ(test::journal_paths(store.path()), std::set<std::string>(gone.begin(), gone.end()));
  uint64_t freed = 0;
  // The sizes come from before the changes, which is correct because none of the changes gives a
  // file a new length.
  for (const std::string& g : gone) freed += size_of[g];
  EXPECT_EQ(report.freed_bytes, freed);
  // The report lists at most 20 failures by name, while the count covers all of them.
  EXPECT_LE(report.failed.size(), std::min<uint64_t>(report.failed_count, 20));
  const DeleteProgress p = store.progress();
  // Nothing cancels these jobs, so each planned copy must have been dealt with in some way.
  EXPECT_EQ(p.done, p.total);
  // The Trash checks only size and time, so it may take the last copy with the original content,
  // which then lives on in the Trash. Permanent deletion has to leave the content at one of the
  // group's own paths.
  if (mode == kPermanent) {
    for (size_t g = 0; g < groups.size(); ++g) {
      bool lost_one = false, kept_one = false;
      for (const std::string& path : groups[g]) {
        lost_one = lost_one || std::find(gone.begin(), gone.end(), path) != gone.end();
        auto found = after.find(path);
        // The digest must equal the one from before the changes, so a copy that was rewritten
        // after the scan does not count as keeping the content.
        kept_one = kept_one || (found != after.end() && found->second.digest == digests[g]);
      }
      EXPECT_TRUE(!lost_one || kept_one) << "group " << g << " lost its last copy";
    }
  }
}

TEST(DeleteDuplicates, RandomisedJobsKeepEveryInvariant) {
  // The seeds are fixed and the trace names the one that failed, so a failing job can be run again
  // by itself.
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    run_random_job(seed);
    if (::testing::Test::HasFailure()) break;  // one seed's story is enough to read
  }
}

}  // namespace
}  // namespace mv

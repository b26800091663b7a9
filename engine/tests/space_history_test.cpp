/*
 * Records disk-space scans in a history folder and checks both the JSON report returned and the
 * history file left behind. Most tests describe a scan as folders with byte counts, have the
 * mvstore tool turn it into a store, open that store and ask for its history, which adds the scan
 * to the file of its volume and compares it with an earlier one. The order of calls matters, since
 * each report depends on what earlier calls left in the same folder. Stores count time in seconds,
 * while history files and reports use milliseconds.
 */
#include "space/space_history.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine_handles.h"
#include "mv.h"
#include "store/removed_paths.h"
#include "store/store_handle.h"
#include "test_support.h"

namespace mv {
namespace {

using test::HandlePtr;
using test::TempDir;

constexpr uint64_t kMiB = 1048576;

// Already quoted for the shell, so callers append their arguments to it and quote those
// themselves.
std::string mvstore() { return test::shell_quoted(test::build_path("tools/mvstore/mvstore")); }

// One disk-space scan to record: every folder gets one sparse file of the bytes given (none for
// 0), so a folder's bytes are the sum over its subtree. List parents before their children.
struct Scan {
  // In seconds. The same moment appears as 1700000000000 in reports and history files.
  int64_t generated_at = 1700000000;
  // The first folder also becomes the scan's first root, so the list must not be empty. Folder ids
  // in reports follow this order, starting at 0.
  std::vector<std::pair<std::string, uint64_t>> folders;
  // The mount path picks the history file: scans that keep this default share one file within a
  // history folder.
  std::string mount = "/mnt/v";
  uint64_t total = 100000000000;
  uint64_t free = 40000000000;
};

// Escapes quotes and backslashes and nothing else, so the text must hold no control characters.
std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Writes the scan as the store `name` in `dir` and returns its path.
std::string write_scan(const TempDir& dir, const std::string& name, const Scan& scan) {
  // A folder's own bytes become one file named f inside it. For {"/r/a", 2 MiB} and {"/r/b", 1000}
  // under an empty /r, the files /r/a/f and /r/b/f give /r 2098152 bytes.
  std::string folders, files;
  for (const auto& [path, bytes] : scan.folders) {
    if (!folders.empty()) folders += ',';
    folders.append("{\"path\":").append(json_text(path)).append("}");
    if (bytes != 0) {
      if (!files.empty()) files += ',';
      files.append("{\"path\":").append(json_text(path + "/f")).append(",\"size\":");
      files.append(std::to_string(bytes)).append("}");
    }
  }
  // The description gives every folder explicitly, so folders of 0 bytes exist in the store
  // although no file lies in them.
  const std::string description =
      "{\"generated_at\":" + std::to_string(scan.generated_at) +
      ",\"first_root\":" + json_text(scan.folders.at(0).first) + ",\"volume\":{\"mount\":" +
      json_text(scan.mount) + ",\"total\":" + std::to_string(scan.total) +
      ",\"free\":" + std::to_string(scan.free) + ",\"available\":0},\"folders\":[" + folders +
      "],\"files\":[" + files + "]}";
  // Scans written into the same directory need different names, or the later one replaces the
  // store of the earlier.
  const std::string store = dir / (name + ".mvs");
  test::write_file(dir / (name + ".json"), description);
  test::run_command(mvstore() + " write-space-fixture " + test::shell_quoted(dir / (name + ".json")) +
                    " " + test::shell_quoted(store));
  return store;
}

// The store reopened as after a restart: its roots derived from the top-level folders.
HandlePtr open_scan(const TempDir& dir, const std::string& name, const Scan& scan) {
  // A failed open is reported here but does not stop the test, so the caller gets a null handle.
  HandlePtr handle(mv_store_open(write_scan(dir, name, scan).c_str(), nullptr));
  EXPECT_NE(handle, nullptr);
  return handle;
}

std::string history(MvStoreHandle* store, const std::string& folder) {
  // The answer is copied into a string, so a test can keep it after the temporary store it came
  // from has been closed.
  const char* answer = mv_space_history(store, folder.c_str());
  if (answer != nullptr) return answer;
  const char* error = mv_last_error(store);
  return std::string("null: ") + (error != nullptr ? error : "(no text)");
}

// The JSON text of `key`'s value in a compact answer whose keys come in a known order: what
// lies between `"key":` and the next key given (or the end of the object).
std::string member(const std::string& json, const std::string& key, const std::string& next = "") {
  // Takes the first occurrence of the key. The 3 skips its two quotes and the colon. Without a
  // next key the value is taken to end before the final brace: in {"shrink":[]} it starts at 10
  // and ends at 12, which gives []. A key that is not the last one therefore needs its successor
  // named.
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "(no " + key + ")";
  const size_t from = at + key.size() + 3;
  const size_t end = next.empty() ? json.size() - 1 : json.find(",\"" + next + "\":", from);
  return json.substr(from, end - from);
}

// These two rely on the report ending with "growth" and then "shrink".
std::string growth(const std::string& report) { return member(report, "growth", "shrink"); }
std::string shrink(const std::string& report) { return member(report, "shrink"); }

// The single history file of a history folder ("" when there is none).
std::string history_file(const std::string& folder) {
  std::string found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    // A leftover ".partial" file does not end in ".json" and is passed over here, so tests that
    // care about leftovers check for them separately.
    if (name.starts_with("space-history-") && name.ends_with(".json")) {
      EXPECT_TRUE(found.empty()) << "two history files";
      found = entry.path();
    }
  }
  return found;
}

// The history file of the volume /mnt/v in `folder`.
std::string volume_file(const std::string& folder) {
  // The path is copied out because the arena ends with this function. The file need not exist,
  // which lets tests plant one before the first history call.
  std::pmr::monotonic_buffer_resource arena;
  return std::string(*history_file_path(&arena, folder, "/mnt/v"));
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Tells whether a file was left alone: writing it again changes the modification time, and putting
// a new file in its place changes the inode.
struct FileStamp {
  ino_t inode;
  int64_t mtime_ns;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return FileStamp{st.st_ino, st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec};
}

TEST(SpaceHistoryFile, IsNamedAfterTheMountPathsHash) {
  // The mounts are 0, 1, 5, 20, 48 and 54 bytes long, so short and long inputs of the hash are
  // both covered. The digits are fixed because a different hash would give a different file name,
  // and a history already on disk would no longer be found.
  const struct {
    const char* mount;
    const char* digits;
  } cases[] = {
      {"", "0409638ee2bde459"},
      {"/", "165d314300e5aadc"},
      {"/home", "586c419fb71c8043"},
      {"/home/user/Documents", "a5a9c3d8ea4dfbc1"},
      {"/media/user/abcdefghijklmnopqrstuvwxyz0123456789", "9ce3900240156967"},  // 48 bytes
      {"/media/user/0123456789abcdef0123456789abcdef0123456789", "91f17030c930af13"},
  };
  std::pmr::monotonic_buffer_resource arena;
  for (const auto& c : cases) {
    // The command-line tool and the engine must agree on the same digits. The tool's output ends
    // with a newline.
    EXPECT_EQ(test::run_command(mvstore() + " wyhash " + test::shell_quoted(c.mount)),
              std::string(c.digits) + "\n")
        << c.mount;
    Result<std::string_view> path = history_file_path(&arena, "/h", c.mount);
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, std::string("/h/space-history-") + c.digits + ".json");
  }
  // Trailing slashes name the same file; the root folder keeps its one slash.
  EXPECT_EQ(*history_file_path(&arena, "/h///", "/"), *history_file_path(&arena, "/h", "/"));
  EXPECT_EQ(*history_file_path(&arena, "/", "/"), "//space-history-165d314300e5aadc.json");
}

TEST(SpaceHistoryFile, ReadsOnlyWhatFollowsTheRules) {
  const std::string entry = R"({"generated_at":5,"roots":["/a"]})";
  // Unknown keys are skipped and missing entries mean an empty history, but one bad entry refuses
  // the whole file. An entry needs its time and its roots, though the roots may be an empty list.
  // Where "types" is given it must hold exactly seven numbers, and a listed folder needs its
  // bytes. Version 2 is read like version 1, while a version that is not a number is refused.
  const struct {
    std::string text;
    int entries;  // -1: the whole file is refused
  } cases[] = {
      {R"({"version":1,"mount":"/","entries":[)" + entry + "]}", 1},
      {R"({"version":2,"entries":[)" + entry + "," + entry + "]}", 2},
      {R"({"other":{"x":[1,null]},"entries":[{"generated_at":"7","roots":[],"more":[{}],)"
       R"("total":1e3,"types":[1,2,3,4,5,6,7.0],"folders":[{"path":"/a","bytes":1,"x":0}]}]})",
       1},
      {R"({"mount":"/"})", 0},
      {"{\"entries\":[]}  \n", 0},
      {R"({"entries":[{"generated_at":5}]})", -1},
      {R"({"entries":[{"generated_at":5,"roots":["/a"],"types":[1,2,3,4,5,6]}]})", -1},
      {R"({"entries":[{"generated_at":5,"roots":["/a"],"types":[1,2,3,4,5,6,7,8]}]})", -1},
      {R"({"entries":[{"generated_at":5,"generated_at":6,"roots":[]}]})", -1},
      {R"({"entries":[{"generated_at":5,"roots":["/a"],"total":-1}]})", -1},
      {R"({"version":"one","entries":[]})", -1},
      {R"({"entries":[{"generated_at":5,"roots":["/a"],"folders":[{"path":"/a"}]}]})", -1},
      {R"({"entries":[{"generated_at":5,"roots":["/a"],"free":null}]})", -1},
      {R"({"entries":[{"generated_at":1.5,"roots":["/a"]}]})", -1},
      {R"({"entries":[]} x)", -1},
      {R"([])", -1},
  };
  for (const auto& c : cases) {
    std::pmr::monotonic_buffer_resource arena;
    // Lenient integers allow "7", 1e3 and 7.0, which all stand for whole numbers. 1.5, -1 and null
    // are still refused.
    json::Reader reader(json::ReadOptions{.lenient_integers = true});
    HistoryEntries entries(&arena);
    const Error e = parse_history(reader, c.text, entries);
    if (c.entries < 0) {
      EXPECT_NE(e, Error::None) << c.text;
    } else {
      EXPECT_EQ(e, Error::None) << c.text;
      EXPECT_EQ(entries.size(), static_cast<size_t>(c.entries)) << c.text;
    }
  }
}

// A root /r holding a folder of 2 MiB and a small one.
Scan small_volume_scan() {
  Scan scan;
  // /r/b stays below 1 MiB on purpose: its 1000 bytes count towards /r, but the folder itself is
  // not recorded.
  scan.folders = {{"/r", 0}, {"/r/a", 2 * kMiB}, {"/r/b", 1000}};
  return scan;
}

TEST(SpaceHistory, RecordsAScanOnceAndReportsItsFirstEntry) {
  TempDir dir, h;
  HandlePtr store = open_scan(dir, "s", small_volume_scan());
  const std::string first = history(store.get(), h.path());
  // The bytes are 2097152 + 1000, and "used" is total minus free: 100000000000 - 40000000000. With
  // no earlier scan there is nothing to compare, so both change lists are empty.
  EXPECT_EQ(first,
            R"({"mount":"/mnt/v","current":1700000000000,"previous":null,"entries":[)"
            R"({"generated_at":1700000000000,"roots":["/r"],"total":100000000000,)"
            R"("free":40000000000,"used":60000000000,"bytes":2098152,"files":2,"same_roots":true}],)"
            R"("growth":[],"shrink":[]})");
  const std::string file = history_file(h.path());
  ASSERT_FALSE(file.empty());
  // The file holds no "used" or "same_roots"; the report adds them. Neither test file has an
  // extension, so all bytes fall into the last of the seven type counts.
  EXPECT_EQ(test::read_file(file),
            R"({"version":1,"mount":"/mnt/v","entries":[{"generated_at":1700000000000,)"
            R"("roots":["/r"],"total":100000000000,"free":40000000000,"bytes":2098152,"files":2,)"
            R"("types":[0,0,0,0,0,0,2098152],"folders":[{"path":"/r","bytes":2098152},)"
            R"({"path":"/r/a","bytes":2097152}]}]})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file names folders of the user, so nobody but the owner gets access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same results again, even after a removal: nothing is added and the file stays.
  const FileStamp before = stamp(file);
  // The removal is noted in the open store alone. The history speaks of the scan as it was made,
  // so the report must come back byte for byte the same.
  const std::string_view removed[] = {"/r/a"};
  record_removed_paths(store->removed, removed);
  EXPECT_EQ(history(store.get(), h.path()), first);
  EXPECT_EQ(stamp(file), before);
  EXPECT_FALSE(test::lexists(file + ".partial"));
}

TEST(SpaceHistory, RefusesWhatItCannotRecord) {
  TempDir dir;
  HandlePtr store = open_scan(dir, "s", small_volume_scan());
  // A relative folder would depend on the current directory of the process, so it is refused with
  // the text quoted in the error.
  EXPECT_EQ(history(store.get(), ""), "null: history folder \"\" is not an absolute path");
  EXPECT_EQ(history(store.get(), "x"), "null: history folder \"x\" is not an absolute path");
  EXPECT_EQ(mv_space_history(nullptr, "/h"), nullptr);
  EXPECT_EQ(mv_space_history(store.get(), nullptr), nullptr);

  // A mount path outside the blob: the store opens, the history call fails.
  std::string bytes = test::read_file(dir / "s.mvs");
  // The section's place is read while the store is open, since the next step closes it.
  const SectionRef section = store->header.section(StoreSection::space);
  store.reset();
  // The value is 2^64 - 2. Adding the 6 bytes of /mnt/v wraps round to 4, so a bounds check that
  // simply adds offset and length would let it through.
  const uint64_t huge = ~uint64_t{0} - 1;
  std::memcpy(bytes.data() + section.offset + offsetof(SpaceSectionHeader, mount_path_offset),
              &huge, sizeof huge);
  HandlePtr damaged = test::open_store_bytes(dir, bytes, nullptr);
  ASSERT_NE(damaged, nullptr);
  EXPECT_EQ(history(damaged.get(), dir.path()), "null: scan results file is corrupted");
}

TEST(SpaceHistory, ChoosesTheLargestFoldersNearTheRoots) {
  // The expected lists fit a floor of 1 MiB or a 2000th of the bytes scanned, whichever is more.
  // For 10000000000 bytes that is 5000000, so /r/x is recorded and /r/y, one byte smaller, is not.
  // For 1000000000 bytes a 2000th is just 500000, so 1 MiB applies. With /r at depth 0, /r/a/b/c
  // is at depth 3 and the folder d below it is left out.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, uint64_t>> folders;
    const char* recorded;
  } cases[] = {
      {"all below 1 MiB", {{"/r", 1000}, {"/r/a", kMiB - 1001}}, R"("folders":[])"},
      {"10 GB scanned: 5 MB and more",
       {{"/r", 0}, {"/r/big", 9990000001}, {"/r/x", 5000000}, {"/r/y", 4999999}},
       R"("folders":[{"path":"/r","bytes":10000000000},{"path":"/r/big","bytes":9990000001},)"
       R"({"path":"/r/x","bytes":5000000}])"},
      {"1 GB scanned: 1 MiB and more",
       {{"/r", 0}, {"/r/big", 1000000000 - 2 * kMiB + 1}, {"/r/m", kMiB}, {"/r/s", kMiB - 1}},
       R"("folders":[{"path":"/r","bytes":1000000000},{"path":"/r/big","bytes":997902849},)"
       R"({"path":"/r/m","bytes":1048576}])"},
      {"down to depth 3",
       {{"/r", 0}, {"/r/a", 0}, {"/r/a/b", 0}, {"/r/a/b/c", 0}, {"/r/a/b/c/d", 3 * kMiB}},
       R"("folders":[{"path":"/r","bytes":3145728},{"path":"/r/a","bytes":3145728},)"
       R"({"path":"/r/a/b","bytes":3145728},{"path":"/r/a/b/c","bytes":3145728}])"},
  };
  for (const auto& c : cases) {
    TempDir dir, h;
    Scan scan;
    scan.folders = c.folders;
    HandlePtr store = open_scan(dir, "s", scan);
    // Called for the file it writes; the report is not needed here.
    history(store.get(), h.path());
    // The added closing brackets tie the match to the end of the file, so a further folder after
    // the expected ones would fail the test.
    EXPECT_NE(test::read_file(history_file(h.path())).find(std::string(c.recorded) + "}]}"),
              std::string::npos)
        << c.what << ": " << test::read_file(history_file(h.path()));
  }
}

// Writes the store's header time anew, as a later scan of the same tree would have it.
void restamp(const std::string& store, int64_t seconds) {
  // Changes the eight bytes of the time in place, in the machine's own byte order. Call it before
  // the store is opened, so that the handle sees the new time.
  test::write_at(store, offsetof(StoreHeader, generated_at),
                 std::string_view(reinterpret_cast<const char*>(&seconds), sizeof seconds));
}

TEST(SpaceHistory, KeepsTheNewest30Scans) {
  TempDir dir, h;
  const std::string store = write_scan(dir, "s", small_volume_scan());
  // Opens the store afresh for each time, so every call counts as a new scan although the tree
  // stays the same.
  auto record = [&](int64_t seconds) {
    restamp(store, seconds);
    HandlePtr handle(mv_store_open(store.c_str(), nullptr));
    return history(handle.get(), h.path());
  };
  // Times 101000 to 130000 seconds fill the history to exactly 30 entries without pushing one out.
  for (int64_t t = 101; t <= 130; ++t) record(t * 1000);
  std::string file = test::read_file(history_file(h.path()));
  EXPECT_EQ(count_of(file, "\"generated_at\""), 30u);

  const std::string report = record(131000);
  file = test::read_file(history_file(h.path()));
  EXPECT_EQ(count_of(file, "\"generated_at\""), 30u);
  // The 31st scan drops the oldest entry, 101000000, and 102000000 becomes the first one kept.
  EXPECT_EQ(file.find("\"generated_at\":101000000"), std::string::npos);
  EXPECT_NE(file.find("{\"generated_at\":102000000,"), std::string::npos);
  EXPECT_EQ(member(report, "previous", "entries"), "130000000");

  // Older than every entry: it goes in front, and is the one that falls out.
  const std::string old = record(50000);
  // Adding the old scan and then cutting back to 30 gives the entries that were there before, so
  // the text of the file is unchanged.
  EXPECT_EQ(test::read_file(history_file(h.path())), file);
  EXPECT_EQ(member(old, "previous", "entries"), "null");
  EXPECT_EQ(count_of(old, "\"generated_at\""), 30u);
  // The report lists the entries that were kept, so here the scan being asked about is missing
  // from its own report.
  EXPECT_EQ(old.find("\"generated_at\":50000000,"), std::string::npos);
}

TEST(SpaceHistory, UnreadableFilesAreAnEmptyHistory) {
  // A valid history with one older entry. If it is read, the file ends up with 2 entries; if it is
  // ignored, just the new scan is left.
  const std::string kept = R"({"version":1,"entries":[{"generated_at":5,"roots":["/r"]}]})";
  const struct {
    const char* what;
    // Puts something at the history file's path before the call. The FIFO has no writer, so
    // opening it for an ordinary read would block the test for good.
    std::function<void(const std::string& file)> plant;
    size_t entries_after;
  } cases[] = {
      {"no file", [](const std::string&) {}, 1},
      {"empty", [](const std::string& f) { test::write_file(f, ""); }, 1},
      {"unparsable", [](const std::string& f) { test::write_file(f, "{\"entries\":[{]}"); }, 1},
      {"a FIFO", [](const std::string& f) { test::make_fifo(f); }, 1},
      {"exactly 64 MiB",
       [&](const std::string& f) {
         // Spaces after the JSON are allowed, so the padding changes the size of the file and not
         // its meaning. The limit itself is still read; one byte more is not.
         test::write_file(f, kept + std::string(kHistoryFileLimit - kept.size(), ' '));
       },
       2},
      {"one byte more",
       [&](const std::string& f) {
         test::write_file(f, kept + std::string(kHistoryFileLimit + 1 - kept.size(), ' '));
       },
       1},
  };
  TempDir dir;
  const std::string store = write_scan(dir, "s", small_volume_scan());
  for (const auto& c : cases) {
    TempDir h;
    const std::string file = volume_file(h.path());
    c.plant(file);
    HandlePtr handle(mv_store_open(store.c_str(), nullptr));
    const std::string report = history(handle.get(), h.path());
    EXPECT_EQ(count_of(report, "\"generated_at\""), c.entries_after) << c.what << ": " << report;
    // The file is checked as well as the report: whatever was planted, a readable history stands
    // in its place afterwards.
    EXPECT_EQ(count_of(test::read_file(file), "\"generated_at\""), c.entries_after) << c.what;
  }
}

TEST(SpaceHistory, AFolderThatCannotBeWrittenStillGetsItsReport) {
  TempDir dir, h;
  HandlePtr store = open_scan(dir, "s", small_volume_scan());
  const std::string missing = h / "missing";
  EXPECT_EQ(member(history(store.get(), missing), "previous", "entries"), "null");
  // A missing history folder is not created; the report is made without it.
  EXPECT_FALSE(std::filesystem::exists(missing));

  // An old history whose replacement cannot be written (a full disk, as a file-size limit in a
  // child process): the report counts the scan, the file stays as it was, nothing is left.
  const std::string file = volume_file(h.path());
  const std::string old = R"({"entries":[{"generated_at":5,"roots":["/r"]}]})";
  test::write_file(file, old);
  // The limit is set in a child process because it holds for the whole process and would otherwise
  // hamper the tests that follow. The child passes back the one value to check.
  const std::string previous = test::run_in_child([&] {
    (void)test::limit_file_size(16);
    return member(history(store.get(), h.path()), "previous", "entries");
  });
  // 5 is the time of the planted entry, so the old history was read and compared although it could
  // not be replaced.
  EXPECT_EQ(previous, "5");
  EXPECT_EQ(test::read_file(file), old);
  EXPECT_EQ(history_file(h.path()), file);
  // A single directory entry means that no partly written file stays beside the history.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(h.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(SpaceHistory, ScansOfOneVolumeShareItsFile) {
  TempDir dir, h;
  Scan a = small_volume_scan();
  Scan b;
  // A minute later, so the two scans cannot be taken for the same one.
  b.generated_at = a.generated_at + 60;
  b.folders = {{"/q", 3 * kMiB}};
  // The temporary store closes at the end of the statement; what the next scan learns of this one
  // comes from the history file.
  history(open_scan(dir, "a", a).get(), h.path());
  const std::string report = history(open_scan(dir, "b", b).get(), h.path());
  EXPECT_EQ(count_of(test::read_file(history_file(h.path())), "\"generated_at\""), 2u);
  // Both scans are listed because they share the mount, but /r and /q are different roots, so the
  // first is marked and cannot serve as the previous scan.
  EXPECT_EQ(count_of(report, "\"same_roots\":false"), 1u) << report;
  EXPECT_EQ(member(report, "previous", "entries"), "null");
}

TEST(SpaceHistoryReport, ListsWhatGrewAndWhatShrank) {
  TempDir dir, h;
  Scan before;
  before.generated_at = 1000;
  // With the later list this gives one folder of each kind: grown, gone, unchanged and new.
  before.folders = {{"/r", 0}, {"/r/a", 2 * kMiB}, {"/r/gone", 2 * kMiB}, {"/r/keep", kMiB}};
  Scan after;
  after.generated_at = 2000;
  after.folders = {{"/r", 0}, {"/r/a", 3 * kMiB}, {"/r/keep", kMiB}, {"/r/new", 1500000}};
  history(open_scan(dir, "before", before).get(), h.path());
  const std::string report = history(open_scan(dir, "after", after).get(), h.path());
  EXPECT_EQ(member(report, "previous", "entries"), "1000000");
  // Growths come by falling delta. /r went from 5 MiB to 4 MiB + 1500000, which is 451424 more. A
  // folder absent before has a null "before", and /r/keep is left out because it did not change.
  // The ids are those of the later scan.
  EXPECT_EQ(growth(report),
            R"([{"path":"/r/new","id":3,"before":null,"now":1500000,"delta":1500000},)"
            R"({"path":"/r/a","id":1,"before":2097152,"now":3145728,"delta":1048576},)"
            R"({"path":"/r","id":0,"before":5242880,"now":5694304,"delta":451424}])");
  // A folder that is gone has no id in the current scan, and its "now" is 0.
  EXPECT_EQ(shrink(report),
            R"([{"path":"/r/gone","id":null,"before":2097152,"now":0,"delta":-2097152}])");
}

// A folder moved to the Trash since the scan, or one inside it, names nothing one could open:
// its change is listed without an id, as for a folder that no longer exists.
TEST(SpaceHistoryReport, FoldersTrashedSinceTheScanHaveNoId) {
  TempDir dir, h;
  Scan before;
  before.generated_at = 1000;
  before.folders = {{"/r", 0}, {"/r/a", 2 * kMiB}, {"/r/a/in", kMiB}, {"/r/keep", kMiB}};
  Scan after;
  after.generated_at = 2000;
  after.folders = {{"/r", 0}, {"/r/a", 3 * kMiB}, {"/r/a/in", 2 * kMiB}, {"/r/keep", 2 * kMiB}};
  history(open_scan(dir, "before", before).get(), h.path());
  HandlePtr store = open_scan(dir, "after", after);
  const std::string_view removed[] = {"/r/a"};
  // Noted before the history is asked for. /r/a alone is named; /r/a/in loses its id because it
  // lies inside.
  record_removed_paths(store->removed, removed);
  const std::string report = history(store.get(), h.path());
  const std::string g = growth(report);
  // The sizes stay those of the scan: /r/a goes from 2 + 1 MiB to 3 + 2 MiB despite the removal.
  EXPECT_NE(g.find(R"({"path":"/r/a","id":null,"before":3145728,"now":5242880,)"), std::string::npos) << g;
  EXPECT_NE(g.find(R"({"path":"/r/a/in","id":null,"before":1048576,"now":2097152,)"), std::string::npos)
      << g;
  // Folders outside the removed one keep their ids, including the parent /r.
  EXPECT_NE(g.find(R"({"path":"/r/keep","id":3,)"), std::string::npos) << g;
  EXPECT_NE(g.find(R"({"path":"/r","id":0,)"), std::string::npos) << g;
}

TEST(SpaceHistoryReport, ListsAtMost30GrowthsAnd15Shrinks) {
  TempDir dir, h;
  Scan before, after;
  before.generated_at = 1000;
  after.generated_at = 2000;
  before.folders = after.folders = {{"/r", 0}};
  // Growths and shrinks of the same sizes, so the root stays as it was; 39 and 40 tie.
  for (int i = 1; i <= 40; ++i) {
    // Steps of 64 KiB make the order predictable. Numbers 39 and 40 both change by 39 * 65536 =
    // 2555904 bytes, which tests how ties are ordered.
    const uint64_t change = std::min(i, 39) * 65536;
    char g[8], s[8];
    // Two digits keep the names equally long, so a search for /r/g10 cannot hit a longer name. Six
    // characters and the final zero fit into the 8 bytes.
    std::snprintf(g, sizeof g, "/r/g%02d", i);
    std::snprintf(s, sizeof s, "/r/s%02d", i);
    before.folders.push_back({g, 2 * kMiB});
    after.folders.push_back({g, 2 * kMiB + change});
    before.folders.push_back({s, 2 * kMiB + change});
    after.folders.push_back({s, 2 * kMiB});
  }
  history(open_scan(dir, "before", before).get(), h.path());
  const std::string report = history(open_scan(dir, "after", after).get(), h.path());
  const std::string g = growth(report), s = shrink(report);
  EXPECT_EQ(count_of(g, "\"path\""), 30u);
  EXPECT_EQ(count_of(s, "\"path\""), 15u);
  // Tied growths come in path order, g39 before g40. Tied shrinks come the other way round, s40
  // before s39.
  EXPECT_TRUE(g.starts_with(R"([{"path":"/r/g39",)")) << g;
  EXPECT_LT(g.find("/r/g39"), g.find("/r/g40"));
  EXPECT_LT(g.find("/r/g40"), g.find("/r/g38"));
  // Thirty growths reach from g40 down to g11, and fifteen shrinks from s40 down to s26, so the
  // next smaller one must be missing in each list.
  EXPECT_NE(g.find("/r/g11"), std::string::npos);
  EXPECT_EQ(g.find("/r/g10"), std::string::npos);
  EXPECT_TRUE(s.starts_with(R"([{"path":"/r/s40",)")) << s;
  EXPECT_LT(s.find("/r/s40"), s.find("/r/s39"));
  EXPECT_NE(s.find("/r/s26"), std::string::npos);
  EXPECT_EQ(s.find("/r/s25"), std::string::npos);
  // Growths and shrinks cancel out in /r, and a folder with a delta of 0 is not listed.
  EXPECT_EQ(report.find("\"path\":\"/r\""), std::string::npos);
}

TEST(SpaceHistoryReport, ThePreviousScanIsTheNewestOlderOneOfTheSameRoots) {
  TempDir dir, h;
  Scan scan;
  // This is 2000000 in the milliseconds of the planted entries, so the scan belongs between the
  // third and the fourth.
  scan.generated_at = 2000;
  scan.folders = {{"/a", 2 * kMiB}, {"/b", 0}};
  const std::string file = volume_file(h.path());
  // Writes no "bytes" or "files", which are optional and show up as 0 in the report.
  auto entry = [](int64_t at, const char* roots, uint64_t total, uint64_t free) {
    return "{\"generated_at\":" + std::to_string(at) + ",\"roots\":" + roots +
           ",\"total\":" + std::to_string(total) + ",\"free\":" + std::to_string(free) +
           ",\"folders\":[{\"path\":\"/a\",\"bytes\":1048576}]}";
  };
  test::write_file(file, "{\"entries\":[" + entry(1000000, R"(["/b","/a"])", 9, 1) + "," +
                             entry(1500000, R"(["/x"])", 9, 1) + "," +
                             entry(1800000, R"(["/b","/a"])", 5, 7) + "," +
                             entry(5000000, R"(["/a","/b"])", 9, 1) + "]}");
  const std::string report = history(open_scan(dir, "s", scan).get(), h.path());
  // 1000000 has the same roots but is older, 1500000 has other roots and 5000000 is later than the
  // scan. That leaves 1800000, whose roots match although they are written in another order.
  EXPECT_EQ(member(report, "previous", "entries"), "1800000");
  // Three planted entries and the scan itself.
  EXPECT_EQ(count_of(report, "\"same_roots\":true"), 4u) << report;
  EXPECT_NE(report.find(R"("generated_at":1500000,"roots":["/x"],"total":9,"free":1,"used":8,)"
                        R"("bytes":0,"files":0,"same_roots":false})"),
            std::string::npos)
      << report;
  // Free space above the total gives 0 used; a plain unsigned 5 - 7 would wrap to a huge number.
  EXPECT_NE(report.find(R"("total":5,"free":7,"used":0,)"), std::string::npos) << report;
  // The scan is put in its place by time and not simply added at the end.
  EXPECT_LT(report.find("\"generated_at\":1800000,"), report.find("\"generated_at\":2000000,"));
  EXPECT_LT(report.find("\"generated_at\":2000000,"), report.find("\"generated_at\":5000000,"));
  EXPECT_EQ(growth(report),
            R"([{"path":"/a","id":0,"before":1048576,"now":2097152,"delta":1048576}])");
}

TEST(SpaceHistory, FromAShellThroughMvstore) {
  TempDir t;
  const std::string e = t / "e";
  // The history folder lies beside the scanned folder, so the history file does not add to the
  // sizes measured.
  const std::string h = t / "H";
  std::filesystem::create_directories(h);
  test::make_sparse_file(e + "/f", 2 * kMiB);
  const std::string mvscan = test::shell_quoted(test::build_path("tools/mvscan/mvscan"));
  const auto scan = [&](const std::string& store) {
    test::run_command(mvscan + " --space --store " + test::shell_quoted(t / store) + " " +
                      test::shell_quoted(e));
  };
  // Each query runs as a process of its own, so what the second scan knows of the first must come
  // from the file.
  const auto query = [&](const std::string& store) {
    return test::run_command(mvstore() + " query " + test::shell_quoted(t / store) +
                             " space-history " + test::shell_quoted(h));
  };
  scan("S1.mvs");
  EXPECT_NE(query("S1.mvs").find("\"previous\":null"), std::string::npos);
  const std::string file = history_file(h);
  const FileStamp first = stamp(file);
  query("S1.mvs");
  // The same inode after a second query shows that the known scan did not cause the file to be
  // replaced.
  EXPECT_EQ(stamp(file).inode, first.inode);

  // Scans less than a second apart would count as one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  test::make_sparse_file(e + "/f", 3 * kMiB);
  scan("S2.mvs");
  const std::string report = query("S2.mvs");
  // The real time of the first scan is not known here, so the test asks for any previous scan.
  EXPECT_EQ(member(report, "previous", "entries").find("null"), std::string::npos) << report;
  // The scanned folder is the root, with id 0, and has no subfolders, so it is the one change
  // listed: 3 MiB - 2 MiB = 1048576.
  EXPECT_EQ(growth(report), "[{\"path\":" + json_text(e) +
                                ",\"id\":0,\"before\":2097152,\"now\":3145728,\"delta\":1048576}]");
}

}  // namespace
}  // namespace mv

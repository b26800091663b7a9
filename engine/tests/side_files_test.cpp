#include "store/side_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "counting_resource.h"
#include "store/store_format.h"
#include "test_support.h"

namespace mv {
namespace {

using test::CountingResource;
using test::TempDir;

std::vector<std::string> strings_of(const StringList& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The program's own scans folder, emptied: there whatever lies at a side file's name is the
// program's.
std::string empty_own_scans_folder() {
  const std::string folder = std::string(std::getenv("XDG_CACHE_HOME")) +
                             "/com.larchfieldworks.morvast/scans";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

TEST(SidecarPath, NamesFollowTheStoreStem) {
  const struct {
    std::string_view store, suffix, expected;
  } cases[] = {
      {"/x/scans/last.mvs", kRootsSuffix, "/x/scans/last.roots.json"},
      {"/x/scans/last.mvs", kRemovedSuffix, "/x/scans/last.removed.json"},
      {"/x/store", kRootsSuffix, "/x/store.roots.json"},
      {"/x/.cache", kRootsSuffix, "/x/.cache.roots.json"},
      {"/x/v.1.mvs", kRemovedSuffix, "/x/v.1.removed.json"},
      {"a.b.mvs", kRemovedSuffix, "a.b.removed.json"},
      {"/x.d/plain", kRootsSuffix,
       "/x.d/plain.roots.json"},  // a dot in the folder is not the stem's
  };
  for (const auto& c : cases) {
    CountingResource alloc;
    Result<std::string_view> path = sidecar_path(&alloc, c.store, c.suffix);
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, c.expected) << c.store;
    EXPECT_EQ(path->data()[path->size()], '\0');
    free_c_text(&alloc, *path);
  }
  CountingResource failing(0);
  EXPECT_EQ(sidecar_path(&failing, "/x/last.mvs", kRootsSuffix).error(), Error::OutOfMemory);
}

TEST(RootsSideFile, RoundTripsEveryRootByteForByte) {
  TempDir dir;
  const std::string store = dir / "last.mvs";
  const std::string roots_file = dir / "last.roots.json";
  const std::vector<std::string_view> roots = {"/a", std::string_view("/b\xff\x00", 4), "/q\"\\",
                                               "/caf\xc3\xa9"};
  write_roots_sidecar(store, roots);

  EXPECT_EQ(test::read_file(roots_file), R"(["/a",[47,98,255,0],"/q\"\\","/café"])");
  struct stat st {};
  ASSERT_EQ(stat(roots_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(roots_file + ".tmp"));

  CountingResource alloc;
  Result<RecordedRoots> back = read_roots_sidecar(&alloc, store);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(strings_of(back->roots), std::vector<std::string>(roots.begin(), roots.end()));
  free_string_list(back->roots);
}

// A roots file names the store it was written for; one written for another store is not read,
// and one older than the identity is read as it always was.
TEST(RootsSideFile, BelongsToTheStoreItWasWrittenFor) {
  TempDir dir;
  const std::string store = dir / "last.mvs";
  const StoreIdentity ours = store_identity(bytes_of("header of ours"));
  const StoreIdentity other = store_identity(bytes_of("header of another"));
  ASSERT_NE(ours.text(), other.text());
  const std::vector<std::string_view> roots = {"/a", "/b\xff"};
  write_roots_sidecar(store, roots, ours);
  EXPECT_EQ(test::read_file(dir / "last.roots.json"),
            "[{\"store\":\"" + std::string(ours.text()) + "\"},\"/a\",[47,98,255]]");

  const struct {
    const char* what;
    StoreIdentity reader;
    Error error;
    bool names_store;
  } cases[] = {
      {"its own store", ours, Error::None, true},
      {"another store", other, Error::Invalid, false},
      {"a reader that does not know its store", StoreIdentity{}, Error::None, false},
  };
  for (const auto& c : cases) {
    CountingResource alloc;
    Result<RecordedRoots> back = read_roots_sidecar(&alloc, store, c.reader);
    ASSERT_EQ(back.error(), c.error) << c.what;
    if (!back.ok()) continue;
    EXPECT_EQ(strings_of(back->roots), (std::vector<std::string>{"/a", "/b\xff"})) << c.what;
    EXPECT_EQ(back->names_store, c.names_store) << c.what;
    free_string_list(back->roots);
  }

  const std::string id(ours.text());
  const struct {
    std::string text;
    Error error;
  } files[] = {
      {"[\"/a\"]", Error::None},  // written before files named their store
      {"[{\"store\":\"x\"},{\"store\":\"x\"}]", Error::UnexpectedToken},
      {"[\"/a\",{\"store\":\"x\"}]", Error::UnexpectedToken},
      {"[{}]", Error::MissingField},
      {"[{\"store\":1}]", Error::UnexpectedToken},
      // Not of the program's shape: a user's own file, read by no open.
      {"[\"my own roots notes\"]", Error::Invalid},
      {"[\"/a\",[97]]", Error::Invalid},
      {"[{\"store\":\"" + id + "\",\"x\":1},\"/a\"]", Error::Invalid},
  };
  for (const auto& f : files) {
    test::write_file(dir / "last.roots.json", f.text);
    CountingResource alloc;
    Result<RecordedRoots> back = read_roots_sidecar(&alloc, store, ours);
    EXPECT_EQ(back.error(), f.error) << f.text;
    if (back.ok()) {
      EXPECT_FALSE(back->names_store);
      free_string_list(back->roots);
    }
  }
}

TEST(RootsSideFile, ReadRefusesMissingOversizedAndMalformedFiles) {
  TempDir dir;
  const std::string store = dir / "s.mvs";
  CountingResource alloc;
  EXPECT_EQ(read_roots_sidecar(&alloc, store).error(), Error::CannotOpenFile);
  test::make_sparse_file(dir / "s.roots.json", kRootsFileLimit + 1);
  EXPECT_EQ(read_roots_sidecar(&alloc, store).error(), Error::FileTooLarge);
  test::write_file(dir / "s.roots.json", "{\"a\":1}");
  EXPECT_EQ(read_roots_sidecar(&alloc, store).error(), Error::UnexpectedToken);
}

// Before a new store replaces the one at a path, side files written before they named their
// store are made to name the one still there, byte for byte otherwise; with no store to read
// there they go; files a store has named already, or that no open reads, stay as they are.
// Outside the program's own scans folder, a journal not of the program's shape refuses the
// stamp, and nothing is touched.
TEST(StampSideFiles, NamesTheStoreStillThereOrRemovesTheFiles) {
  StoreHeader h{};
  std::memcpy(h.magic, kStoreMagic, sizeof h.magic);
  h.version = kStoreVersion;
  h.header_size = kStoreHeaderSize;
  h.file_size = sizeof h;
  const std::string header(reinterpret_cast<const char*>(&h), sizeof h);
  const std::string id(store_identity(bytes_of(header)).text());
  const std::string old_roots = R"(["/a",[47,255]])";
  const std::string old_journal = R"({"overflowed":false,"paths_b64":["YQ=="]} )";
  const std::string named_roots = R"([{"store":"0123456789abcdef"},"/b"])";
  const std::string named_journal = R"({"overflowed":true,"paths_b64":[],"store":"0123456789abcdef"})";
  const std::string gone = "(none)";
  const struct {
    const char* what;
    std::string store;  // the file at the store's path, or gone
    std::string roots, journal, roots_after, journal_after;
    bool shaped;  // the journal has the program's shape
  } cases[] = {
      {"a store", header, old_roots, old_journal, "[{\"store\":\"" + id + "\"},\"/a\",[47,255]]",
       R"({"overflowed":false,"paths_b64":["YQ=="],"store":")" + id + "\"} ", true},
      {"an empty journal", header, "[]", "{ }", "[{\"store\":\"" + id + "\"}]",
       "{ \"store\":\"" + id + "\"}", false},
      {"no store", gone, old_roots, old_journal, gone, gone, true},
      {"not a store", "some other file", old_roots, old_journal, gone, gone, true},
      {"a store cut short", header.substr(0, 300), old_roots, old_journal, gone, gone, true},
      {"files naming a store", gone, named_roots, named_journal, named_roots, named_journal, true},
      {"files no open reads", gone, "{\"a\":1}", "[]", "{\"a\":1}", "[]", false},
      {"a journal naming a null store", header, old_roots,
       R"({"overflowed":false,"paths_b64":[],"store":null})", "[{\"store\":\"" + id + "\"},\"/a\",[47,255]]",
       gone, true},
  };
  TempDir dirs;
  for (const bool own_folder : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (own_folder ? " in the own folder" : ""));
      const std::string dir = own_folder ? empty_own_scans_folder() : dirs / c.what;
      std::filesystem::create_directories(dir);
      const std::string store = dir + "/last.mvs";
      if (c.store != gone) test::write_file(store, c.store);
      test::write_file(dir + "/last.roots.json", c.roots);
      test::write_file(dir + "/last.removed.json", c.journal);
      const bool refused = !own_folder && !c.shaped;
      EXPECT_EQ(stamp_side_files(store), refused ? Error::PathAlreadyExists : Error::None);
      for (const auto& [file, before, after] :
           {std::tuple{dir + "/last.roots.json", c.roots, c.roots_after},
            std::tuple{dir + "/last.removed.json", c.journal, c.journal_after}}) {
        const std::string& expected = refused ? before : after;
        if (expected == gone) {
          EXPECT_FALSE(test::lexists(file)) << file;
        } else {
          EXPECT_EQ(test::read_file(file), expected) << file;
        }
      }
      // No temporary of the rewrites is left; the journal was stamped under its locks.
      std::filesystem::remove(dir + "/.last.removed.json.mvlock");
      std::filesystem::remove(dir + "/.last.removed.json.mvwrite");
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                              std::filesystem::directory_iterator()),
                (c.store != gone) + (refused || c.roots_after != gone) +
                    (refused || c.journal_after != gone));
    }
  }
}

TEST(ParseStringList, AcceptsOnlyOneArrayOfStringsOrByteArrays) {
  const struct {
    std::string_view json;
    Error error;
    std::vector<std::string> expected;
  } cases[] = {
      {"[]", Error::None, {}},
      {" [ \"/a\" , [47,255] ] \n", Error::None, {"/a", "/\xff"}},
      {"[\"\\u00e9\",[]]", Error::None, {"\xc3\xa9", ""}},
      {"{}", Error::UnexpectedToken, {}},
      {"[\"/a\",1]", Error::UnexpectedToken, {}},
      {"[\"/a\",null]", Error::UnexpectedToken, {}},
      {"[[\"a\"]]", Error::UnexpectedToken, {}},
      {"[[256]]", Error::Overflow, {}},
      {"[\"/a\"] x", Error::SyntaxError, {}},
      {"[\"/a\"][]", Error::SyntaxError, {}},
      {"[\"/a\"", Error::UnexpectedEndOfInput, {}},
  };
  for (const auto& c : cases) {
    Arena arena;
    Result<StringList> list = parse_string_list(&arena, c.json);
    EXPECT_EQ(list.error(), c.error) << c.json;
    if (list.ok()) {
      EXPECT_EQ(strings_of(*list), c.expected) << c.json;
    }
  }
  for (std::string_view bad : {"", "\"/a\"", "7"}) {
    Arena arena;
    EXPECT_NE(parse_string_list(&arena, bad).error(), Error::None) << bad;
  }
}

TEST(ParseRootsJson, CopiesOutOfTheScratchAndCleansUpWhenMemoryRunsOut) {
  for (size_t fail_from = 0; fail_from < 4; ++fail_from) {
    CountingResource alloc(fail_from);
    Result<StringList> roots = parse_roots_json(&alloc, "[\"/one\",\"/two\"]");
    if (roots.ok()) {
      EXPECT_EQ(strings_of(*roots), (std::vector<std::string>{"/one", "/two"}));
      free_string_list(*roots);
    } else {
      EXPECT_EQ(roots.error(), Error::OutOfMemory);
    }
    // The resource's destructor fails the test for any block left behind.
  }
}

// What lies at the temporary name another writer made, or planted there, is never written
// through, truncated or removed: each writer writes a file of its own.
TEST(ReplaceSideFile, NeverTouchesWhatLiesAtTheTemporaryName) {
  TempDir dir;
  const std::string target = dir / "j.removed.json";
  const std::string victim = dir / "victim";
  test::write_file(victim, "keep");
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "another writer's file");
    test::write_file(target, "old");
    std::filesystem::remove(target + ".tmp");
    if (link) {
      ASSERT_EQ(symlink(victim.c_str(), (target + ".tmp").c_str()), 0);
    } else {
      test::write_file(target + ".tmp", "theirs");
    }
    ASSERT_EQ(replace_side_file(target.c_str(), "new"), Error::None);
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_EQ(test::read_file(victim), "keep");
    EXPECT_EQ(test::read_file(target + ".tmp"), link ? "keep" : "theirs");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              3);
  }
}

TEST(ReplaceSideFile, AFailedWriteKeepsTheOldContent) {
  TempDir dir;
  const std::string target = dir / "j.removed.json";
  test::write_file(target, "old content");
  // A full disk, as a file-size limit in a child process.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)test::limit_file_size(16);
    _exit(replace_side_file(target.c_str(), std::string(64, 'x')) == Error::WriteFailed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_file(target), "old content");
  // Nothing is left beside it, under whatever name the write took.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}


}  // namespace
}  // namespace mv

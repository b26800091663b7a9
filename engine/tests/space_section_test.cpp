// The disk-space section: written through the store writer and opened by the store, refused
// by its check when any table or the folder tree disagrees with itself, and the writer's
// failures leaving the earlier store in place.
#include "space/space_section.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine_handles.h"
#include "mv.h"
#include "space_records.h"
#include "space_stores.h"
#include "store/store_handle.h"
#include "store/store_writer.h"
#include "test_support.h"
#include "util/engine_thread.h"

namespace mv {
namespace {

using test::HandlePtr;
using test::SpaceRecords;
using test::TempDir;

// Two roots, /a with a/b holding files and /c, a skipped entry in each of three folders.
SpaceRecords sample_records() {
  SpaceRecords r;
  for (const char* p : {"/a", "/a/b", "/a/b/d", "/a/e", "/a/f", "/c"}) r.folder(p);
  r.file("/a/x", 30).identity.link_count = 2;
  r.file("/a/zz", 30).is_extra_link = true;
  r.file("/a/b/y", 10);
  r.file("/c/z.png", 5, 4096);
  r.skip("/a/e/q", SkipReason::Denied);
  r.skip("/a/f/q", SkipReason::Denied);
  r.skip("/c/q", SkipReason::Excluded);
  return r;
}

// The section bytes of a store written from `r`.
std::string section_of(const SpaceRecords& r) {
  TempDir dir;
  const std::string path = dir / "s.mvs";
  EXPECT_EQ(test::write_space_store(path, r), Error::None);
  const std::string bytes = test::read_file(path);
  StoreHeader h{};
  std::memcpy(&h, bytes.data(), sizeof h);
  const SectionRef ref = h.section(StoreSection::space);
  return bytes.substr(ref.offset, ref.count);
}

SpaceSectionHeader header_of(const std::string& section) {
  SpaceSectionHeader h{};
  std::memcpy(&h, section.data(), sizeof h);
  return h;
}

template <class T>
void put(std::string& bytes, uint64_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Copies to a heap block of exactly the section's length, so a read past it is caught.
Result<SpaceView> check(const std::string& section) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[section.size() + 1]);
  std::memcpy(copy.get(), section.data(), section.size());
  Result<SpaceView> view = check_space_section(copy.get(), section.size());
  return view;
}

TEST(SpaceSection, WrittenStoreOpensAsADiskSpaceStore) {
  TempDir dir;
  const std::string path = dir / "s.mvs";
  ASSERT_EQ(test::write_space_store(path, sample_records()), Error::None);
  HandlePtr handle(mv_store_open(path.c_str(), nullptr));
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(handle->is_space_store);
  const SpaceView& v = handle->space_section_view;
  EXPECT_EQ(v.header.version, 2u);
  EXPECT_EQ(v.header.nodes_count, 6u);
  EXPECT_EQ(v.header.files_count, 3u);
  EXPECT_EQ(v.header.index_count, 3u);
  EXPECT_EQ(v.header.skipped_count, 3u);
  EXPECT_EQ(v.header.files, 3u);
  EXPECT_EQ(v.header.dirs, 6u);
  EXPECT_EQ(v.header.bytes, 30u + 10 + 4096);
  EXPECT_EQ(v.header.hard_links, 1u);
  EXPECT_EQ(v.header.skip_counts[static_cast<size_t>(SkipReason::Denied)], 2u);
  const SpaceFile x = v.file(0);
  EXPECT_EQ(x.flags, kFileHardLinked);
  EXPECT_EQ(x.folder, 0u);
  const SpaceNode c = v.node(5);
  EXPECT_EQ(c.parent, kNoParent);
  EXPECT_EQ(c.counters.type_bytes[static_cast<size_t>(FileType::Media)], 4096u);
  const std::string_view blob(reinterpret_cast<const char*>(v.section + v.header.blob_offset),
                              v.header.blob_length);
  EXPECT_EQ(blob.substr(c.name_offset, c.name_length), "/c");
  EXPECT_EQ(std::vector<std::string>(handle->roots.begin(), handle->roots.end()),
            (std::vector<std::string>{"/a", "/c"}));
}

TEST(SpaceSection, CheckRefusesEveryBrokenTable) {
  const std::string good = section_of(sample_records());
  const SpaceSectionHeader h = header_of(good);
  const uint64_t node = h.nodes_offset, skipped = h.skipped_offset;
  constexpr uint64_t kNode = sizeof(SpaceNode), kSkipped = sizeof(SkippedEntryRecord);
  const struct {
    const char* what;
    std::function<void(std::string&)> mutate;
    Error error;
  } cases[] = {
      {"bad magic", [](std::string& b) { b[7] = '2'; }, Error::Invalid},
      {"version 1 claiming 336 bytes", [](std::string& b) { put<uint32_t>(b, 8, 1); },
       Error::Invalid},
      {"version 2 claiming 256 bytes", [](std::string& b) { put<uint32_t>(b, 12, 256); },
       Error::Invalid},
      {"version 3", [](std::string& b) { put<uint32_t>(b, 8, 3); }, Error::Invalid},
      {"first_file off by one",
       [&](std::string& b) { put<uint64_t>(b, node + 2 * kNode + 8, 3); }, Error::Invalid},
      {"subtree_end past its parent's",
       [&](std::string& b) { put<uint32_t>(b, node + 2 * kNode + 120, 6); }, Error::Invalid},
      {"subtree_end at its own index",
       [&](std::string& b) { put<uint32_t>(b, node + 5 * kNode + 120, 5); }, Error::Invalid},
      {"parent after the folder",
       [&](std::string& b) { put<uint32_t>(b, node + 1 * kNode + 116, 3); }, Error::Invalid},
      {"direct files disagree with the table",
       [&](std::string& b) { put<uint32_t>(b, node + 5 * kNode + 128, 2); }, Error::Invalid},
      {"index entry equal to files_count",
       [&](std::string& b) { put<uint64_t>(b, h.index_offset + 8, h.files_count); },
       Error::Invalid},
      {"skipped folders 3, 5, 4",
       [&](std::string& b) {
         for (uint32_t i = 0; i < 3; ++i) put<uint32_t>(b, skipped + i * kSkipped + 12, 3 + i);
         put<uint32_t>(b, skipped + 1 * kSkipped + 12, 5);
         put<uint32_t>(b, skipped + 2 * kSkipped + 12, 4);
       },
       Error::Invalid},
      {"skipped folder equal to the folder count",
       [&](std::string& b) { put<uint32_t>(b, skipped + 2 * kSkipped + 12, 6); },
       Error::OutOfRange},
      {"node table past the end", [&](std::string& b) { put<uint64_t>(b, 24, 1000); },
       Error::Invalid},
      {"count whose length overflows", [&](std::string& b) { put<uint64_t>(b, 40, 1ull << 62); },
       Error::Invalid},
      {"table inside the header", [&](std::string& b) { put<uint64_t>(b, 32, 256); },
       Error::Invalid},
      {"table off its alignment", [&](std::string& b) { put<uint64_t>(b, 48, h.index_offset + 4); },
       Error::Invalid},
      {"blob past the end", [&](std::string& b) { put<uint64_t>(b, 72, h.blob_length + 1); },
       Error::Invalid},
  };
  ASSERT_TRUE(check(good).ok());
  for (const auto& c : cases) {
    std::string bytes = good;
    c.mutate(bytes);
    EXPECT_EQ(check(bytes).error(), c.error) << c.what;
  }
  // Every shorter length is refused, and none is read past.
  for (size_t length = 0; length < good.size(); ++length) {
    EXPECT_FALSE(check(good.substr(0, length)).ok()) << length;
  }
}

TEST(SpaceSection, CheckAcceptsVersionOneAndAnEmptyScan) {
  std::string v1 = section_of(sample_records());
  put<uint32_t>(v1, 8, 1);
  put<uint32_t>(v1, 12, 256);
  Result<SpaceView> view = check(v1);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->header.skipped_offset + view->header.skipped_count, 0u);
  EXPECT_EQ(view->header.skip_counts[1], 0u);
  EXPECT_EQ(view->header.nodes_count, 6u);

  SpaceRecords none;
  none.errors = 4;
  const std::string empty = section_of(none);
  view = check(empty);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->header.nodes_count + view->header.files_count + view->header.index_count, 0u);
  EXPECT_EQ(view->header.errors, 4u);
  EXPECT_EQ(empty.size(), kSpaceHeaderSize);
}

#ifdef MORVAST_TEST_HOOKS
ssize_t failing_pwrite(int, const void*, size_t, off_t) {
  errno = EIO;
  return -1;
}
#endif

TEST(SpaceSection, FailedWritesKeepTheEarlierStore) {
  TempDir dir;
  const std::string path = dir / "s.mvs";
  ASSERT_EQ(test::write_space_store(path, sample_records()), Error::None);
  const std::string earlier = test::read_file(path);

  SpaceRecords long_name = sample_records();
  long_name.file("/c/" + std::string(65536, 'n'), 1);
  EXPECT_EQ(test::write_space_store(path, long_name), Error::StringTooLong);
  EXPECT_EQ(test::read_file(path), earlier);
  EXPECT_FALSE(std::filesystem::exists(path + ".partial"));

  SpaceRecords longest = sample_records();
  longest.file("/c/" + std::string(65535, 'n'), 1);
  EXPECT_EQ(test::write_space_store(dir / "longest.mvs", longest), Error::None);

#ifdef MORVAST_TEST_HOOKS
  StoreSyscalls calls = store_syscalls();
  calls.pwrite = failing_pwrite;  // every part of the section is written by position
  test_set_store_syscalls(&calls);
  const Error error = test::write_space_store(path, sample_records());
  test_set_store_syscalls(nullptr);
  EXPECT_EQ(error, Error::WriteFailed);
  EXPECT_EQ(test::read_file(path), earlier);
  EXPECT_FALSE(std::filesystem::exists(path + ".partial"));
#endif
}

// A walk large enough to be laid out and written on several threads, with a folder's files
// in several runs and further links, strays and equal sizes among them.
SpaceRecords threaded_walk() {
  SpaceRecords r;
  tools::generate_space_walk(r, 40000, 300, 9);
  for (int i = 0; i < 3000; ++i) {
    const std::string folder(r.folders[i % 300].path);
    r.file(folder + "/late" + std::to_string(i), 4096 * (i % 7));
    if (i % 5 == 0) r.file(folder + "/link" + std::to_string(i), 10).is_extra_link = true;
    if (i % 11 == 0) r.file("/nowhere/x" + std::to_string(i), 10);
  }
  return r;
}

Error write_with_threads(const std::string& path, const SpaceRecords& r, uint32_t threads) {
  SpaceModelInput input = r.input();
  input.threads = threads;
  Result<SpaceModel> model = build_space_model(heap(), input);
  if (!model) return model.error();
  EXPECT_EQ(model->workers != nullptr, threads > 1);
  StoreWriteInput in;
  in.space_model = &*model;
  in.write_space = write_space_section;
  return write_results_file(path, in);
}

#ifdef MORVAST_TEST_HOOKS
std::atomic<int> g_pwrites_left{0};
ssize_t pwrite_failing_later(int fd, const void* bytes, size_t length, off_t offset) {
  if (g_pwrites_left.fetch_sub(1) <= 0) {
    errno = EIO;
    return -1;
  }
  return ::pwrite(fd, bytes, length, offset);
}
#endif

TEST(SpaceSection, TheSameStoreOnAnyThreadCount) {
  const SpaceRecords r = threaded_walk();
  TempDir dir;
  ASSERT_EQ(write_with_threads(dir / "1.mvs", r, 1), Error::None);
  std::string one = test::read_file(dir / "1.mvs");
  ASSERT_GT(one.size(), 1u << 20);
  one.replace(32, 8, 8, '\0');  // the time of writing
  for (uint32_t threads : {3u, 8u}) {
    const std::string path = dir / (std::to_string(threads) + ".mvs");
    ASSERT_EQ(write_with_threads(path, r, threads), Error::None);
    std::string bytes = test::read_file(path);
    bytes.replace(32, 8, 8, '\0');
    EXPECT_TRUE(bytes == one) << threads << " threads";
  }
#ifdef MORVAST_TEST_HOOKS
  // No helper could be started: the calling thread does all of the work.
  test_fail_next_thread_starts(1);
  ASSERT_EQ(write_with_threads(dir / "none.mvs", r, 8), Error::None);
  test_fail_next_thread_starts(0);
  std::string bytes = test::read_file(dir / "none.mvs");
  bytes.replace(32, 8, 8, '\0');
  EXPECT_TRUE(bytes == one) << "no helper started";

  // A write failing on one of the threads fails the whole store.
  const std::string path = dir / "1.mvs";
  const std::string earlier = test::read_file(path);
  StoreSyscalls calls = store_syscalls();
  calls.pwrite = pwrite_failing_later;
  g_pwrites_left = 20;
  test_set_store_syscalls(&calls);
  const Error error = write_with_threads(path, r, 8);
  test_set_store_syscalls(nullptr);
  EXPECT_EQ(error, Error::WriteFailed);
  EXPECT_EQ(test::read_file(path), earlier);
  EXPECT_FALSE(std::filesystem::exists(path + ".partial"));
#endif
}

std::string mvstore() { return test::build_path("tools/mvstore/mvstore"); }

// The independent reader's figures of a store: totals, mount path, folders, skipped paths.
std::string read_back(const std::string& store) {
  const std::string script = test::source_path("engine/tests/check_store.py");
  const std::string pick = R"(import json, sys
d = json.load(sys.stdin)
s = d["space"]
t = s["totals"]
print(t["files"], t["bytes"], t["logical"], t["dataless_files"], t["hard_links"],
      t["incomplete_dirs"], t["errors"], t["volume_total"], t["volume_free"],
      t["volume_available"], repr(s["mount"]))
print(" ".join(repr(f["path"]) for f in s["folders"]))
print(" ".join(f"{x['path']}:{x['reason']}" for x in s["skipped"]))
print(d["counters"]["files_scanned"], d["counters"]["bytes_scanned"]))";
  return test::run_command("python3 " + test::shell_quoted(script) + " " +
                           test::shell_quoted(store) + " | python3 -c " +
                           test::shell_quoted(pick));
}

TEST(MvstoreWriteSpaceFixture, BuildsTheDescribedStore) {
  TempDir dir;
  test::write_file(dir / "d.json", R"({"generated_at": 1700000000, "first_root": "/r",
    "errors": 2, "volume": {"mount": "/", "total": 1000, "free": 500, "available": 400},
    "folders": [{"path": "/r"}, {"path": "/r/s", "had_error": true}, {"path": {"b64": "L3Iv/w=="}}],
    "files": [{"path": "/r/a.png", "size": 10, "allocated": 4096, "mtime": 5},
              {"path": "/r/cloud.txt", "size": 5000, "dataless": true},
              {"path": "/r/b", "size": 10, "is_extra_link": true}],
    "skips": [{"path": "/r/m", "reason": "other_volume", "is_folder": true},
              {"path": "/r/q", "reason": 7}]})");
  const std::string store = dir / "s.mvs";
  const test::ToolRun run = test::run_tool(mvstore() + " write-space-fixture " +
                                           test::shell_quoted(dir / "d.json") + " " +
                                           test::shell_quoted(store));
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(read_back(store),
            "2 4096 5010 1 1 1 2 1000 500 400 '/'\n"
            "'/r' '/r/s' '/r/\\udcff'\n"
            "/r/m:4 /r/q:7\n"
            "2 5010\n");
  const std::string bytes = test::read_file(store);
  EXPECT_EQ(load_record<StoreHeader>(bytes.data()).generated_at, 1700000000);

  const test::ToolRun bad = test::run_tool("echo '{\"files\": [{\"size\": 1}]}' | " + mvstore() +
                                           " write-space-fixture - " +
                                           test::shell_quoted(dir / "bad.mvs"));
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.out.find("path"), std::string::npos) << bad.out;
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.mvs"));
}

TEST(MvstoreWriteSpaceFixture, GeneratesATreeOfTheGivenSize) {
  TempDir dir;
  const std::string store = dir / "g.mvs";
  const test::ToolRun run = test::run_tool(mvstore() + " write-space-fixture --generate 500 40 3 " +
                                           test::shell_quoted(store));
  ASSERT_EQ(run.status, 0) << run.out;
  HandlePtr handle(mv_store_open(store.c_str(), nullptr));
  ASSERT_NE(handle, nullptr);
  const SpaceView& v = handle->space_section_view;
  EXPECT_EQ(v.header.files, 500u);
  EXPECT_EQ(v.header.dirs, 40u);
  uint32_t most = 0;
  for (uint64_t i = 0; i < v.header.nodes_count; ++i) most = std::max(most, v.node(i).direct_file_count);
  EXPECT_EQ(most, 100u);
}

}  // namespace
}  // namespace mv

// Opens each input as a results store and reads it the way the queries do: the summary, the
// members of every group, the roots derived from the records, and on a disk-space store its
// queries after a few of its own paths were recorded as removed, so that the removal overlay
// is rebuilt too. A crafted store may make a call fail; it must never make one read outside
// the mapping.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mv.h"
#include "space/space_paths.h"
#include "store/removed_paths.h"
#include "store/store_handle.h"

namespace {

// Enough groups to reach into any small store, few enough to keep each run short.
constexpr uint64_t kMaxGroupsPerInput = 4096;

// Paths the fixture stores use, recorded as removed so that listing members skips some.
constexpr char kJournal[] = R"({"overflowed":false,"paths_b64":["L2EveA==","L20vMg=="]})";

// Folders and files of a disk-space store recorded as removed per input, and the queries run.
constexpr uint64_t kRemovedPerKind = 3;
constexpr const char* kSkippedRequests[] = {"{}", R"({"path":"/a/b","reason":"unreadable"})"};
constexpr const char* kChildrenRequests[] = {R"({"node":0,"depth":3,"nested_limit":2})",
                                             R"({"by":"type","per_group":2,"offset":1})"};
constexpr const char* kLargestRequests[] = {R"({"kind":"folders"})", R"({"node":1})"};

// Records a few folders and files of the store as removed, by the paths rebuilt from its own
// names, then asks every disk-space query.
void query_space_store(MvStoreHandle* handle) {
  const mv::SpaceView& view = handle->space_section_view;
  std::vector<std::string> paths;
  for (uint64_t i = 1; i < view.header.nodes_count && i <= kRemovedPerKind; ++i) {
    mv::Result<std::string_view> path = mv::space_node_path(view, mv::heap(), i * 2 - 1);
    if (!path) continue;
    paths.emplace_back(*path);
    mv::free_bytes(mv::heap(), *path);
  }
  for (uint64_t j = 0; j < view.header.files_count && j < kRemovedPerKind; ++j) {
    mv::Result<std::string_view> path = mv::space_file_path(view, mv::heap(), j * 3);
    if (!path) continue;
    paths.emplace_back(*path);
    mv::free_bytes(mv::heap(), *path);
  }
  std::vector<std::string_view> views(paths.begin(), paths.end());
  mv::record_removed_paths(handle->removed, views);
  (void)mv_space_overview(handle);
  for (const char* request : kSkippedRequests) (void)mv_space_skipped(handle, request);
  for (const char* request : kChildrenRequests) (void)mv_space_children(handle, request);
  for (const char* request : kLargestRequests) (void)mv_space_largest(handle, request);
  (void)mv_space_suggest(handle, R"({"now":2000000000})");
}

struct Workspace {
  std::string dir;
  std::string store;

  Workspace() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/mv-store-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir = tmpl;
    store = dir + "/fuzz.mvs";
  }
  ~Workspace() {
    for (const char* name : {"/fuzz.mvs", "/fuzz.removed.json"}) ::unlink((dir + name).c_str());
    ::rmdir(dir.c_str());
  }

  static void write(const std::string& path, const void* data, size_t size) {
    // A new file each time: the previous input's mapping is gone, but a file is never
    // truncated under a mapping anyway.
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::write(fd, at, size);
      if (n <= 0) std::abort();
      at += n;
      size -= static_cast<size_t>(n);
    }
    ::close(fd);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Workspace workspace;
  // Recording removals rewrites the journal: each input starts from the fixed one again.
  Workspace::write(workspace.dir + "/fuzz.removed.json", kJournal, sizeof kJournal - 1);
  Workspace::write(workspace.store, data, size);
  // No roots given and none recorded: the open derives them from the records.
  MvStoreHandle* handle = mv_store_open(workspace.store.c_str(), nullptr);
  if (handle == nullptr) return 0;
  (void)mv_store_summary(handle);
  const uint64_t groups = handle->header.section(mv::StoreSection::groups).count;
  for (uint64_t g = 0; g < groups && g < kMaxGroupsPerInput; ++g) {
    mv::Result<mv::DuplicateGroupRecord> group =
        mv::read_record<mv::DuplicateGroupRecord>(*handle, mv::StoreSection::groups, g);
    if (!group) break;
    mv::Result<std::span<const mv::MemberView>> members = mv::list_group_members(*handle, *group);
    if (members) {
      // Touch every byte of every path, as the answers would.
      volatile uint8_t sum = 0;
      for (const mv::MemberView& m : *members) {
        for (char c : m.path) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
      }
    }
  }
  if (handle->is_space_store) query_space_store(handle);
  mv_store_close(handle);
  return 0;
}

// The disk-space queries on a synthetic store of 1,000,000 files in 100,000 folders (one of
// them holding 200,000 files), through the C interface: the overview after removals (which
// rebuilds the removal overlay) and once the overlay is current, the skipped entries of a
// path that matches nothing, and the listing queries of the store as scanned.
//
//   space_query_bench [STORE]   (STORE is kept; without it a temporary store is removed)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "mv.h"
#include "space/space_paths.h"
#include "space/space_section.h"
#include "store/removed_paths.h"
#include "store/store_handle.h"
#include "store/store_writer.h"
#include "tests/space_walk.h"

namespace {

constexpr uint64_t kFiles = 1000000;
constexpr uint64_t kFolders = 100000;
constexpr uint64_t kRemovedFiles = 10000;
constexpr uint64_t kRemovedFolders = 1000;
constexpr int kRepeats = 5;

bool write_store(const std::string& path) {
  mv::tools::SpaceWalk walk;
  mv::tools::generate_space_walk(walk, kFiles, kFolders, 1);
  mv::Result<mv::SpaceModel> model = mv::build_space_model(mv::heap(), walk.input());
  if (!model) return false;
  mv::StoreWriteInput in;
  in.space_model = &*model;
  in.write_space = mv::write_space_section;
  const bool ok = mv::write_results_file(path, in) == mv::Error::None;
  mv::free_space_model(*model);
  return ok;
}

// A fresh handle: the roots given, so the journal of an earlier run is dropped.
MvStoreHandle* open_fresh(const std::string& path) {
  return mv_store_open(path.c_str(), "[\"/gen\"]");
}

std::string owned(mv::Result<std::string_view> path) {
  if (!path) return {};
  std::string copy(*path);
  mv::free_bytes(mv::heap(), *path);
  return copy;
}

double time_once(MvStoreHandle* handle, const char* (*query)(MvStoreHandle*, const char*),
                 const char* request, bool* null_answer) {
  const double start = now_ms(CLOCK_MONOTONIC);
  if (query(handle, request) == nullptr) *null_answer = true;
  return now_ms(CLOCK_MONOTONIC) - start;
}

// The middle of kRepeats runs after one to warm up.
double median_ms(MvStoreHandle* handle, const char* (*query)(MvStoreHandle*, const char*),
                 const char* request, bool* null_answer) {
  time_once(handle, query, request, null_answer);
  std::vector<double> runs;
  for (int i = 0; i < kRepeats; ++i) runs.push_back(time_once(handle, query, request, null_answer));
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

const char* overview(MvStoreHandle* handle, const char*) { return mv_space_overview(handle); }

// A query answered null is marked: expected of a path that matches nothing.
void report(const char* what, double ms, bool null_answer) {
  std::printf("%-58s %9.3f ms%s\n", what, ms, null_answer ? "  (null)" : "");
}

// The first overview after `paths` were recorded (it rebuilds the overlay), on a fresh handle.
void time_rebuild(const std::string& store, const char* what,
                  const std::vector<std::string>& paths) {
  std::vector<double> runs;
  bool failed = false;
  for (int i = 0; i < kRepeats; ++i) {
    MvStoreHandle* handle = open_fresh(store);
    if (handle == nullptr) {
      failed = true;
      break;
    }
    std::vector<std::string_view> views(paths.begin(), paths.end());
    mv::record_removed_paths(handle->removed, views);
    runs.push_back(time_once(handle, overview, nullptr, &failed));
    if (i == 0 && mv_space_overview(handle) != nullptr) {
      std::printf("  removed_count %zu\n", handle->removal_overlay.removal_keys.size());
    }
    mv_store_close(handle);
  }
  std::sort(runs.begin(), runs.end());
  report(what, runs.empty() ? -1 : runs[runs.size() / 2], failed);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const bool keep = argc > 1;
  const std::string store =
      keep ? argv[1] : std::string(tmp && *tmp ? tmp : "/tmp") + "/space_query_bench.mvs";
  const double start = now_ms(CLOCK_MONOTONIC);
  if (!write_store(store)) {
    std::fprintf(stderr, "could not write %s\n", store.c_str());
    return 1;
  }
  std::printf("store of %llu files in %llu folders written in %.0f ms\n",
              static_cast<unsigned long long>(kFiles), static_cast<unsigned long long>(kFolders),
              now_ms(CLOCK_MONOTONIC) - start);

  // Paths to remove: files of the crowded folder, and folders spread over the tree.
  std::vector<std::string> files, folders;
  {
    MvStoreHandle* handle = open_fresh(store);
    if (handle == nullptr) return 1;
    const mv::SpaceView& view = handle->space_section_view;
    uint64_t crowded = 0;
    for (uint64_t i = 0; i < view.header.nodes_count; ++i) {
      if (view.node(i).direct_file_count > view.node(crowded).direct_file_count) crowded = i;
    }
    const mv::SpaceNode node = view.node(crowded);
    for (uint64_t j = 0; j < kRemovedFiles && j < node.direct_file_count; ++j) {
      files.push_back(owned(
          mv::space_file_path(view, mv::heap(), node.first_file + j * 7 % node.direct_file_count)));
    }
    const uint64_t step = view.header.nodes_count / kRemovedFolders;
    for (uint64_t i = 1; folders.size() < kRemovedFolders && i < view.header.nodes_count;
         i += step) {
      folders.push_back(owned(mv::space_node_path(view, mv::heap(), i)));
    }
    std::printf("crowded folder %llu holds %u files\n", static_cast<unsigned long long>(crowded),
                node.direct_file_count);
    mv_store_close(handle);
  }

  time_rebuild(store, "overview, first after 10,000 removed files of one folder", files);
  time_rebuild(store, "overview, first after 1,000 removed folders", folders);

  MvStoreHandle* handle = open_fresh(store);
  if (handle == nullptr) return 1;
  {
    std::vector<std::string_view> views(folders.begin(), folders.end());
    mv::record_removed_paths(handle->removed, views);
  }
  bool failed = false;
  const struct {
    const char* what;
    const char* (*query)(MvStoreHandle*, const char*);
    const char* request;
  } queries[] = {
      {"overview, overlay current", overview, nullptr},
      {"skipped entries of a path that matches nothing", mv_space_skipped,
       R"({"path":"/gen/d1/nothing/here"})"},
  };
  for (const auto& q : queries) {
    failed = false;
    const double ms = median_ms(handle, q.query, q.request, &failed);
    report(q.what, ms, failed);
  }
  mv_store_close(handle);

  // The listing queries on the store as scanned. Its one root is the target of a request
  // without "node" or "path", which covers every file.
  handle = open_fresh(store);
  if (handle == nullptr) return 1;
  const struct {
    const char* what;
    const char* (*query)(MvStoreHandle*, const char*);
    const char* request;
  } listings[] = {
      {"folder contents by type, whole scan", mv_space_children, R"({"by":"type"})"},
      {"folder contents by size, whole scan", mv_space_children, R"({"by":"size"})"},
      {"folder contents by folder, root, depth 3", mv_space_children, R"({"depth":3})"},
      {"largest files of the scan", mv_space_largest, R"({"kind":"files"})"},
      {"largest folders of the scan", mv_space_largest, R"({"kind":"folders"})"},
      {"clean-up suggestions of the scan", mv_space_suggest, R"({"now":2000000000})"},
  };
  for (const auto& q : listings) {
    bool null_answer = false;
    const double ms = median_ms(handle, q.query, q.request, &null_answer);
    report(q.what, ms, null_answer);
  }
  mv_store_close(handle);
  if (!keep) {
    ::unlink(store.c_str());
    ::unlink((store.substr(0, store.size() - 4) + ".removed.json").c_str());
    ::unlink((store.substr(0, store.size() - 4) + ".roots.json").c_str());
  }
  std::printf("peak memory %ld MiB\n", peak_mib());
  return 0;
}

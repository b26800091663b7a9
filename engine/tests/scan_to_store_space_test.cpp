// A disk-space scan run into a results store file through the C interface: what the walk
// measures and skips, how roots are counted, the phases, and cancelling without a write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mv.h"
#include "run_test_support.h"
#include "store/store_handle.h"
#include "test_support.h"

namespace mv {
namespace {

using test::Context;
using test::HandlePtr;
using test::TempDir;

// Mode 2 selects the disk-space scan, whose result opens with is_space_store set. Each root must
// be accepted, but a refused one only marks the test failed and the context is still returned.
Context space_context(const std::vector<std::string>& roots) {
  Context ctx(mv_options_new());
  mv_options_set_mode(ctx.get(), 2);
  for (const std::string& root : roots) EXPECT_EQ(mv_options_add_root(ctx.get(), root.c_str()), 0);
  return ctx;
}

// A failed scan is recorded without stopping, so the returned handle can be null and callers have
// to allow for that. No roots are passed to the open.
HandlePtr scan_and_open(MvScanContext* ctx, const std::string& store) {
  EXPECT_EQ(mv_scan_to_store(ctx, store.c_str()), 0);
  return HandlePtr(mv_store_open(store.c_str(), nullptr));
}

// A missing handle and a missing summary both give a placeholder, because building a string from a
// null pointer is undefined. The placeholder matches none of the expected parts and shows up in
// the failure message.
std::string summary_of(MvStoreHandle* handle) {
  const char* summary = handle != nullptr ? mv_store_summary(handle) : nullptr;
  return summary != nullptr ? summary : "(none)";
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct Skipped {
  std::string folder, name;
  SkipReason reason;
};

// Reads the skipped entries straight from the space section of an open store. Offsets in the
// header count from the start of the section, and names are offset and length pairs into its blob.
// The handle must not be null. The names are copied, so the result may outlive the handle.
std::vector<Skipped> skipped_of(const StoreHandle& handle) {
  const SpaceView& v = handle.space_section_view;
  const char* blob = reinterpret_cast<const char*>(v.section + v.header.blob_offset);
  std::vector<Skipped> out;
  for (uint64_t i = 0; i < v.header.skipped_count; ++i) {
    // Records lie back to back, so entry i starts i record sizes after skipped_offset.
    const auto s = load_record<SkippedEntryRecord>(v.section + v.header.skipped_offset +
                                                   i * sizeof(SkippedEntryRecord));
    // The record stores its folder as a node index, and the folder's name is found through that
    // node.
    const SpaceNode n = v.node(s.folder);
    out.push_back({std::string(blob + n.name_offset, n.name_length),
                   std::string(blob + s.name_offset, s.name_length),
                   static_cast<SkipReason>(s.reason)});
  }
  return out;
}

TEST(ScanToStoreSpace, MeasuresWhatADuplicatesScanWouldSkip) {
  TempDir dir;
  const std::string root = dir / "r";
  test::make_sparse_file(root + "/cache/blob", 1000);
  test::write_file(root + "/cache/CACHEDIR.TAG",
                   "Signature: 8a477f597d28d172789f06886806bc55\n");
  test::make_sparse_file(root + "/.ssh/id", 7);
  test::make_sparse_file(root + "/empty", 0);
  Context ctx = space_context({root});
  // The default excludes, SHA-256 and folder analysis are switched on to show that they leave no
  // mark on a space scan. Skipping credentials is the one option here that still takes effect.
  mv_options_set_use_default_excludes(ctx.get(), 1);
  mv_options_set_skip_credentials(ctx.get(), 1);
  mv_options_set_use_sha256(ctx.get(), 1);
  mv_options_set_analyze_dirs(ctx.get(), 1);
  HandlePtr handle = scan_and_open(ctx.get(), dir / "s.mvs");
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(handle->is_space_store);
  // The tagged cache and the empty file count; the credentials folder is a skipped entry.
  const std::string summary = summary_of(handle.get());
  EXPECT_TRUE(contains(summary, "\"files_scanned\":3,") &&
              contains(summary, "\"duplicate_groups\":0,"))
      << summary;
  EXPECT_EQ(handle->header.flags, 0u) << "no SHA-256 flag and no folder analysis";
  const std::vector<Skipped> skipped = skipped_of(*handle);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].name, ".ssh");
  EXPECT_EQ(skipped[0].reason, SkipReason::Credentials);
}

TEST(ScanToStoreSpace, CountsFailedAndOverlappingRoots) {
  TempDir dir;
  const std::string root = dir / "r";
  test::make_sparse_file(root + "/a/x", 10);
  test::make_sparse_file(dir / "lone", 5);
  test::make_fifo(dir / "fifo");
  // The missing path and the fifo are the 2 failed paths. The folder a inside the first root and
  // the repeated root are the 2 overlapping ones, so the 10 bytes of a/x are counted once.
  Context ctx = space_context({root, dir / "missing", root + "/a", root, dir / "fifo",
                               dir / "lone"});
  HandlePtr handle = scan_and_open(ctx.get(), dir / "s.mvs");
  const std::string summary = summary_of(handle.get());
  // The file root is walked but has no listed folder, so the model leaves it out.
  EXPECT_TRUE(contains(summary, "\"files_scanned\":1,") &&
              contains(summary, "\"bytes_scanned\":10,") &&
              contains(summary, "\"overlapping_roots\":2,") &&
              contains(summary, "\"failed_paths\":2,"))
      << summary;
}

TEST(ScanToStoreSpace, ABindMountedFolderIsCountedOnce) {
  TempDir dir;
  const std::string root = dir / "r";
  test::make_sparse_file(root + "/a/x", 10);
  std::filesystem::create_directories(root + "/b");
  const std::string store = dir / "s.mvs";
  // Folder a is also mounted on b, so the same file can be reached by two paths. The findings come
  // back as one string, and "no store" matches neither accepted answer.
  const std::string out =
      test::run_with_mounts({{root + "/a", root + "/b", ""}}, [&]() -> std::string {
        Context ctx = space_context({root});
        HandlePtr handle = scan_and_open(ctx.get(), store);
        if (handle == nullptr) return "no store";
        const SpaceView& v = handle->space_section_view;
        const std::vector<Skipped> skipped = skipped_of(*handle);
        // The single file and its 10 bytes must appear once, and node 0, the root, must be flagged
        // incomplete because one of its folders was skipped.
        std::string answer = "files " + std::to_string(v.header.files) + ", bytes " +
                             std::to_string(v.header.bytes) + ", root incomplete " +
                             std::to_string((v.node(0).flags & kNodeIncomplete) != 0);
        for (const Skipped& s : skipped) {
          answer += "; " + s.name + " " + std::string(skip_reason_name(s.reason));
        }
        return answer;
      });
  MV_SKIP_IF_ASKED(out);
  // Parallel workers may reach either place first; the other is the skipped second arrival.
  EXPECT_TRUE(out == "files 1, bytes 10, root incomplete 1; b unreadable" ||
              out == "files 1, bytes 10, root incomplete 1; a unreadable")
      << out;
}

#ifdef MORVAST_TEST_HOOKS
// Collects phases in the order they are reported. The observer passes the log as an untyped
// pointer, so on_phase must be registered together with the address of a PhaseLog.
struct PhaseLog {
  std::vector<ScanPhase> phases;
  static void on_phase(void* raw, ScanPhase phase) {
    static_cast<PhaseLog*>(raw)->phases.push_back(phase);
  }
};

TEST(ScanToStoreSpace, PublishesItsPhasesInOrder) {
  TempDir dir;
  test::make_sparse_file(dir / "r/x", 10);
  Context ctx = space_context({dir / "r"});
  PhaseLog log;
  const PhaseObserver observer{PhaseLog::on_phase, &log};
  test_set_run_phase_observer(&observer);
  const int status = mv_scan_to_store(ctx.get(), (dir / "s.mvs").c_str());
  // The hook holds a pointer to a local observer, which in turn points to the local log, so it is
  // cleared before either goes out of scope.
  test_set_run_phase_observer(nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(log.phases, (std::vector<ScanPhase>{ScanPhase::Walking, ScanPhase::Grouping,
                                                 ScanPhase::WritingResults, ScanPhase::Done}));
  ProgressReading p{};
  mv_progress_read(ctx.get(), &p);
  EXPECT_EQ(p.phase, 7u);
  // The progress counters for the work under way must be back at zero once the scan is done.
  EXPECT_EQ(p.done + p.total + p.bytes_done + p.bytes_total, 0u);
}

TEST(ScanToStoreSpace, ACancelAtAnyPhaseWritesNothing) {
  TempDir dir;
  const std::string root = dir / "r";
  test::make_sparse_file(root + "/x", 10);
  const std::string store = dir / "s.mvs";
  // The temporary context lives until the end of the full expression, so it is still valid
  // throughout the scan.
  ASSERT_EQ(mv_scan_to_store(space_context({root}).get(), store.c_str()), 0);
  const std::string earlier = test::read_file(store);
  // These are the phases a space scan publishes before Done, with Idle added for a cancel before
  // the walk.
  for (ScanPhase phase :
       {ScanPhase::Idle, ScanPhase::Walking, ScanPhase::Grouping, ScanPhase::WritingResults}) {
    SCOPED_TRACE(static_cast<int>(phase));
    test::make_sparse_file(root + "/more", 10);  // a store written now would differ
    // Each phase gets a new context, so no cancel flag or progress carries over from the round
    // before.
    Context ctx = space_context({root});
    test::expect_cancel_writes_nothing(ctx.get(), store, phase, earlier);
  }
}
#endif  // MORVAST_TEST_HOOKS

}  // namespace
}  // namespace mv

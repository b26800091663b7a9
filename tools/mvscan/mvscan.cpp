// mvscan: runs a duplicate scan of the roots on its command line and prints the counters, the
// groups and, with --analyze-dirs, the folder analysis as JSON on standard output.
//
//   mvscan [--threads N] [--min-size BYTES] [--sha256] [--analyze-dirs]
//          [--cancel-at-phase P] ROOT...
//
// Exit status 0 when the scan succeeded, 1 when it failed or was cancelled, 2 on bad usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "scan/duplicate_pipeline.h"
#include "scan/scan_context.h"
#include "scan/scan_results.h"
#include "util/error_codes.h"
#include "util/file_util.h"
#include "util/json_writer.h"

namespace {

struct Options {
  std::vector<std::string_view> roots;
  uint32_t threads = 0;
  uint64_t min_size = 1;
  bool sha256 = false;
  bool analyze_dirs = false;
  int cancel_at_phase = -1;
};

int usage() {
  std::fprintf(stderr,
               "usage: mvscan [--threads N] [--min-size BYTES] [--sha256] [--analyze-dirs]\n"
               "              [--cancel-at-phase P] ROOT...\n");
  return 2;
}

bool parse_number(const char* text, uint64_t max, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > max) return false;
  out = value;
  return true;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    uint64_t n = 0;
    auto value = [&](uint64_t max) { return i + 1 < argc && parse_number(argv[++i], max, n); };
    if (arg == "--threads") {
      if (!value(UINT32_MAX)) return false;
      o.threads = static_cast<uint32_t>(n);
    } else if (arg == "--min-size") {
      if (!value(UINT64_MAX)) return false;
      o.min_size = n;
    } else if (arg == "--cancel-at-phase") {
      if (!value(7)) return false;
      o.cancel_at_phase = static_cast<int>(n);
    } else if (arg == "--sha256") {
      o.sha256 = true;
    } else if (arg == "--analyze-dirs") {
      o.analyze_dirs = true;
    } else if (arg.starts_with("--")) {
      return false;
    } else {
      o.roots.push_back(arg);
    }
  }
  return !o.roots.empty();
}

void write_counters(mv::JsonWriter& j, const mv::ScanRun& run) {
  const mv::ScanCounters& c = run.counters;
  const std::pair<const char*, uint64_t> fields[] = {
      {"files_scanned", c.files_scanned},       {"bytes_scanned", c.bytes_scanned},
      {"duplicate_groups", c.duplicate_groups}, {"duplicate_files", c.duplicate_files},
      {"space_savings", c.space_savings},       {"scan_time_ns", c.scan_time_ns},
      {"excluded_entries", c.excluded_entries}, {"overlapping_roots", c.overlapping_roots},
      {"empty_files", c.empty_files},           {"unique_size_files", c.unique_size_files},
      {"size_groups", c.size_groups},           {"candidate_files", c.candidate_files},
      {"quick_hash_jobs", c.quick_hash_jobs},   {"full_hash_jobs", c.full_hash_jobs},
      {"dataless_skipped", c.dataless_skipped}, {"dataless_bytes", c.dataless_bytes},
      {"clone_hash_skips", c.clone_hash_skips},
  };
  j.key("counters").begin_object();
  for (const auto& [name, value] : fields) j.key(name).u64(value);
  j.end_object();
}

// Writes out what the buffer holds once it is large, so that the answer of a big scan never
// sits in memory whole.
void flush(mv::ByteBuffer& out, size_t above = 0) {
  if (out.size() <= above || out.error() != mv::Error::None) return;
  std::fwrite(out.data(), 1, out.size(), stdout);
  out.clear();
}

void write_groups(mv::JsonWriter& j, mv::ByteBuffer& out, const mv::ScanRun& run) {
  j.key("groups").begin_array();
  for (const mv::DuplicateGroup& g : run.groups) {
    flush(out, 1 << 16);
    j.begin_object();
    j.key("size").u64(g.size);
    j.key("savings").u64(g.savings);
    j.key("digest").digest_hex(g.digest);
    j.key("members").begin_array();
    for (const mv::GroupMember& m : g.members) {
      j.begin_inline_object().key("path").string(m.path).key("mtime").i64(m.mtime).end_object();
    }
    j.end_array();
    j.end_object();
  }
  j.end_array();
}

std::string_view relation_name(mv::OverlapRelation relation) {
  switch (relation) {
    case mv::OverlapRelation::same_content:
      return "same_content";
    case mv::OverlapRelation::a_in_b:
      return "a_in_b";
    case mv::OverlapRelation::b_in_a:
      return "b_in_a";
    case mv::OverlapRelation::overlap:
      return "overlap";
  }
  return "overlap";
}

void write_dir_analysis(mv::JsonWriter& j, const mv::DirAnalysis& a) {
  j.key("dir_analysis").begin_object();
  j.key("dirs_analyzed").u64(a.dirs_analyzed);
  j.key("dirs_incomplete").u64(a.dirs_incomplete);
  j.key("sets").begin_array();
  for (const mv::IdenticalDirSet& s : a.sets) {
    j.begin_object();
    j.key("digest").digest_hex(s.digest);
    j.key("file_count").u64(s.file_count);
    j.key("bytes").u64(s.bytes);
    j.key("reclaimable").u64(s.reclaimable);
    j.key("folders").begin_array();
    for (const mv::SetFolder& f : s.folders) j.string(f.path);
    j.end_array();
    j.end_object();
  }
  j.end_array();
  j.key("overlaps").begin_array();
  for (const mv::OverlapPair& p : a.overlaps) {
    j.begin_inline_object()
        .key("a")
        .string(p.a.path)
        .key("b")
        .string(p.b.path)
        .key("relation")
        .string(relation_name(p.relation))
        .key("shared_bytes")
        .u64(p.a.shared_bytes)
        .end_object();
  }
  j.end_array();
  j.end_object();
}

struct CancelAt {
  mv::ScanContext* context;
  int phase;
};

void cancel_at(void* raw, mv::ScanPhase phase) {
  auto* c = static_cast<CancelAt*>(raw);
  if (static_cast<int>(phase) == c->phase) c->context->progress_block.cancel.store(1);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return usage();

  mv::ScanContext context;
  context.settings.threads = o.threads;
  context.settings.min_size = o.min_size;
  context.settings.use_sha256 = o.sha256;
  context.settings.analyze_dirs = o.analyze_dirs;

  mv::ScanRun run;
  mv::Error error = mv::build_scan_config(context, &run.config);
  CancelAt cancel{&context, o.cancel_at_phase};
  mv::PhaseObserver observer{cancel_at, &cancel};
  if (error == mv::Error::None) error = mv::run_duplicate_scan(run, o.roots, &observer);
  // A scan leaves a cancel it saw for its caller to clear, as the run entries do.
  context.progress_block.cancel.store(0);

  mv::ByteBuffer out;
  mv::JsonWriter j(out, mv::JsonLayout::Indented);
  j.begin_object();
  j.key("result").string(error == mv::Error::None ? "ok" : mv::error_name(error));
  j.key("failed_roots").u64(run.failed_roots);
  write_counters(j, run);
  write_groups(j, out, run);
  if (run.dir_analysis_present) write_dir_analysis(j, run.dir_analysis);
  j.end_object();
  mv::scan_run_deinit(run);
  if (j.error() != mv::Error::None) {
    std::fprintf(stderr, "mvscan: %s\n", std::string(mv::error_name(j.error())).c_str());
    return 1;
  }
  flush(out);
  return error == mv::Error::None ? 0 : 1;
}

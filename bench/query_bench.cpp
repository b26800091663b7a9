// Times the group selection on a store of 1,000,000 files in 300,000 groups, built with
// `mvstore write-fixture` from a generated description: a first selection with a text filter
// (the full pass over every member path), the same selection again (the cache), and a few other
// first selections for comparison. Then every folder, facet and plan entry through the C
// interface, each with the group selection forgotten first, on the store's 30,000 identical
// folder sets and 30,000 overlapping pairs, before and after 10,000 files and 300 folders are
// recorded as removed, and the bulk plan with 0 to 5,000 pins. Prints wall time, CPU time and
// the peak memory of the run.
//
//   query_bench [STORE]
//
// Without STORE the store is written to TMPDIR (or /tmp) and removed at the end; with it, an
// existing STORE is used as it is, and a missing one is written there and kept.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mv.h"
#include "query/filters.h"
#include "query/group_selection.h"
#include "bench_support.h"
#include "store/removed_paths.h"
#include "store/store_handle.h"
#include "util/format.h"
#include "util/json_writer.h"

namespace {

constexpr uint32_t kGroups = 300000;
constexpr uint32_t kFourMemberGroups = 100000;  // the others have three: 1,000,000 files
constexpr uint32_t kSets = 30000;
constexpr uint32_t kOverlaps = 30000;

// Paths of about 80 bytes across a home folder's usual places; about one in six lies in a
// photo folder.
std::string member_path(std::mt19937_64& rng, uint32_t group, uint32_t member) {
  static const char* const kAreas[] = {"Documents/projects", "Pictures/Photos",   "Music/albums",
                                       "Downloads/archive",  "Videos/recordings", "src/checkouts"};
  static const char* const kExts[] = {"jpg", "png", "mp3", "pdf", "txt", "mp4", "cpp", "JPG"};
  char path[160];
  std::snprintf(path, sizeof path, "/home/user/%s/%u/folder-%05u/sub-%03u/file_%07u_%u.%s",
                kAreas[rng() % 6], 2010 + static_cast<unsigned>(rng() % 15),
                static_cast<unsigned>(rng() % 20000), static_cast<unsigned>(rng() % 1000), group,
                member, kExts[rng() % 8]);
  return path;
}

// A folder of about 60 bytes in the same places as the files.
std::string folder_path(std::mt19937_64& rng, const char* kind, uint32_t n, uint32_t copy) {
  static const char* const kAreas[] = {"Documents/projects", "Pictures/Photos", "Music/albums",
                                       "Downloads/archive", "backup/old"};
  char path[160];
  std::snprintf(path, sizeof path, "/home/user/%s/%s-%05u/copy-%u", kAreas[rng() % 5], kind, n,
                copy);
  return path;
}

// Sets by reclaimable bytes, descending, and pairs by shared bytes, descending, as a scan
// stores them.
void append_folder_analysis(std::mt19937_64& rng, std::string& out) {
  out += ",\"dir_analysis\":{\"dirs_analyzed\":200000,\"sets\":[";
  char head[200];
  for (uint32_t s = 0; s < kSets; ++s) {
    if (s != 0) out += ',';
    const uint32_t folders = 2 + s % 3;
    std::snprintf(head, sizeof head,
                  "{\"digest\":\"%064x\",\"file_count\":%u,\"bytes\":%" PRIu64 ",\"folders\":[",
                  s, 3 + s % 20, (uint64_t{kSets} - s) * 4096 * 12 / (folders - 1));
    out += head;
    for (uint32_t f = 0; f < folders; ++f) {
      if (f != 0) out += ',';
      out += "{\"path\":\"" + folder_path(rng, "set", s, f) +
             "\",\"newest_mtime\":" + std::to_string(1600000000 + rng() % 100000000) + "}";
    }
    out += "]}";
  }
  static const char* const kRelations[] = {"same_content", "a_in_b", "b_in_a", "overlap"};
  out += "],\"overlaps\":[";
  for (uint32_t p = 0; p < kOverlaps; ++p) {
    if (p != 0) out += ',';
    const uint64_t shared = (uint64_t{kOverlaps} - p) * 8192;
    out += std::string("{\"relation\":\"") + kRelations[p % 4] + "\"";
    for (const char* side : {"a", "b"}) {
      std::snprintf(head, sizeof head,
                    ",\"%s\":{\"files\":%u,\"bytes\":%" PRIu64 ",\"shared_files\":%u,"
                    "\"shared_bytes\":%" PRIu64 ",\"complete\":true,\"path\":\"",
                    side, 10 + p % 7, shared * 2, 5 + p % 5, shared);
      out += head + folder_path(rng, "pair", p, side[0] == 'a' ? 0 : 1) + "\",\"only\":[";
      for (uint32_t o = 0; o < p % 3; ++o) {
        out += std::string(o != 0 ? "," : "") + "\"" + folder_path(rng, "only", p, o) + "/x\"";
      }
      out += "]}";
    }
    out += "}";
  }
  out += "]}";
}

std::string description() {
  std::mt19937_64 rng(7);
  std::string out = "{\"groups\":[";
  out.reserve(100u << 20);
  char head[160];
  for (uint32_t g = 0; g < kGroups; ++g) {
    if (g != 0) out += ',';
    // Sizes fall with the index, roughly as a scan orders groups by savings.
    std::snprintf(head, sizeof head, "{\"size\":%" PRIu64 ",\"digest\":\"%064x\",\"members\":[",
                  uint64_t{4096} + (kGroups - g) * uint64_t{37} + rng() % 16, g);
    out += head;
    const uint32_t members = g < kFourMemberGroups ? 4 : 3;
    for (uint32_t m = 0; m < members; ++m) {
      if (m != 0) out += ',';
      out += "{\"path\":\"" + member_path(rng, g, m) +
             "\",\"mtime\":" + std::to_string(1600000000 + rng() % 100000000) + "}";
    }
    out += "]}";
  }
  out += "]";
  append_folder_analysis(rng, out);
  out += "}";
  return out;
}

bool write_store(const std::string& store) {
  const std::string text = description();
  const std::string command = std::string(MVSTORE_PATH) + " write-fixture - '" + store + "'";
  FILE* pipe = ::popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), pipe) == text.size();
  return ::pclose(pipe) == 0 && written;
}

struct Timed {
  double wall_ms;
  double cpu_ms;
  size_t groups;
};

Timed time_selection(mv::StoreHandle& handle, mv::GroupSort order, const mv::Filters& filters) {
  const double wall = now_ms(CLOCK_MONOTONIC);
  const double cpu = now_ms(CLOCK_PROCESS_CPUTIME_ID);
  mv::begin_handle_call(handle);
  mv::Result<std::span<const uint32_t>> groups = mv::select_groups(handle, order, filters);
  Timed t{now_ms(CLOCK_MONOTONIC) - wall, now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu, 0};
  if (!groups) {
    std::fprintf(stderr, "query_bench: select_groups failed: %s\n",
                 std::string(mv::error_name(groups.error())).c_str());
    std::exit(1);
  }
  t.groups = groups->size();
  return t;
}

void report(const char* what, const Timed& t) {
  std::printf("%-44s %10.3f ms wall %10.3f ms cpu %8zu groups\n", what, t.wall_ms, t.cpu_ms,
              t.groups);
}

// One C entry, uncached: the group selection is forgotten first, so that every group-based
// entry pays for its own.
void time_entry(MvStoreHandle* handle, const char* what,
                const std::function<const char*(MvStoreHandle*)>& entry) {
  mv::clear_selection_cache(*handle);
  const double wall = now_ms(CLOCK_MONOTONIC);
  const double cpu = now_ms(CLOCK_PROCESS_CPUTIME_ID);
  const char* answer = entry(handle);
  const double wall_ms = now_ms(CLOCK_MONOTONIC) - wall;
  const double cpu_ms = now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu;
  if (answer == nullptr) {
    const char* reason = mv_last_error(handle);
    std::fprintf(stderr, "query_bench: %s failed: %s\n", what, reason ? reason : "no text");
    std::exit(1);
  }
  std::printf("%-44s %10.3f ms wall %10.3f ms cpu %8zu bytes answered\n", what, wall_ms, cpu_ms,
              std::strlen(answer));
}

void time_query_entries(MvStoreHandle* h) {
  time_entry(h, "identical sets, reclaim", [](MvStoreHandle* s) {
    return mv_get_identical_sets(s, "{}");
  });
  time_entry(h, "identical sets, by size, text", [](MvStoreHandle* s) {
    return mv_get_identical_sets(s, R"({"sort":"size","filters":{"text":"photo"}})");
  });
  time_entry(h, "set members of set 0", [](MvStoreHandle* s) { return mv_get_set_members(s, 0); });
  time_entry(h, "overlaps", [](MvStoreHandle* s) { return mv_get_overlaps(s, "{}"); });
  time_entry(h, "overlaps, redundant only, text", [](MvStoreHandle* s) {
    return mv_get_overlaps(s, R"({"filters":{"redundant_only":true,"text":"photo"}})");
  });
  time_entry(h, "facets of groups by location", [](MvStoreHandle* s) {
    return mv_get_facets(s, R"({"filters":{"under":"/home/user"}})");
  });
  time_entry(h, "facets of groups by type", [](MvStoreHandle* s) {
    return mv_get_facets(s, R"({"by":"type"})");
  });
  time_entry(h, "facets of groups by name", [](MvStoreHandle* s) {
    return mv_get_facets(s, R"({"by":"name"})");
  });
  time_entry(h, "facets of sets by location", [](MvStoreHandle* s) {
    return mv_get_facets(s, R"({"kind":"sets","filters":{"under":"/home/user"}})");
  });
  time_entry(h, "facets of overlaps by location", [](MvStoreHandle* s) {
    return mv_get_facets(s, R"({"kind":"overlaps","filters":{"under":"/home/user"}})");
  });
  time_entry(h, "bulk plan, no filter", [](MvStoreHandle* s) {
    return mv_bulk_plan(s, R"({"filters":{},"under":"/home/user"})");
  });
  time_entry(h, "bulk plan, text, keep rules, excluded", [](MvStoreHandle* s) {
    return mv_bulk_plan(s, R"({"filters":{"text":"photo"},"excluded":["/x/y"],)"
                           R"("keep":{"prefer_under":["/home/user/Music"],"fallback":"newest"}})");
  });
  time_entry(h, "bulk summary", [](MvStoreHandle* s) { return mv_bulk_summary(s, "{}"); });
}

// The bulk plan with pins on every (groups / count)-th group, each naming its second copy: pins
// must cost a look-up per group, not a comparison per group and pin.
void time_pinned_plans(MvStoreHandle* h) {
  const uint64_t groups = h->header.section(mv::StoreSection::groups).count;
  for (uint64_t count : {0, 100, 1000, 5000}) {
    mv::ByteBuffer request;
    mv::JsonWriter json(request);
    json.begin_object().key("filters").begin_object().end_object();
    json.key("keep").begin_object().key("pins").begin_array();
    for (uint64_t i = 0; i < count; ++i) {
      const mv::DuplicateGroupRecord g =
          *mv::read_record<mv::DuplicateGroupRecord>(*h, mv::StoreSection::groups, i * groups / count);
      const mv::GroupMemberRecord m = *mv::read_record<mv::GroupMemberRecord>(
          *h, mv::StoreSection::members, g.first_member + 1);
      char hex[mv::kDigestHexChars];
      json.begin_object().key("hash").string(mv::format_digest_hex(g.digest, hex));
      json.key("path").string(*mv::blob_bytes(*h, m.path_offset, m.path_len)).end_object();
    }
    json.end_array().end_object().end_object();
    const std::string text(request.view());
    const std::string what = "bulk plan, " + std::to_string(count) + " pins";
    time_entry(h, what.c_str(), [&](MvStoreHandle* s) { return mv_bulk_plan(s, text.c_str()); });
  }
}

// Every 100th member path and the folders of every 100th set: 10,000 files and 300 folders.
std::vector<std::string> removals(const mv::StoreHandle& h) {
  std::vector<std::string> out;
  const uint64_t members = h.header.section(mv::StoreSection::members).count;
  for (uint64_t i = 0; i < members; i += 100) {
    const mv::GroupMemberRecord m =
        *mv::read_record<mv::GroupMemberRecord>(h, mv::StoreSection::members, i);
    out.emplace_back(*mv::blob_bytes(h, m.path_offset, m.path_len));
  }
  const uint64_t sets = h.header.section(mv::StoreSection::sets).count;
  for (uint64_t i = 0; i < sets; i += 100) {
    const mv::IdenticalSetRecord set =
        *mv::read_record<mv::IdenticalSetRecord>(h, mv::StoreSection::sets, i);
    const mv::SetMemberRecord m =
        *mv::read_record<mv::SetMemberRecord>(h, mv::StoreSection::set_members, set.first_member);
    out.emplace_back(*mv::blob_bytes(h, m.path_offset, m.path_len));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [store, remove_after] =
      scratch_path(argc > 1 ? argv[1] : nullptr, "query_bench", ".mvs");
  struct stat st {};
  if (::stat(store.c_str(), &st) != 0) {
    const double wall = now_ms(CLOCK_MONOTONIC);
    if (!write_store(store)) {
      std::fprintf(stderr, "query_bench: could not write %s\n", store.c_str());
      return 1;
    }
    std::printf("store of %u groups written in %.0f ms: %s\n", kGroups,
                now_ms(CLOCK_MONOTONIC) - wall, store.c_str());
  }

  std::unique_ptr<MvStoreHandle, decltype(&mv_store_close)> handle(
      mv_store_open(store.c_str(), "[]"), &mv_store_close);
  if (handle == nullptr) {
    std::fprintf(stderr, "query_bench: cannot open %s\n", store.c_str());
    return 1;
  }
  std::printf("%" PRIu64 " groups, %" PRIu64 " members, %" PRIu64 " bytes of paths\n",
              handle->header.section(mv::StoreSection::groups).count,
              handle->header.section(mv::StoreSection::members).count,
              handle->header.section(mv::StoreSection::blob).count);

  mv::Filters photo;
  photo.text = "  Photo ";
  report("first selection, text \"  Photo \"",
         time_selection(*handle, mv::GroupSort::savings, photo));
  report("same selection again (cache)", time_selection(*handle, mv::GroupSort::savings, photo));

  mv::Filters none;
  report("first selection, no filter", time_selection(*handle, mv::GroupSort::savings, none));
  mv::Filters jpg;
  jpg.ext = ".jpg";
  jpg.under = "/home/user/Pictures";
  report("first selection, under and ext", time_selection(*handle, mv::GroupSort::savings, jpg));
  report("first selection, text, by count", time_selection(*handle, mv::GroupSort::count, photo));
  time_query_entries(handle.get());
  time_pinned_plans(handle.get());

  const std::string_view removed[] = {"/nowhere/in/the/store"};
  mv::record_removed_paths(handle->removed, removed);
  report("first selection, text, savings recomputed",
         time_selection(*handle, mv::GroupSort::savings, photo));

  const std::vector<std::string> gone = removals(*handle);
  const std::vector<std::string_view> gone_views(gone.begin(), gone.end());
  mv::record_removed_paths(handle->removed, gone_views);
  std::printf("with %zu paths removed:\n", handle->removed.paths.size());
  report("first selection, text, savings recomputed",
         time_selection(*handle, mv::GroupSort::savings, photo));
  time_query_entries(handle.get());

  std::printf("peak memory: %ld MiB\n", peak_mib());
  handle.reset();
  if (remove_after) remove_scratch_store(store);
  return 0;
}

/*
 * Compares the first two roots of a scan context and writes the outcome as one indented JSON
 * object. The run copies the context's settings into a compare configuration, lets the comparison
 * fill the four path lists, then serialises counts and lists.
 */
#include "store/compare_report.h"

namespace mv {

void write_path_list_json(JsonWriter& out, std::string_view name,
                          std::span<const std::string_view> paths) {
  out.key(name).begin_array();
  for (std::string_view path : paths) out.raw_string(path);
  out.end_array(EmptyArray::Brackets);
}

Error compare_report_json(ByteBuffer& out, const CompareResult& result) {
  // Files present on both sides and equal don't count here, so two empty folders are identical as
  // well.
  const bool identical =
      result.only_in_a.empty() && result.only_in_b.empty() && result.modified.empty();
  JsonWriter json(out, JsonLayout::Indented);
  json.begin_object();
  json.key("folder_a").raw_string(result.folder_a);
  json.key("folder_b").raw_string(result.folder_b);
  json.key("is_identical").boolean(identical);
  json.key("summary").begin_object();
  json.key("identical_count").u64(result.identical.size());
  json.key("only_in_a_count").u64(result.only_in_a.size());
  json.key("only_in_b_count").u64(result.only_in_b.size());
  json.key("modified_count").u64(result.modified.size());
  json.end_object();
  write_path_list_json(json, "identical", result.identical);
  write_path_list_json(json, "only_in_a", result.only_in_a);
  write_path_list_json(json, "only_in_b", result.only_in_b);
  write_path_list_json(json, "modified", result.modified);
  json.end_object();
  // The writer's error is looked at only once, after the last member, so on failure the buffer may
  // hold part of a report.
  return json.error();
}

Error run_compare_report(ScanContext& context, ByteBuffer& out) {
  if (context.roots.size() < 2) return Error::Invalid;
  const ScanSettings& settings = context.settings;
  CompareConfig config;
  config.min_size = settings.min_size;
  config.max_size = settings.max_size;
  config.progress = &context.progress_block;
  config.threads = settings.threads;
  config.include_hidden = settings.include_hidden;
  config.follow_symlinks = settings.follow_symlinks;
  config.same_volume = settings.same_volume;
  config.chunk_size = kCompareChunkBytes;
  MV_TRY_ASSIGN(const CompareResult result,
                compare_trees(config, context.roots[0], context.roots[1]));
  // Published before the text is built, so running out of memory while writing still leaves the
  // phase at done.
  progress_set_phase(config.progress, ScanPhase::Done, 0, 0);
  return compare_report_json(out, result);
}

}  // namespace mv

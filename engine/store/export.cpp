/*
 * Exports the duplicate groups of a store to a JSON, CSV or HTML file. The entry checks the format
 * and the path length, then one export object opens the file and walks the group records. Each
 * group's live members are turned into text in a memory buffer, which is drained into the store
 * writer before the next group, so memory use follows the largest group and not the whole report.
 * Failures set the handle's last-error text and return false up the chain, which the C entry turns
 * into -1.
 */
#include "store/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "query/group_selection.h"
#include "store/side_files.h"
#include "store/store_writer.h"
#include "util/c_entry.h"
#include "util/file_util.h"
#include "util/format.h"
#include "util/json_writer.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace mv {
namespace {

enum class ExportFormat : uint8_t { Json, Csv, Html };

constexpr std::string_view kCannotWrite = "cannot write ";
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

constexpr std::string_view kCsvHeader =
    "Group Hash,File Path,File Size (bytes),Group Savings (bytes),Modified\n";

// "—" and "·" are UTF-8.
constexpr std::string_view kHtmlHead =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\"><title>morvast \xE2\x80\x94 Duplicate Files</title>\n"
    "<style>\n"
    "body { font-family: -apple-system, system-ui, sans-serif; margin: 2rem; color: #222; }\n"
    "table { border-collapse: collapse; width: 100%; }\n"
    "th, td { text-align: left; padding: 6px 10px; border-bottom: 1px solid #e5e5e5; "
    "font-size: 13px; }\n"
    "tr.group-header td { border-top: 2px solid #999; font-weight: 600; }\n"
    ".summary { color: #555; margin-bottom: 1.5rem; }\n"
    "</style></head><body>\n"
    "<h1>Duplicate Files</h1>\n"
    "<div class=\"summary\">";
constexpr std::string_view kHtmlSeparator = " \xC2\xB7 ";
constexpr std::string_view kHtmlTableHead =
    "</div>\n"
    "<table>\n"
    "<tr><th>Group</th><th>File</th><th>Size</th><th>Savings</th></tr>\n";
constexpr std::string_view kHtmlTail = "</table>\n</body></html>\n";

// The match is exact and case-sensitive: "csv" is accepted, "CSV" is not.
std::optional<ExportFormat> match_format(std::string_view text) {
  if (text == "json") return ExportFormat::Json;
  if (text == "csv") return ExportFormat::Csv;
  if (text == "html") return ExportFormat::Html;
  return std::nullopt;
}

// One qualifying group as every format writes it.
struct ExportGroup {
  // A reference and a span, so the record and the member list must stay alive while the group is
  // written.
  const DuplicateGroupRecord& record;
  std::span<const MemberView> members;  // live, at least two
  uint64_t savings;
};

void append_number(ByteBuffer& out, uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no check.
  char text[24];
  out.append(std::string_view(text, std::to_chars(text, text + sizeof text, value).ptr - text));
}

void append_human_size(ByteBuffer& out, uint64_t bytes) {
  char text[kHumanSizeBufferBytes];
  out.append(format_human_size(bytes, text));
}

void append_iso(ByteBuffer& out, int64_t seconds) {
  char text[kIsoUtcBufferBytes];
  out.append(format_iso_utc(seconds, text));
}

void append_hex(ByteBuffer& out, const uint8_t* digest) {
  char text[kDigestHexChars];
  out.append(format_digest_hex(digest, text));
}

// The path made valid UTF-8, each byte `escape` knows replaced by its escape.
template <class Escape>
void append_escaped_path(ByteBuffer& out, std::string_view path, Escape escape) {
  for_each_utf8_piece(
      path,
      [&](std::string_view run) {
        // Start of the bytes not yet copied. Plain stretches are appended whole: for a&b with the
        // HTML escapes, "a" is copied at index 1, then &amp;, the start moves to 2, and "b"
        // follows after the loop.
        size_t copied = 0;
        for (size_t i = 0; i < run.size(); ++i) {
          const std::string_view replacement = escape(run[i]);
          if (replacement.empty()) continue;
          out.append(run.substr(copied, i - copied));
          out.append(replacement);
          copied = i + 1;
        }
        // Also copies the whole run when nothing in it needed an escape.
        out.append(run.substr(copied));
      },
      [&] { out.append(kReplacementCharacter); });
}

// A field with a carriage return is quoted too: readers split a row at a bare one.
void append_csv_path(ByteBuffer& out, std::string_view path) {
  // Only a path holding a comma, quote or line break is quoted; inside the quotes each quote is
  // doubled, so a"b,c becomes "a""b,c". Both branches replace invalid UTF-8.
  if (path.find_first_of(",\"\n\r") == std::string_view::npos) {
    append_sanitized_utf8(out, path);
    return;
  }
  out.push_back('"');
  append_escaped_path(
      out, path, [](char c) { return c == '"' ? std::string_view("\"\"") : std::string_view(); });
  out.push_back('"');
}

// An empty result means the character stays as it is. Both quote characters are covered, so the
// text would also hold inside an attribute value.
std::string_view html_escape(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
    default:
      return {};
  }
}

// The text of one export, produced piece by piece into `text`, which the caller drains into
// the file after every group.
class ExportText {
 public:
  // The JSON writer shares the text buffer with the direct appends of the other two formats, which
  // is why one error check serves all three.
  ExportText(ExportFormat format, ByteBuffer& text)
      : format_(format), text_(text), json_(text, JsonLayout::Indented) {}

  // The totals come from the store header and are written before any group is read; they are not
  // counted from the groups that follow.
  void head(const StoreHeader& h) {
    switch (format_) {
      case ExportFormat::Json:
        json_.begin_object();
        json_.key("report_type").string("duplicates");
        json_.key("generated_at").iso_utc(h.generated_at);
        json_.key("summary").begin_object();
        json_.key("files_scanned").u64(h.files_scanned);
        json_.key("bytes_scanned").u64(h.bytes_scanned);
        json_.key("duplicate_groups").u64(h.duplicate_groups);
        json_.key("duplicate_files").u64(h.duplicate_files);
        json_.key("space_savings").u64(h.space_savings);
        json_.end_object();
        // The array and the outer object stay open across all groups until the tail closes them,
        // so head, groups and tail must run in that order.
        json_.key("groups").begin_array();
        break;
      case ExportFormat::Csv:
        text_.append(kCsvHeader);
        break;
      case ExportFormat::Html:
        text_.append(kHtmlHead);
        append_number(text_, h.duplicate_groups);
        text_.append(" groups");
        text_.append(kHtmlSeparator);
        append_number(text_, h.duplicate_files);
        text_.append(" duplicate files");
        text_.append(kHtmlSeparator);
        append_human_size(text_, h.space_savings);
        text_.append(" reclaimable");
        text_.append(kHtmlSeparator);
        text_.append("scanned ");
        append_iso(text_, h.generated_at);
        text_.append(kHtmlTableHead);
        break;
    }
  }

  void group(const ExportGroup& g) {
    switch (format_) {
      case ExportFormat::Json:
        json_.begin_object();
        json_.key("hash").digest_hex(g.record.digest);
        json_.key("size").u64(g.record.size);
        json_.key("count").u64(g.members.size());
        json_.key("savings").u64(g.savings);
        json_.key("files").begin_array();
        for (const MemberView& m : g.members) {
          json_.begin_inline_object().key("path").string(m.path).key("mtime").iso_utc(m.mtime);
          json_.end_object();
        }
        json_.end_array();
        json_.end_object();
        break;
      case ExportFormat::Csv:
        // Each row stands alone and repeats the group's hash, size and savings: three copies with
        // savings of 20 give three rows that each say 20, so adding up the column counts the group
        // three times.
        for (const MemberView& m : g.members) {
          append_hex(text_, g.record.digest);
          text_.push_back(',');
          append_csv_path(text_, m.path);
          text_.push_back(',');
          append_number(text_, g.record.size);
          text_.push_back(',');
          append_number(text_, g.savings);
          text_.push_back(',');
          append_iso(text_, m.mtime);
          text_.push_back('\n');
        }
        break;
      case ExportFormat::Html:
        // Only the first row of a group carries the copy count and the savings. The later rows
        // leave those cells empty but still write them, so the columns stay aligned.
        for (size_t i = 0; i < g.members.size(); ++i) {
          const bool first = i == 0;
          text_.append(first ? "<tr class=\"group-header\"><td>" : "<tr><td>");
          if (first) {
            append_number(text_, g.members.size());
            text_.append(" copies");
          }
          text_.append("</td><td>");
          append_escaped_path(text_, g.members[i].path, html_escape);
          text_.append("</td><td>");
          append_human_size(text_, g.record.size);
          text_.append("</td><td>");
          if (first) append_human_size(text_, g.savings);
          text_.append("</td></tr>\n");
        }
        break;
    }
  }

  void tail() {
    switch (format_) {
      case ExportFormat::Json:
        json_.end_array(EmptyArray::BlankLine);
        json_.end_object();
        break;
      case ExportFormat::Csv:
        break;
      case ExportFormat::Html:
        text_.append(kHtmlTail);
        break;
    }
  }

  Error error() const { return json_.error(); }  // the buffer's error included

 private:
  ExportFormat format_;
  ByteBuffer& text_;
  JsonWriter json_;
};

class Export {
 public:
  // The export text keeps a reference to the buffer, so the buffer must be declared, and thus
  // constructed, before it. The path is only viewed and has to outlive the object.
  Export(StoreHandle& handle, ExportFormat format, std::string_view path)
      : handle_(handle), path_(path), text_(handle.allocator), out_(format, text_) {}

  bool run() {
    // Allocated without throwing, so a failure is reported through the same false return as the
    // others. The member pointer set below is borrowed and valid only during this call.
    std::unique_ptr<StoreWriter> writer(new (std::nothrow) StoreWriter);
    if (writer == nullptr) return out_of_memory();
    writer_ = writer.get();
    // The system call needs a terminated string, which a view doesn't promise. A failed allocation
    // here is caught by the caller.
    const std::string path(path_);
    // Not truncated until it is known not to be the store or a side file: truncating the mapped
    // store would end the process at its next read.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    // The order matters: the identity check needs the open descriptor, and truncation may come
    // only after it has passed.
    if (!fd.valid() || is_store_file(fd.get()) || ::ftruncate(fd.get(), 0) != 0) {
      return cannot_write();
    }
    writer_->fd = fd.get();

    out_.head(handle_.header);
    if (!drain()) return false;
    const uint64_t groups = handle_.header.section(StoreSection::groups).count;
    for (uint64_t i = 0; i < groups; ++i) {
      const DuplicateGroupRecord record =
          *read_record<DuplicateGroupRecord>(handle_, StoreSection::groups, i);
      Result<std::span<const MemberView>> members = list_group_members(handle_, record);
      if (!members) return corrupted(members.error());
      // Removals can leave a group with one live member or none, which is no longer a duplicate,
      // so it gets no entry.
      if (members->size() < 2) continue;
      Result<uint64_t> savings = group_savings(handle_, record.size, *members);
      if (!savings) return out_of_memory();
      out_.group({record, *members, *savings});
      // Drained inside the loop so that the buffer is empty again before the next group.
      if (!drain()) return false;
    }
    out_.tail();
    if (!drain()) return false;
    // Text may still sit in the writer's buffer after the last drain, so it's flushed before the
    // descriptor is closed.
    if (flush_store_writer(*writer_) != Error::None) return cannot_write();
    // A write the file system deferred fails only here (a full quota, a network file system).
    if (store_syscalls().close(fd.release()) != 0) return cannot_write();
    return true;
  }

 private:
  // The output opened at `fd` is the store, its roots side file or its journal (through any
  // link), or cannot be examined.
  bool is_store_file(int fd) const {
    struct stat out {};
    if (::fstat(fd, &out) != 0) return true;
    // Compares device and inode instead of names, so a symbolic or hard link to the store is
    // recognised too. A side file that doesn't exist fails the stat and simply doesn't match.
    const auto same = [&](const char* path) {
      struct stat st {};
      return ::stat(path, &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino;
    };
    if (same(handle_.store_path.data())) return true;
    for (std::string_view suffix : {kRootsSuffix, kRemovedSuffix}) {
      Result<std::string_view> side = sidecar_path(handle_.allocator, handle_.store_path, suffix);
      // When the side file's name can't be built the answer is unknown, so the output is treated
      // as a store file and refused.
      if (!side) return true;
      const bool hit = same(side->data());
      // The comparison is finished before the name is freed, and the name is freed before either
      // way out.
      free_c_text(handle_.allocator, *side);
      if (hit) return true;
    }
    return false;
  }

  // Moves the text produced so far into the file's buffer.
  bool drain() {
    // Checked before the append, so text cut short by a failed allocation never reaches the file.
    if (out_.error() != Error::None) return out_of_memory();
    const bool written = writer_->append(text_.view()) == Error::None;
    text_.clear();
    // The helper returns false, so the error text is set only when the append failed.
    return written || cannot_write();
  }

  bool cannot_write() {
    set_error_cannot_write(handle_, path_);
    return false;
  }
  bool out_of_memory() {
    set_error_out_of_memory(handle_);
    return false;
  }
  bool corrupted(Error code) {
    set_error_from_code(handle_, code);
    return false;
  }

  StoreHandle& handle_;
  std::string_view path_;
  ByteBuffer text_;
  ExportText out_;
  StoreWriter* writer_ = nullptr;
};

}  // namespace

void set_error_cannot_write(StoreHandle& handle, std::string_view path) {
  // Building the message allocates and may itself fail; the out-of-memory text then takes its
  // place and nothing is thrown to the caller.
  try {
    std::string text(kCannotWrite);
    text.append(path);
    set_error_text(handle, text);
  } catch (const std::bad_alloc&) {
    set_error_out_of_memory(handle);
  }
}

bool write_duplicates_report(StoreHandle& handle, std::string_view format, std::string_view path) {
  begin_handle_call(handle);
  // Format and path length are both settled before the export object exists, so a refused request
  // neither creates nor truncates a file.
  const std::optional<ExportFormat> matched = match_format(format);
  try {
    if (!matched) {
      std::string text = "unknown export format \"";
      text.append(format);
      text.append("\"; expected json, csv or html");
      set_error_text(handle, text);
      return false;
    }
    // A path exactly as long as the limit is refused too.
    if (path.size() >= kStorePathLimit) {
      set_error_text(handle, "export path is too long");
      return false;
    }
    // The try block also covers the strings and buffers allocated inside the export, whose
    // descriptor and writer are released while the exception unwinds.
    Export e(handle, *matched, path);
    return e.run();
  } catch (const std::bad_alloc&) {
    set_error_out_of_memory(handle);
    return false;
  }
}

}  // namespace mv

extern "C" int32_t mv_export_duplicates(MvStoreHandle* store, const char* format,
                                        const char* path) {
  // Without a store there is no handle to hold an error text. A null format or path also returns
  // -1 here, before the handle is touched, so its last-error text is left as it was.
  if (store == nullptr || format == nullptr || path == nullptr) return -1;
  return mv::c_entry(-1,
                     [&] { return mv::write_duplicates_report(*store, format, path) ? 0 : -1; });
}

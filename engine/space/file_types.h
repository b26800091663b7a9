// What kind of content a file of a disk-space scan holds: a folder category inherited down the
// tree (packages, developer folders, the system's own folders) decides first, then the file
// name's extension.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace mv {

enum class FileType : uint8_t {
  Media = 0,
  Documents = 1,
  Code = 2,
  Archives = 3,
  Applications = 4,
  System = 5,
  Other = 6,
};
inline constexpr size_t kFileTypeCount = 7;

// "media", "documents", ...; a stored value above 6 is "other".
std::string_view file_type_name(uint8_t type);
// The seven names in FileType order, for requests that name a type.
extern const std::span<const std::string_view, kFileTypeCount> file_type_names;

// Kept per folder while the model is built, never stored.
enum class DirCategory : uint8_t { None = 0, Applications = 1, Code = 2, System = 3 };

extern const std::span<const std::string_view> application_package_suffixes;  // 15
extern const std::span<const std::string_view> developer_folder_names;        // 31
extern const std::span<const std::string_view> system_path_prefixes;          // 21

struct ExtensionCategory {
  std::string_view extension;  // lower case, 1 to 12 bytes
  FileType type;
};

inline constexpr size_t kMaxExtensionBytes = 12;

// The 240 listed extensions, ordered by length and then by bytes; entries of length n are
// [extension_length_starts[n], extension_length_starts[n + 1]).
extern const std::span<const ExtensionCategory> extension_categories;
extern const std::array<uint16_t, kMaxExtensionBytes + 2> extension_length_starts;

// The category of a folder from its name (a root's name is its whole path), its full path and
// its parent's category and name (None and empty for a root); the first rule that applies wins.
DirCategory dir_category_of(std::string_view name, std::string_view path,
                            DirCategory parent_category, std::string_view parent_name);

// A file's type from its folder's category and its name.
FileType file_type_of(DirCategory folder_category, std::string_view name);

// The type with the most bytes of seven per-type totals, the lower type on a tie; other when
// all are 0.
FileType dominant_file_type(std::span<const uint64_t, kFileTypeCount> type_bytes);

namespace space {

// A name's extension with ASCII A-Z lowered, every other byte as it was.
struct Extension {
  char bytes[kMaxExtensionBytes];
  uint8_t length;
  std::string_view view() const { return {bytes, length}; }
};

// None for a name without '.', a leading '.' only, an empty extension, or one longer than any
// listed (more than 12 bytes). Distinct from the duplicates filters' extension_of, which keeps
// the dot and the case.
std::optional<Extension> extension_of(std::string_view name);

// The name ends with `lower_suffix` (lower case) when its ASCII letters are lowered.
bool ends_with_ignoring_ascii_case(std::string_view name, std::string_view lower_suffix);

}  // namespace space
}  // namespace mv

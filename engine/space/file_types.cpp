/*
 * Sorts files into seven content types, using categories that folders inherit down the tree. The
 * extension table is sorted, indexed by length and packed into integers at compile time.
 * dir_category_of takes the parent's result, so a parent must be handled before its children.
 * file_type_of then takes the folder's category, and when there is none it splits off the name's
 * extension and searches the packed table among entries of the same length. kExtensions and
 * kPacked share one index, which is how a packed hit leads back to its type.
 */
#include "space/file_types.h"

#include <algorithm>

#include "scan/walker.h"

namespace mv {
namespace {

constexpr std::string_view kTypeNames[kFileTypeCount] = {
    "media", "documents", "code", "archives", "applications", "system", "other"};

// Must be lower case: ends_with_ignoring_ascii_case lowers the folder name but not the suffix, so
// an upper-case letter here could not match.
constexpr std::string_view kPackageSuffixes[] = {
    ".app",       ".appex",     ".framework", ".bundle", ".plugin",    ".xpc",   ".prefpane",
    ".qlgenerator", ".mdimporter", ".component", ".vst",  ".vst3",      ".aaxplugin", ".saver",
    ".wdgt"};

constexpr std::string_view kDeveloperNames[] = {
    ".git",         ".hg",           ".svn",        "node_modules", "bower_components",
    "DerivedData",  ".venv",         "venv",        "__pycache__",  ".gradle",
    ".m2",          ".cargo",        ".rustup",     ".npm",         ".pnpm-store",
    ".yarn",        ".zig-cache",    "zig-cache",   "zig-out",      "site-packages",
    "Pods",         ".build",        ".next",       ".nuxt",        ".svelte-kit",
    ".turbo",       ".tox",          ".mypy_cache", ".pytest_cache", ".ruff_cache",
    ".parcel-cache"};

// Written without a trailing slash: is_system_path looks for the slash after the prefix, and one
// inside the prefix would defeat that test.
constexpr std::string_view kSystemPrefixes[] = {
    "/System", "/Library", "/private", "/cores", "/usr",  "/bin",    "/sbin",
    "/etc",    "/var",     "/opt",     "/boot",  "/lib",  "/lib32",  "/lib64",
    "/libx32", "/proc",    "/sys",     "/dev",   "/run",  "/snap",   "/Windows"};

constexpr FileType M = FileType::Media, D = FileType::Documents, C = FileType::Code,
                   A = FileType::Archives, P = FileType::Applications, S = FileType::System;

// By type, as they are easiest to review; sorted by length below.
constexpr ExtensionCategory kExtensionsByType[] = {
    {"stl", M}, {"mp4", M}, {"m4v", M}, {"mov", M}, {"mkv", M}, {"avi", M}, {"wmv", M},
    {"flv", M}, {"mpg", M}, {"mts", M}, {"3gp", M}, {"r3d", M}, {"mp3", M}, {"m4a", M},
    {"aac", M}, {"wav", M}, {"aif", M}, {"ogg", M}, {"wma", M}, {"mid", M}, {"caf", M},
    {"png", M}, {"glb", M}, {"fbx", M}, {"obj", M}, {"hdr", M}, {"exr", M}, {"xcf", M},
    {"raf", M}, {"rw2", M}, {"orf", M}, {"dng", M}, {"jpg", M}, {"gif", M}, {"arw", M},
    {"nef", M}, {"cr3", M}, {"cr2", M}, {"psb", M}, {"psd", M}, {"ico", M}, {"svg", M},
    {"bmp", M}, {"tif", M}, {"tiff", M}, {"avif", M}, {"webm", M}, {"mpeg", M}, {"webp", M},
    {"m2ts", M}, {"braw", M}, {"usdz", M}, {"jpeg", M}, {"aiff", M}, {"heif", M}, {"heic", M},
    {"flac", M}, {"alac", M}, {"opus", M}, {"icns", M}, {"midi", M}, {"band", M}, {"gltf", M},
    {"blend", M}, {"prproj", M}, {"logicx", M}, {"fcpbundle", M},

    {"md", D}, {"pdf", D}, {"doc", D}, {"xls", D}, {"ppt", D}, {"key", D}, {"odt", D},
    {"ods", D}, {"odp", D}, {"rtf", D}, {"txt", D}, {"csv", D}, {"tsv", D}, {"tex", D},
    {"log", D}, {"eml", D}, {"msg", D}, {"vcf", D}, {"ics", D}, {"xps", D}, {"mobi", D},
    {"mbox", D}, {"djvu", D}, {"emlx", D}, {"epub", D}, {"docx", D}, {"xlsx", D}, {"pptx", D},
    {"pages", D}, {"numbers", D}, {"markdown", D},

    {"r", C}, {"c", C}, {"h", C}, {"m", C}, {"a", C}, {"o", C}, {"pl", C}, {"pt", C},
    {"mk", C}, {"ml", C}, {"ex", C}, {"hs", C}, {"jl", C}, {"sh", C}, {"fs", C}, {"cs", C},
    {"rb", C}, {"kt", C}, {"ts", C}, {"js", C}, {"py", C}, {"go", C}, {"rs", C}, {"mm", C},
    {"hh", C}, {"cc", C}, {"vue", C}, {"pdb", C}, {"cpp", C}, {"cxx", C}, {"hpp", C},
    {"zig", C}, {"pyc", C}, {"mjs", C}, {"cjs", C}, {"tsx", C}, {"jsx", C}, {"jar", C},
    {"kts", C}, {"php", C}, {"lua", C}, {"zsh", C}, {"idx", C}, {"xib", C}, {"ps1", C},
    {"htm", C}, {"exs", C}, {"erl", C}, {"clj", C}, {"css", C}, {"nim", C}, {"sql", C},
    {"map", C}, {"yml", C}, {"lib", C}, {"xml", C}, {"json", C}, {"yaml", C}, {"toml", C},
    {"html", C}, {"scss", C}, {"sass", C}, {"less", C}, {"wasm", C}, {"rlib", C}, {"dsym", C},
    {"lock", C}, {"fish", C}, {"pack", C}, {"gguf", C}, {"onnx", C}, {"ckpt", C}, {"dart", C},
    {"bash", C}, {"java", C}, {"ipynb", C}, {"rmeta", C}, {"cmake", C}, {"scala", C},
    {"class", C}, {"swift", C}, {"svelte", C}, {"gradle", C}, {"mlmodel", C}, {"pbxproj", C},
    {"xcconfig", C}, {"storyboard", C}, {"safetensors", C},

    {"gz", A}, {"xz", A}, {"7z", A}, {"rar", A}, {"raw", A}, {"bak", A}, {"sit", A},
    {"xar", A}, {"vhd", A}, {"vdi", A}, {"img", A}, {"tgz", A}, {"iso", A}, {"cab", A},
    {"lz4", A}, {"zst", A}, {"txz", A}, {"tbz", A}, {"bz2", A}, {"tar", A}, {"zip", A},
    {"lzma", A}, {"vmdk", A}, {"vhdx", A}, {"zipx", A}, {"cpio", A}, {"sitx", A},
    {"qcow2", A}, {"backup", A}, {"sparseimage", A}, {"sparsebundle", A},

    {"xip", P}, {"ipa", P}, {"apk", P}, {"rpm", P}, {"deb", P}, {"msi", P}, {"exe", P},
    {"pkg", P}, {"dmg", P}, {"snap", P}, {"appx", P}, {"msix", P}, {"mpkg", P},
    {"flatpak", P}, {"appimage", P},

    {"so", S}, {"efi", S}, {"drv", S}, {"sys", S}, {"dll", S}, {"vmem", S}, {"kext", S},
    {"dylib", S},
};
constexpr size_t kExtensionCount = std::size(kExtensionsByType);
static_assert(kExtensionCount == 240);

// Length comes first so that entries of one length form one unbroken run, as length_starts needs.
// The type is not compared, so an extension listed twice with different types could end up with
// either one first; list it once.
constexpr bool shorter_then_lower(const ExtensionCategory& a, const ExtensionCategory& b) {
  if (a.extension.size() != b.extension.size()) return a.extension.size() < b.extension.size();
  return a.extension < b.extension;
}

constexpr std::array<ExtensionCategory, kExtensionCount> sorted_extensions() {
  std::array<ExtensionCategory, kExtensionCount> out{};
  std::copy(std::begin(kExtensionsByType), std::end(kExtensionsByType), out.begin());
  std::sort(out.begin(), out.end(), shorter_then_lower);
  return out;
}
constexpr auto kExtensions = sorted_extensions();

// Entry n is the index of the first extension with at least n bytes. The table holds 6 extensions
// of one byte and 25 of two, so entries 1, 2 and 3 are 0, 6 and 31, and the two-byte run is [6,
// 31). Entry 13 exists to give length 12 an end.
constexpr std::array<uint16_t, kMaxExtensionBytes + 2> length_starts() {
  std::array<uint16_t, kMaxExtensionBytes + 2> out{};
  size_t i = 0;
  for (size_t n = 0; n <= kMaxExtensionBytes + 1; ++n) {
    while (i < kExtensions.size() && kExtensions[i].extension.size() < n) ++i;
    out[n] = static_cast<uint16_t>(i);
  }
  return out;
}
constexpr auto kLengthStarts = length_starts();

// An extension's bytes as two big-endian integers: among extensions of one length their order
// is the bytes' order, and a look-up compares integers instead of strings.
struct PackedExtension {
  uint64_t high = 0;  // bytes 0 to 7
  uint32_t low = 0;   // bytes 8 to 11
  constexpr bool operator<(const PackedExtension& o) const {
    return high != o.high ? high < o.high : low < o.low;
  }
  constexpr bool operator==(const PackedExtension&) const = default;
};

// The first byte goes to the top of high: "gz" (0x67, 0x7A) becomes 0x677A000000000000, and the
// last four bytes of "sparsebundle" fill low. Unused bytes stay 0 and the length is not kept, so
// compare only values of equal length. ext must have at most 12 bytes, or the shift for low goes
// out of range.
constexpr PackedExtension pack(std::string_view ext) {
  PackedExtension p;
  for (size_t i = 0; i < ext.size(); ++i) {
    // Unsigned, so that bytes of 0x80 and above sort as they do in std::string_view, which ordered
    // the table.
    const auto byte = static_cast<unsigned char>(ext[i]);
    if (i < 8) {
      p.high |= uint64_t{byte} << (56 - 8 * i);
    } else {
      p.low |= uint32_t{byte} << (24 - 8 * (i - 8));
    }
  }
  return p;
}

constexpr std::array<PackedExtension, kExtensionCount> packed_extensions() {
  std::array<PackedExtension, kExtensionCount> out{};
  for (size_t i = 0; i < kExtensionCount; ++i) out[i] = pack(kExtensions[i].extension);
  return out;
}
constexpr auto kPacked = packed_extensions();
static_assert(kLengthStarts[kMaxExtensionBytes + 1] == kExtensionCount,
              "no listed extension is longer than 12 bytes");

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "/usr" covers "/usr" and "/usr/local" but not "/usrdata". The size test comes first, so the byte
// after the prefix is read only when there is one.
bool is_system_path(std::string_view path) {
  for (std::string_view prefix : kSystemPrefixes) {
    if (path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/'))
      return true;
  }
  return false;
}

}  // namespace

// A const at namespace scope has internal linkage by default; the header's extern declarations,
// included above, make these visible to other files.
const std::span<const std::string_view> application_package_suffixes{kPackageSuffixes};
const std::span<const std::string_view> developer_folder_names{kDeveloperNames};
const std::span<const std::string_view> system_path_prefixes{kSystemPrefixes};
const std::span<const ExtensionCategory> extension_categories{kExtensions};
const std::array<uint16_t, kMaxExtensionBytes + 2> extension_length_starts = kLengthStarts;

const std::span<const std::string_view, kFileTypeCount> file_type_names{kTypeNames};

std::string_view file_type_name(uint8_t type) {
  return kTypeNames[type < kFileTypeCount ? type : static_cast<uint8_t>(FileType::Other)];
}

// The order of the tests decides where rules overlap. The inherited category outranks the folder's
// own name: "node_modules" inside "Foo.app" stays Applications, and a ".framework" folder whose
// parent is System stays System.
DirCategory dir_category_of(std::string_view name, std::string_view path,
                            DirCategory parent_category, std::string_view parent_name) {
  if (parent_category != DirCategory::None) return parent_category;
  for (std::string_view suffix : kPackageSuffixes) {
    // A folder named exactly like the suffix is not a package.
    if (name.size() > suffix.size() && space::ends_with_ignoring_ascii_case(name, suffix))
      return DirCategory::Applications;
  }
  if (std::find(std::begin(kDeveloperNames), std::end(kDeveloperNames), name) !=
      std::end(kDeveloperNames))
    return DirCategory::Code;
  // Only the exact path is tested, since the folders below inherit the result.
  if (path == "/Applications") return DirCategory::Applications;
  if (is_steam_library(path)) return DirCategory::Applications;
  if (is_system_path(path)) return DirCategory::System;
  if (parent_name == "Library" && (name == "Caches" || name == "Logs")) return DirCategory::System;
  return DirCategory::None;
}

// In a folder with a category the name is not looked at: "logo.png" under "node_modules" is Code.
// Otherwise "photo.JPG" gives "jpg", which is found among the three-byte entries as Media. A name
// with no usable extension, or an unlisted one, is Other.
FileType file_type_of(DirCategory folder_category, std::string_view name) {
  switch (folder_category) {
    case DirCategory::Applications:
      return FileType::Applications;
    case DirCategory::Code:
      return FileType::Code;
    case DirCategory::System:
      return FileType::System;
    case DirCategory::None:
      break;
  }
  const std::optional<space::Extension> ext = space::extension_of(name);
  if (!ext) return FileType::Other;
  const PackedExtension key = pack(ext->view());
  // Limits the search to one length, where packed values are comparable; for length 12 the second
  // index is 13, the last entry of kLengthStarts.
  const auto first = kPacked.begin() + kLengthStarts[ext->length];
  const auto last = kPacked.begin() + kLengthStarts[ext->length + 1];
  const auto it = std::lower_bound(first, last, key);
  return it != last && *it == key ? kExtensions[static_cast<size_t>(it - kPacked.begin())].type
                                  : FileType::Other;
}

FileType dominant_file_type(std::span<const uint64_t, kFileTypeCount> type_bytes) {
  size_t best = static_cast<size_t>(FileType::Other);
  uint64_t most = 0;
  for (size_t t = 0; t < kFileTypeCount; ++t) {
    // Strict, so a later type with equal bytes does not replace an earlier one, and all-zero
    // totals leave Other.
    if (type_bytes[t] > most) {
      most = type_bytes[t];
      best = t;
    }
  }
  return static_cast<FileType>(best);
}

namespace space {

// Takes what follows the last dot: "a.tar.gz" gives "gz". ".bashrc" has its only dot at 0 and
// "notes." has nothing after it, so neither has an extension. The size test must precede the copy,
// as bytes has room for 12, and pack relies on that limit too.
std::optional<Extension> extension_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > kMaxExtensionBytes) return std::nullopt;
  Extension out{};
  for (size_t i = 0; i < ext.size(); ++i) out.bytes[i] = ascii_lower(ext[i]);
  out.length = static_cast<uint8_t>(ext.size());
  return out;
}

bool ends_with_ignoring_ascii_case(std::string_view name, std::string_view lower_suffix) {
  // Keeps the offset passed to substr from wrapping below 0 when the name is the shorter one.
  if (name.size() < lower_suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - lower_suffix.size());
  for (size_t i = 0; i < lower_suffix.size(); ++i) {
    if (ascii_lower(tail[i]) != lower_suffix[i]) return false;
  }
  return true;
}

}  // namespace space
}  // namespace mv

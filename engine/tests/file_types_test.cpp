// File types and folder categories: the rules' edge cases and the extension table itself.
#include "space/file_types.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace mv {
namespace {

// The type of a file at `path`, its folders' categories inherited from the top as the model
// inherits them.
FileType type_of_path(const std::string& path) {
  DirCategory category = DirCategory::None;
  std::string folder, parent_name;
  // Starting at 1 passes over the leading slash, so the path must be absolute. For
  // "/g/steamapps/x.png" the loop sees the names "g" and "steamapps" with the folders "/g" and
  // "/g/steamapps", and leaves `at` on "x.png".
  size_t at = 1;
  for (size_t slash; (slash = path.find('/', at)) != std::string::npos; at = slash + 1) {
    const std::string name = path.substr(at, slash - at);
    folder = path.substr(0, slash);
    category = dir_category_of(name, folder, category, parent_name);
    // Set after the call, so dir_category_of gets the name of the folder above, and an empty one
    // for the topmost folder.
    parent_name = name;
  }
  return file_type_of(category, path.substr(at));
}

TEST(FileTypes, RulesTable) {
  // Neighbouring rows mark where a rule ends: ".app" is matched in either case but "Node_Modules"
  // is not, a folder named just ".app" is no package, and "/usrlocal" is not taken for a folder
  // under "/usr".
  const struct {
    const char* path;
    FileType type;
  } cases[] = {
      {"/h/Photos.app/Contents/MacOS/run", FileType::Applications},
      {"/h/Photos.app/Contents/Resources/x.png", FileType::Applications},
      {"/h/FOO.APP/readme.txt", FileType::Applications},
      {"/h/.app/readme.txt", FileType::Documents},
      {"/h/Node_Modules/x.txt", FileType::Documents},
      {"/h/node_modules/x.txt", FileType::Code},
      {"/usr/share/doc/readme.txt", FileType::System},
      {"/usrlocal/readme.txt", FileType::Documents},
      {"/home/u/Library/Caches/x.png", FileType::System},
      {"/home/u/Library/Media/x.png", FileType::Media},
      {"/h/.bashrc", FileType::Other},
      {"/h/archive.TAR.GZ", FileType::Archives},
      {"/h/photo.", FileType::Other},
      {"/h/x.abcdefghijklm", FileType::Other},  // 13 bytes
      {"/h/x.sparsebundle", FileType::Archives},
      {"/h/x.R", FileType::Code},
      {"/h/noextension", FileType::Other},
      {"/g/steamapps/x.png", FileType::Applications},
      {"/g/steamapps/common/game/x.txt", FileType::Applications},
      {"/Applications/x.txt", FileType::Applications},
  };
  for (const auto& c : cases) EXPECT_EQ(type_of_path(c.path), c.type) << c.path;
}

TEST(FileTypes, DominantType) {
  const uint64_t zeros[kFileTypeCount] = {};
  EXPECT_EQ(dominant_file_type(zeros), FileType::Other);
  // Slots 0 and 2 tie at 10 and the lower slot, Media, wins; with 11 in slot 2 the next case gives
  // Code.
  const uint64_t tie[kFileTypeCount] = {10, 0, 10, 0, 0, 0, 0};
  EXPECT_EQ(dominant_file_type(tie), FileType::Media);
  const uint64_t code[kFileTypeCount] = {10, 0, 11, 0, 0, 0, 0};
  EXPECT_EQ(dominant_file_type(code), FileType::Code);
  EXPECT_EQ(file_type_name(7), "other");
  EXPECT_EQ(file_type_name(4), "applications");
}

TEST(FileTypes, ExtensionTableReadsBack) {
  ASSERT_EQ(extension_categories.size(), 240u);
  size_t per_type[kFileTypeCount] = {};
  std::set<std::string_view> seen;
  for (size_t i = 0; i < extension_categories.size(); ++i) {
    const ExtensionCategory& e = extension_categories[i];
    ++per_type[static_cast<size_t>(e.type)];
    EXPECT_TRUE(seen.insert(e.extension).second) << e.extension;
    EXPECT_GE(e.extension.size(), 1u);
    EXPECT_LE(e.extension.size(), 12u);
    // Entries are grouped by length: those of length n fill the indexes from
    // extension_length_starts[n] up to, but not including, extension_length_starts[n + 1]. With 12
    // as the longest, the starts need an entry for 13 too.
    EXPECT_GE(i, extension_length_starts[e.extension.size()]) << e.extension;
    EXPECT_LT(i, extension_length_starts[e.extension.size() + 1]) << e.extension;
    // Every listed extension is found again through a name, in upper case too.
    std::string upper = "x.";
    for (char ch : e.extension) upper += static_cast<char>(std::toupper(ch));
    EXPECT_EQ(file_type_of(DirCategory::None, upper), e.type) << upper;
  }
  // The counts add up to the 240 asserted above, so adding an extension changes both that size and
  // its type's slot, while giving one another type changes two slots.
  const size_t expected[kFileTypeCount] = {67, 31, 88, 31, 15, 8, 0};
  for (size_t t = 0; t < kFileTypeCount; ++t) EXPECT_EQ(per_type[t], expected[t]) << t;
  EXPECT_EQ(application_package_suffixes.size(), 15u);
  EXPECT_EQ(developer_folder_names.size(), 31u);
  EXPECT_EQ(system_path_prefixes.size(), 21u);
}

TEST(FileTypes, ExtensionLowersOnlyAsciiLetters) {
  // The two bytes of the accented letter pass through unchanged while the ASCII T after them
  // becomes t.
  EXPECT_EQ(space::extension_of("a.\xC3\x89T")->view(), "\xC3\x89t");
  EXPECT_FALSE(space::extension_of(".bashrc"));
  EXPECT_FALSE(space::extension_of("photo."));
  // Twelve bytes is the longest extension kept; a thirteenth gives no extension rather than a cut
  // one.
  EXPECT_EQ(space::extension_of("x.abcdefghijkl")->view(), "abcdefghijkl");
  EXPECT_FALSE(space::extension_of("x.abcdefghijklm"));
}

}  // namespace
}  // namespace mv

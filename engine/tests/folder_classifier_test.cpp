/*
 * Builds small folder trees on disk and checks which are classed as rebuildable and for what
 * reason. classify_folder_path is tried on folder names, project files beside a folder, the layout
 * of its children and a tag file inside it; the name tables and stat_child are also checked on
 * their own. Links are not followed, so a link passes neither for a folder nor for a project or
 * tag file. FolderKindCache keeps such answers for the length of one call, and clear() must
 * separate calls.
 */
#include "query/folder_classifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace mv {
namespace {

using test::TempDir;
using test::make_link;

// The kind is compared along with the flag, so a refused folder must come back with the default
// kind as well.
constexpr FolderClass kNot{};

FolderClass rebuildable(RegenKind kind) { return {kind, true}; }

void make_folder(const std::string& path) { std::filesystem::create_directories(path); }

TEST(FolderClassifier, NamesLayoutsAndProjectFiles) {
  TempDir w;
  make_folder(w / "app/node_modules");
  make_folder(w / "app/Node_Modules");
  make_link(w / "app/node_modules", w / "app/linked");
  make_folder(w / "app/linked_parent");
  make_link(w / "app/node_modules", w / "app/linked_parent/node_modules");

  // A `target` counts beside a Cargo.toml or pom.xml, a `.build` beside a Package.swift. The other
  // trees here break one part each: the project file is a link, is a folder, lies inside the
  // output folder, or belongs to the other kind of output.
  make_folder(w / "proj/target");
  test::write_file(w / "proj/Cargo.toml", "[package]");
  make_folder(w / "linkproj/target");
  make_link(w / "proj/Cargo.toml", w / "linkproj/Cargo.toml");
  make_folder(w / "dirproj/target");
  make_folder(w / "dirproj/Cargo.toml");
  test::write_file(w / "inner/target/Cargo.toml", "[package]");
  make_folder(w / "maven/target");
  test::write_file(w / "maven/pom.xml", "<project/>");
  make_folder(w / "swift/.build");
  test::write_file(w / "swift/Package.swift", "// swift");
  make_folder(w / "cargo_in_parent_of_build/.build");
  test::write_file(w / "cargo_in_parent_of_build/Cargo.toml", "[package]");

  for (const char* child : {"h", "o", "tmp", "z"}) {
    // `/` binds before `+`, so the child's name is added to the finished path ".../ccache/",
    // giving ".../ccache/h".
    make_folder(w / "ccache/" + child);
    make_folder(w / "layout/target/" + child);  // a target without its project file
  }
  for (const char* child : {"h", "o", "tmp"}) make_folder(w / "ccache_file/" + child);
  // The same four names as in ccache, but z is a file, which is enough to spoil the layout.
  test::write_file(w / "ccache_file/z", "");

  // The five trees share Build and Logs. What also has to be there is a regular info.plist and one
  // index folder, Index.noindex or ModuleCache.noindex; the last three trees lack the plist, have
  // a folder in its place, or have no index folder.
  for (const char* dd : {"dd", "dd_index", "dd_noplist", "dd_dirplist", "dd_noindex"}) {
    make_folder(w / (std::string(dd) + "/Build"));
    make_folder(w / (std::string(dd) + "/Logs"));
  }
  test::write_file(w / "dd/info.plist", "");
  make_folder(w / "dd/ModuleCache.noindex");
  test::write_file(w / "dd_index/info.plist", "");
  make_folder(w / "dd_index/Index.noindex");
  make_folder(w / "dd_noplist/ModuleCache.noindex");
  make_folder(w / "dd_dirplist/info.plist");
  make_folder(w / "dd_dirplist/ModuleCache.noindex");
  test::write_file(w / "dd_noindex/info.plist", "");
  test::write_file(w / "dd_noindex/Index.noindex", "");  // a file, not the index folder

  const std::string tag = "Signature: 8a477f597d28d172789f06886806bc55";
  // The bad tags below rest on this length: substr(0, 42) drops just the last character, and
  // wrong_tag replaces that same one.
  ASSERT_EQ(tag.size(), 43u);
  test::write_file(w / "cache/CACHEDIR.TAG", tag + "\n# made by a tool\n");
  // The tag itself is valid in all three venv trees, so their refusal comes from pyvenv.cfg,
  // whether that is a file, a folder or a link leading nowhere. Its mere presence counts.
  test::write_file(w / "venv/CACHEDIR.TAG", tag);
  test::write_file(w / "venv/pyvenv.cfg", "home = /usr/bin");
  test::write_file(w / "venv_dir/CACHEDIR.TAG", tag);
  make_folder(w / "venv_dir/pyvenv.cfg");
  make_folder(w / "venv_link");
  test::write_file(w / "venv_link/CACHEDIR.TAG", tag);
  make_link(w / "nowhere", w / "venv_link/pyvenv.cfg");
  test::write_file(w / "short_tag/CACHEDIR.TAG", tag.substr(0, 42));
  test::write_file(w / "wrong_tag/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc5X");
  make_folder(w / "linked_tag");
  // The target holds a valid tag, so this folder is refused because the tag is reached through a
  // link.
  make_link(w / "cache/CACHEDIR.TAG", w / "linked_tag/CACHEDIR.TAG");
  make_folder(w / "folder_tag/CACHEDIR.TAG");

  // The path with 4095 letters is 4109 bytes long in all. It ends in a known name and must still
  // be refused.
  const struct {
    std::string path;
    FolderClass expected;
  } cases[] = {
      {w / "app/node_modules", rebuildable(RegenKind::named_folder)},
      {w / "app/Node_Modules", kNot},
      {w / "app/linked", kNot},  // a link to a rebuildable folder is not a folder
      {w / "app/linked_parent/node_modules", kNot},
      {w / "app/missing", kNot},
      {w / "proj/Cargo.toml", kNot},  // not a folder
      {w / "proj/target", rebuildable(RegenKind::project_output)},
      {w / "linkproj/target", kNot},
      {w / "dirproj/target", kNot},
      {w / "inner/target", kNot},  // the marker is looked for beside the folder
      {w / "maven/target", rebuildable(RegenKind::project_output)},
      {w / "swift/.build", rebuildable(RegenKind::project_output)},
      {w / "cargo_in_parent_of_build/.build", kNot},
      {w / "ccache", rebuildable(RegenKind::compiler_cache)},
      {w / "ccache/", rebuildable(RegenKind::compiler_cache)},  // empty name, layouts still
      {w / "app/node_modules/", kNot},                          // empty name
      {w / "layout/target", rebuildable(RegenKind::compiler_cache)},
      {w / "ccache_file", kNot},
      {w / "dd", rebuildable(RegenKind::ide_derived_data)},
      {w / "dd_index", rebuildable(RegenKind::ide_derived_data)},
      {w / "dd_noplist", kNot},
      {w / "dd_dirplist", kNot},
      {w / "dd_noindex", kNot},
      {w / "cache", rebuildable(RegenKind::cache_tag)},
      {w / "venv", kNot},  // a tagged virtual environment holds installed packages
      {w / "venv_dir", kNot},
      {w / "venv_link", kNot},
      {w / "short_tag", kNot},
      {w / "wrong_tag", kNot},
      {w / "linked_tag", kNot},
      {w / "folder_tag", kNot},
      {"/" + std::string(4095, 'n') + "/node_modules", kNot},
      // Its children would be looked up as those of the node_modules folder before the NUL.
      {w / "app/node_modules" + std::string("\0/x", 3), kNot},
  };
  for (const auto& c : cases) {
    FolderClass got = classify_folder_path(c.path);
    EXPECT_EQ(got.rebuildable, c.expected.rebuildable) << c.path;
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.expected.kind)) << c.path;
  }
}

TEST(FolderClassifier, NameAndMarkerTables) {
  // A name is matched whole and with its case, so neither a path ending in a known name nor one
  // with a trailing slash counts.
  const struct {
    const char* name;
    bool regenerable;
  } names[] = {
      {"node_modules", true},   {"__pycache__", true},
      {".ruff_cache", true},    {"zig-out", true},
      {"Node_Modules", false},  {"a/node_modules", false},
      {"node_modules/", false}, {"", false},
  };
  for (const auto& c : names)
    EXPECT_EQ(is_regenerable_folder_name(c.name), c.regenerable) << c.name;

  const struct {
    const char* name;
    std::optional<uint32_t> bit;
  } markers[] = {
      {"h", 0x1},           {"z", 0x8},
      {"info.plist", 0x40}, {"ModuleCache.noindex", 0x100},
      {"H", std::nullopt},  {"tmp2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : markers) EXPECT_EQ(marker_name_bit(c.name), c.bit) << c.name;

  // Ties the marker table to the combined constants: h is 0x1 and z is 0x8, and the four names
  // together must give exactly kCompilerCacheBits. Moving a marker without changing its constant
  // fails here.
  uint32_t compiler_cache = 0;
  for (const char* name : {"h", "o", "tmp", "z"}) compiler_cache |= marker_name_bit(name).value();
  EXPECT_EQ(compiler_cache, kCompilerCacheBits);
  uint32_t ide = 0;
  for (const char* name : {"Build", "Logs", "info.plist"}) ide |= marker_name_bit(name).value();
  EXPECT_EQ(ide, kIdeRequiredBits);
  EXPECT_EQ(
      marker_name_bit("Index.noindex").value() | marker_name_bit("ModuleCache.noindex").value(),
      kIdeIndexBits);
}

TEST(FolderClassifier, StatChildDoesNotFollowLinks) {
  TempDir w;
  make_folder(w / "f/dir");
  make_link(w / "f/dir", w / "f/link");
  std::optional<mode_t> dir = stat_child(w / "f", "dir");
  std::optional<mode_t> link = stat_child(w / "f", "link");
  ASSERT_TRUE(dir && link);
  EXPECT_TRUE(S_ISDIR(*dir));
  EXPECT_TRUE(S_ISLNK(*link));
  EXPECT_EQ(stat_child(w / "f", "missing"), std::nullopt);
  // A name too long to look up gives the same answer as a missing child.
  EXPECT_EQ(stat_child(w / "f", std::string(4096, 'x')), std::nullopt);
}

TEST(FolderKindCache, ReusesAnswersWithinACallOnly) {
  TempDir w;
  const std::string modules = w / "node_modules";
  const std::string later = w / "later";
  make_folder(modules);
  FolderKindCache cache;

  // Unclassified first, then classified: examined twice.
  EXPECT_EQ(folder_kind_cached(&cache, modules, false), FolderKind::folder);
  // The stored answer `folder` came from a request without classification, so it cannot serve this
  // one, and the new answer takes its place.
  EXPECT_EQ(folder_kind_cached(&cache, modules, true), FolderKind::rebuildable);
  EXPECT_EQ(folder_kind_cached(&cache, later, false), FolderKind::missing);

  // From now on the disk is not asked again in this call.
  std::filesystem::remove(modules);
  // Both paths now contradict the cache: node_modules is gone and `later` exists, so an old answer
  // proves that the disk was not asked.
  make_folder(later);
  EXPECT_EQ(folder_kind_cached(&cache, modules, true), FolderKind::rebuildable);
  // A classified answer also serves a request that did not need one, and `missing` serves both
  // kinds.
  EXPECT_EQ(folder_kind_cached(&cache, modules, false), FolderKind::rebuildable);
  EXPECT_EQ(folder_kind_cached(&cache, later, false), FolderKind::missing);
  EXPECT_EQ(folder_kind_cached(&cache, later, true), FolderKind::missing);
  // One entry per path, however often and in whichever way it was asked for.
  EXPECT_EQ(cache.size(), 2u);

  // Without a cache, or after the next call's clear, the disk answers.
  EXPECT_EQ(folder_kind_cached(nullptr, modules, true), FolderKind::missing);
  // Built with false, the cache stores nothing, so `later` is reported as it is on disk now.
  FolderKindCache disabled(false);
  EXPECT_EQ(folder_kind_cached(&disabled, later, false), FolderKind::folder);
  EXPECT_EQ(disabled.size(), 0u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(folder_kind_cached(&cache, modules, true), FolderKind::missing);
  EXPECT_EQ(folder_kind_cached(&cache, later, true), FolderKind::folder);

  const std::string link = w / "link";
  make_link(later, link);
  // The link leads to an existing folder and is still reported as missing.
  EXPECT_EQ(folder_kind_cached(&cache, link, false), FolderKind::missing);
}

}  // namespace
}  // namespace mv

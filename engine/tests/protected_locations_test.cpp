#include "query/protected_locations.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "counting_resource.h"
#include "test_support.h"

namespace mv {
namespace {

using test::TempDir;

// Folder kinds answered from a table instead of the disk, so that paths below /private and
// other places that do not exist here can be tested. Every call is recorded.
struct StubKinds {
  std::map<std::string, FolderKind, std::less<>> kinds;  // unlisted: missing
  std::vector<std::pair<std::string, bool>> calls;       // path, classify

  static FolderKind answer(void* self, std::string_view path, bool classify) {
    auto* stub = static_cast<StubKinds*>(self);
    stub->calls.emplace_back(std::string(path), classify);
    auto found = stub->kinds.find(path);
    if (found == stub->kinds.end()) return FolderKind::missing;
    // A stub folder found rebuildable only counts as such when classification was asked.
    if (found->second == FolderKind::rebuildable && !classify) return FolderKind::folder;
    return found->second;
  }
};

ProtectContext stub_context(StubKinds& stub, std::optional<std::string_view> home,
                            std::span<const std::string_view> user = {}) {
  ProtectContext context;
  context.home = home;
  context.user = user;
  context.user_held = user;  // entries without "." or ".." hold as they read
  context.kind_context = &stub;
  context.kind_callback = &StubKinds::answer;
  context.kind_callback_present = true;
  return context;
}

std::vector<std::string> strings(const StringList& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

constexpr FolderKind kFolder = FolderKind::folder;
constexpr FolderKind kRebuildable = FolderKind::rebuildable;

TEST(IsProtected, BuiltInLocations) {
  StubKinds stub;
  stub.kinds = {
      {"/private/tmp/build", kFolder},
      {"/private/tmp/build/node_modules", kRebuildable},
      {"/private/tmp/build/node_modules/pkg", kFolder},
      {"/private/tmp/build/src", kFolder},
      {"/private/var/folders/ab/cd/T/proj", kFolder},
      {"/private/var/folders/ab/cd/T/proj/target", kRebuildable},
      {"/private/var/folders/ab/cd/X/proj", kFolder},
      {"/private/var/folders/ab/cd/X/proj/target", kRebuildable},
  };
  ProtectContext context = stub_context(stub, "/home/u");
  const struct {
    const char* path;
    bool is_protected;
  } cases[] = {
      {"", false},
      {"/", false},
      {"/usr", true},
      {"/usr/", true},
      {"/usr/share/x", true},
      {"/usrx", false},
      {"/var/lib/dpkg", true},
      {"/var/library", false},
      {"/var/cache/x", false},
      // Home folders, exact bytes only.
      {"/home/u/Library/x", true},
      {"/home/u/.var/app", true},
      {"/home/u/.local/share/flatpak/y", true},
      {"/home/u/library", false},
      {"/home/u/Library2", false},
      {"/home/u", false},
      {"/home/u/docs/Library", false},
      // Version-control stores: the store and everything in it.
      {"/srv/repo/.git", true},
      {"/srv/repo/.git/objects", true},
      {"/srv/repo/.GIT", false},
      {"/srv/repo/x.git/y", false},
      {"/srv/.hg/", true},
      // Packages: what lies inside, never the package itself.
      {"/Apps/Editor.app/Contents", true},
      {"/x/Y.APP/z", true},
      {"/x//Y.vst3//z", true},
      {"/Apps/Editor.app", false},
      {"/Apps/Editor.app/", false},
      {"/x/.app/z", false},
      // Game libraries, on component boundaries.
      {"/data/steamapps", true},
      {"/games/steamapps/common/x", true},
      {"/data/steamapps2", false},
      {"/data/SteamApps", false},
      {"/a/steamappsx/b/steamapps", true},
      {"/m/.var/app/com.valvesoftware.Steam/x", true},
      // Temporary areas: rebuildable folders reached through real folders stay deletable.
      {"/private/tmp", true},
      {"/private/tmp/", true},
      {"/private/tmp/build", true},
      {"/private/tmp/build/src", true},
      {"/private/tmp/build/node_modules", false},
      {"/private/tmp/build/node_modules/", false},
      {"/private/tmp/build/node_modules/pkg/x", false},
      {"/private/tmp/other/node_modules/x", true},  // "other" is missing, or a link
      {"/private/var/folders/ab/cd/T/proj/target", false},
      {"/private/var/folders/ab/cd/T", true},
      {"/private/var/folders/ab/cd/X/proj/target", true},
      {"/private/var/folders/ab//T/proj/target", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_protected(context, c.path), c.is_protected) << '"' << c.path << '"';
  }
}

TEST(IsProtected, TempAreaWalkAsksForClassificationUntilARebuildableFolder) {
  StubKinds stub;
  stub.kinds = {{"/private/tmp/a", kFolder},
                {"/private/tmp/a/node_modules", kRebuildable},
                {"/private/tmp/a/node_modules/b", kFolder}};
  ProtectContext context = stub_context(stub, std::nullopt);
  EXPECT_FALSE(is_protected(context, "/private/tmp/a/node_modules/b/c"));
  // Below the rebuildable folder only existence counts, and the path itself is not examined.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"/private/tmp/a", true},
      {"/private/tmp/a/node_modules", true},
      {"/private/tmp/a/node_modules/b", false},
  };
  EXPECT_EQ(stub.calls, expected);

  stub.calls.clear();
  EXPECT_TRUE(is_protected(context, "/private/tmp/a/src"));
  const std::vector<std::pair<std::string, bool>> whole_path = {{"/private/tmp/a", true},
                                                                {"/private/tmp/a/src", true}};
  EXPECT_EQ(stub.calls, whole_path);

  context.kind_callback_present = false;
  stub.calls.clear();
  EXPECT_TRUE(is_protected(context, "/private/tmp/a/node_modules/b/c"));
  EXPECT_TRUE(stub.calls.empty());
}

// The rules that look at components, read the plain way: search every marker anywhere,
// split the path into components, compare every suffix. is_protected takes short cuts
// through the same rules (one pass, a table of leading bytes, the last '.' of a component),
// and must agree on every path.
bool plainly_protected(std::string_view path) {
  static const std::vector<std::string> roots = {
      "/System", "/Library", "/Applications", "/private", "/cores", "/usr",
      "/bin",    "/sbin",    "/opt",          "/etc",     "/lib",   "/lib32",
      "/lib64",  "/libx32",  "/boot",         "/var/lib", "/snap",  "/nix"};
  static const std::vector<std::string> markers = {
      "/steamapps", "/.local/share/Steam", "/.steam", "/.var/app/com.valvesoftware.Steam",
      "/Library/Application Support/Steam"};
  static const std::vector<std::string> stores = {".git", ".svn", ".hg", ".bzr"};
  static const std::vector<std::string> suffixes = {
      ".app",  ".framework", ".bundle",      ".plugin",   ".appex",         ".xpc",
      ".kext", ".prefpane",  ".qlgenerator", ".mdimporter", ".component",   ".vst",
      ".vst3", ".aaxplugin", ".photoslibrary", ".migratedphotolibrary", ".photolibrary",
      ".aplibrary", ".musiclibrary", ".tvlibrary"};
  const std::string text(path);
  for (const std::string& root : roots) {
    if (text.rfind(root, 0) == 0 && (text.size() == root.size() || text[root.size()] == '/')) {
      return true;
    }
  }
  for (const std::string& marker : markers) {
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      const size_t end = at + marker.size();
      if (end == text.size() || text[end] == '/') return true;
    }
  }
  std::vector<std::string> components;
  for (const auto& part : std::filesystem::path(text)) {
    const std::string name = part.string();
    if (!name.empty() && name != "/") components.push_back(name);
  }
  for (size_t i = 0; i < components.size(); ++i) {
    std::string lower = components[i];
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::find(stores.begin(), stores.end(), components[i]) != stores.end()) return true;
    if (i + 1 == components.size()) continue;
    for (const std::string& suffix : suffixes) {
      if (lower.size() > suffix.size() &&
          lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return true;
      }
    }
  }
  return false;
}

TEST(IsProtected, AgreesWithThePlainRulesOnGeneratedPaths) {
  // Pieces near every edge of the rules: markers spanning components or running on, suffixes
  // in other cases, after other dots, alone, or followed by more text, and bytes one bit away
  // from '/' and '.'.
  const char* const pieces[] = {
      "a",          "docs",          "Photos",      "x.app",     "X.APP",     "a.b.Bundle",
      ".app",       "x.app.old",     "x.appx",      "app",       "y.vst",     "y.vst3",
      "z.VST3x",    "lib.tvlibrary", "a.MigratedPhotoLibrary",   ".git",      ".gitx",
      "git",        ".svn",          ".HG",         ".bzr",      "steamapps", "steamapps2",
      "SteamApps",  ".local",        "share",       "Steam",     "Steamy",    ".steam",
      ".var",       "app",           "com.valvesoftware.Steam",  "Library",   "Application Support",
      "usr",        "lib",           "lib64x",      "var",       "..",        ".",
      "file.txt",   "\xff.app",      "p.\xc3\xa9pp",              "n\xaf\xae-0123456789.Photolibrary"};
  std::mt19937 rng(11);
  size_t protected_count = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string path;
    const int parts = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < parts; ++i) {
      path += rng() % 8 == 0 ? "//" : "/";
      path += pieces[rng() % std::size(pieces)];
    }
    if (rng() % 6 == 0) path += '/';
    const bool expected = plainly_protected(path);
    protected_count += expected ? 1 : 0;
    ASSERT_EQ(is_protected(ProtectContext{}, path), expected) << '"' << path << '"';
  }
  // Both answers are well represented, or the comparison would show little.
  EXPECT_GT(protected_count, 4000u);
  EXPECT_LT(protected_count, 16000u);
}

TEST(IsProtected, UserEntries) {
  StubKinds stub;
  stub.kinds = {{"/tmp/keep", kFolder}, {"/tmp/keep/node_modules", kRebuildable}};
  const std::string_view photos[] = {"/mnt/photos", "/data/photos", "/tmp/keep"};
  ProtectContext context = stub_context(stub, std::nullopt, photos);
  const struct {
    const char* path;
    bool is_protected;
  } cases[] = {
      {"/mnt/photos", true},
      {"/mnt/photos/", true},
      {"/mnt/photos/2020/a.jpg", true},
      {"/data/photos/a.jpg", true},
      {"/mnt/photosx", false},
      {"/mnt", false},
      {"/tmp/keep/node_modules/x", true},  // no temp-area exception for the user's own entries
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_protected(context, c.path), c.is_protected) << c.path;
  }

  const std::string_view everything[] = {"/"};
  context.user = everything;
  EXPECT_TRUE(is_protected(context, "/anything/at/all"));
  EXPECT_FALSE(is_protected(context, "relative/path"));
}

TEST(IsOrHoldsProtected, Table) {
  StubKinds stub;
  const std::string_view user[] = {"/mnt/photos"};
  ProtectContext context = stub_context(stub, "/home/u", user);
  const struct {
    const char* path;
    bool holds;
  } cases[] = {
      {"/", true},
      {"", true},
      {"/var", true},  // holds /var/lib
      {"/var/", true},
      {"/var//", true},
      {"/var///", true},
      {"/var/cache", false},
      {"/usr/share", true},  // protected itself
      {"/home", true},       // holds the home folder
      {"/home/u", true},
      {"/home/u/", true},
      {"/home/u/.local", true},  // holds .local/share/flatpak and .local/share/Steam
      {"/home/u/.local/share", true},
      {"/home/u/.var", true},
      {"/home/u/Documents", false},
      {"/home/u/.loc", false},
      {"/home/uv", false},
      {"/mnt", true},
      {"/mnt/other", false},
      {"/srv/repo", false},  // stores and packages below a folder are not looked for
      {"/games", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_or_holds_protected(context, c.path), c.holds) << '"' << c.path << '"';
  }
}

TEST(PathContains, Table) {
  const struct {
    const char* home;
    const char* entry;
    const char* path;
    bool contains;
  } cases[] = {
      {"/home/u", ".local/share/flatpak", "/home/u/.local", true},
      {"/home/u", ".local/share/flatpak", "/home/u/.local/", true},
      {"/home/u", ".local/share/flatpak", "/home/u/.local/share/flatpak", true},
      {"/home/u", ".local/share/flatpak", "/home/u/.loc", false},
      {"/home/u", ".local/share/flatpak", "/home/u/.local/share/flatpak/x", false},
      {"/home/u", "Library", "/home/u", false},  // the home folder itself is tested apart
      {"/home/u", "Library", "/home/uLibrary", false},
      {"/", "Library", "/Library", true},
      {"/", ".var/app", "/.var", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_contains(c.home, c.entry, c.path), c.contains)
        << c.home << " " << c.entry << " " << c.path;
  }
}

using CanonicalFixture = test::CanonicalPathsFixture;

TEST_F(CanonicalFixture, PathIsCanonical) {
  const struct {
    std::string path;
    bool canonical;
  } cases[] = {
      {"/", true},
      {base_ + "/real", true},
      {base_ + "/real/", true},
      {base_ + "/real/file", true},
      {base_ + "/link", false},
      {base_ + "/link/file", false},
      {base_ + "/real/../real", false},
      {base_ + "//real", false},
      {base_ + "/missing", false},
      {"", false},
      {base_ + std::string("/real\0/x", 8), false},
      {"/" + std::string(4095, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_canonical(c.path), c.canonical) << c.path;
}

TEST_F(CanonicalFixture, ProtectedLocationsAreCheckedWholeBeforeAnyChange) {
  Arena messages;
  ProtectSettings settings;
  const std::string_view before[] = {"/kept"};
  ASSERT_TRUE(settings.apply_protected_locations(before, &messages).ok());

  const struct {
    std::vector<std::string_view> entries;
    std::string_view message;
  } refused[] = {
      {{"relative/x"}, "protected location \"relative/x\" is not an absolute path"},
      {{"/ok", ""}, "protected location \"\" is not an absolute path"},
      {{"/ok", "a\"b", "c"}, "protected location \"a\"b\" is not an absolute path"},
  };
  for (const auto& c : refused) {
    ProtectStatus status = settings.apply_protected_locations(c.entries, &messages);
    EXPECT_EQ(status.error, Error::Invalid);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(strings(settings.user_protected()), std::vector<std::string>{"/kept"});
    EXPECT_EQ(strings(settings.user_protected_match()), std::vector<std::string>{"/kept"});
  }

  const std::string link = dir_ / "link/";
  const std::string missing = dir_ / "missing//";
  const std::string_view entries[] = {link, missing, "//", "/a//"};
  ASSERT_TRUE(settings.apply_protected_locations(entries, &messages).ok());
  const std::vector<std::string> shown = {dir_ / "link", dir_ / "missing", "/", "/a"};
  EXPECT_EQ(strings(settings.user_protected()), shown);
  // The temporary folder may itself be reached through a link: then its entries gain a form.
  if (dir_.path() == base_) {
    const std::vector<std::string> matched = {dir_ / "link", base_ + "/real", dir_ / "missing", "/",
                                              "/a"};
    EXPECT_EQ(strings(settings.user_protected_match()), matched);
  }
  FolderKindCache cache;
  EXPECT_TRUE(is_protected(settings.context(&cache), base_ + "/real/file"));

  ASSERT_TRUE(settings.apply_protected_locations({}, &messages).ok());
  EXPECT_TRUE(settings.user_protected().empty());
  EXPECT_TRUE(settings.user_protected_match().empty());
}

// Removing a folder takes what an entry names, not what its text reads as below the folder:
// "t/a/../b" is held by t and by t/b, never by t/a, whether it resolves or not.
TEST_F(CanonicalFixture, AFolderHoldsAUserEntryWhereItsDotsLead) {
  const std::string t = base_ + "/t";
  test::write_file(t + "/a/f", "x");
  test::write_file(t + "/b/f", "x");
  test::write_file(base_ + "/real/q/f", "x");
  ASSERT_EQ(mkdir((base_ + "/real/sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink((base_ + "/real/sub").c_str(), (t + "/lk").c_str()), 0);

  Arena messages;
  ProtectSettings settings;
  const std::string resolves = t + "/a/../b/";
  const std::string missing = t + "/gone/.././c";  // t/gone does not exist
  const std::string through_link = t + "/lk/../q";  // the kernel reads it as real/q
  const std::string_view entries[] = {resolves, missing, through_link};
  ASSERT_TRUE(settings.apply_protected_locations(entries, &messages).ok());
  // The list shown stays as the user gave it.
  EXPECT_EQ(strings(settings.user_protected()),
            (std::vector<std::string>{t + "/a/../b", missing, through_link}));

  FolderKindCache cache;
  const ProtectContext context = settings.context(&cache);
  const struct {
    std::string path;
    bool holds;
  } cases[] = {
      {t + "/a", false},         {t + "/a/", false},       {t + "/b", true},
      {t, true},                 {t + "/gone", false},     {t + "/c", true},
      {t + "/lk", false},        {t + "/q", true},         {base_ + "/real", true},
      {base_ + "/real/q", true}, {base_ + "/real/sub", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_or_holds_protected(context, c.path), c.holds) << c.path;
  }
  // What lies in an entry is matched as before.
  EXPECT_TRUE(is_protected(context, t + "/b/f"));
  EXPECT_FALSE(is_protected(context, t + "/a/f"));
}

// A file is protected under each reading of an entry: as written, where the kernel resolves
// it, and where its dots lead by text (the folder views' reading), so that no page deletes
// what another calls protected.
TEST_F(CanonicalFixture, AFileUnderAnyFormOfAnEntryIsProtected) {
  const std::string t = base_ + "/t1";
  const std::string el = base_ + "/el";
  ASSERT_EQ(mkdir(el.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((el + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((el + "/x").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(t.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((t + "/x").c_str(), 0700), 0);
  ASSERT_EQ(symlink((el + "/sub").c_str(), (t + "/link").c_str()), 0);

  const struct {
    std::string entry;
    std::vector<std::string> matched;
    std::vector<std::string> in;   // protected
    std::vector<std::string> out;  // not protected
  } cases[] = {
      {t + "/link/../x",
       {t + "/link/../x", el + "/x", t + "/x"},
       {t + "/link/../x/f", el + "/x/f", t + "/x/f", t + "/x"},
       {t + "/y/f", el + "/sub/f", t + "/link/f", t}},
      {t + "/link/..", {t + "/link/..", el, t}, {el + "/sub/f", t + "/y/f", t}, {base_ + "/t2/f"}},
      // Does not resolve: as written and by text.
      {t + "/gone/../z", {t + "/gone/../z", t + "/z"}, {t + "/z/f"}, {t + "/gone/f"}},
      // Resolves where its text leads: two forms.
      {t + "/x/./", {t + "/x/.", t + "/x"}, {t + "/x/f"}, {t + "/y/f"}},
  };
  Arena messages;
  for (const auto& c : cases) {
    ProtectSettings settings;
    const std::string_view entries[] = {c.entry};
    ASSERT_TRUE(settings.apply_protected_locations(entries, &messages).ok()) << c.entry;
    EXPECT_EQ(strings(settings.user_protected_match()), c.matched) << c.entry;
    FolderKindCache cache;
    const ProtectContext context = settings.context(&cache);
    for (const std::string& path : c.in) EXPECT_TRUE(is_protected(context, path)) << path;
    for (const std::string& path : c.out) EXPECT_FALSE(is_protected(context, path)) << path;
  }
}

TEST_F(CanonicalFixture, OutOfMemoryKeepsTheListsAndHomeInUse) {
  Arena messages;
  const std::string_view before[] = {"/kept"};
  const std::string link = dir_ / "link";
  const std::string real = base_ + "/real";  // resolves to itself
  const std::string_view after[] = {"/a/", link, real, "/x/../y"};
  // Allocations the first list and home take; failures are injected after them.
  size_t setup = 0;
  {
    test::CountingResource alloc;
    ProtectSettings settings(&alloc);
    ASSERT_TRUE(settings.apply_protected_locations(before, &messages).ok());
    ASSERT_EQ(settings.install_home_folder("/old-home"), Error::None);
    setup = alloc.allocations();
  }
  for (size_t fail_at = 0;; ++fail_at) {
    test::CountingResource alloc(setup + fail_at);
    ProtectSettings settings(&alloc);
    ASSERT_TRUE(settings.apply_protected_locations(before, &messages).ok());
    ASSERT_EQ(settings.install_home_folder("/old-home"), Error::None);

    ProtectStatus status = settings.apply_protected_locations(after, &messages);
    if (status.ok()) {
      EXPECT_EQ(strings(settings.user_protected()),
                (std::vector<std::string>{"/a", link, real, "/x/../y"}));
      ASSERT_GT(fail_at, 3u);
      break;
    }
    EXPECT_EQ(status.error, Error::OutOfMemory);
    EXPECT_EQ(status.message, "out of memory");
    EXPECT_EQ(strings(settings.user_protected()), std::vector<std::string>{"/kept"});
    EXPECT_EQ(strings(settings.user_protected_match()), std::vector<std::string>{"/kept"});
    EXPECT_EQ(strings(settings.user_protected_held()), std::vector<std::string>{"/kept"});

    status = settings.apply_home_folder("/new-home", &messages);
    EXPECT_EQ(status.message, "out of memory");
    EXPECT_EQ(settings.home(), "/old-home");
  }  // the resource checks that every block came back with its size
}

TEST_F(CanonicalFixture, HomeFolderSetter) {
  Arena messages;
  ProtectSettings settings;
  EXPECT_EQ(settings.home(), std::nullopt);

  const struct {
    std::string path;
    std::string home;
  } accepted[] = {
      {dir_ / "link/", base_ + "/real"},
      {"/no-such-home-folder//", "/no-such-home-folder"},
      {"//", "/"},
  };
  for (const auto& c : accepted) {
    ASSERT_TRUE(settings.apply_home_folder(c.path, &messages).ok()) << c.path;
    EXPECT_EQ(settings.home(), c.home);
  }

  for (std::string_view path : {"home/u", ""}) {
    ProtectStatus status = settings.apply_home_folder(path, &messages);
    EXPECT_EQ(status.error, Error::Invalid);
    EXPECT_EQ(status.message, "home \"" + std::string(path) + "\" is not an absolute path");
    EXPECT_EQ(settings.home(), "/");
  }
}

TEST(ProtectedLocationsJson, ListsTablesHomeFoldersAndUserEntries) {
  Arena arena;
  ProtectSettings settings;
  const char* tables_head =
      "{\"system\":[\"/System\",\"/Library\",\"/Applications\",\"/private\",\"/cores\","
      "\"/usr\",\"/bin\",\"/sbin\",\"/opt\",\"/etc\",\"/lib\",\"/lib32\",\"/lib64\","
      "\"/libx32\",\"/boot\",\"/var/lib\",\"/snap\",\"/nix\"],";
  const char* tables_tail =
      "\"stores\":[\".git\",\".svn\",\".hg\",\".bzr\"],"
      "\"packages\":[\".app\",\".framework\",\".bundle\",\".plugin\",\".appex\",\".xpc\","
      "\".kext\",\".prefpane\",\".qlgenerator\",\".mdimporter\",\".component\",\".vst\","
      "\".vst3\",\".aaxplugin\",\".photoslibrary\",\".migratedphotolibrary\","
      "\".photolibrary\",\".aplibrary\",\".musiclibrary\",\".tvlibrary\"],";

  Result<const char*> empty = settings.protected_locations_json(&arena);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(std::string(*empty),
            std::string(tables_head) + "\"home\":[]," + tables_tail + "\"user\":[]}");

  ASSERT_TRUE(settings.install_home_folder("/no-such-home\xff/") == Error::None);
  const std::string_view user[] = {"/mnt/photos/", "/bad\xfe"};
  ASSERT_TRUE(settings.apply_protected_locations(user, &arena).ok());
  Result<const char*> full = settings.protected_locations_json(&arena);
  ASSERT_TRUE(full.ok());
  const std::string home = "/no-such-home\xEF\xBF\xBD";
  EXPECT_EQ(std::string(*full), std::string(tables_head) + "\"home\":[\"" + home + "/Library\",\"" +
                                    home + "/AppData\",\"" + home + "/.local/share/flatpak\",\"" +
                                    home + "/.var/app\"]," + tables_tail +
                                    "\"user\":[\"/mnt/photos\",\"/bad\xEF\xBF\xBD\"]}");
}

// A real walk below /tmp itself, the temporary area the exception knows, with the home folder
// placed there by the setter so that its Library folder is a protected location.
class TempAreaWalk : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mv-protect-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const std::string lib = root_ + "/home/Library";
    test::write_file(lib + "/proj/node_modules/pkg/index.js", "x");
    test::write_file(lib + "/proj/src/main.c", "x");
    test::write_file(lib + "/proj/Cargo.toml", "[package]");
    test::write_file(lib + "/proj/target/debug/app", "x");
    ASSERT_EQ(symlink((lib + "/proj").c_str(), (lib + "/linked").c_str()), 0);
    test::write_file(root_ + "/keep/node_modules/x", "x");

    Arena messages;
    ASSERT_TRUE(settings_.apply_home_folder(root_ + "/home/", &messages).ok());
    const std::string keep = root_ + "/keep";
    const std::string_view user[] = {keep};
    ASSERT_TRUE(settings_.apply_protected_locations(user, &messages).ok());
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string root_;
  ProtectSettings settings_;
};

TEST_F(TempAreaWalk, RebuildableFoldersBelowTmpStayDeletable) {
  ASSERT_EQ(settings_.home(), root_ + "/home");
  const std::string lib = root_ + "/home/Library";
  const struct {
    std::string path;
    bool is_protected;
  } cases[] = {
      {lib, true},
      {lib + "/proj", true},
      {lib + "/proj/src/main.c", true},
      {lib + "/proj/node_modules", false},
      {lib + "/proj/node_modules/pkg/index.js", false},
      {lib + "/proj/target/debug/app", false},    // target beside its Cargo.toml
      {lib + "/linked/node_modules/pkg", true},   // a link on the way down
      {lib + "/proj/gone/node_modules", true},    // a missing folder on the way down
      {lib + "/proj/node_modules/gone/x", true},  // below it too, folders must exist
      {root_ + "/keep/node_modules/x", true},     // the user's own entry
  };
  FolderKindCache cache;
  ProtectContext context = settings_.context(&cache);
  for (const auto& c : cases) {
    EXPECT_EQ(is_protected(context, c.path), c.is_protected) << c.path;
    // Answers do not depend on what the cache learnt from earlier paths of the call.
    FolderKindCache fresh;
    EXPECT_EQ(is_protected(settings_.context(&fresh), c.path), c.is_protected) << c.path;
  }
}

}  // namespace
}  // namespace mv

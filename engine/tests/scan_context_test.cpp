/*
 * Sets up scan contexts through the exported C functions and then reads their fields directly to
 * see what was stored. Setters write into the context, and build_scan_config turns that context
 * into the settings a scan uses, adding the built-in names, the machine's Trash folders and a
 * pointer to the context's progress block. The tests follow that path from defaults, through
 * setters and list functions, to the finished config. The built-in name tables, whose order and
 * length the config tests count on, are checked as well, as are cancelling and the rename and
 * unlink functions.
 */
#include "scan/scan_context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "engine_handles.h"
#include "mv.h"
#include "test_support.h"

namespace mv {
namespace {

using test::Context;

Context new_context() {
  Context c(mv_options_new());
  EXPECT_NE(c, nullptr);
  return c;
}

// Puts a space after each name, the last one included, which is why the expected texts below end
// in a space.
std::string join(std::span<const std::string_view> names) {
  std::string out;
  for (auto n : names) (out += n) += ' ';
  return out;
}

TEST(ScanContext, NewContextDefaults) {
  Context ctx = new_context();
  const ScanSettings& s = ctx->settings;
  EXPECT_EQ(s.min_size, 1u);
  EXPECT_EQ(s.max_size, 0u);
  EXPECT_EQ(s.quick_hash_min_size, 4096u);
  EXPECT_EQ(s.threads, 0u);
  EXPECT_TRUE(s.include_hidden);
  EXPECT_TRUE(s.same_volume);
  EXPECT_TRUE(s.skip_app_libraries);
  // Joined with ||, so this passes only if all of these flags are off; a failure does not tell
  // which one was on.
  EXPECT_FALSE(s.follow_symlinks || s.use_sha256 || s.analyze_dirs || s.skip_cachedir_folders);
  EXPECT_FALSE(ctx->use_default_excludes || ctx->skip_credentials);
  EXPECT_EQ(ctx->mode, ScanMode::Duplicates);
  EXPECT_TRUE(ctx->roots.empty() && ctx->never_scan_names.empty() &&
              ctx->never_scan_paths.empty());
  EXPECT_FALSE(ctx->last_result_text.has_value());
  // These fields stay empty in the context's own settings. build_scan_config fills them in the
  // config it produces.
  EXPECT_TRUE(s.exclude_names.empty() && s.never_scan_paths.empty() && s.progress == nullptr);
  EXPECT_EQ(ctx->progress_block.next_sequence.load(), 1u);
  EXPECT_EQ(ctx->progress_block.cancel.load(), 0u);
}

// Runs the same values through each switch, pairing its setter with a function that reads the
// field the setter should change.
TEST(ScanContext, FlagSettersReadTheLowestBit) {
  const struct {
    const char* name;
    void (*set)(MvScanContext*, uint8_t);
    std::function<bool(const ScanContext&)> get;
  } flags[] = {
      {"include_hidden", mv_options_set_include_hidden,
       [](const ScanContext& c) { return c.settings.include_hidden; }},
      {"follow_symlinks", mv_options_set_follow_symlinks,
       [](const ScanContext& c) { return c.settings.follow_symlinks; }},
      {"use_sha256", mv_options_set_use_sha256,
       [](const ScanContext& c) { return c.settings.use_sha256; }},
      {"same_volume", mv_options_set_same_volume,
       [](const ScanContext& c) { return c.settings.same_volume; }},
      {"skip_app_libraries", mv_options_set_skip_app_libraries,
       [](const ScanContext& c) { return c.settings.skip_app_libraries; }},
      {"analyze_dirs", mv_options_set_analyze_dirs,
       [](const ScanContext& c) { return c.settings.analyze_dirs; }},
      {"use_default_excludes", mv_options_set_use_default_excludes,
       [](const ScanContext& c) { return c.use_default_excludes; }},
      {"skip_credentials", mv_options_set_skip_credentials,
       [](const ScanContext& c) { return c.skip_credentials; }},
  };
  // Only bit 0 counts: 3 is on, while 2 and 0xFE are off although they are not zero. The expected
  // results alternate, so from the second value on a setter that does nothing is noticed.
  const struct {
    uint8_t value;
    bool expected;
  } values[] = {{1, true}, {0, false}, {3, true}, {2, false}, {0xFF, true}, {0xFE, false}};
  Context ctx = new_context();
  for (const auto& f : flags) {
    for (const auto& v : values) {
      f.set(ctx.get(), v.value);
      // The value is turned into an int so that a failure prints a number and not a character.
      EXPECT_EQ(f.get(*ctx), v.expected) << f.name << " " << int(v.value);
    }
    f.set(nullptr, 1);  // a null context is ignored
  }
}

TEST(ScanContext, NumberSettersAndMode) {
  Context ctx = new_context();
  // Numbers are stored as given, without limits: a size of 0, the largest 64-bit size and 1000
  // threads all come back unchanged.
  mv_options_set_min_size(ctx.get(), 0);
  mv_options_set_max_size(ctx.get(), UINT64_MAX);
  mv_options_set_threads(ctx.get(), 1000);
  EXPECT_EQ(ctx->settings.min_size, 0u);
  EXPECT_EQ(ctx->settings.max_size, UINT64_MAX);
  EXPECT_EQ(ctx->settings.threads, 1000u);

  // No number is refused here: 3 gives DiskSpace just as 2 does, and UINT32_MAX gives
  // FolderCompare just as 1 does. 0 comes last to show that the mode can go back to Duplicates.
  const struct {
    uint32_t mode;
    ScanMode expected;
  } modes[] = {{2, ScanMode::DiskSpace},    {3, ScanMode::DiskSpace},
               {1, ScanMode::FolderCompare}, {UINT32_MAX, ScanMode::FolderCompare},
               {0, ScanMode::Duplicates}};
  for (const auto& m : modes) {
    mv_options_set_mode(ctx.get(), m.mode);
    EXPECT_EQ(ctx->mode, m.expected) << m.mode;
  }
  // With a null context these calls must simply return; there is nothing to check but that the
  // test goes on.
  mv_options_set_min_size(nullptr, 5);
  mv_options_set_max_size(nullptr, 5);
  mv_options_set_threads(nullptr, 5);
  mv_options_set_mode(nullptr, 1);
}

// Covers the different rules of the three lists. Roots lose trailing slashes but "/" survives, and
// empty or relative ones are accepted. Names must not be empty or contain a slash, and their
// spaces are kept. Paths must be absolute, lose trailing slashes, and may not be the file system
// root.
TEST(ScanContext, AddFunctionsTrimAndRefuse) {
  enum Kind { Root, Name, Path };
  const struct {
    Kind kind;
    const char* text;
    int32_t rc;
    const char* stored;  // null: nothing stored
  } cases[] = {
      {Root, "/home/u/Photos/", 0, "/home/u/Photos"},
      {Root, "/", 0, "/"},
      {Root, "///", 0, "/"},
      {Root, "/a/b//", 0, "/a/b"},
      {Root, "", 0, ""},
      {Root, "relative/dir/", 0, "relative/dir"},
      {Name, "node_modules", 0, "node_modules"},
      {Name, " build ", 0, " build "},
      {Name, "a/b", -1, nullptr},
      {Name, "/x", -1, nullptr},
      {Name, "x/", -1, nullptr},
      {Name, "", -1, nullptr},
      {Path, "/data/old/", 0, "/data/old"},
      {Path, "/x", 0, "/x"},
      {Path, "data/old", -1, nullptr},
      {Path, "/", -1, nullptr},
      {Path, "//", -1, nullptr},
      {Path, "", -1, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh context for each case, so the list holds at most the one entry under test.
    Context ctx = new_context();
    int32_t (*add)(MvScanContext*, const char*) =
        c.kind == Root ? mv_options_add_root
        : c.kind == Name ? mv_options_add_never_scan_name
                         : mv_options_add_never_scan_path;
    // Chosen by the same kind as the function above, so an entry that landed in another list would
    // be missed here and fail.
    const auto& list = c.kind == Root ? ctx->roots
                       : c.kind == Name ? ctx->never_scan_names
                                        : ctx->never_scan_paths;
    EXPECT_EQ(add(ctx.get(), c.text), c.rc) << c.kind << " '" << c.text << "'";
    // Null and "" differ: the empty root is stored as an empty entry, while null means that the
    // call was refused and the list stays empty.
    if (c.stored) {
      ASSERT_EQ(list.size(), 1u) << c.text;
      EXPECT_EQ(list[0], c.stored);
    } else {
      EXPECT_TRUE(list.empty()) << c.text;
    }
    // Null context or text: -1 and nothing changes.
    EXPECT_EQ(add(nullptr, "/x"), -1);
    EXPECT_EQ(add(ctx.get(), nullptr), -1);
    EXPECT_EQ(list.size(), c.stored ? 1u : 0u);
  }
}

TEST(ScanContext, AddsAccumulateInOrder) {
  Context ctx = new_context();
  for (const char* root : {"/b", "/a", "/b"}) ASSERT_EQ(mv_options_add_root(ctx.get(), root), 0);
  // The repeated "/b" is kept and nothing is sorted.
  EXPECT_EQ(ctx->roots, (std::vector<std::string>{"/b", "/a", "/b"}));
}

// A name added to or removed from these tables also changes numbers further down: the 27
// credential names, the list sizes 48, 21 and 28, and the positions 19, 20 and 46.
TEST(ScanContext, BuiltInTablesAreExact) {
  EXPECT_EQ(join(default_exclude_names),
            "node_modules bower_components .zig-cache zig-cache zig-out __pycache__ .mypy_cache "
            ".pytest_cache .ruff_cache .tox .gradle .svelte-kit .next .nuxt .turbo .parcel-cache "
            "DerivedData .DS_Store Thumbs.db desktop.ini ");
  EXPECT_EQ(join(credential_names),
            ".ssh .gnupg Keychains .password-store .vault-token .aws .azure gcloud .kube .docker "
            ".terraform.d .netrc .git-credentials .npmrc .pypirc .pgpass .my.cnf .boto .s3cfg "
            ".env .envrc .codex .claude .claude.json .gemini .zsh_history .bash_history ");
}

TEST(ScanContext, CredentialExcludesParseAsTheTable) {
  const char* text = mv_credential_excludes();
  ASSERT_NE(text, nullptr);
  // Compares the two pointers, not the characters, so both calls must hand out the same text.
  EXPECT_EQ(text, mv_credential_excludes()) << "static text";
  // A null result means that the text has no white space at all. This works as a test of
  // compactness because no credential name contains a space.
  EXPECT_EQ(std::strpbrk(text, " \t\r\n"), nullptr) << "compact";

  // The parser owns the memory behind the strings it returns, so it must outlive the views
  // gathered in `names`.
  simdjson::dom::parser parser;
  simdjson::dom::array array;
  ASSERT_EQ(parser.parse(text, std::strlen(text)).get_array().get(array), simdjson::SUCCESS);
  std::vector<std::string_view> names;
  for (auto item : array) {
    std::string_view s;
    ASSERT_EQ(item.get_string().get(s), simdjson::SUCCESS);
    names.push_back(s);
  }
  // Stops the test on a wrong count, so front and back are not called on an empty list.
  ASSERT_EQ(names.size(), 27u);
  EXPECT_EQ(names.front(), ".ssh");
  EXPECT_EQ(names.back(), ".bash_history");
  EXPECT_TRUE(std::equal(names.begin(), names.end(), credential_names.begin()));
  EXPECT_STREQ(mv_version(), "0.1.0");
}

TEST(ScanConfig, ExcludeListOrderAndCopiedSwitches) {
  // The list is the 20 default names, then the 27 credential names, then the caller's own. With
  // "build" added that makes 20 + 27 + 1 = 48, 20 + 1 = 21, 27 + 1 = 28, or just 1.
  const struct {
    bool defaults, credentials;
    size_t size;
    const char* first;
    const char* last;
  } cases[] = {
      {true, true, 48, "node_modules", "build"},
      {true, false, 21, "node_modules", "build"},
      {false, true, 28, ".ssh", "build"},
      {false, false, 1, "build", "build"},
  };
  for (const auto& c : cases) {
    Context ctx = new_context();
    mv_options_set_use_default_excludes(ctx.get(), c.defaults);
    mv_options_set_skip_credentials(ctx.get(), c.credentials);
    ASSERT_EQ(mv_options_add_never_scan_name(ctx.get(), "build"), 0);
    ScanConfig config;
    ASSERT_EQ(build_scan_config(*ctx, &config), Error::None);
    const auto& names = config.settings.exclude_names;
    ASSERT_EQ(names.size(), c.size) << c.defaults << c.credentials;
    EXPECT_EQ(names.front(), c.first);
    EXPECT_EQ(names.back(), c.last);
    // Skipping cache-marked folders goes with the default excludes switch, whatever the
    // credentials switch says.
    EXPECT_EQ(config.settings.skip_cachedir_folders, c.defaults);
    // With both tables in use, the defaults take positions 0 to 19, the credentials 20 to 46, and
    // "build" 47.
    if (c.defaults && c.credentials) {
      EXPECT_EQ(names[19], "desktop.ini");
      EXPECT_EQ(names[20], ".ssh");
      EXPECT_EQ(names[46], ".bash_history");
    }
  }

  // Each value set here differs from the default, so a setting that was not copied into the config
  // would show its default and fail.
  Context ctx = new_context();
  mv_options_set_min_size(ctx.get(), 10);
  mv_options_set_max_size(ctx.get(), 20);
  mv_options_set_threads(ctx.get(), 3);
  mv_options_set_include_hidden(ctx.get(), 0);
  mv_options_set_follow_symlinks(ctx.get(), 1);
  mv_options_set_use_sha256(ctx.get(), 1);
  mv_options_set_same_volume(ctx.get(), 0);
  mv_options_set_skip_app_libraries(ctx.get(), 0);
  mv_options_set_analyze_dirs(ctx.get(), 1);
  ASSERT_EQ(mv_options_add_never_scan_path(ctx.get(), "/p/q/"), 0);
  ASSERT_EQ(mv_options_add_never_scan_path(ctx.get(), "/r"), 0);
  // A home Trash, as a machine may have, must not upset the two set here.
  test::TempDir data;
  std::filesystem::create_directories(data / "Trash");
  // Must be set before build_scan_config runs, and the Trash folder must already exist, so that
  // the home Trash is found here whatever the machine has.
  test::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  ScanConfig config;
  ASSERT_EQ(build_scan_config(*ctx, &config), Error::None);
  const ScanSettings& s = config.settings;
  EXPECT_EQ(s.min_size, 10u);
  EXPECT_EQ(s.max_size, 20u);
  EXPECT_EQ(s.quick_hash_min_size, 4096u);
  EXPECT_EQ(s.threads, 3u);
  EXPECT_FALSE(s.include_hidden || s.same_volume || s.skip_app_libraries ||
               s.skip_cachedir_folders);
  EXPECT_TRUE(s.follow_symlinks && s.use_sha256 && s.analyze_dirs);
  // Neither built-in table was switched on and no name was added, so nothing is excluded by name.
  EXPECT_TRUE(s.exclude_names.empty());
  // The machine's Trash folders follow the two set here.
  ASSERT_EQ(s.never_scan_paths.size(), 2u + config.trash_folders.size());
  // The trailing slash of "/p/q/" was already removed when the path was added.
  EXPECT_EQ(s.never_scan_paths[0], "/p/q");
  EXPECT_EQ(s.never_scan_paths[1], "/r");
  // The config points to the context's own progress block and holds no copy, so the context must
  // outlive a scan that uses the config.
  EXPECT_EQ(s.progress, &ctx->progress_block);
}

// A scan leaves out the Trash folders at the tops of the volumes mounted within its roots, and
// never looks at volumes mounted elsewhere.
TEST(ScanConfig, LeavesOutTheTrashAtTheTopOfAVolumeWithinTheRootsOnly) {
  test::TempDir t;
  // The per-user Trash folder at the top of a volume carries the user's number in its name.
  const std::string own = ".Trash-" + std::to_string(::getuid());
  const std::string in = t / "root/vol", out = t / "other/vol";
  // The mount points have to exist before the file systems are mounted on them.
  std::filesystem::create_directories(in);
  std::filesystem::create_directories(out);
  // The function runs while both volumes are mounted and gives its findings back as text. Its
  // failures are returned as text too, and then do not match the expected answer.
  const std::string answer = test::run_with_mounts(
      {{"tmpfs", in, "tmpfs"}, {"tmpfs", out, "tmpfs"}}, [&]() -> std::string {
        for (const std::string& vol : {in, out}) {
          // Created inside the function because a mount hides whatever its folder held before.
          // Both volumes get the same two folders, so only their place relative to the root can
          // make a difference.
          std::filesystem::create_directories(vol + "/" + own);
          std::filesystem::create_directories(vol + "/.Trash");
        }
        Context ctx = new_context();
        if (mv_options_add_root(ctx.get(), (t / "root").c_str()) != 0) return "root refused";
        ScanConfig config;
        if (build_scan_config(*ctx, &config) != Error::None) return "config failed";
        std::string text;
        for (const std::string& p : config.trash_folders) {
          // The machine may have Trash folders of its own, so only paths that start with the
          // temporary folder are kept. That prefix is then cut off, leaving for example
          // "/root/vol/.Trash".
          if (p.rfind(t.path(), 0) == 0) text += p.substr(t.path().size()) + "\n";
        }
        return text;
      });
  MV_SKIP_IF_ASKED(answer);
  // The shared folder is listed before the user's own, and nothing from "other/vol" appears.
  EXPECT_EQ(answer, "/root/vol/.Trash\n/root/vol/" + own + "\n");
}

TEST(ScanContext, CancelAndNullContext) {
  Context ctx = new_context();
  // The request is stored in the context's progress block, where progress_cancelled reads it.
  // Cancelling or freeing a null context does nothing.
  mv_options_cancel(ctx.get());
  EXPECT_TRUE(progress_cancelled(&ctx->progress_block));
  mv_options_cancel(nullptr);
  mv_options_free(nullptr);
}

TEST(ScanContext, RenameAndUnlinkPaths) {
  test::TempDir dir;
  test::write_file(dir / "a", "content");
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);

  EXPECT_EQ(mv_rename_path((dir / "a").c_str(), (dir / "b").c_str()), 0);
  EXPECT_EQ(test::read_file(dir / "b"), "content");
  EXPECT_EQ(mv_unlink_path((dir / "b").c_str()), 0);
  struct stat st;
  // lstat looks at the name itself without following a link, so its failure shows that the entry
  // is gone.
  EXPECT_NE(lstat((dir / "b").c_str(), &st), 0);

  // Cleared first, so that the ENOENT below comes from this unlink and not from the lstat before
  // it, which failed for the same reason.
  errno = 0;
  EXPECT_EQ(mv_unlink_path((dir / "b").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(mv_unlink_path((dir / "folder").c_str()), -1) << "never removes a folder";
  EXPECT_EQ(mv_rename_path((dir / "missing").c_str(), (dir / "c").c_str()), -1);
  // A null path on either side is refused with -1, the same answer as for a missing source.
  EXPECT_EQ(mv_rename_path(nullptr, (dir / "c").c_str()), -1);
  EXPECT_EQ(mv_rename_path((dir / "folder").c_str(), nullptr), -1);
  EXPECT_EQ(mv_unlink_path(nullptr), -1);
  // The folder is still in place after the refused unlink and the rename without a target.
  EXPECT_EQ(lstat((dir / "folder").c_str(), &st), 0);
}

}  // namespace
}  // namespace mv

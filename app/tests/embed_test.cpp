// The generator's table against the fixture interface it was built from.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "webview/assets.h"
#include "webview_test_support.h"

namespace mv::webview {
const EmbeddedAssets& embedded_fixture_assets();
}

namespace {

using mv::webview::EmbeddedAssets;
using mv::webview::EmbeddedFile;

std::string fixture_dir() {
  return mv::test::source_path("app/tests/fixtures/ui");
}

// Tool output ends in a line break, which would otherwise land between the digest and the closing
// quote in openssl_source.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The hash source as a web browser computes it, from an independent tool.
std::string openssl_source(const std::string& file) {
  // The -binary flag makes base64 encode the 32 raw digest bytes; without it the hexadecimal text
  // would be encoded and no hash would match.
  return "'sha256-" +
         trim(mv::test::run_command("openssl dgst -sha256 -binary '" + file + "' | base64")) + "'";
}

// Checks both directions: each file on disk must be found in the table with equal content, and the
// equal counts afterwards show that the table holds nothing extra.
TEST(EmbeddedFiles, EveryFixtureFileRoundTripsWithItsType) {
  const EmbeddedAssets& assets = mv::webview::embedded_fixture_assets();
  size_t on_disk = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fixture_dir())) {
    // The iterator also yields folders, which would spoil the count and have no content to
    // compare.
    if (!entry.is_regular_file()) continue;
    ++on_disk;
    std::string key = "/";
    // Keys are the path below the fixture folder with forward slashes and a leading one, so
    // entry/start.js under _app/immutable becomes "/_app/immutable/entry/start.js".
    key += entry.path().lexically_relative(fixture_dir()).generic_string();
    const EmbeddedFile* file = mv::webview::find_file(assets, key);
    ASSERT_NE(file, nullptr) << key;
    std::optional<std::string> content = mv::webview::decompress(*file);
    // Must stop the test here, since the next check dereferences the optional.
    ASSERT_TRUE(content) << key;
    EXPECT_EQ(*content, mv::test::read_file(entry.path().string())) << key;
  }
  EXPECT_EQ(assets.files.size(), on_disk);

  const struct {
    const char* key;
    const char* type;
  } types[] = {
      {"/index.html", "text/html"},
      {"/favicon.png", "image/png"},
      {"/_app/immutable/entry/start.js", "text/javascript"},
      {"/_app/immutable/assets/app.css", "text/css"},
  };
  for (const auto& t : types) {
    const EmbeddedFile* file = mv::webview::find_file(assets, t.key);
    ASSERT_NE(file, nullptr) << t.key;
    EXPECT_EQ(file->mime_type, t.type) << t.key;
  }
  // Lookup is by exact key: "/index" does not fall back to "/index.html".
  EXPECT_EQ(mv::webview::find_file(assets, "/index"), nullptr);

  // A damaged stream is refused rather than served short.
  EmbeddedFile cut = *mv::webview::find_file(assets, "/index.html");
  // Only the local copy is shortened, so the table entry the other tests read stays whole.
  cut.compressed = cut.compressed.substr(0, cut.compressed.size() / 2);
  EXPECT_FALSE(mv::webview::decompress(cut));
}

TEST(EmbeddedFiles, ScriptHashesMatchTheBrowsersDigest) {
  const EmbeddedAssets& assets = mv::webview::embedded_fixture_assets();
  size_t scripts = 0;
  for (const EmbeddedFile& f : assets.files) {
    // Table paths start with a slash, so they join to the folder without a separator.
    std::string path = fixture_dir() + std::string(f.path);
    if (f.path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(f.script_hash, openssl_source(path)) << f.path;
      // The length follows from the format: 8 characters for the opening quote and "sha256-", 44
      // for 32 bytes in base64, and 1 for the closing quote.
      EXPECT_EQ(f.script_hash.size(), 53u) << f.path;
    } else {
      EXPECT_TRUE(f.script_hash.empty()) << f.path;
    }
  }
  // Keeps the loop from passing without having compared a script.
  EXPECT_EQ(scripts, 2u);
}

TEST(EmbeddedFiles, InlineScriptsAreHashedPerDocument) {
  const EmbeddedAssets& assets = mv::webview::embedded_fixture_assets();
  mv::test::TempDir tmp;
  // The boot script's body: between the last "<script type=\"module\">" and its end tag.
  std::string html = mv::test::read_file(fixture_dir() + "/index.html");
  std::string open_tag = "<script type=\"module\">";
  size_t start = html.rfind(open_tag) + open_tag.size();
  // The digest covers the exact bytes between the tags, line breaks and indentation included, so
  // the body is written out untrimmed.
  mv::test::write_file(tmp / "boot.js", html.substr(start, html.find("</script>", start) - start));
  std::string other = mv::test::read_file(fixture_dir() + "/other.html");
  // 8 is the length of "<script>", which moves the start to the first byte of the body.
  start = other.find("<script>") + 8;
  mv::test::write_file(tmp / "other.js",
                       other.substr(start, other.find("</script>", start) - start));

  const EmbeddedFile* index = mv::webview::find_file(assets, "/index.html");
  ASSERT_NE(index, nullptr);
  // The script with a src attribute and the commented-out one are not inline scripts.
  ASSERT_EQ(index->inline_script_hashes.size(), 1u);
  EXPECT_EQ(index->inline_script_hashes[0], openssl_source(tmp / "boot.js"));
  const EmbeddedFile* other_doc = mv::webview::find_file(assets, "/other.html");
  ASSERT_EQ(other_doc->inline_script_hashes.size(), 1u);
  EXPECT_EQ(other_doc->inline_script_hashes[0], openssl_source(tmp / "other.js"));
  // A script file's own digest is in script_hash; the inline list stays empty for it.
  EXPECT_TRUE(mv::webview::find_file(assets, "/_app/immutable/entry/start.js")
                  ->inline_script_hashes.empty());
}

// Appends to the output rather than replacing it, so a caller that wants one run's text passes an
// empty string.
int run_generator(const std::string& args, std::string* output) {
  const mv::test::ToolRun run = mv::test::run_tool(std::string(MV_EMBED_TOOL) + " " + args);
  *output += run.out;
  return run.status;
}

TEST(EmbedGenerator, RefusesAMissingOrEmptyInterfaceFolder) {
  mv::test::TempDir tmp;
  // The nested folder makes "empty" contain an entry but no file, so a check for mere directory
  // entries would not be enough to refuse it.
  std::filesystem::create_directories(tmp / "empty/sub");
  const struct {
    std::string folder;
    const char* message;
  } cases[] = {
      {tmp / "missing", "does not exist"},
      {tmp / "empty", "holds no files"},
  };
  for (const auto& c : cases) {
    std::string out;
    std::string target = tmp / "table.cpp";
    EXPECT_NE(run_generator("--input " + c.folder + " --output " + target + " --symbol s", &out),
              0);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_NE(out.find(c.folder), std::string::npos) << out;
    // A refused run must not leave a table behind that a later build step could take for a
    // finished one.
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

}  // namespace

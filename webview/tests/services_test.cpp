// The paths service's lexical helpers: bytes in, bytes out, "/" the only separator.
#include "webview/services.h"

#include <gtest/gtest.h>

namespace {

TEST(PathService, Table) {
  // The last three work on the text as given: "/a/./b/../c/" normalizes to "/a/c", yet its dirname
  // keeps "/a/./b/..".
  const struct {
    const char* path;
    const char* normalized;
    const char* dirname;
    const char* basename;
    // Taken from the last dot, so "x.tar.gz" gives ".gz"; a dot that starts the name, as in
    // ".bashrc", begins no extension.
    const char* extname;
  } cases[] = {
      {"/a/b/c.txt", "/a/b/c.txt", "/a/b", "c.txt", ".txt"},
      {"/a/./b/../c/", "/a/c", "/a/./b/..", "c", ""},
      {"/../x", "/x", "/..", "x", ""},
      {"../a//b", "../a/b", "../a/", "b", ""},
      {"a/..", ".", "a", "..", ""},
      {"/", "/", "/", "", ""},
      {".bashrc", ".bashrc", ".", ".bashrc", ""},
      {"x.tar.gz", "x.tar.gz", ".", "x.tar.gz", ".gz"},
      {"/r\xff\xfe/n", "/r\xff\xfe/n", "/r\xff\xfe", "n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mv::webview::normalize_path(c.path), c.normalized) << c.path;
    EXPECT_EQ(mv::webview::path_dirname(c.path), c.dirname) << c.path;
    EXPECT_EQ(mv::webview::path_basename(c.path), c.basename) << c.path;
    EXPECT_EQ(mv::webview::path_extname(c.path), c.extname) << c.path;
  }
  EXPECT_EQ(mv::webview::path_basename("/a/b.txt", ".txt"), "b");
  // A suffix that is the whole name is not removed, so the answer is not empty.
  EXPECT_EQ(mv::webview::path_basename("/a/.txt", ".txt"), ".txt");
}

}  // namespace

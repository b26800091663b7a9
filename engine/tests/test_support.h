// Shared fixtures for engine tests. Every test binary runs inside a sandbox folder made by
// mkdtemp: HOME, XDG_DATA_HOME, XDG_CACHE_HOME, TMPDIR and MV_TEST_SANDBOX point into it
// before any test starts, so no test can reach real user data.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace mv::test {

// The sandbox folder of this test process.
const std::string& sandbox_dir();

// Sets (or, with null, removes) an environment variable until the object dies, then puts the
// old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder inside the sandbox, removed with its content when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(std::string_view relative) const;

 private:
  std::string path_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::string& path, std::string_view content);
// Folders of 200-byte names below `base` until the path is at least `bytes` long; answers the
// deepest. Such a path is longer than one system call takes, so fill it with write_deep_file.
std::string make_deep_folder(const std::string& base, size_t bytes);
// Writes `content` to a new file at a path of any length whose folder exists.
void write_deep_file(const std::string& path, std::string_view content);
// Sets both times of `path` itself (a link, not its target) to `seconds`; fails the test if
// refused.
void set_mtime(const std::string& path, int64_t seconds);
// A symbolic link at `path` to `target`; a fifo at `path`. Fail the test if refused.
void make_link(const std::string& target, const std::string& path);
void make_fifo(const std::string& path);
// Something is at `path`, a dangling link included (links are not followed).
bool lexists(const std::string& path);
// Creates a sparse file of `size` bytes (all holes).
void make_sparse_file(const std::string& path, uint64_t size);
// Writes `data` at `offset` into an existing file without changing its other bytes.
void write_at(const std::string& path, uint64_t offset, std::string_view data);
std::string read_file(const std::string& path);
// Runs a shell command line and returns its standard output; fails the test on a non-zero exit.
std::string run_command(const std::string& command_line);
// A shell command's exit status (-1 when it did not exit) and its standard output followed by
// its standard error, for tests of a tool's failures.
struct ToolRun {
  int status;
  std::string out;
};
ToolRun run_tool(const std::string& command_line);
// `text` as one shell word.
std::string shell_quoted(std::string_view text);
// `relative` inside the source tree (MV_SOURCE_DIR) or the build tree (MV_BUILD_DIR).
std::string source_path(std::string_view relative);
std::string build_path(std::string_view relative);
// True when an external program is on PATH.
bool have_program(const std::string& name);
// Runs `body` in a forked child and returns what it wrote; an answer starting with "SKIP:" is
// the child's way to ask for a skip (see MV_SKIP_IF_ASKED).
std::string run_in_child(const std::function<std::string()>& body);
// Skips the current test when a child's answer asks for it.
#define MV_SKIP_IF_ASKED(out)                                \
  do {                                                       \
    if ((out).rfind("SKIP:", 0) == 0) GTEST_SKIP() << (out); \
  } while (0)
// In a child: drops to uid and gid 65534 (CI runs as root, which no permission stops).
bool drop_privileges_to_nobody();
// Opens the folders from the sandbox down to `path` to other users, so a child that dropped
// privileges can reach a fixture.
void let_nobody_reach(const std::string& path);
// run_in_child as user and group 65534, with the folders from the sandbox down to `folder`
// opened to everyone first. Answers "SKIP: ..." when privileges cannot be dropped.
std::string as_nobody(const std::string& folder, const std::function<std::string()>& body);
// Runs `body` in a child with a mount namespace of its own; `mounts` are (source, target, type)
// triples, an empty type meaning a bind mount. Answers "SKIP: ..." where mounting is refused.
std::string run_with_mounts(const std::vector<std::array<std::string, 3>>& mounts,
                            const std::function<std::string()>& body);

// Mounts a tmpfs at `target` from a second thread, as a mount made while a job runs is: "" when
// it is mounted, else "SKIP: ..." with the reason.
std::string mount_tmpfs_from_other_thread(const std::string& target);

// File descriptors open in this process (entries of /proc/self/fd), to check none leaks.
size_t open_fd_count();

// The CPU time this process has used, all threads together. A bound on it catches work that
// runs away without failing because a loaded machine kept the test waiting for a core.
std::chrono::nanoseconds process_cpu_time();

// Makes every write of this process past `bytes` of a file fail, as on a full disk, with an
// error rather than a signal: for a child process. False when the limit cannot be set.
bool limit_file_size(uint64_t bytes);

// A temporary folder with a folder "real" holding a file, and a link "link" to it; base_ is
// the temporary folder's own canonical form.
class CanonicalPathsFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  TempDir dir_;
  std::string base_;
};

}  // namespace mv::test

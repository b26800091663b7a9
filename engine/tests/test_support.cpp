#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace mv::test {
namespace {

std::string make_sandbox() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/morvast-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  for (const char* sub : {"/home", "/data", "/cache", "/tmp"}) mkdir((tmpl + sub).c_str(), 0700);
  setenv("HOME", (tmpl + "/home").c_str(), 1);
  setenv("XDG_DATA_HOME", (tmpl + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (tmpl + "/cache").c_str(), 1);
  setenv("TMPDIR", (tmpl + "/tmp").c_str(), 1);
  setenv("MV_TEST_SANDBOX", tmpl.c_str(), 1);
  setenv("MV_SOURCE_DIR", MV_SOURCE_DIR_DEFAULT, 0);
  setenv("MV_BUILD_DIR", MV_BUILD_DIR_DEFAULT, 0);
  return tmpl;
}

// Made before main() runs, so no test can see the real environment.
const std::string g_sandbox = make_sandbox();

// Removed at exit by the process that made it, also when CTest only lists the tests; forked
// children (privilege drops, death tests) share the folder and must leave it alone.
const pid_t g_sandbox_owner = getpid();
[[maybe_unused]] const int g_cleanup_registered = std::atexit([] {
  if (getpid() != g_sandbox_owner) return;
  std::error_code ec;
  std::filesystem::remove_all(g_sandbox, ec);
});

std::atomic<int> g_counter{0};

}  // namespace

const std::string& sandbox_dir() { return g_sandbox; }

TempDir::TempDir() {
  path_ = g_sandbox + "/t" + std::to_string(getpid()) + "-" + std::to_string(g_counter++);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders made unreadable by a test must not block the clean-up.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

void write_file(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void make_sparse_file(const std::string& path, uint64_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot make sparse file " + path);
  }
  ::close(fd);
}

void write_at(const std::string& path, uint64_t offset, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) ==
                           static_cast<ssize_t>(data.size());
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("cannot write into " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string run_command(const std::string& command_line) {
  FILE* pipe = ::popen(command_line.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command_line);
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command_line;
  return out;
}

bool have_program(const std::string& name) {
  std::string cmd = "command -v " + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

size_t open_fd_count() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

void CanonicalPathsFixture::SetUp() {
  write_file(dir_ / "real/file", "x");
  ASSERT_EQ(symlink((dir_ / "real").c_str(), (dir_ / "link").c_str()), 0);
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(dir_.path().c_str(), resolved), nullptr);
  base_ = resolved;
}

}  // namespace mv::test

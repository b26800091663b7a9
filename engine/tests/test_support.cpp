/*
 * Gives tests a private sandbox folder and helpers for files, programs, privileges, mounts and
 * resource limits. The sandbox is built during static initialisation, and the environment is
 * pointed into it; temporary folders are then created below it and removed by their destructors.
 * Helpers that change process-wide state for good are meant to run inside a forked child, whose
 * result comes back to the parent as a string through a pipe. Where the system refuses something
 * such a child needs, the string starts with "SKIP:" instead of failing the test.
 */
#include "test_support.h"

#include <dirent.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace mv::test {
namespace {

std::string make_sandbox() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/morvast-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so tmpl holds the real folder name from here
  // on. No test framework is running yet, hence abort rather than an assertion.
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
  // Overwrite flag 0 keeps a value the caller already exported; the compiled-in default only fills
  // a gap.
  setenv("MV_SOURCE_DIR", MV_SOURCE_DIR_DEFAULT, 0);
  setenv("MV_BUILD_DIR", MV_BUILD_DIR_DEFAULT, 0);
  return tmpl;
}

// Made before main() runs, so no test can see the real environment.
const std::string g_sandbox = make_sandbox();

// Removed at exit by the process that made it, also when CTest only lists the tests; forked
// children (privilege drops, death tests) share the folder and must leave it alone.
const pid_t g_sandbox_owner = getpid();
// Registered after g_sandbox is constructed, so the handler runs before that string is destroyed
// and can still read it.
[[maybe_unused]] const int g_cleanup_registered = std::atexit([] {
  if (getpid() != g_sandbox_owner) return;
  std::error_code ec;
  std::filesystem::remove_all(g_sandbox, ec);
});

std::atomic<int> g_counter{0};

}  // namespace

const std::string& sandbox_dir() { return g_sandbox; }

// A null value unsets the variable. old_ stays empty when the variable did not exist, which lets
// the destructor tell "unset" from "set to an empty string". Overlapping scopes for one name must
// end in reverse order.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

TempDir::TempDir() {
  // The pid keeps names apart after a fork, when parent and child hold equal counters: with the
  // counter at 3, processes 70 and 71 get t70-3 and t71-3.
  path_ = g_sandbox + "/t" + std::to_string(getpid()) + "-" + std::to_string(g_counter++);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error code overloads keep a failed clean-up from throwing out of the destructor.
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

namespace {

// The folder `path` (absolute, of any length), opened one name at a time.
int open_folder_by_names(const std::string& path) {
  // A single system call rejects paths of PATH_MAX bytes or more, so each step passes just one
  // name relative to the previous folder. O_PATH handles suffice as starting points for openat and
  // mkdirat.
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::stringstream names(path);
  for (std::string name; fd >= 0 && std::getline(names, name, '/');) {
    if (name.empty()) continue;
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) throw std::runtime_error("cannot open " + path.substr(0, 200) + "...");
  return fd;
}

}  // namespace

// Appends 200-letter folders until the path has at least the requested bytes, each level adding
// 201 with its slash. From a 20-byte base, a request for 5000 takes 25 levels and returns a path
// of 5045 bytes.
std::string make_deep_folder(const std::string& base, size_t bytes) {
  const std::string name(200, 'd');
  if (base.size() < PATH_MAX) std::filesystem::create_directories(base);  // else it exists
  int fd = open_folder_by_names(base);
  std::string path = base;
  while (path.size() < bytes) {
    // An existing level is reused, so calling again with the same base works. Any other error
    // leaves the path too short, which the check after the loop turns into an exception.
    if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) break;
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (fd < 0) break;
    path += "/" + name;
  }
  if (fd < 0 || path.size() < bytes) throw std::runtime_error("cannot make a deep folder");
  ::close(fd);
  return path;
}

// The path must be absolute and its folder must exist already; only the last name is created,
// relative to the opened folder.
void write_deep_file(const std::string& path, std::string_view content) {
  const size_t slash = path.rfind('/');
  const int folder = open_folder_by_names(path.substr(0, slash));
  const int fd = ::openat(folder, path.c_str() + slash + 1, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC,
                          0644);
  ::close(folder);
  bool ok = fd >= 0;
  // write may accept fewer bytes than asked, so the loop resumes at done. Empty content skips it
  // and leaves an empty file.
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    ok = n > 0;
    done += ok ? static_cast<size_t>(n) : 0;
  }
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("cannot write a deep file");
}

void set_mtime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // Sets the time on a symlink itself, not its target. A failed ASSERT returns from this helper
  // only; the calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void make_link(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

void make_fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }

bool lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// ftruncate sets the length without writing data, so huge sizes cost little disk space where the
// file system supports holes; the content reads as zeros.
void make_sparse_file(const std::string& path, uint64_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot make sparse file " + path);
  }
  ::close(fd);
}

// Without O_CREAT or O_TRUNC, the file must already exist and bytes outside the written range are
// kept.
void write_at(const std::string& path, uint64_t offset, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) ==
                           static_cast<ssize_t>(data.size());
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("cannot write into " + path);
}

// A file that cannot be opened yields an empty string, not an error.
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
  // A non-zero exit marks the test as failed but still returns the output. Use run_tool when the
  // exit code itself is under test.
  EXPECT_EQ(status, 0) << command_line;
  return out;
}

// Output is all of stdout followed by all of stderr, not interleaved as printed. The exit code is
// -1 if the shell did not exit normally. The redirections bind to the last command in the line.
ToolRun run_tool(const std::string& command_line) {
  TempDir dir;
  const std::string command = command_line + " >" + shell_quoted(dir / "out") + " 2>" +
                              shell_quoted(dir / "err");
  const int status = std::system(command.c_str());
  return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                 read_file(dir / "out") + read_file(dir / "err")};
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
  // added and the string reopened: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

namespace {

std::string tree_path(const char* variable, std::string_view relative) {
  const char* tree = std::getenv(variable);
  EXPECT_NE(tree, nullptr) << variable << " names the tree (the sandbox sets a default)";
  return std::string(tree != nullptr ? tree : "") + "/" + std::string(relative);
}

}  // namespace

std::string source_path(std::string_view relative) { return tree_path("MV_SOURCE_DIR", relative); }
std::string build_path(std::string_view relative) { return tree_path("MV_BUILD_DIR", relative); }

bool have_program(const std::string& name) {
  std::string cmd = "command -v " + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Assertions failing inside body are recorded only in the child's memory, so body must report
// through its returned string. The child leaves with _exit, which skips exit handlers and static
// destructors inherited from the parent.
std::string run_in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = body();
    const ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its write end, otherwise read would never see end of file. Reading comes
  // before waitpid because a child blocked on a full pipe would never exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

bool drop_privileges_to_nobody() {
  // Groups go first, since changing the user id gives up the right to change them. Setting real,
  // effective and saved ids leaves no way back, so call this in a child.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
         ::setresuid(65534, 65534, 65534) == 0;
}

void let_nobody_reach(const std::string& path) {
  // Walks upwards and stops above the sandbox by comparing lengths: for a 24-byte sandbox and a
  // 29-byte folder in it, both are opened up, while the shorter parent is left alone. The path
  // must lie inside the sandbox.
  for (std::filesystem::path p = path; p.string().size() >= sandbox_dir().size();
       p = p.parent_path())
    ::chmod(p.c_str(), 0755);
}

std::string as_nobody(const std::string& folder, const std::function<std::string()>& body) {
  if (::geteuid() != 0) return "SKIP: needs root to drop to uid 65534";
  let_nobody_reach(folder);
  return run_in_child([&]() -> std::string {
    if (!drop_privileges_to_nobody()) return "SKIP: cannot drop privileges";
    if (::access(folder.c_str(), R_OK | X_OK) != 0) return "SKIP: fixture not reachable as 65534";
    return body();
  });
}

std::string run_with_mounts(const std::vector<std::array<std::string, 3>>& mounts,
                            const std::function<std::string()>& body) {
  return run_in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0)
      return "SKIP: unshare(CLONE_NEWNS): " + std::string(strerror(errno));
    // A new namespace may inherit shared propagation; making it private first keeps the mounts
    // below from appearing outside the child. They vanish with the namespace when the child exits.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "SKIP: cannot make mounts private: " + std::string(strerror(errno));
    for (const auto& m : mounts) {
      // Each entry is source, target and file system type; an empty type asks for a bind mount.
      const bool bind = m[2].empty();
      if (::mount(m[0].c_str(), m[1].c_str(), bind ? nullptr : m[2].c_str(), bind ? MS_BIND : 0,
                  nullptr) != 0)
        return "SKIP: mount refused: " + std::string(strerror(errno));
    }
    return body();
  });
}

std::string mount_tmpfs_from_other_thread(const std::string& target) {
  std::string refused;
  std::thread([&] {
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, nullptr) != 0) {
      // errno belongs to the thread, so it is turned into text here. The join makes reading
      // refused afterwards free of races.
      refused = "SKIP: mount refused: " + std::string(strerror(errno));
    }
  }).join();
  return refused;
}

// The count includes "." and ".." and the descriptor opendir itself holds, so three open files
// give 6. Compare two calls rather than using the number alone.
size_t open_fd_count() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

bool limit_file_size(uint64_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, an oversized write fails with EFBIG instead of killing the process. The
  // hard limit drops too, so an unprivileged process cannot raise it again.
  const rlimit limit{bytes, bytes};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

std::chrono::nanoseconds process_cpu_time() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

void CanonicalPathsFixture::SetUp() {
  write_file(dir_ / "real/file", "x");
  ASSERT_EQ(symlink((dir_ / "real").c_str(), (dir_ / "link").c_str()), 0);
  char resolved[PATH_MAX];
  // The temporary folder may itself sit below a symlink, so base_ takes the resolved form for
  // comparing with canonical paths.
  ASSERT_NE(realpath(dir_.path().c_str(), resolved), nullptr);
  base_ = resolved;
}

}  // namespace mv::test

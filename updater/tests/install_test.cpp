// Installing releases: the AppImage replaced beside itself, and packages handed to fake
// privilege programs in MV_TEST_PROGRAM_DIR. Real pkexec, polkit agents, zenity, kdialog, sudo
// and dpkg never run here: every one of them is a shell script that records its arguments,
// input, working folder and the package folder's mode.
#include "updater/install.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "support/fake_host.h"
#include "updater/child_process.h"
#include "updater/install_syscalls.h"
#include "tests/test_support.h"

namespace mv::updater {
namespace {

using mv::test::ScopedEnv;
using mv::test::TempDir;
using test::FakeHost;

std::string elf(size_t size) { return "\x7F" "ELF" + std::string(size - 4, 'x'); }

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

Update update_at(FakeHost& host, const std::string& executable) {
  Update u;
  u.host = &host;
  u.version = "1.0.5";
  u.current_version = "1.0.4";
  u.executable_path = executable;
  u.storage = std::make_shared<UpdaterStorage>();
  return u;
}

std::string text_of(const UpdaterResult<void>& r) { return r.ok() ? "ok" : r.error().text(); }

std::vector<std::string> messages_of(const FakeHost& host, LogLevel level) {
  std::vector<std::string> out;
  for (const auto& r : host.records()) {
    if (r.level == level) {
      EXPECT_EQ(r.target, kInstallTarget);
      out.push_back(r.message);
    }
  }
  return out;
}

TEST(InstallAppImage, ChecksTheBytesFirst) {
  const std::string neither = "the update is neither an AppImage nor a compressed AppImage";
  const struct {
    std::string bytes;
    const char* logged;  // null: accepted
  } cases[] = {
      {elf(52), neither.c_str()},
      {elf(53), nullptr},
      {std::string("\x1F\x8B\x08", 3) + std::string(100, 'z'),
       "the update is a compressed AppImage, which this plugin cannot unpack"},
      {std::string("\x1F\x8B\x00", 3) + std::string(100, 'z'), neither.c_str()},
      {"", neither.c_str()},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string image = dir / "morvast.AppImage";
    mv::test::write_file(image, "old image");
    FakeHost host;
    auto result = install_appimage(update_at(host, image), c.bytes);
    if (c.logged == nullptr) {
      EXPECT_TRUE(result.ok()) << text_of(result);
      EXPECT_EQ(mv::test::read_file(image), c.bytes);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind(), ErrorKind::BadArtifactFormat);
      EXPECT_EQ(messages_of(host, LogLevel::Error), std::vector<std::string>{c.logged});
      EXPECT_EQ(mv::test::read_file(image), "old image");
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"morvast.AppImage"});
  }
}

TEST(InstallAppImage, ReplacesTheImageByARenameKeepingItsMode) {
  TempDir dir;
  const std::string image = dir / "morvast.AppImage";
  mv::test::write_file(image, "old image");
  ASSERT_EQ(::chmod(image.c_str(), 0755), 0);
  const ino_t old_inode = inode_of(image);
  FakeHost host;
  const std::string fresh = elf(4096);
  auto result = install_appimage(update_at(host, image), fresh);
  ASSERT_TRUE(result.ok()) << text_of(result);
  EXPECT_EQ(mv::test::read_file(image), fresh);
  EXPECT_EQ(mode_of(image), 0755u);
  EXPECT_NE(inode_of(image), old_inode);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"morvast.AppImage"});
  EXPECT_EQ(messages_of(host, LogLevel::Debug), std::vector<std::string>{"rewriting AppImage"});
  EXPECT_EQ(messages_of(host, LogLevel::Info),
            std::vector<std::string>{"installed update to " + image});

  // A link at the path is replaced by the image; the file it pointed to is never written.
  const std::string elsewhere = dir / "elsewhere";
  mv::test::write_file(elsewhere, "not ours to write");
  const std::string link = dir / "linked.AppImage";
  mv::test::make_link(elsewhere, link);
  ASSERT_TRUE(install_appimage(update_at(host, link), fresh).ok());
  EXPECT_EQ(mv::test::read_file(elsewhere), "not ours to write");
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(mv::test::read_file(link), fresh);

  auto missing = install_appimage(update_at(host, dir / "missing"), fresh);
  EXPECT_EQ(text_of(missing), "No such file or directory (os error 2)");
}

#ifdef MORVAST_TEST_HOOKS  // replaces the installers' system calls
// Writes fail with ENOSPC after `allowed` bytes.
size_t g_allowed = 0;
ssize_t short_disk_write(int fd, const void* bytes, size_t length) {
  if (length > g_allowed) {
    if (g_allowed == 0) {
      errno = ENOSPC;
      return -1;
    }
    length = g_allowed;
  }
  g_allowed -= length;
  return ::write(fd, bytes, length);
}

TEST(InstallAppImage, AFailedWriteLeavesTheOldImageAndNothingElse) {
  TempDir dir;
  const std::string image = dir / "morvast.AppImage";
  mv::test::write_file(image, "old image bytes");
  InstallSyscalls calls = install_syscalls();
  calls.write = short_disk_write;
  g_allowed = 1000;
  test_set_install_syscalls(&calls);
  FakeHost host;
  auto result = install_appimage(update_at(host, image), elf(5000));
  test_set_install_syscalls(nullptr);
  EXPECT_EQ(text_of(result), "No space left on device (os error 28)");
  EXPECT_EQ(mv::test::read_file(image), "old image bytes");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"morvast.AppImage"});
}
#endif  // MORVAST_TEST_HOOKS

// The fake privilege programs and what they recorded.
class FakePrograms {
 public:
  struct Fake {
    Fake(std::optional<int> exit_status = std::nullopt, std::string printed = "",
         bool is_executable = true, bool reads = true)
        : exit(exit_status), output(std::move(printed)), executable(is_executable),
          reads_input(reads) {}

    std::optional<int> exit;  // none: the program is missing
    std::string output;
    bool executable;
    bool reads_input;
  };

  explicit FakePrograms(const std::string& artifact)
      : programs_(dir_ / "bin"), env_("MV_TEST_PROGRAM_DIR", programs_.c_str()) {
    mv::test::write_file(dir_ / "artifact", artifact);
    ::mkdir(programs_.c_str(), 0755);
  }

  void set(const std::string& name, const Fake& fake, const std::string& log_name = "log") {
    const std::string path = programs_ + "/" + name;
    ::unlink(path.c_str());
    if (!fake.exit) return;
    std::string script = "#!/bin/sh\n{\n  printf '%s' '" + name + "'\n";
    script += "  for a in \"$@\"; do printf '|%s' \"$a\"; f=\"$a\"; done\n";
    script += "  printf '|cwd=%s' \"$(pwd)\"\n";
    script += "  if [ -f \"$f\" ]; then printf '|dir=%s|file=%s' \"$(stat -c %a \"$(dirname "
              "\"$f\")\")\" \"$(stat -c %a \"$f\")\"; cmp -s \"$f\" '" +
              dir_ / "artifact" + "' && printf '|same'; fi\n";
    script += "  printf '\\n'\n} >> '" + dir_ / log_name + "'\n";
    if (name == "sudo") {
      script += fake.reads_input ? "[ \"$1\" = -S ] && cat > '" + dir_ / "input" + "'\n"
                                 : "[ \"$1\" = -S ] && sleep 1\n";
    }
    script += "printf '%s' '" + fake.output + "'\nexit " + std::to_string(*fake.exit) + "\n";
    mv::test::write_file(path, script);
    ::chmod(path.c_str(), fake.executable ? 0755 : 0644);
  }

  std::vector<std::string> log(const std::string& name = "log") const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / name);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string input() const {
    return mv::test::lexists(dir_ / "input") ? mv::test::read_file(dir_ / "input") : "(none)";
  }
  const std::string& programs() const { return programs_; }
  std::string folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string programs_;
  ScopedEnv env_;
};

std::string make_deb(const TempDir& dir) {
  const std::string root = dir / "pkg";
  mv::test::write_file(root + "/DEBIAN/control",
                       "Package: morvast-test\nVersion: 1.0.5\nArchitecture: all\n"
                       "Maintainer: Tests <tests@invalid>\nDescription: test package\n");
  mv::test::write_file(root + "/usr/share/morvast-test/x", "x");
  mv::test::run_command("dpkg-deb --build --root-owner-group " +
                        mv::test::shell_quoted(root) + " " + mv::test::shell_quoted(dir / "p.deb") +
                        " >/dev/null");
  return mv::test::read_file(dir / "p.deb");
}

// Every lw_*_update folder in `folder`.
std::vector<std::string> package_folders(const std::string& folder) {
  std::vector<std::string> out;
  for (const std::string& name : entries(folder)) {
    if (name.rfind("lw_", 0) == 0) out.push_back(name);
  }
  return out;
}

TEST(InstallPackage, WalksThePrivilegeCommandsInOrder) {
  TempDir fixtures;
  const std::string deb = make_deb(fixtures);
  const std::string tmp = std::getenv("TMPDIR");
  using Fake = FakePrograms::Fake;
  const Fake ok{0, "", true, true};
  const Fake fails{1, "", true, true};
  const Fake missing{std::nullopt, "", true, true};
  const struct {
    const char* name;
    std::map<std::string, Fake> fakes;
    std::string result;
    std::vector<std::string> ran;  // program names in order
    std::string input;             // what sudo -S read
    std::string debug;
  } cases[] = {
      {"pkexec succeeds", {{"pkexec", ok}}, "ok", {"pkexec"}, "(none)", "with pkexec"},
      {"pkexec's installer fails", {{"pkexec", fails}, {"zenity", Fake{0, "pw"}}},
       "Failed to install package", {"pkexec"}, "(none)", ""},
      {"refused, zenity answers", {{"pkexec", Fake{126}}, {"zenity", Fake{0, "pw"}}, {"sudo", ok}},
       "ok", {"pkexec", "zenity", "sudo"}, "pw\n", "with a graphical sudo prompt"},
      {"no pkexec nor zenity, kdialog pads",
       {{"pkexec", missing}, {"zenity", missing}, {"kdialog", Fake{0, "  pw \t"}}, {"sudo", ok}},
       "ok", {"kdialog", "sudo"}, "pw\n", "with a graphical sudo prompt"},
      {"both prompts cancelled",
       {{"pkexec", Fake{127}}, {"zenity", fails}, {"kdialog", fails}, {"sudo", fails}},
       "Failed to install package", {"pkexec", "zenity", "kdialog", "sudo"}, "(none)", ""},
      {"sudo -S refuses without reading, plain sudo follows",
       {{"pkexec", Fake{126}}, {"zenity", Fake{0, "pw"}}, {"sudo", Fake{1, "", true, false}}},
       "Failed to install package", {"pkexec", "zenity", "sudo", "sudo"}, "(none)", ""},
      {"sudo cannot be started",
       {{"pkexec", Fake{126}}, {"zenity", Fake{0, "pw"}}, {"sudo", Fake{0, "", false, true}}},
       "Permission denied (os error 13)", {"pkexec", "zenity"}, "(none)", ""},
  };
  for (const auto& c : cases) {
    FakePrograms fakes(deb);
    for (const char* name : {"pkexec", "zenity", "kdialog", "sudo"}) {
      auto found = c.fakes.find(name);
      fakes.set(name, found != c.fakes.end() ? found->second : missing);
    }
    // A sudo first on PATH must never be the one that runs.
    TempDir path_dir;
    mv::test::write_file(path_dir / "sudo", "#!/bin/sh\necho ran > '" + path_dir / "ran" + "'\n");
    ::chmod((path_dir / "sudo").c_str(), 0755);
    ScopedEnv path("PATH", (path_dir.path() + ":" + std::getenv("PATH")).c_str());

    FakeHost host;
    host.bundle = BundleKind::Deb;
    auto result = install_update(update_at(host, fixtures / "morvast"), deb);
    EXPECT_EQ(text_of(result), c.result) << c.name;
    std::vector<std::string> ran;
    for (const std::string& line : fakes.log()) {
      ran.push_back(line.substr(0, line.find('|')));
      // The package file while the fakes ran: in a 0700 folder of its own, 0600, the artifact.
      if (line.find("/package.deb") != std::string::npos) {
        EXPECT_NE(line.find("|dir=700|file=600|same"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(ran, c.ran) << c.name;
    EXPECT_EQ(fakes.input(), c.input) << c.name;
    EXPECT_FALSE(mv::test::lexists(path_dir / "ran")) << c.name;
    EXPECT_TRUE(package_folders(tmp).empty()) << c.name;
    const auto debug = messages_of(host, LogLevel::Debug);
    if (c.debug.empty()) {
      EXPECT_TRUE(debug.empty()) << c.name;
    } else {
      ASSERT_EQ(debug.size(), 1u) << c.name;
      EXPECT_EQ(debug[0].rfind("installed " + tmp + "/lw_deb_update", 0), 0u) << debug[0];
      EXPECT_EQ(debug[0].substr(debug[0].size() - c.debug.size()), c.debug) << c.name;
    }
  }
}

TEST(InstallPackage, SendsExactArgumentsAndThePasswordOnce) {
  TempDir fixtures;
  const std::string deb = make_deb(fixtures);
  FakePrograms fakes(deb);
  fakes.set("pkexec", {126});
  fakes.set("zenity", {0, "pw\n"});
  fakes.set("sudo", {1});
  FakeHost host;
  host.bundle = BundleKind::Deb;
  EXPECT_EQ(text_of(install_update(update_at(host, fixtures / "morvast"), deb)),
            "Failed to install package");
  auto log = fakes.log();
  ASSERT_EQ(log.size(), 4u);
  const std::string dpkg = fakes.programs() + "/dpkg";
  const std::string tmp = std::getenv("TMPDIR");
  auto args_of = [](const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
      fields.push_back(line.substr(start, bar - start));
    }
    fields.push_back(line.substr(start));
    return fields;
  };
  auto pkexec = args_of(log[0]);
  ASSERT_GE(pkexec.size(), 4u);
  EXPECT_EQ(pkexec[1], dpkg);
  EXPECT_EQ(pkexec[2], "-i");
  const std::string file = pkexec[3];
  EXPECT_EQ(file.rfind(tmp + "/lw_deb_update", 0), 0u) << file;
  EXPECT_EQ(file.substr(file.size() - 12), "/package.deb");
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(pkexec[4], std::string("cwd=") + cwd);
  EXPECT_EQ(args_of(log[1]),
            (std::vector<std::string>{"zenity", "--password", "--title=Authentication Required",
                                      "--text=Enter your password to install the update:",
                                      std::string("cwd=") + cwd}));
  auto sudo_s = args_of(log[2]);
  EXPECT_EQ(std::vector<std::string>(sudo_s.begin(), sudo_s.begin() + 10),
            (std::vector<std::string>{"sudo", "-S", "-k", "-p", "", "--", dpkg, "-i", file,
                                      std::string("cwd=") + cwd}));
  auto sudo = args_of(log[3]);
  EXPECT_EQ(std::vector<std::string>(sudo.begin(), sudo.begin() + 5),
            (std::vector<std::string>{"sudo", "--", dpkg, "-i", file}));
  EXPECT_EQ(fakes.input(), "pw\n");
}

#ifdef MORVAST_TEST_HOOKS  // replaces the installers' system calls
// The password write fails as it does when sudo has closed its input.
ssize_t broken_pipe_write(int, const void*, size_t) {
  errno = EPIPE;
  return -1;
}

TEST(InstallPackage, FailsOnAPasswordThatCannotBeWritten) {
  TempDir fixtures;
  const std::string deb = make_deb(fixtures);
  FakePrograms fakes(deb);
  fakes.set("pkexec", {126});
  fakes.set("zenity", {0, "pw"});
  fakes.set("sudo", {0});
  FakeHost host;
  host.bundle = BundleKind::Deb;
  // The package file is written before any child runs, so only the password write meets it.
  static InstallSyscalls calls;
  calls = install_syscalls();
  static int writes = 0;
  writes = 0;
  calls.write = [](int fd, const void* b, size_t n) -> ssize_t {
    return ++writes == 1 ? ::write(fd, b, n) : broken_pipe_write(fd, b, n);
  };
  test_set_install_syscalls(&calls);
  auto result = install_update(update_at(host, fixtures / "morvast"), deb);
  test_set_install_syscalls(nullptr);
  EXPECT_EQ(text_of(result), "Broken pipe (os error 32)");
  EXPECT_TRUE(package_folders(std::getenv("TMPDIR")).empty());
}
#endif  // MORVAST_TEST_HOOKS

TEST(InstallPackage, PicksTheNextFolderWhenTheTemporaryOneIsUnusable) {
  TempDir fixtures;
  const std::string deb = make_deb(fixtures);
  FakePrograms fakes(deb);
  fakes.set("pkexec", {0});
  const std::string plain_file = fixtures / "not-a-folder";
  mv::test::write_file(plain_file, "");
  ScopedEnv tmpdir("TMPDIR", plain_file.c_str());
  const std::string cache = std::getenv("XDG_CACHE_HOME");
  ::mkdir(cache.c_str(), 0700);
  const std::string home_cache = std::string(std::getenv("HOME")) + "/.cache";
  ::mkdir(std::getenv("HOME"), 0700);
  ::mkdir(home_cache.c_str(), 0700);
  const struct {
    const char* xdg_cache;
    std::string folder;
  } cases[] = {
      {cache.c_str(), cache},
      {"relative/cache", home_cache},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg_cache);
    FakeHost host;
    host.bundle = BundleKind::Deb;
    ASSERT_TRUE(install_update(update_at(host, fixtures / "morvast"), deb).ok());
    const std::string line = fakes.log().back();
    EXPECT_NE(line.find("|" + c.folder + "/lw_deb_update"), std::string::npos) << line;
    EXPECT_TRUE(package_folders(c.folder).empty());
  }
}

TEST(InstallPackage, ChecksTheArtifactForItsKind) {
  TempDir fixtures;
  const std::string deb = make_deb(fixtures);
  const std::string lead = "\xED\xAB\xEE\xDB";
  const struct {
    BundleKind kind;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {BundleKind::Deb, deb, true},
      {BundleKind::Deb, "!<arch>\ncontrol.tar.gz   0           0     0     100644  0         `\n",
       false},
      {BundleKind::Deb, "!<arch>\ndebian-binar", false},
      {BundleKind::Deb, std::string("\x1F\x8B\x08", 3) + deb, false},
      {BundleKind::Rpm, lead + std::string(92, 'r'), false},
      {BundleKind::Rpm, lead + std::string(93, 'r'), true},
      {BundleKind::Rpm, std::string(97, 'r'), false},
  };
  for (const auto& c : cases) {
    FakePrograms fakes(c.bytes);
    fakes.set("pkexec", {0});
    FakeHost host;
    host.bundle = c.kind;
    const char* kind = c.kind == BundleKind::Deb ? "deb" : "rpm";
    auto result = install_update(update_at(host, fixtures / "morvast"), c.bytes);
    if (c.accepted) {
      EXPECT_TRUE(result.ok()) << kind << " " << c.bytes.size() << ": " << text_of(result);
      ASSERT_EQ(fakes.log().size(), 1u);
      const std::string tool = fakes.programs() + (c.kind == BundleKind::Deb ? "/dpkg|-i|" : "/rpm|-U|");
      EXPECT_NE(fakes.log()[0].find(tool), std::string::npos) << fakes.log()[0];
      EXPECT_NE(fakes.log()[0].find(std::string("/package.") + kind + "|"), std::string::npos);
    } else {
      EXPECT_EQ(text_of(result), "invalid updater binary format") << kind << c.bytes.size();
      EXPECT_EQ(messages_of(host, LogLevel::Warn),
                std::vector<std::string>{std::string("the update is not a valid ") + kind +
                                         " package"});
      EXPECT_TRUE(fakes.log().empty());
    }
  }
}

TEST(ChildProcess, AWriteToAChildThatEndedIsEpipeAndTheProcessLivesOn) {
  auto child = ChildProcess::start({{"/bin/sh", "-c", "exec <&-; exit 0"}, ChildInput::Pipe, false});
  ASSERT_TRUE(child.ok()) << child.error().text();
  // More than a pipe holds: if the child has not closed its end yet, the write waits for it.
  auto written = child->write_input(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text(), "Broken pipe (os error 32)");
  auto exit = child->wait();
  ASSERT_TRUE(exit.ok());
  EXPECT_TRUE(exit->exited);

  // Both outputs drained together: neither pipe fills and blocks the child.
  auto loud = ChildProcess::start(
      {{"/bin/sh", "-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; exit 3"},
       ChildInput::Null, true});
  ASSERT_TRUE(loud.ok());
  auto done = loud->wait();
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(done->status, 3);
  EXPECT_EQ(done->output.size(), 1u << 20);
  EXPECT_EQ(done->error.size(), 1u << 20);

  auto missing = ChildProcess::start({{"/nonexistent/program"}, ChildInput::Null, false});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mv::updater

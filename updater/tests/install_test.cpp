// Installing releases: the AppImage replaced beside itself, and packages handed to fake
// privilege programs in MV_TEST_PROGRAM_DIR. Real pkexec, polkit agents, zenity, kdialog, sudo
// and dpkg never run here: every one of them is a shell script that records its arguments,
// input, working folder and the package folder's mode.
#include "updater/install.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <map>
#include <utility>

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

#ifdef MORVAST_TEST_HOOKS  // stand-in privilege programs are found in test builds only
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
    // sudo: the status of "sudo -n -- true", 0 where sudo asks no password.
    int no_password = 1;
    // pkexec and sudo: go on as root would, running the privileged command; `swaps` first
    // replaces the package file, as another process of the user could after the prompt.
    bool runs = false;
    bool swaps = false;
    // pkexec: puts a 3 GiB sparse file in the package's place, then runs the privileged
    // command where it may write no byte to any file, its error output kept in "mode-error".
    bool swaps_sparse = false;
    // Sends this signal ("TERM" and so on) once it has recorded its arguments: dpkg to its
    // parent, root's install mode, and a second later records in "after-kill" whether its
    // package file is still there; pkexec and sudo to themselves.
    std::string kills;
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
    // dpkg under bash: dash clears the signal mask it was started with, which dpkg keeps.
    std::string script = std::string(name == "dpkg" ? "#!/bin/bash" : "#!/bin/sh") +
                         "\n{\n  printf '%s' '" + name + "'\n";
    script += "  for a in \"$@\"; do printf '|%s' \"$a\"; f=\"$a\"; done\n";
    script += "  printf '|cwd=%s' \"$(pwd)\"\n";
    script += "  if [ -f \"$f\" ]; then printf '|dir=%s|file=%s' \"$(stat -c %a \"$(dirname "
              "\"$f\")\")\" \"$(stat -c %a \"$f\")\"; cmp -s \"$f\" '" +
              dir_ / "artifact" + "' && printf '|same'; fi\n";
    script += "  printf '\\n'\n} >> '" + dir_ / log_name + "'\n";
    if (name == "sudo") {
      script += "[ \"$1\" = -n ] && [ \"${3##*/}\" = true ] && exit " +
                std::to_string(fake.no_password) + "\n";
      script += fake.reads_input ? "[ \"$1\" = -S ] && cat > '" + dir_ / "input" + "'\n"
                                 : "[ \"$1\" = -S ] && sleep 1\n";
    }
    if (name == "dpkg") {
      // What the installer got as its input: a pipe's content, or that it was none.
      script += "if [ -p /dev/stdin ]; then cat > '" + dir_ / "dpkg-input" +
                "'; else printf 'no pipe' > '" + dir_ / "dpkg-input" + "'; fi\n";
      // The signals it was started ignoring, as a number (bit n-1 for signal n).
      script += "while read -r k v; do [ \"$k\" = SigIgn: ] && i=$v; done < /proc/$$/status\n";
      script += "printf %s $((0x$i)) > '" + dir_ / "dpkg-ignored" + "'\n";
    }
    if (fake.swaps) script += "printf 'another package' > \"$f\"\n";
    if (!fake.kills.empty()) {
      script += "kill -" + fake.kills + (name == "dpkg" ? " $PPID" : " $$") + "; sleep 1\n";
      // dpkg opens the package more than once: its copy must outlive the signal.
      if (name == "dpkg") {
        script += "if [ -f \"$f\" ]; then r=kept; else r=gone; fi; printf %s $r > '" +
                  dir_ / "after-kill" + "'\n";
        // The signals it was started with blocked: none, or a Ctrl-C could not stop it. Read
        // by a builtin: bash blocks SIGINT for a while around a child.
        script += "while read -r k v; do [ \"$k\" = SigBlk: ] && m=$v; done < /proc/$$/status\n";
        script += "printf %s $((0x$m)) > '" + dir_ / "dpkg-blocked" + "'\n";
      }
    }
    if (fake.swaps_sparse) {
      // Through a pipe: with no file size allowed, even a redirect to a file would fail.
      script += "rm -f \"$f\"; truncate -s 3G \"$f\"\n";
      script += "out=$( (trap '' XFSZ; ulimit -f 0; exec \"$@\") 2>&1 ); status=$?\n";
      script += "printf '%s' \"$out\" > '" + dir_ / "mode-error" + "'; exit $status\n";
    }
    if (fake.runs) {
      if (name == "sudo") script += "while [ \"$1\" != -- ]; do shift; done; shift\n";
      script += "exec \"$@\"\n";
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
  std::string input(const std::string& name = "input") const {
    return mv::test::lexists(dir_ / name) ? mv::test::read_file(dir_ / name) : "(none)";
  }
  const std::string& programs() const { return programs_; }
  std::string folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string programs_;
  ScopedEnv env_;
};

// The running test binary: the program whose install mode root runs.
std::string self_executable() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  EXPECT_GT(n, 0);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string sha256_of(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  for (unsigned char b : digest) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 0xF];
  }
  return hex;
}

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

// install_update of `deb` for a program shipped as a Debian package, whose install mode is this
// test binary's: the result's text.
std::string install_deb(const TempDir& fixtures, const std::string& deb) {
  FakeHost host;
  host.bundle = BundleKind::Deb;
  host.executable = self_executable();
  return text_of(install_update(update_at(host, fixtures / "morvast"), deb));
}

// The names of the fake programs that ran, in order.
std::vector<std::string> programs_run(const FakePrograms& fakes) {
  std::vector<std::string> ran;
  for (const std::string& line : fakes.log()) ran.push_back(line.substr(0, line.find('|')));
  return ran;
}

// Neither the user's package folder nor root's copy remains in `tmp`.
void expect_nothing_left(const std::string& tmp, const std::string& label) {
  for (const std::string& name : entries(tmp)) {
    EXPECT_FALSE(name.starts_with("lw_")) << label << ": " << name;
  }
}

TEST(InstallPackage, WalksThePrivilegeCommandsInOrder) {
  TempDir fixtures;
  const std::string deb = make_deb(fixtures);
  const std::string tmp = std::getenv("TMPDIR");
  using Fake = FakePrograms::Fake;
  const Fake ok{0, "", true, true};
  const Fake fails{1, "", true, true};
  const Fake missing{std::nullopt, "", true, true};
  Fake nopasswd{0};
  nopasswd.no_password = 0;
  Fake nopasswd_fails{1};
  nopasswd_fails.no_password = 0;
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
      // Each sudo below first asks "sudo -n -- true", which fails where a password is needed.
      {"refused, zenity answers", {{"pkexec", Fake{126}}, {"zenity", Fake{0, "pw"}}, {"sudo", ok}},
       "ok", {"pkexec", "sudo", "zenity", "sudo"}, "pw\n", "with a graphical sudo prompt"},
      {"no pkexec nor zenity, kdialog pads",
       {{"pkexec", missing}, {"zenity", missing}, {"kdialog", Fake{0, "  pw \t"}}, {"sudo", ok}},
       "ok", {"sudo", "kdialog", "sudo"}, "pw\n", "with a graphical sudo prompt"},
      {"both prompts cancelled",
       {{"pkexec", Fake{127}}, {"zenity", fails}, {"kdialog", fails}, {"sudo", fails}},
       "Failed to install package", {"pkexec", "sudo", "zenity", "kdialog", "sudo"}, "(none)", ""},
      {"sudo -S refuses without reading, plain sudo follows",
       {{"pkexec", Fake{126}}, {"zenity", Fake{0, "pw"}}, {"sudo", Fake{1, "", true, false}}},
       "Failed to install package", {"pkexec", "sudo", "zenity", "sudo", "sudo"}, "(none)", ""},
      {"sudo cannot be started",
       {{"pkexec", Fake{126}}, {"zenity", Fake{0, "pw"}}, {"sudo", Fake{0, "", false, true}}},
       "Permission denied (os error 13)", {"pkexec", "zenity"}, "(none)", ""},
      // Where sudo asks no password, none is asked for: the installer runs under sudo -n.
      {"sudo needs no password",
       {{"pkexec", Fake{126}}, {"zenity", Fake{0, "pw"}}, {"sudo", nopasswd}}, "ok",
       {"pkexec", "sudo", "sudo"}, "(none)", "with sudo"},
      {"sudo needs no password, the installer fails",
       {{"pkexec", Fake{126}}, {"zenity", Fake{0, "pw"}}, {"sudo", nopasswd_fails}},
       "Failed to install package", {"pkexec", "sudo", "sudo"}, "(none)", ""},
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
    host.executable = self_executable();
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
  const std::string self = self_executable();
  host.executable = self;
  EXPECT_EQ(text_of(install_update(update_at(host, fixtures / "morvast"), deb)),
            "Failed to install package");
  auto log = fakes.log();
  ASSERT_EQ(log.size(), 5u);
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
  auto first = [](const std::vector<std::string>& fields, size_t n) {
    return std::vector<std::string>(fields.begin(), fields.begin() + std::min(n, fields.size()));
  };
  // Root runs this program's install mode with the verified bytes' digest, never dpkg itself.
  auto pkexec = args_of(log[0]);
  ASSERT_GE(pkexec.size(), 8u);
  const std::string file = pkexec[6];
  EXPECT_EQ(file.rfind(tmp + "/lw_deb_update", 0), 0u) << file;
  EXPECT_EQ(file.substr(file.size() - 12), "/package.deb");
  const std::vector<std::string> privileged = {self, "--lw-install-package", "deb",
                                               sha256_of(deb), std::to_string(deb.size()), file};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), privileged.begin(), privileged.end());
    return head;
  };
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(first(pkexec, 7), with({"pkexec"})) << log[0];
  EXPECT_EQ(pkexec[7], std::string("cwd=") + cwd);
  EXPECT_EQ(args_of(log[1]), (std::vector<std::string>{"sudo", "-n", "--",
                                                       fakes.programs() + "/true",
                                                       std::string("cwd=") + cwd}));
  EXPECT_EQ(args_of(log[2]),
            (std::vector<std::string>{"zenity", "--password", "--title=Authentication Required",
                                      "--text=Enter your password to install the update:",
                                      std::string("cwd=") + cwd}));
  EXPECT_EQ(first(args_of(log[3]), 12), with({"sudo", "-S", "-k", "-p", "", "--"}));
  EXPECT_EQ(first(args_of(log[4]), 8), with({"sudo", "--"}));
  EXPECT_EQ(fakes.input(), "pw\n");
}

// Root's side for real, with stand-ins for pkexec and sudo that go on to run the privileged
// command as root would (this test binary's install mode) and a stand-in dpkg.
TEST(InstallPackage, RootInstallsOnlyTheVerifiedBytes) {
  TempDir fixtures;
  const std::string deb = make_deb(fixtures);
  const std::string tmp = std::getenv("TMPDIR");
  using Fake = FakePrograms::Fake;
  Fake runs{0};
  runs.runs = true;
  Fake swaps = runs;
  swaps.swaps = true;
  Fake sudo_unread{1, "", true, false};  // a sudo that asks no password of this command
  sudo_unread.runs = true;
  const struct {
    const char* name;
    Fake pkexec;
    std::optional<Fake> sudo;
    std::string result;
    bool dpkg_ran;
    std::string dpkg_input;
  } cases[] = {
      {"the verified package", runs, std::nullopt, "ok", true, "no pipe"},
      // The package replaced after the prompt: the install mode refuses it.
      {"swapped after the prompt", swaps, std::nullopt, "Failed to install package", false, ""},
      // sudo -S that never reads the password: the installer still never sees it.
      {"sudo leaves the password unread", Fake{126}, sudo_unread, "ok", true, "no pipe"},
  };
  for (const auto& c : cases) {
    FakePrograms fakes(deb);
    fakes.set("pkexec", c.pkexec);
    fakes.set("zenity", {0, "secret"});
    if (c.sudo) fakes.set("sudo", *c.sudo);
    fakes.set("dpkg", {0});
    FakeHost host;
    host.bundle = BundleKind::Deb;
    host.executable = self_executable();
    EXPECT_EQ(text_of(install_update(update_at(host, fixtures / "morvast"), deb)), c.result)
        << c.name;
    std::vector<std::string> dpkg;
    for (const std::string& line : fakes.log()) {
      if (line.starts_with("dpkg|")) dpkg.push_back(line);
    }
    if (c.dpkg_ran) {
      ASSERT_EQ(dpkg.size(), 1u) << c.name;
      // dpkg -i on root's own copy: a 0700 folder of its own, the verified bytes.
      EXPECT_TRUE(dpkg[0].starts_with("dpkg|-i|" + tmp + "/lw_deb_install_")) << dpkg[0];
      EXPECT_NE(dpkg[0].find("/package.deb|cwd="), std::string::npos) << dpkg[0];
      EXPECT_NE(dpkg[0].find("|dir=700|file=600|same"), std::string::npos) << dpkg[0];
      EXPECT_EQ(fakes.input("dpkg-input"), c.dpkg_input) << c.name;
    } else {
      EXPECT_TRUE(dpkg.empty()) << c.name;
    }
    // Neither the user's folder nor root's copy remains.
    for (const std::string& name : entries(tmp)) {
      EXPECT_FALSE(name.starts_with("lw_")) << c.name << ": " << name;
    }
  }
}

// A file swapped in after the prompt that is far larger than the verified package: root
// refuses it by its size, before it has written a byte anywhere.
TEST(InstallPackage, RootRefusesAFileOfAnotherSizeBeforeWritingAnything) {
  TempDir fixtures;
  const std::string deb = make_deb(fixtures);
  const std::string tmp = std::getenv("TMPDIR");
  FakePrograms fakes(deb);
  FakePrograms::Fake sparse{0};
  sparse.swaps_sparse = true;
  fakes.set("pkexec", sparse);
  fakes.set("dpkg", {0});
  FakeHost host;
  host.bundle = BundleKind::Deb;
  host.executable = self_executable();
  EXPECT_EQ(text_of(install_update(update_at(host, fixtures / "morvast"), deb)),
            "Failed to install package");
  const std::string refusal = fakes.input("mode-error");
  EXPECT_TRUE(refusal.starts_with("morvast: the package at " + tmp + "/lw_deb_update"))
      << refusal;
  EXPECT_TRUE(refusal.ends_with(" is not the update that was verified; it was not installed"))
      << refusal;
  ASSERT_EQ(fakes.log().size(), 1u);
  EXPECT_TRUE(fakes.log()[0].starts_with("pkexec|"));
  for (const std::string& name : entries(tmp)) EXPECT_FALSE(name.starts_with("lw_")) << name;
}

// A root install ended by a signal (Ctrl-C in a terminal, a shutdown, a closed terminal) has
// failed; it is never started a second time through sudo, and root's copy goes with it.
TEST(InstallPackage, AnInstallEndedByASignalIsNotStartedAgain) {
  TempDir fixtures;
  const std::string deb = make_deb(fixtures);
  const std::string tmp = std::getenv("TMPDIR");
  using Fake = FakePrograms::Fake;
  Fake killed{0};
  killed.kills = "TERM";
  Fake runs{0};
  runs.runs = true;
  const std::vector<std::string> pkexec_and_dpkg = {"pkexec", "dpkg"};
  const struct {
    const char* name;
    Fake pkexec;
    Fake sudo;
    const char* dpkg_kills;  // the signal root's install mode gets while dpkg runs, or null
    std::vector<std::string> ran;
  } cases[] = {
      {"pkexec killed", killed, Fake{0}, nullptr, {"pkexec"}},
      {"SIGTERM during dpkg", runs, Fake{0}, "TERM", pkexec_and_dpkg},
      {"SIGINT during dpkg", runs, Fake{0}, "INT", pkexec_and_dpkg},
      {"SIGHUP during dpkg", runs, Fake{0}, "HUP", pkexec_and_dpkg},
      // Ctrl-\ in the terminal, and signals nobody sends on purpose: held the same way.
      {"SIGQUIT during dpkg", runs, Fake{0}, "QUIT", pkexec_and_dpkg},
      {"SIGUSR1 during dpkg", runs, Fake{0}, "USR1", pkexec_and_dpkg},
      {"a real-time signal during dpkg", runs, Fake{0}, "RTMIN+2", pkexec_and_dpkg},
      // After the graphical prompt, sudo -S ended by a signal: no plain sudo follows.
      {"sudo -S killed", Fake{126}, killed, nullptr, {"pkexec", "sudo", "zenity", "sudo"}},
  };
  for (const auto& c : cases) {
    FakePrograms fakes(deb);
    fakes.set("pkexec", c.pkexec);
    fakes.set("zenity", {0, "pw"});
    fakes.set("sudo", c.sudo);
    Fake dpkg{0};
    if (c.dpkg_kills != nullptr) dpkg.kills = c.dpkg_kills;
    fakes.set("dpkg", dpkg);
    EXPECT_EQ(install_deb(fixtures, deb), "Failed to install package") << c.name;
    EXPECT_EQ(programs_run(fakes), c.ran) << c.name;
    // The install mode waits for dpkg before it removes the copy, so no other process can put
    // a package of its own under that name while root's installer still reads it.
    if (c.dpkg_kills != nullptr) {
      EXPECT_EQ(fakes.input("after-kill"), "kept") << c.name;
      EXPECT_EQ(fakes.input("dpkg-blocked"), "0") << c.name;
    }
    expect_nothing_left(tmp, c.name);
  }
}

// sudo -S gives 1 for a wrong password, and so did root's install mode for an installer that
// failed or a copy it refused: plain sudo then ran root's install a second time.
TEST(InstallPackage, ARootInstallThatFailedIsNotRunAgain) {
  TempDir fixtures;
  const std::string deb = make_deb(fixtures);
  const std::string tmp = std::getenv("TMPDIR");
  using Fake = FakePrograms::Fake;
  Fake sudo_runs{0};
  sudo_runs.runs = true;
  Fake sudo_swaps = sudo_runs;
  sudo_swaps.swaps = true;
  const std::vector<std::string> once = {"pkexec", "sudo", "zenity", "sudo", "dpkg"};
  const struct {
    const char* name;
    Fake sudo;
    int dpkg_exit;
    std::vector<std::string> ran;
  } cases[] = {
      {"dpkg fails", sudo_runs, 1, once},
      // The statuses pkexec keeps for a refusal, from the installer: root's install did run.
      {"dpkg exits 126", sudo_runs, 126, once},
      {"dpkg exits 127", sudo_runs, 127, once},
      {"the copy is refused", sudo_swaps, 0, {"pkexec", "sudo", "zenity", "sudo"}},
  };
  for (const auto& c : cases) {
    FakePrograms fakes(deb);
    fakes.set("pkexec", {126});
    fakes.set("zenity", {0, "pw"});
    fakes.set("sudo", c.sudo);
    fakes.set("dpkg", {c.dpkg_exit});
    EXPECT_EQ(install_deb(fixtures, deb), "Failed to install package") << c.name;
    EXPECT_EQ(programs_run(fakes), c.ran) << c.name;
    EXPECT_EQ(fakes.input(), "pw\n") << c.name;
    expect_nothing_left(tmp, c.name);
  }
}

// The signal the next write of root's copy raises first, once.
int g_copy_signal = 0;
ssize_t write_after_signal(int fd, const void* bytes, size_t length) {
  if (g_copy_signal != 0) ::raise(std::exchange(g_copy_signal, 0));
  return ::write(fd, bytes, length);
}

void raise_at_copy(int signal) {
  static InstallSyscalls calls;
  calls = install_syscalls();
  calls.write = write_after_signal;
  g_copy_signal = signal;
  test_set_install_syscalls(&calls);
}

// Root's install mode in a child of this process, as pkexec runs it, after `setup`; its wait
// status.
int install_mode_in_child(const std::vector<std::string>& args,
                          const std::function<void()>& setup) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // No core file from the signals that end it.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    setup();
    ::_exit(run_install_mode(static_cast<int>(args.size()), argv.data()));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

// A signal that ends root's install mode while it copies the package takes the copy with it,
// whichever signal it is; one the mode was started ignoring changes nothing.
TEST(InstallPackage, RootsCopyGoesWithASignalDuringTheCopy) {
  TempDir fixtures;
  const std::string deb = make_deb(fixtures);
  mv::test::write_file(fixtures / "package.deb", deb);
  const std::string tmp = std::getenv("TMPDIR");
  const std::vector<std::string> args = {self_executable(), std::string(kInstallModeFlag), "deb",
                                         sha256_of(deb), std::to_string(deb.size()),
                                         fixtures / "package.deb"};
  const struct {
    const char* name;
    std::function<void()> setup;
    int ended_by;  // 0: exited
    int status;
    bool dpkg_ran;
  } cases[] = {
      {"SIGQUIT", [] { raise_at_copy(SIGQUIT); }, SIGQUIT, 0, false},
      {"SIGUSR2", [] { raise_at_copy(SIGUSR2); }, SIGUSR2, 0, false},
      {"SIGALRM", [] { raise_at_copy(SIGALRM); }, SIGALRM, 0, false},
      {"a real-time signal", [] { raise_at_copy(SIGRTMAX); }, SIGRTMAX, 0, false},
      {"a file-size limit",
       [] {
         const rlimit limit{16, 16};
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       SIGXFSZ, 0, false},
      {"SIGQUIT started ignored",
       [] {
         ::signal(SIGQUIT, SIG_IGN);
         raise_at_copy(SIGQUIT);
       },
       0, 0, true},
      // The write fails instead, and the copy is refused.
      {"a file-size limit, SIGXFSZ started ignored", [] { (void)mv::test::limit_file_size(16); },
       0, kInstallModeFailed, false},
  };
  for (const auto& c : cases) {
    FakePrograms fakes(deb);
    fakes.set("dpkg", {0});
    const int status = install_mode_in_child(args, c.setup);
    if (c.ended_by != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.ended_by)
          << c.name << ": status " << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status)
          << c.name << ": status " << status;
    }
    EXPECT_EQ(fakes.log().size(), c.dpkg_ran ? 1u : 0u) << c.name;
    if (c.dpkg_ran) {
      // Still ignored in the installer.
      const uint64_t ignored = std::stoull(fakes.input("dpkg-ignored"));
      EXPECT_NE(ignored & (uint64_t{1} << (SIGQUIT - 1)), 0u) << c.name;
    }
    expect_nothing_left(tmp, c.name);
  }
}

TEST(InstallPackage, TheInstallModeRefusesWhatItDoesNotUnderstand) {
  TempDir dir;
  mv::test::write_file(dir / "p.deb", "bytes");
  const std::string digest = sha256_of("bytes");
  const std::string flag(kInstallModeFlag);
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{flag, "deb", digest, "5"}, 2},
      {{flag, "deb", digest, dir / "p.deb"}, 2},
      {{flag, "tar", digest, "5", dir / "p.deb"}, 2},
      {{flag, "deb", "ABC", "5", dir / "p.deb"}, 2},
      {{flag, "deb", digest, "5", "p.deb"}, 2},
      {{flag, "deb", digest, "", dir / "p.deb"}, 2},
      {{flag, "deb", digest, "+5", dir / "p.deb"}, 2},
      {{flag, "deb", digest, "5x", dir / "p.deb"}, 2},
      {{flag, "deb", digest, "18446744073709551616", dir / "p.deb"}, 2},
      {{flag, "deb", sha256_of("other"), "5", dir / "p.deb"}, kInstallModeFailed},
      {{flag, "deb", digest, "4", dir / "p.deb"}, kInstallModeFailed},
      {{flag, "deb", digest, "6", dir / "p.deb"}, kInstallModeFailed},
      {{flag, "deb", digest, "5", dir / "missing.deb"}, kInstallModeFailed},
      {{flag, "deb", digest, "5", "/dev/zero"}, kInstallModeFailed},
  };
  for (const auto& c : cases) {
    // This binary, started with the flag, is the install mode before its tests could start.
    std::vector<std::string> argv{self_executable()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto child = ChildProcess::start({argv, ChildInput::Null, true});
    ASSERT_TRUE(child.ok());
    auto exit = child->wait();
    ASSERT_TRUE(exit.ok());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->status, c.status) << c.args.size() << " " << c.args.back();
    EXPECT_TRUE(exit->output.empty()) << exit->output;
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"p.deb"});
}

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
      const std::string mode = std::string("|--lw-install-package|") + kind + "|";
      EXPECT_NE(fakes.log()[0].find(mode), std::string::npos) << fakes.log()[0];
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
#endif  // MORVAST_TEST_HOOKS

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

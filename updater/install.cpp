#include "updater/install.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "updater/child_process.h"
#include "updater/install_syscalls.h"
#include "util/format.h"
#include "util/removal.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

extern char** environ;

namespace mv::updater {

namespace {

constexpr int kMaxNameAttempts = 65536;
constexpr std::string_view kPasswordPrompt = "Enter your password to install the update:";

void log(const Update& update, LogLevel level, std::string message) {
  update.host->log(level, kInstallTarget, message);
}

UpdaterError os_error(int number) { return UpdaterError::io_failure(IoError::from_errno(number)); }

// Six of the 62 ASCII letters and digits, from the system's random source.
std::optional<std::string> random_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  while (suffix.size() < 6) {
    unsigned char byte = 0;
    const ssize_t n = getrandom(&byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return std::nullopt;
    // 248 = 4 * 62: bytes above it are drawn again, so each character is equally likely.
    if (byte < 248) suffix += kAlphabet[byte % 62];
  }
  return suffix;
}

// A new name `parent`/`prefix`XXXXXX made by `make`, which answers 0 or an errno value;
// EEXIST draws another name.
UpdaterResult<std::string> new_unique_name(const std::string& parent, std::string_view prefix,
                                           const std::function<int(const std::string&)>& make) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::optional<std::string> suffix = random_suffix();
    if (!suffix) return os_error(errno != 0 ? errno : EIO);
    std::string path = parent + "/" + std::string(prefix) + *suffix;
    const int error = make(path);
    if (error == 0) return path;
    if (error != EEXIST) return os_error(error);
  }
  return UpdaterError::io_failure(IoError::custom("too many temporary files exist"));
}

// A new file that no other user can have made, replaced or linked before us.
UpdaterResult<std::string> create_exclusive_file(const std::string& parent,
                                                 std::string_view prefix, UniqueFd& fd) {
  return new_unique_name(parent, prefix, [&](const std::string& path) {
    const int opened = install_syscalls().open(
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened < 0) return errno;
    fd.reset(opened);
    return 0;
  });
}

// 0, or the errno value of the first call that failed.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = install_syscalls().write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string sha256_hex(std::string_view bytes) {
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[kDigestHexChars];
  return std::string(format_digest_hex(digest, hex));
}

// The folder of `path`: "." for a bare name, none for "/" or an empty path.
std::optional<std::string> parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return path.empty() ? std::nullopt : std::optional<std::string>(".");
  if (path.find_first_not_of('/') == std::string::npos) return std::nullopt;
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The system's temporary folder, the user's cache folder, the executable's folder; relative
// ones taken from the working folder (none when that cannot be read).
std::vector<std::string> candidate_folders(const Update& update) {
  std::vector<std::optional<std::string>> folders;
  const char* tmpdir = std::getenv("TMPDIR");
  folders.emplace_back(tmpdir != nullptr ? tmpdir : "/tmp");
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache != nullptr && cache[0] == '/') {
    folders.emplace_back(cache);
  } else if (home != nullptr) {
    folders.emplace_back(std::string(home) + "/.cache");
  }
  folders.push_back(parent_of(update.executable_path));
  std::vector<std::string> out;
  for (auto& folder : folders) {
    if (!folder) continue;
    if (folder->empty() || (*folder)[0] != '/') {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) continue;
      *folder = std::string(cwd) + "/" + *folder;
    }
    out.push_back(std::move(*folder));
  }
  return out;
}

bool starts_with(std::string_view bytes, std::string_view magic) {
  return bytes.substr(0, magic.size()) == magic;
}

UpdaterResult<void> check_appimage(const Update& update, std::string_view bytes) {
  if (bytes.size() >= 53 && starts_with(bytes, "\x7F" "ELF")) return {};
  if (starts_with(bytes, "\x1F\x8B\x08")) {
    log(update, LogLevel::Error,
        "the update is a compressed AppImage, which this plugin cannot unpack");
  } else {
    log(update, LogLevel::Error, "the update is neither an AppImage nor a compressed AppImage");
  }
  return UpdaterError::bad_artifact_format();
}

UpdaterResult<void> check_package(const Update& update, std::string_view bytes,
                                  std::string_view kind) {
  const bool valid = kind == "deb" ? starts_with(bytes, "!<arch>\ndebian-binary")
                                   : bytes.size() >= 97 && starts_with(bytes, "\xED\xAB\xEE\xDB");
  if (valid) return {};
  log(update, LogLevel::Warn, "the update is not a valid " + std::string(kind) + " package");
  return UpdaterError::bad_artifact_format();
}

// The package file in a folder of its own, mode 0700, and its folder; removed when done.
struct PackageFolder {
  std::string folder;
  std::string file;

  PackageFolder() = default;
  PackageFolder(const PackageFolder&) = delete;
  PackageFolder& operator=(const PackageFolder&) = delete;
  ~PackageFolder() {
    if (!file.empty()) (void)remove_unlink(file.c_str());
    // A folder that cannot be removed is left behind; nothing in it is secret any more.
    if (!folder.empty()) (void)remove_rmdir(folder.c_str());
  }
};

bool write_package(const std::string& candidate, std::string_view bytes, std::string_view kind,
                   PackageFolder& out) {
  UpdaterResult<std::string> folder =
      new_unique_name(candidate, "lw_" + std::string(kind) + "_update",
                      [](const std::string& path) {
                        return install_syscalls().mkdir(path.c_str(), 0700) == 0 ? 0 : errno;
                      });
  if (!folder) return false;
  out.folder = *folder;
  const std::string file = *folder + "/package." + std::string(kind);
  const int opened = install_syscalls().open(
      file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (opened < 0) return false;
  out.file = file;
  UniqueFd fd(opened);
  return write_all(fd.get(), bytes) == 0 && install_syscalls().fsync(fd.get()) == 0 &&
         fd.close_checked() == 0;
}

struct Ran {
  bool started = false;
  bool ended = false;  // the end is known and in `exit`; else the child may still run
  ChildExit exit;
};

// Runs a child to its end, as far as it can be waited for.
Ran run(const ChildSpec& spec) {
  Ran ran;
  UpdaterResult<ChildProcess> child = ChildProcess::start(spec);
  if (!child) return ran;
  ran.started = true;
  UpdaterResult<ChildExit> exit = child->wait();
  if (!exit) return ran;
  ran.ended = true;
  ran.exit = std::move(*exit);
  return ran;
}

void wipe(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The first prompt that exits with 0 gives the password: its output as UTF-8, trimmed.
std::optional<std::string> ask_password(const std::string& programs) {
  const std::vector<std::vector<std::string>> prompts = {
      {programs + "/zenity", "--password", "--title=Authentication Required",
       "--text=" + std::string(kPasswordPrompt)},
      {programs + "/kdialog", "--password", std::string(kPasswordPrompt)},
  };
  for (const auto& argv : prompts) {
    Ran ran = run({argv, ChildInput::Null, /*collect_output=*/true});
    if (!ran.ended || !ran.exit.exited || ran.exit.status != 0) {
      wipe(ran.exit.output);
      continue;
    }
    std::string text;
    append_sanitized_utf8(text, ran.exit.output);
    wipe(ran.exit.output);
    size_t start = 0;
    size_t end = text.size();
    while (start < end && is_space(text[start])) ++start;
    while (end > start && is_space(text[end - 1])) --end;
    std::string password = text.substr(start, end - start);
    wipe(text);
    return password;
  }
  return std::nullopt;
}

}  // namespace

std::string program_dir() {
#ifdef MORVAST_TEST_HOOKS
  const char* dir = std::getenv("MV_TEST_PROGRAM_DIR");
  if (dir == nullptr || std::getenv("MV_TEST_SANDBOX") == nullptr) {
    std::fprintf(stderr, "a package install in a test build needs MV_TEST_PROGRAM_DIR inside "
                         "MV_TEST_SANDBOX; aborting\n");
    std::abort();
  }
  guard_removal_target(dir);
  return dir;
#else
  return "/usr/bin";
#endif
}

UpdaterResult<void> install_update(const Update& update, std::string_view bytes) {
  const std::optional<BundleKind> kind = update.host->bundle_kind();
  if (kind == BundleKind::Deb) return install_package(update, bytes, "deb");
  if (kind == BundleKind::Rpm) return install_package(update, bytes, "rpm");
  return install_appimage(update, bytes);
}

UpdaterResult<void> install_appimage(const Update& update, std::string_view bytes) {
  const std::string& target = update.executable_path;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return os_error(errno);
  if (auto checked = check_appimage(update, bytes); !checked) return checked;
  const std::optional<std::string> folder = parent_of(target);
  if (!folder) return os_error(EINVAL);

  UniqueFd fd;
  UpdaterResult<std::string> temp = create_exclusive_file(*folder, kAppImageTempPrefix, fd);
  if (!temp) return temp.error();
  log(update, LogLevel::Debug, "rewriting AppImage");
  int error = write_all(fd.get(), bytes);
  if (error == 0 && install_syscalls().fchmod(fd.get(), st.st_mode & 07777) != 0) error = errno;
  if (error == 0 && install_syscalls().fsync(fd.get()) != 0) error = errno;
  if (error == 0 && fd.close_checked() != 0) error = errno;
  if (error == 0 && remove_rename(temp->c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    // The old image was never touched; only our own file goes.
    (void)remove_unlink(temp->c_str());
    return os_error(error);
  }
  // The rename is durable only once the folder's entry is on disk.
  const int dir = install_syscalls().open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  UniqueFd dir_fd(dir);
  if (dir < 0 || install_syscalls().fsync(dir) != 0) {
    log(update, LogLevel::Warn,
        "could not flush the folder " + *folder + ": " + IoError::from_errno(errno).text());
  }
  log(update, LogLevel::Info, "installed update to " + target);
  return {};
}

UpdaterResult<void> install_package(const Update& update, std::string_view bytes,
                                    std::string_view kind) {
  if (auto checked = check_package(update, bytes, kind); !checked) return checked;
  const std::string programs = program_dir();
  PackageFolder package;
  bool written = false;
  for (const std::string& candidate : candidate_folders(update)) {
    PackageFolder attempt;
    if (write_package(candidate, bytes, kind, attempt)) {
      std::swap(package.folder, attempt.folder);
      std::swap(package.file, attempt.file);
      written = true;
      break;
    }
  }
  if (!written) return UpdaterError::temp_dir_failed();

  UpdaterResult<std::string> self = update.host->executable_path();
  if (!self) return self.error();
  const std::string& file = package.file;
  // What root runs: this program in its install mode, which installs only bytes of this size
  // and digest, whatever lies at `file` by then.
  const std::vector<std::string> privileged = {*self,
                                               std::string(kInstallModeFlag),
                                               std::string(kind),
                                               sha256_hex(bytes),
                                               std::to_string(bytes.size()),
                                               file};
  auto command = [&](std::vector<std::string> head) {
    head.insert(head.end(), privileged.begin(), privileged.end());
    return head;
  };
  const std::string sudo = programs + "/sudo";
  // The installer under sudo with `input`, asking nothing more: installed, or its failure.
  auto under_sudo = [&](std::vector<std::string> head, ChildInput input) -> UpdaterResult<void> {
    UpdaterResult<ChildProcess> child =
        ChildProcess::start({command(std::move(head)), input, false});
    if (!child) return child.error();
    UpdaterResult<ChildExit> exit = child->wait();
    if (!exit) return exit.error();
    if (exit->exited && exit->status == 0) {
      log(update, LogLevel::Debug, "installed " + file + " with sudo");
      return {};
    }
    return UpdaterError::package_failed();
  };

  // pkexec takes its first argument as the program, so no "--" before it.
  Ran pkexec = run({command({programs + "/pkexec"}), ChildInput::Inherit, false});
  if (pkexec.started) {
    if (pkexec.ended && pkexec.exit.exited && pkexec.exit.status == 0) {
      log(update, LogLevel::Debug, "installed " + file + " with pkexec");
      return {};
    }
    // 126 and 127: authorisation refused or not obtained. Any other status is the installer's
    // own failure as root, and so is an end by a signal (a Ctrl-C, the OOM killer, a
    // shutdown) or one that could not be waited for, after which dpkg may still run: asking
    // again would install a second time.
    if (!pkexec.ended || !pkexec.exit.exited ||
        (pkexec.exit.status != 126 && pkexec.exit.status != 127)) {
      return UpdaterError::package_failed();
    }
  }

  // Where sudo asks no password (a NOPASSWD rule, or a caller that is root), no password is
  // asked for and none is ever written anywhere: the installer runs with its input closed.
  Ran no_password = run({{sudo, "-n", "--", programs + "/true"}, ChildInput::Null, true});
  if (no_password.ended && no_password.exit.exited && no_password.exit.status == 0) {
    return under_sudo({sudo, "-n", "--"}, ChildInput::Null);
  }

  if (std::optional<std::string> password = ask_password(programs)) {
    // -k: ask even with cached credentials, so the password is read by sudo; -p "": no prompt
    // of its own. Should sudo not read it all the same, the install mode closes the pipe
    // before the installer starts.
    UpdaterResult<ChildProcess> child =
        ChildProcess::start({command({sudo, "-S", "-k", "-p", "", "--"}), ChildInput::Pipe, true});
    if (!child) {
      wipe(*password);
      return child.error();
    }
    password->push_back('\n');
    UpdaterResult<void> fed = child->write_input(*password);
    wipe(*password);
    child->close_input();
    UpdaterResult<ChildExit> exit = child->wait();
    if (!fed) return fed.error();
    if (!exit) return exit.error();
    if (exit->exited && exit->status == 0) {
      log(update, LogLevel::Debug, "installed " + file + " with a graphical sudo prompt");
      return {};
    }
    // sudo gives 1 for a wrong password, and root's install mode never does, so only then has
    // nothing run as root. Any other status is the install's own failure, and an end by a
    // signal ended the install itself, as for pkexec: plain sudo would install a second time.
    if (!exit->exited || exit->status != 1) return UpdaterError::package_failed();
  }

  return under_sudo({sudo, "--"}, ChildInput::Inherit);
}

namespace {

// The install mode's side, as root: plain system calls only, no part of the program's state.
static_assert(kInstallModeFailed != 1 && kInstallModeFailed != 126 && kInstallModeFailed != 127,
              "sudo and pkexec keep these for a refused authorisation");
constexpr int kInstallUsage = 2;

int refuse(const std::string& message) {
  std::fprintf(stderr, "morvast: %s\n", message.c_str());
  return kInstallModeFailed;
}

using Sha256 = uint8_t[crypto_hash_sha256_BYTES];

// Beside the errno values (all positive): the package is not of the verified size.
constexpr int kWrongSize = -1;

// Root's copy and its folder, for the handler of the signals that end an install early (a
// Ctrl-C or Ctrl-\ in the terminal, a shutdown, a closed terminal, a file-size or CPU limit, a
// stray kill) while the copy is being made. Once the installer runs the handler never acts: see
// run_installer. SIGKILL cannot be caught; its copy stays, readable by root alone. The faults
// of our own code (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) are left to end it as they do: a
// handler that walks the file system is no use to a corrupted process.
constexpr int kEndingSignals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTRAP,   SIGUSR1, SIGUSR2,
                                  SIGPIPE,   SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
                                  SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
char g_copy[PATH_MAX];
char g_copy_folder[PATH_MAX];
volatile sig_atomic_t g_copy_made = 0;

void remove_copy_and_end(int signal) {
  // Only async-signal-safe calls; the paths were checked before the handler could see them.
  if (g_copy_made != 0) {
    ::unlink(g_copy);
    ::rmdir(g_copy_folder);
  }
  // The handler was reset to the default on entry: the signal ends the process once this
  // returns, so the caller sees an install ended by it.
  ::raise(signal);
}

// Every signal whose default ends the process and that another process or a limit can send:
// the list above and the real-time signals, whose number the C library decides at run time.
sigset_t ending_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kEndingSignals) sigaddset(&set, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
  return set;
}

template <typename F>
void for_each_signal_in(const sigset_t& set, F&& f) {
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&set, s) == 1) f(s);
  }
}

void hold_ending_signals() {
  const sigset_t set = ending_signal_set();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

// The ending signals this process was not started ignoring (as under nohup); those stay
// ignored, here and in the installer.
sigset_t handled_ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for_each_signal_in(ending_signal_set(), [&](int s) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&set, s);
  });
  return set;
}

void remove_copy_on_ending_signals(const sigset_t& handled) {
  struct sigaction action {};
  action.sa_handler = remove_copy_and_end;
  action.sa_flags = SA_RESETHAND;
  action.sa_mask = ending_signal_set();
  for_each_signal_in(handled, [&](int s) { ::sigaction(s, &action, nullptr); });
}

// Ends the process by an ending signal that came while they were held, as it would have
// ended without the wait; returns when none came.
void end_by_held_signal(const sigset_t& handled, const sigset_t& entry_mask) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for_each_signal_in(handled, [&](int s) { ::sigaction(s, &action, nullptr); });
  ::sigprocmask(SIG_SETMASK, &entry_mask, nullptr);
}

// The package file as the user left it: a regular file (a device or a fifo could be endless)
// of exactly the verified size; 0, kWrongSize or the errno value.
int open_package(const char* source, uint64_t size, UniqueFd& in) {
  in.reset(::open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (static_cast<uint64_t>(st.st_size) != size) return kWrongSize;
  return 0;
}

// Copies `size` bytes of `in` to a new `target`, hashing what is written; never more, should
// the file have grown since. 0, kWrongSize when it ends short, or the errno value.
int copy_hashing(int in, uint64_t size, const char* target, Sha256& digest) {
  UniqueFd out(::open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return errno;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<char> buffer(1 << 20);
  for (uint64_t left = size; left > 0;) {
    const ssize_t n = ::read(in, buffer.data(), std::min<uint64_t>(buffer.size(), left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return kWrongSize;
    if (const int error = write_all(out.get(), std::string_view(buffer.data(), n)); error != 0) {
      return error;
    }
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<unsigned long long>(n));
    left -= static_cast<uint64_t>(n);
  }
  if (install_syscalls().fsync(out.get()) != 0 || out.close_checked() != 0) return errno;
  crypto_hash_sha256_final(&state, digest);
  return 0;
}

// Plain decimal digits that fit 64 bits.
bool parse_size(std::string_view text, uint64_t& size) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  return error == std::errc() && end == text.data() + text.size();
}

// Runs `argv` (an absolute program) to its end, with the signal mask this process was
// started with; 0 when it succeeded, else kInstallModeFailed. The caller holds the ending
// signals: the installer opens the copy by path more than once, so removing it and its folder
// while the installer runs would let another process of the user put a package of its own
// under that name in /tmp for root to install. `ended` is false when the installer may still
// be running.
int run_installer(const std::vector<std::string>& argv, const sigset_t& handled,
                  const sigset_t& entry_mask, bool& ended) {
  ended = true;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return refuse("could not start " + argv[0]);
  const bool set = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK |
                                                       POSIX_SPAWN_SETSIGDEF) == 0 &&
                   posix_spawnattr_setsigmask(&attr, &entry_mask) == 0 &&
                   posix_spawnattr_setsigdefault(&attr, &handled) == 0;
  pid_t pid = 0;
  const bool started =
      set && posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ) == 0;
  posix_spawnattr_destroy(&attr);
  if (!started) return refuse("could not start " + argv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ended = false;
      return refuse("could not wait for " + argv[0]);
    }
  }
  // dpkg and rpm fail with 1, which sudo -S also gives for a wrong password: passed on, it
  // would look like one and the install would be run again.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : kInstallModeFailed;
}

// Entered before main(): with the flag first, the process is the install mode and nothing
// else. The priority puts it before every C++ initialiser of the program.
__attribute__((constructor(101))) void enter_install_mode(int argc, char** argv, char**) {
  if (argc >= 2 && argv != nullptr && argv[1] != nullptr &&
      kInstallModeFlag == std::string_view(argv[1])) {
    std::fflush(nullptr);
    std::_Exit(run_install_mode(argc, argv));
  }
}

}  // namespace

int run_install_mode(int argc, char** argv) {
  if (argc != 6) return kInstallUsage;
  const std::string kind = argv[2];
  const std::string source = argv[5];
  Sha256 expected;
  uint64_t size = 0;
  if ((kind != "deb" && kind != "rpm") || std::string_view(argv[3]).size() != kDigestHexChars ||
      !parse_digest_hex(argv[3], expected) || !parse_size(argv[4], size) ||
      !source.starts_with('/')) {
    return kInstallUsage;
  }
  if (sodium_init() < 0) return refuse("the hash library could not start");
  ::umask(077);
  // An ignored SIGCHLD, inherited, would make waitpid lose the installer's end.
  ::signal(SIGCHLD, SIG_DFL);
  sigset_t entry_mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &entry_mask);
  const sigset_t handled = handled_ending_signals();

  // A password pipe that sudo left unread goes no further than here.
  struct stat input {};
  if (::fstat(STDIN_FILENO, &input) == 0 &&
      (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode))) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) return refuse("could not close the input");
    ::close(null);
  }

  const std::string not_verified =
      "the package at " + source + " is not the update that was verified; it was not installed";
  // Refused before anything is written: a file swapped in after the prompt could be any size,
  // and root would write all of it.
  UniqueFd package;
  if (const int opened = open_package(source.c_str(), size, package); opened != 0) {
    return refuse(opened == kWrongSize
                      ? not_verified
                      : "could not copy " + source + ": " + std::strerror(opened));
  }

  // A folder of our own in the sticky system temporary folder: no other user can write into
  // it, rename it or replace it before the installer has read the copy.
  std::string base = "/tmp";
#ifdef MORVAST_TEST_HOOKS
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir == '/') {
    base = tmpdir;
  }
#endif
  std::string folder = base + "/lw_" + kind + "_install_XXXXXX";
  const std::string copy_name = "/package." + kind;
  if (folder.size() + copy_name.size() >= sizeof g_copy) {
    return refuse("the folder " + base + " has too long a name");
  }
  // No signal comes between making the folder and the handler knowing of it.
  remove_copy_on_ending_signals(handled);
  hold_ending_signals();
  if (::mkdtemp(folder.data()) == nullptr) {
    const int error = errno;
    end_by_held_signal(handled, entry_mask);
    return refuse("could not create a folder in " + base + ": " + std::strerror(error));
  }
  const std::string copy = folder + copy_name;
  guard_removal_target(copy.c_str());
  guard_removal_target(folder.c_str());
  std::memcpy(g_copy, copy.c_str(), copy.size() + 1);
  std::memcpy(g_copy_folder, folder.c_str(), folder.size() + 1);
  g_copy_made = 1;
  ::sigprocmask(SIG_SETMASK, &entry_mask, nullptr);
  Sha256 actual;
  const int copied = copy_hashing(package.get(), size, copy.c_str(), actual);
  package.reset();
  int status = kInstallModeFailed;
  const bool verified = copied == 0 && sodium_memcmp(actual, expected, sizeof actual) == 0;
  if (copied == kWrongSize || (copied == 0 && !verified)) {
    refuse(not_verified);
  } else if (copied != 0) {
    refuse("could not copy " + source + ": " + std::strerror(copied));
  }
  // From here the ordinary removal does it: a signal that comes now is held until the
  // installer has ended and the copy is gone, and then ends the process.
  hold_ending_signals();
  g_copy_made = 0;
  bool ended = true;
  if (verified) {
    const std::string programs = program_dir();
    std::vector<std::string> installer = {programs + (kind == "deb" ? "/dpkg" : "/rpm"),
                                          kind == "deb" ? "-i" : "-U", copy};
    status = run_installer(installer, handled, entry_mask, ended);
  }
  // An installer that may still run keeps its copy: the folder stays root's alone.
  if (ended) {
    (void)remove_unlink(copy.c_str());
    (void)remove_rmdir(folder.c_str());
  }
  end_by_held_signal(handled, entry_mask);
  return status;
}

}  // namespace mv::updater

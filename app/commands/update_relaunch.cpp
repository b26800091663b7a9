/*
 * Hands the running process over to an installed image. relaunch_after_install uses the host's
 * restart when the AppImage path or APPDIR is absent; otherwise it prepares arguments, environment
 * and folder, marks descriptors, spawns through GLib, and asks the host to exit only once the
 * spawn succeeded. The environment filter cuts each value into parts and compares them with APPDIR
 * component by component. The helpers pass string views and borrowed pointers, so the strings
 * beneath them must stay alive and unchanged until the spawn returns.
 */
#include "commands/update_relaunch.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "util/unique_fd.h"

extern char** environ;

namespace mv::commands {
namespace {

// A path's components as a path library compares them: the root, then the names, without
// empty and "." ones.
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into `path`, whose bytes must outlive them. "/usr//lib/./x" gives "/",
  // "usr", "lib", "x"; ".." is kept as an ordinary name, since nothing is resolved.
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  size_t at = 0;
  // With "<=" a trailing slash costs one more pass with an empty name, which is dropped; then `at`
  // passes the size and the loop ends.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(at, end - at);
    if (!name.empty() && name != ".") parts.push_back(name);
    at = end + 1;
  }
  return parts;
}

// A prefix test on whole components: for "/tmp/m", "/tmp/m/usr" is inside and "/tmp/mm" is not. A
// relative part lacks the leading "/" component, so it cannot match an absolute folder.
bool inside(std::string_view part, const std::vector<std::string_view>& appdir) {
  if (appdir.empty()) return false;  // an empty APPDIR holds nothing
  const std::vector<std::string_view> parts = components(part);
  if (parts.size() < appdir.size()) return false;
  for (size_t i = 0; i < appdir.size(); ++i) {
    if (parts[i] != appdir[i]) return false;
  }
  return true;
}

// ld.so reads LD_PRELOAD as a list separated by white space as well as colons, and
// LD_LIBRARY_PATH as one separated by semicolons as well, so an entry after either is loaded as
// surely as one after a ":". Other lists (PATH and the like) may hold blanks or semicolons
// inside their paths and split at ":" only.
constexpr std::string_view kPathSeparators = ":";
constexpr std::string_view kPreloadSeparators = ": \t\n\v\f\r";
constexpr std::string_view kLibraryPathSeparators = ":;";

std::string_view separators_of(std::string_view name) {
  if (name == "LD_PRELOAD") return kPreloadSeparators;
  if (name == "LD_LIBRARY_PATH") return kLibraryPathSeparators;
  return kPathSeparators;
}

// Keeps empty parts, so n separators give n + 1 parts: ":0" gives "" and "0", and an empty value
// gives one empty part.
std::vector<std::string_view> split_parts(std::string_view value, std::string_view separators) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  for (;;) {
    const size_t end = value.find_first_of(separators, at);
    parts.push_back(value.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace

std::vector<std::string> relaunch_environment(const std::vector<std::string>& environment,
                                              std::string_view appdir) {
  // Split once for all entries; these views rest on the caller's `appdir`.
  const std::vector<std::string_view> appdir_parts = components(appdir);
  std::vector<std::string> kept;
  for (const std::string& entry : environment) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      kept.push_back(entry);
      continue;
    }
    const std::string_view name = std::string_view(entry).substr(0, equals);
    const std::string_view value = std::string_view(entry).substr(equals + 1);
    const std::vector<std::string_view> parts = split_parts(value, separators_of(name));
    bool touches = false;
    // This pass only decides. Rebuilding drops empty parts and rewrites separators, so it must not
    // run on a variable that has no part inside the folder.
    for (std::string_view part : parts) touches = touches || (!part.empty() && inside(part, appdir_parts));
    if (!touches) {
      kept.push_back(entry);
      continue;
    }
    // With "/tmp/m" as the folder, "PATH=/tmp/m/bin::/usr/bin" becomes "PATH=/usr/bin", while
    // "PATH=/tmp/m/bin" leaves `any` false and the variable is dropped.
    std::string joined;
    bool any = false;
    for (std::string_view part : parts) {
      if (part.empty() || inside(part, appdir_parts)) continue;
      if (any) joined.push_back(':');
      joined.append(part);
      any = true;
    }
    if (any) kept.push_back(entry.substr(0, equals + 1) + joined);
  }
  return kept;
}

std::string relaunch_folder(const std::optional<std::string>& owd, std::string_view appimage) {
  struct stat st{};
  // stat follows symbolic links, so a link to a folder counts; a failed stat falls through to the
  // image's own folder.
  if (owd && ::stat(owd->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return *owd;
  // "/opt/a.AppImage" gives "/opt", while "/a.AppImage" and a bare name both give "/".
  const size_t slash = appimage.rfind('/');
  if (slash == std::string_view::npos) return "/";
  return slash == 0 ? "/" : std::string(appimage.substr(0, slash));
}

void close_descriptors_on_exec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;  // without the list, nothing can be marked
  UniqueDir owner(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and leaves 0, 1 and 2 for the new process.
    if (end == entry->d_name || *end != '\0' || errno != 0 || fd < 3) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    // Adds to the flags just read instead of overwriting them. The descriptors stay open here and
    // close only in a process that execs.
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

Relaunch relaunch_after_install(updater::UpdaterHost& host, std::string_view log_target) {
  const std::optional<std::string> appimage = host.appimage();
  const char* appdir = std::getenv("APPDIR");
  if (!appimage || appdir == nullptr) {
    host.restart();
    return {RelaunchOutcome::Restarted, {}};
  }

  std::vector<std::string> args = host.start_arguments();
  std::vector<const char*> argv{appimage->c_str()};
  // Starts at 1 because the image path already stands as argv[0]; an empty argument list is
  // therefore fine too.
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].c_str());
  argv.push_back(nullptr);

  // Owned copies, because the filter takes strings. `environment` in turn owns what `envp` points
  // to, so it must not change once those pointers are taken.
  std::vector<std::string> current;
  for (char** entry = environ; *entry != nullptr; ++entry) current.emplace_back(*entry);
  std::vector<std::string> environment = relaunch_environment(current, appdir);
  std::vector<const char*> envp;
  for (const std::string& entry : environment) envp.push_back(entry.c_str());
  envp.push_back(nullptr);

  const char* owd = std::getenv("OWD");
  const std::string folder =
      relaunch_folder(owd ? std::optional<std::string>(owd) : std::nullopt, *appimage);
  close_descriptors_on_exec();

  // Without the flag GLib would give the child /dev/null as standard input; output and error are
  // inherited by default.
  std::unique_ptr<GSubprocessLauncher, GObjectUnref> launcher(
      g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDIN_INHERIT));
  // Replaces the child's whole environment; without this call it would inherit the unfiltered one,
  // mount folder included.
  g_subprocess_launcher_set_environ(launcher.get(), const_cast<gchar**>(envp.data()));
  g_subprocess_launcher_set_cwd(launcher.get(), folder.c_str());
  GError* error = nullptr;
  GSubprocess* child =
      g_subprocess_launcher_spawnv(launcher.get(), const_cast<const gchar* const*>(argv.data()),
                                   &error);
  if (child == nullptr) {
    // Copied before g_error_free, which releases the message.
    std::string reason = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    host.log(updater::LogLevel::Error, log_target,
             "could not start the updated AppImage " + *appimage + ": " + reason);
    return {RelaunchOutcome::NotStarted, reason};
  }
  // Not waited for: the new image outlives this process, and GLib reaps it should we stay.
  g_object_unref(child);
  host.exit(0);
  return {RelaunchOutcome::Started, {}};
}

}  // namespace mv::commands

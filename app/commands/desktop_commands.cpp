/*
 * Answers whether the desktop blurs what lies behind the window, and tells the page when the GNOME
 * extension's settings change. A status request detects the desktop, picks a branch by its name
 * and the environment, fills one BlurStatus and writes it as JSON; the Hyprland and GNOME branches
 * ask external programs through command_stdout, where a Deadline thread cancels one that hangs.
 * The settings monitor has no such bound: watch_desktop_blur starts it and a detached thread reads
 * its lines until they end. Those two share blur_watch_active, which keeps a second monitor from
 * starting meanwhile.
 */
#include "commands/desktop_commands.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/json_writer.h"
#include "util/utf8.h"
#include "webview/paths.h"
#include "webview/record_reader.h"

namespace mv::commands {
namespace {

// A hung gdbus must not hold an asynchronous worker for ever.
std::atomic<int64_t> command_bound_ms{kCommandBound.count()};

// The clock in use unless a test sets another.
class SteadyBoundClock final : public BoundClock {
 public:
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::chrono::milliseconds bound, const std::function<bool()>& done) override {
    // With a predicate, wait_for returns at once when done() already holds, sleeps on after a
    // spurious wakeup, and at the bound returns what done() says then.
    return cv.wait_for(lock, bound, done);
  }
};

SteadyBoundClock steady_bound_clock;
// Loaded afresh by every command_stdout run, so a swapped clock counts from the next run on and
// leaves a running one alone.
std::atomic<BoundClock*> bound_clock{&steady_bound_clock};

// True from the moment a call of watch_desktop_blur claims the watch until its reader has released
// the monitor, or its start has failed. After that a later call may start a new one.
std::atomic<bool> blur_watch_active{false};

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  // Some character is not white space here, so find_last_not_of finds one too and the length is at
  // least 1.
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// Program output and file names can hold any bytes; this gives the valid UTF-8 that the status
// object and the argument texts are made of.
std::string repaired(std::string_view bytes) {
  std::string out;
  append_sanitized_utf8(out, bytes);
  return out;
}

template <class T>
struct GObjectFree {
  // unique_ptr calls its deleter for non-null pointers only, so g_object_unref gets a real object.
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectFree<T>>;

// A variable that is set and valid UTF-8; invalid text counts as unset.
std::optional<std::string> text_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The program in the absolute entries of PATH (the system's default path when PATH is
// unset). Empty and relative entries are skipped: they would run a program of the working
// folder.
std::optional<std::string> find_program(std::string_view program) {
  std::string search;
  if (const char* path = std::getenv("PATH")) {
    search = path;
  } else {
    // The first confstr call only asks for the size; 0 means that the system defines no default
    // path.
    const size_t n = confstr(_CS_PATH, nullptr, 0);
    if (n == 0) return std::nullopt;
    search.resize(n);
    confstr(_CS_PATH, search.data(), n);
    // The size counts the closing null, which must not become part of the last entry:
    // "/bin:/usr/bin" has 13 characters and gives n = 14.
    search.resize(n - 1);
  }
  std::string_view rest = search;
  while (true) {
    const size_t colon = rest.find(':');
    // Without a colon left, substr takes the whole rest. "/usr/bin::bin:/bin" yields "/usr/bin",
    // an empty entry, "bin" and "/bin", of which the first and last are searched.
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate(entry);
      candidate.append("/").append(program);
      struct stat st {};
      // Folders can carry the execute permission too, so access alone would accept one. stat
      // follows links, so a link to a program counts.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    // Tested after the entry was tried, so that the last one is searched as well.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The result borrows its pointers from `path` and `args`: both must live unchanged until the
// program has been spawned. The closing null ends the vector for GLib. As the first element holds
// a slash, GLib does no PATH search of its own.
std::vector<const char*> argv_of(const std::string& path, const std::vector<std::string>& args) {
  std::vector<const char*> argv{path.c_str()};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return argv;
}

// Cancels `cancellable` unless done() is called within `bound` on `clock`.
class Deadline {
 public:
  Deadline(GCancellable* cancellable, BoundClock& clock, std::chrono::milliseconds bound)
      : thread_([this, cancellable, &clock, bound] {
          std::unique_lock lock(mutex_);
          // The wait releases the mutex while it sleeps, so the destructor can take it to set
          // done_.
          if (!clock.wait_for(lock, done_cv_, bound, [this] { return done_; })) {
            g_cancellable_cancel(cancellable);
          }
        }) {}
  ~Deadline() {
    {
      // Set under the mutex, or the thread could see done_ as false, miss the notification that
      // follows, and sleep through the whole bound.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    // The thread uses the caller's cancellable and this object's members, so it must have ended
    // before either goes away.
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  // Declared last: members are built in this order, and the thread uses the mutex, the condition
  // variable and done_ as soon as it starts.
  std::thread thread_;
};

bool dbus_name_has_owner(std::string_view name) {
  std::optional<std::string> out = command_stdout(
      "gdbus", {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                std::string(name)});
  // gdbus prints "(true,)" or "(false,)". A missing gdbus, an unreachable bus or a timeout reads
  // as no owner.
  return out && out->find("true") != std::string::npos;
}

// The value as gsettings prints it. The folder is passed along because gsettings does not look
// into an extension's own folder by itself.
std::optional<std::string> blur_setting(const std::string& folder, const char* key) {
  return command_stdout("gsettings",
                        {"--schemadir", repaired(folder), "get", std::string(kBlurSchema), key});
}

bool blur_setting_bool(const std::string& folder, const char* key) {
  // Exactly "true" counts; a key that cannot be read is therefore false, like one that is switched
  // off.
  return blur_setting(folder, key) == std::optional<std::string>("true");
}

std::vector<std::string> blur_setting_list(const std::string& folder, const char* key) {
  std::optional<std::string> out = blur_setting(folder, key);
  return out ? parse_gvariant_strings(*out) : std::vector<std::string>{};
}

bool list_contains(const std::vector<std::string>& list, std::string_view text) {
  for (const std::string& item : list) {
    if (item == text) return true;
  }
  return false;
}

bool folder_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first source that answers wins, cheapest first: the variable, then a folder test, then up to
// two runs of gdbus. The variable is returned whole, as in "ubuntu:GNOME", so the caller searches
// it for names instead of comparing it. An empty result means unknown.
std::string detect_desktop() {
  if (std::optional<std::string> desktop = text_variable("XDG_CURRENT_DESKTOP");
      desktop && !desktop->empty()) {
    return *desktop;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && folder_exists(std::string(runtime) + "/hypr")) {
    return "Hyprland";
  }
  if (dbus_name_has_owner("org.gnome.Shell")) return "GNOME";
  if (dbus_name_has_owner("org.kde.KWin")) return "KDE";
  return "";
}

// The file name of the running executable, which gnome_status looks up in the extension's lists.
// Empty when the link cannot be read.
std::string window_class() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink cuts a long target without an error, so a result that fills the buffer may be
  // incomplete and is refused.
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return "";
  path.resize(static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return repaired(slash == std::string::npos ? path : path.substr(slash + 1));
}

std::string upper_case(const std::string& text) {
  // g_utf8_strup needs valid UTF-8. It gets it: the desktop name is either a checked variable or
  // one of the literals above. The returned text is ours to free.
  gchar* upper = g_utf8_strup(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(upper);
  g_free(upper);
  return out;
}

// What the status request answers with. The defaults mean no known blur; a branch sets only what
// it learns, so the KDE one leaves everything but provider and detail as it is.
struct BlurStatus {
  std::string desktop;
  std::string session;
  std::optional<std::string> provider;
  // Whether the window is blurred now; for GNOME that needs the blur switched on, the window
  // listed and no fading.
  bool active = false;
  bool listed = false;
  std::string window_class;
  // Set from the GNOME extension's opacity setting only; null when it could not be read as an
  // integer.
  std::optional<int64_t> window_opacity;
  bool focused_unblurred = false;
  std::string detail;
};

std::string to_json(const BlurStatus& s) {
  ByteBuffer buffer;
  JsonWriter w(buffer);
  w.begin_object();
  w.key("desktop").string(s.desktop);
  w.key("session").string(s.session);
  w.key("provider");
  // Absent values are written as null, so the object has the same keys on every desktop.
  s.provider ? w.string(*s.provider) : w.null();
  w.key("active").boolean(s.active);
  w.key("listed").boolean(s.listed);
  w.key("window_class").string(s.window_class);
  w.key("window_opacity");
  s.window_opacity ? w.i64(*s.window_opacity) : w.null();
  w.key("focused_unblurred").boolean(s.focused_unblurred);
  w.key("detail").string(s.detail);
  w.end_object();
  return shell::finish_json_text(w, buffer);
}

// "int" must be the JSON integer 1 as written: 1.0 and 1e0 are other texts.
bool hyprland_blurs() {
  std::optional<std::string> out =
      command_stdout("hyprctl", {"-j", "getoption", "decoration:blur:enabled"});
  if (!out) return false;
  shell::TextResult<shell::JsonValue> parsed = shell::parse_json(*out);
  if (!parsed || parsed->type != shell::JsonValue::Type::Object) return false;
  for (size_t i = 0; i < parsed->keys.size(); ++i) {
    // keys[i] names items[i]. The first "int" decides, whatever follows it.
    if (parsed->keys[i] != "int") continue;
    const shell::JsonValue& value = parsed->items[i];
    return value.type == shell::JsonValue::Type::Number && value.text == "1";
  }
  return false;
}

bool blur_extension_runs() {
  const std::string uuid(kBlurExtensionUuid);
  std::optional<std::string> info = command_stdout(
      "gdbus", {"call", "--session", "--dest", "org.gnome.Shell.Extensions", "--object-path",
                "/org/gnome/Shell/Extensions", "--method",
                "org.gnome.Shell.Extensions.GetExtensionInfo", uuid});
  // Any answer settles the question, even one without state 1. Only a failed call falls back to
  // the list of enabled extensions, which says what is switched on rather than what runs.
  if (info) {
    // The number is printed as 1.0 when it is sent as a double and as 1 when it is an integer, so
    // both forms are accepted.
    return info->find("'state': <1.0>") != std::string::npos ||
           info->find("'state': <1>") != std::string::npos;
  }
  std::optional<std::string> enabled =
      command_stdout("gsettings", {"get", "org.gnome.shell", "enabled-extensions"});
  return enabled && list_contains(parse_gvariant_strings(*enabled), uuid);
}

// Needs window_class filled in beforehand. Each early return leaves active false and puts the
// reason into detail.
void gnome_status(BlurStatus& s) {
  std::optional<std::string> folder = blur_schema_dir();
  if (!folder) {
    s.detail =
        "GNOME blurs behind windows only with the Blur my Shell extension, which is not "
        "installed.";
    return;
  }
  s.provider = "blur-my-shell";
  if (!blur_extension_runs()) {
    s.detail = "Blur my Shell is installed but not running.";
    return;
  }
  const bool blur = blur_setting_bool(*folder, "blur");
  const bool enable_all = blur_setting_bool(*folder, "enable-all");
  const std::vector<std::string> whitelist = blur_setting_list(*folder, "whitelist");
  const std::vector<std::string> blacklist = blur_setting_list(*folder, "blacklist");
  std::optional<std::string> opacity_text = blur_setting(*folder, "opacity");
  const std::optional<int64_t> opacity =
      opacity_text ? parse_setting_int(*opacity_text) : std::nullopt;
  const bool dynamic = blur_setting_bool(*folder, "dynamic-opacity");

  // With enable-all the blacklist names the exceptions, without it the whitelist names the only
  // windows: a class on neither list is listed in the first case and not in the second.
  s.listed = enable_all ? !list_contains(blacklist, s.window_class)
                        : list_contains(whitelist, s.window_class);
  s.window_opacity = opacity;
  s.focused_unblurred = dynamic;
  // An opacity of 230 fades the window, 255 does not, and one that could not be read is not held
  // against it.
  const bool faded = dynamic || (opacity && *opacity < 255);
  // Tested only after the fields above are set, so the page learns them even while the blur is
  // off.
  if (!blur) {
    s.detail = "Blur my Shell's application blur is switched off.";
    return;
  }
  s.active = s.listed && !faded;
  if (!s.listed) {
    s.detail = "Blur my Shell blurs only listed windows; " + s.window_class +
               " is not on its list.";
  } else if (faded) {
    s.detail =
        "Blur my Shell blurs this window, but fades it (text included) and drops the blur "
        "while it has focus.";
  } else {
    s.detail = "Blur my Shell blurs behind this window.";
  }
}

// Runs in the forked child before the program starts: only async-signal-safe calls.
void monitor_child_setup(gpointer parent) {
  // Asks for SIGTERM when the thread that forked ends, so the monitor does not outlive the
  // program; the setting survives the exec. It must come before the test of the parent, or a
  // parent ending between the two would go unnoticed.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have ended before the signal was asked for.
  if (getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent))) _exit(0);
}

// Owns the monitor until its output ends, and sends one event for each finished line. The text of
// a line is not passed on: the event only says that something changed.
void blur_watch_reader(GObjectPtr<GSubprocess> child,
                       std::shared_ptr<const shell::EventSender> sender) {
  // The stream belongs to the subprocess, so `child` must be held for as long as it is read.
  GInputStream* out = g_subprocess_get_stdout_pipe(child.get());
  std::vector<char> buffer(8192);
  std::string line;
  bool going = true;
  // False ends the watch, at a line that is not valid UTF-8.
  const auto end_line = [&] {
    if (!is_valid_utf8(line)) return false;
    // A failed send is ignored: a page that is gone hears nothing.
    (*sender)("desktop-blur-changed", "null");
    line.clear();
    return true;
  };
  while (going) {
    const gssize got = g_input_stream_read(out, buffer.data(), buffer.size(), nullptr, nullptr);
    if (got <= 0) {
      // At the end of the output an unfinished line still counts: "a\nb" sends two events. After a
      // read error (-1) it is dropped.
      if (got == 0 && !line.empty()) end_line();
      break;
    }
    for (gssize i = 0; i < got && going; ++i) {
      if (buffer[static_cast<size_t>(i)] == '\n') {
        going = end_line();
      } else {
        // A line may be spread over several reads, so it is gathered outside the read loop.
        line.push_back(buffer[static_cast<size_t>(i)]);
      }
    }
  }
  // Ignored: the pipe is ours alone and its close cannot lose anything.
  (void)g_input_stream_close(out, nullptr, nullptr);
  // The exit status tells nothing the page needs.
  (void)g_subprocess_wait(child.get(), nullptr, nullptr);
  // Released before the flag is cleared, so that a false flag means this monitor is gone.
  child.reset();
  blur_watch_active.exchange(false);
}

}  // namespace

// Finds the program, runs it under a Deadline and collects its output. A program that succeeds
// without output gives an empty string, which is not the same as nothing.
std::optional<std::string> command_stdout(std::string_view program,
                                          const std::vector<std::string>& arguments) {
  const std::optional<std::string> path = find_program(program);
  if (!path) return std::nullopt;
  const std::vector<const char*> argv = argv_of(*path, arguments);
  GError* error = nullptr;
  GObjectPtr<GSubprocess> child(g_subprocess_newv(
      argv.data(),
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                    G_SUBPROCESS_FLAGS_STDERR_SILENCE),
      &error));
  if (!child) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  GBytes* out = nullptr;
  bool finished = false;
  {
    // The inner block ends the Deadline, and with it its thread, before the outcome is examined
    // and while the cancellable still exists.
    const Deadline deadline(cancellable.get(), *bound_clock.load(),
                            std::chrono::milliseconds(command_bound_ms.load()));
    finished = g_subprocess_communicate(child.get(), nullptr, cancellable.get(), &out, nullptr,
                                        &error);
  }
  g_clear_error(&error);
  // `finished` decides, not the cancellable: a bound that passes just after the program was done
  // does not spoil its answer.
  if (!finished) {
    // Past the bound: no answer, and no child left behind.
    g_subprocess_force_exit(child.get());
    (void)g_subprocess_wait(child.get(), nullptr, nullptr);
    if (out) g_bytes_unref(out);
    return std::nullopt;
  }
  // The exit status has a meaning only after a normal exit, so a program ended by a signal is
  // ruled out first.
  const bool ok = g_subprocess_get_if_exited(child.get()) &&
                  g_subprocess_get_exit_status(child.get()) == 0;
  std::string text;
  if (out) {
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(out, &size));
    // GLib may return null for empty data. The text is copied here because the bytes are released
    // next.
    if (ok) text = repaired(std::string_view(data ? data : "", size));
    g_bytes_unref(out);
  }
  if (!ok) return std::nullopt;
  return std::string(trim(text));
}

std::optional<std::string> blur_schema_dir() {
  const std::string tail = "/gnome-shell/extensions/" + std::string(kBlurExtensionUuid) + "/schemas";
  std::vector<std::string> candidates;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as if it were unset.
  if (data_home != nullptr && data_home[0] == '/') {
    candidates.push_back(data_home + tail);
  } else if (webview::TextResult<std::string> home = webview::home_folder()) {
    candidates.push_back(*home + "/.local/share" + tail);
  }
  candidates.push_back("/usr/share" + tail);
  for (const std::string& folder : candidates) {
    struct stat st {};
    if (::stat((folder + "/gschemas.compiled").c_str(), &st) == 0) return folder;
  }
  return std::nullopt;
}

// Collects whatever stands in quotes and passes over brackets, commas and spaces, so "@as []"
// gives an empty list.
std::vector<std::string> parse_gvariant_strings(std::string_view text) {
  text = trim(text);
  while (text.starts_with("@as")) text.remove_prefix(3);
  text = trim(text);
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char quote = text[i];
    if (quote != '\'' && quote != '"') continue;
    std::string item;
    // Only the quote that opened a string closes it: "it's" in double quotes stays one item. A
    // backslash makes the next character literal, and a string left open runs to the end.
    for (++i; i < text.size() && text[i] != quote; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      item.push_back(text[i]);
    }
    out.push_back(std::move(item));
  }
  return out;
}

// "-12" goes 0, -1, -12. A sign alone, a space or a type prefix as in "uint32 5" gives nothing.
std::optional<int64_t> parse_setting_int(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Built towards the sign, so that the lowest value fits as well.
    const int digit = c - '0';
    // Either step can leave the range, the multiplication or the digit: 9223372036854775807 is
    // accepted, and one more fails at its last digit.
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value)
                  : __builtin_add_overflow(value, digit, &value))) {
      return std::nullopt;
    }
  }
  return value;
}

std::string desktop_blur_status() {
  BlurStatus s;
  s.desktop = detect_desktop();
  s.session = text_variable("XDG_SESSION_TYPE").value_or("");
  s.window_class = window_class();
  // The desktop name can be a list in any case, so the branches search it in capitals:
  // "ubuntu:GNOME" reaches the GNOME branch.
  const std::string upper = upper_case(s.desktop);
  // Tested first: Hyprland's own variable decides even when the desktop name says something else.
  if (std::getenv("HYPRLAND_INSTANCE_SIGNATURE") != nullptr ||
      upper.find("HYPRLAND") != std::string::npos) {
    s.provider = "hyprland";
    s.active = hyprland_blurs();
    s.detail = s.active ? "Hyprland blurs behind translucent windows."
                        : "Hyprland's blur is off (decoration:blur:enabled).";
  } else if (upper.find("KDE") != std::string::npos) {
    s.provider = "kwin";
    s.detail =
        "KWin blurs only windows that ask for it through its own protocol, which this window "
        "cannot send yet.";
  } else if (upper.find("GNOME") != std::string::npos) {
    gnome_status(s);
  } else {
    s.detail = "No known way to blur behind windows on " +
               (s.desktop.empty() ? std::string("this desktop") : s.desktop) + ".";
  }
  return to_json(s);
}

void watch_desktop_blur(std::shared_ptr<const shell::EventSender> sender) {
  const std::optional<std::string> folder = blur_schema_dir();
  if (!folder) return;
  // The exchange lets one caller through even when several arrive together. From here on every
  // path that starts no reader must clear the flag, or no watch could start again.
  if (blur_watch_active.exchange(true)) return;
  const std::optional<std::string> path = find_program("gsettings");
  if (!path || !sender) {
    blur_watch_active.exchange(false);
    return;
  }
  // Given a schema without a key, "monitor" reports changes to all of its keys.
  const std::vector<std::string> args = {"--schemadir", repaired(*folder), "monitor",
                                         std::string(kBlurSchema)};
  const std::vector<const char*> argv = argv_of(*path, args);
  GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                    G_SUBPROCESS_FLAGS_STDERR_SILENCE |
                                    G_SUBPROCESS_FLAGS_STDIN_INHERIT)));
  // The parent-death signal follows the thread that forks: this is the main thread, which
  // lives as long as the program.
  g_subprocess_launcher_set_child_setup(launcher.get(), monitor_child_setup,
                                        GINT_TO_POINTER(getpid()), nullptr);
  GError* error = nullptr;
  GObjectPtr<GSubprocess> child(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error));
  g_clear_error(&error);
  if (!child) {
    blur_watch_active.exchange(false);
    return;
  }
  // Ownership leaves the smart pointer here: the reader thread takes it over, or, when no thread
  // can be started, the handler below still has the pointer to clean up with.
  GSubprocess* raw = child.release();
  try {
    // Never joined: it holds its own references and ends with the monitor.
    std::thread([raw, sender] { blur_watch_reader(GObjectPtr<GSubprocess>(raw), sender); })
        .detach();
  } catch (const std::system_error&) {
    // With no reader the monitor is of no use: it is ended, and waited for so that the flag is
    // cleared only once it is gone.
    g_subprocess_send_signal(raw, SIGTERM);
    (void)g_subprocess_wait(raw, nullptr, nullptr);
    g_object_unref(raw);
    blur_watch_active.exchange(false);
  }
}

void register_desktop_commands(shell::CommandDispatcher& dispatcher) {
  // A task, because the GNOME branch can run up to nine programs in turn, each with its own bound.
  dispatcher.add_task("desktop_blur_status", [](const shell::CommandEnv&) -> shell::CommandAnswer {
    return shell::JsonText{desktop_blur_status()};
  });
  // Sync, so that the monitor is forked on the lasting main thread; from a worker, its death
  // signal would come when that worker ended. The answer is null whether or not a monitor was
  // started.
  dispatcher.add_sync("watch_desktop_blur", [](const shell::CommandEnv& env) -> shell::CommandAnswer {
    watch_desktop_blur(env.events);
    return shell::JsonText{"null"};
  });
}

#ifdef MORVAST_TEST_HOOKS
void set_bound_clock_for_tests(BoundClock* clock) {
  // The clock is borrowed, not owned.
  bound_clock.store(clock ? clock : &steady_bound_clock);
}
void set_command_bound_for_tests(std::chrono::milliseconds bound) {
  command_bound_ms.store(bound.count());
}
bool blur_watch_running_for_tests() { return blur_watch_active.load(); }
#endif

}  // namespace mv::commands

// The desktop blur status and its watcher, against fake gdbus, gsettings and hyprctl programs
// on a temporary PATH that answer from files the test writes and log their arguments.
#include "commands/desktop_commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "tests/test_support.h"
#include "webview_test_support.h"

namespace mv::commands {
namespace {

using test::ScopedEnv;
using test::TempDir;
using namespace std::chrono_literals;

// Each fake logs "== name" and its arguments one per line, then answers from the file named
// for it and its last argument ("gsettings.opacity"): a missing file is a failure, a
// "<file>.status" the exit status, a "<file>.hang" a program that never ends (its process id in
// "<file>.pid"). The monitor
// counts its starts, lists its descriptors and copies the feed (a FIFO) to its output.
constexpr const char* kFake = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
dir=$(dirname "$0")
name=$(basename "$0")
{ echo "== $name"; for a in "$@"; do printf '%s\n' "$a"; done; } >> "$dir/log"
for last in "$@"; do :; done
if [ "$name" = gsettings ] && [ "$3" = monitor ]; then
  echo start >> "$dir/monitor.starts"
  echo $$ > "$dir/monitor.pid"
  ls /proc/self/fd | tr '\n' ' ' > "$dir/monitor.fds"
  exec cat "$dir/monitor.feed"
fi
key="$dir/answers/$name.$last"
if [ -f "$key.hang" ]; then echo $$ > "$key.pid"; exec sleep 100; fi
[ -f "$key" ] || exit 1
cat "$key"
[ -f "$key.status" ] && exit "$(cat "$key.status")"
exit 0
)sh";

// Held as std::string so that the fakes' answer names and the expected texts below can be built
// with +.
const std::string kUuid(kBlurExtensionUuid);
const std::string kSchema(kBlurSchema);

// The result carries its own quotes, so status_json joins it in without adding any.
std::string json_text(std::string_view text) { return shell::to_json_text(std::string(text)); }

// The fakes' folder with its answers, a data folder and a runtime folder, and the
// environment of one scenario.
class Desktop {
 public:
  // A new Desktop holds no answers, so each installed program exits 1 until answer() gives it a
  // file. Leaving a name out of the list makes that program missing from PATH altogether.
  explicit Desktop(std::vector<std::string> programs = {"gdbus", "gsettings", "hyprctl"}) {
    std::filesystem::create_directories(dir / "answers");
    std::filesystem::create_directories(dir / "run");
    for (const std::string& p : programs) install(p);
  }

  // The same script goes in under each name and tells from $0 which program it plays. It needs the
  // execute bits to be run from PATH.
  void install(const std::string& program) {
    test::write_file(dir / program, kFake);
    ::chmod((dir / program).c_str(), 0755);
  }
  // The name is the program and its last argument, so "gsettings.blur" answers any gsettings get
  // whose last argument is blur. A second call for the same name replaces the text, which lets a
  // scenario change one setting after blurring().
  void answer(const std::string& file, std::string_view text) {
    test::write_file(dir / ("answers/" + file), text);
  }
  // The script prints the answer before it exits with this code, so a caller sees full output
  // together with a failure. Without an answer file the code has no effect, as the script has
  // already exited 1.
  void status(const std::string& file, int code) {
    test::write_file(dir / ("answers/" + file + ".status"), std::to_string(code));
  }
  // The script looks for this file before the answer, so a hang wins over an answer already
  // written. The noted process id stays that of the sleep, because exec keeps it.
  void hang(const std::string& file) { test::write_file(dir / ("answers/" + file + ".hang"), ""); }

  // The compiled schema in the user's data folder, as XDG_DATA_HOME names it.
  std::string install_schema(const std::string& data_home) {
    // The compiled schema is empty because the fake gsettings does not read it; only its presence
    // counts here. The folder is returned so that tests can compare it with the --schemadir
    // argument.
    const std::string folder =
        data_home + "/gnome-shell/extensions/" + kUuid + "/schemas";
    test::write_file(folder + "/gschemas.compiled", "");
    return folder;
  }

  // A running extension, listed and unfaded.
  void blurring() {
    // The state is a double here and a plain <1> in the scenario with the bad byte; both must
    // count as running.
    answer("gdbus." + kUuid, "({'uuid': <'" + kUuid + "'>, 'state': <1.0>},)");
    answer("gsettings.blur", "true");
    // With enable-all true the empty whitelist does not matter, and the blacklist names only other
    // windows, so this window counts as listed.
    answer("gsettings.enable-all", "true");
    answer("gsettings.whitelist", "@as []");
    answer("gsettings.blacklist", "['a', 'b']");
    answer("gsettings.opacity", "255");
    answer("gsettings.dynamic-opacity", "false");
  }

  // When no fake has run there is no log file, and the result is an empty string; a watcher test
  // relies on that to show that nothing was started.
  std::string log() const {
    std::ifstream in(dir / "log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Programs, answers and log share this folder, which is also the PATH of Env. The script finds
  // it through its own path, so it needs no variable from the test.
  TempDir dir;
};

// The environment of a scenario: the fakes alone on PATH, no desktop named.
struct Env {
  // The desktop and Hyprland variables are unset so that the session in which the tests run cannot
  // decide a result. The session type is fixed to the "wayland" that status_json expects.
  Env(const Desktop& d, const std::string& data_home)
      : path("PATH", d.dir.path().c_str()),
        data("XDG_DATA_HOME", data_home.c_str()),
        runtime("XDG_RUNTIME_DIR", (d.dir / "run").c_str()),
        desktop("XDG_CURRENT_DESKTOP", nullptr),
        session("XDG_SESSION_TYPE", "wayland"),
        hypr("HYPRLAND_INSTANCE_SIGNATURE", nullptr) {}
  // Tests that need another value declare a further ScopedEnv after the Env, which is then
  // destroyed before these members.
  ScopedEnv path, data, runtime, desktop, session, hypr;
};

// Answers are compared as text, so the key order here is part of what is tested. An empty provider
// becomes null. The opacity is inserted as raw JSON, so callers pass "null" or digits such as
// "255". The session and the window class are the same in every scenario.
std::string status_json(const std::string& desktop, const std::string& provider, bool active,
                        bool listed, const std::string& opacity, bool focused,
                        const std::string& detail) {
  return "{\"desktop\":" + json_text(desktop) + ",\"session\":\"wayland\",\"provider\":" +
         (provider.empty() ? "null" : json_text(provider)) +
         ",\"active\":" + (active ? "true" : "false") + ",\"listed\":" +
         (listed ? "true" : "false") + ",\"window_class\":\"app_desktop_commands_test\"" +
         ",\"window_opacity\":" + opacity + ",\"focused_unblurred\":" +
         (focused ? "true" : "false") + ",\"detail\":" + json_text(detail) + "}";
}

// Covers type annotations before the list, even repeated ones, both kinds of quotes and backslash
// escapes. Text that stops inside a string still yields what was read: ['open gives one item,
// open, and a lone backslash at the end is kept.
TEST(ParseGvariantStrings, Table) {
  const struct {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"@as []", {}},
      {"  @as @as [] ", {}},
      {"['a', 'b c']", {"a", "b c"}},
      {R"(["it's", 'say "hi"'])", {"it's", "say \"hi\""}},
      {R"(['a\'b', "c\\d", 'e\"'])", {"a'b", "c\\d", "e\""}},
      {"['open", {"open"}},
      {"['ends with \\", {"ends with \\"}},
      {"[]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gvariant_strings(c.text), c.items) << c.text;
}

// The whole text must be an optional sign and digits: a blank, a letter or a fraction gives no
// value. The int64_t limits themselves are accepted, and one step beyond either gives no value
// instead of wrapping or being clamped.
TEST(ParseSettingInt, Table) {
  const struct {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"255", 255},
      {"+5", 5},
      {"-7", -7},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"1.0", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_setting_int(c.text), c.value) << c.text;
}

// Each row runs in a folder and environment of its own and compares the whole JSON answer, so a
// change to any field or wording shows up here.
TEST(DesktopBlurStatus, Scenarios) {
  // Also expected wherever hyprctl gives no usable integer: an unreadable setting counts as blur
  // off, not as an error.
  const std::string kOff = "Hyprland's blur is off (decoration:blur:enabled).";
  const std::string kOn = "Hyprland blurs behind translucent windows.";
  const std::string kFades =
      "Blur my Shell blurs this window, but fades it (text included) and drops the blur while "
      "it has focus.";
  const std::string kBlurs = "Blur my Shell blurs behind this window.";
  const std::string kNotRunning = "Blur my Shell is installed but not running.";
  using Setup = std::function<void(Desktop&, const std::string& data_home)>;
  // Leaves all three programs failing, so only the environment variables can name the desktop.
  const auto none = [](Desktop&, const std::string&) {};
  // The full working case; rows that need a fault start from it and change one or two answers.
  const auto gnome = [](Desktop& d, const std::string& home) {
    d.install_schema(home);
    d.blurring();
  };
  // The pointers are captured by value and the rows pass string literals, so they are still valid
  // when the setup runs. The new answer must come after gnome(), which would otherwise overwrite
  // it.
  const auto gnome_with = [gnome](const char* file, const char* text) {
    return [gnome, file, text](Desktop& d, const std::string& home) {
      gnome(d, home);
      d.answer(file, text);
    };
  };
  const struct {
    const char* what;
    const char* desktop;  // XDG_CURRENT_DESKTOP, null: unset
    const char* hypr;     // HYPRLAND_INSTANCE_SIGNATURE, null: unset
    Setup setup;
    std::string answer;
  } cases[] = {
      {"ubuntu:GNOME kept whole", "ubuntu:GNOME", nullptr, gnome,
       status_json("ubuntu:GNOME", "blur-my-shell", true, true, "255", false, kBlurs)},
      {"KDE", "KDE", nullptr, none,
       status_json("KDE", "kwin", false, false, "null", false,
                   "KWin blurs only windows that ask for it through its own protocol, which "
                   "this window cannot send yet.")},
      {"X-Cinnamon", "X-Cinnamon", nullptr, none,
       status_json("X-Cinnamon", "", false, false, "null", false,
                   "No known way to blur behind windows on X-Cinnamon.")},
      {"no desktop at all", nullptr, nullptr, none,
       status_json("", "", false, false, "null", false,
                   "No known way to blur behind windows on this desktop.")},
      {"a desktop name that is not UTF-8 counts as unset", "\xff", nullptr, none,
       status_json("", "", false, false, "null", false,
                   "No known way to blur behind windows on this desktop.")},
      {"a GNOME Shell on the bus", nullptr, nullptr,
       [](Desktop& d, const std::string&) { d.answer("gdbus.org.gnome.Shell", "(true,)"); },
       status_json("GNOME", "", false, false, "null", false,
                   "GNOME blurs behind windows only with the Blur my Shell extension, which is "
                   "not installed.")},
      {"a hypr folder", nullptr, nullptr,
       [](Desktop& d, const std::string&) {
         // With both variables unset, this folder under the runtime folder is the only sign of
         // Hyprland, and it is enough to name the desktop.
         std::filesystem::create_directories(d.dir / "run/hypr");
         d.answer("hyprctl.decoration:blur:enabled", R"({"option":"x","int":1})");
       },
       status_json("Hyprland", "hyprland", true, false, "null", false, kOn)},
      {"the Hyprland signature wins over GNOME", "GNOME", "",
       [](Desktop& d, const std::string&) {
         // The signature is set but empty, which still counts. Only the provider changes: the
         // desktop field keeps the name from XDG_CURRENT_DESKTOP.
         d.answer("hyprctl.decoration:blur:enabled", R"({"int":1})");
       },
       status_json("GNOME", "hyprland", true, false, "null", false, kOn)},
      {"hyprctl int 0", "Hyprland", nullptr,
       [](Desktop& d, const std::string&) {
         d.answer("hyprctl.decoration:blur:enabled", R"({"int":0})");
       },
       status_json("Hyprland", "hyprland", false, false, "null", false, kOff)},
      {"hyprctl int 1.0", "Hyprland", nullptr,
       [](Desktop& d, const std::string&) {
         // A floating point 1.0 is not taken for the integer 1, so blur counts as off.
         d.answer("hyprctl.decoration:blur:enabled", R"({"int":1.0})");
       },
       status_json("Hyprland", "hyprland", false, false, "null", false, kOff)},
      {"hyprctl without int", "Hyprland", nullptr,
       [](Desktop& d, const std::string&) {
         // Valid JSON with the value under another key is no answer either.
         d.answer("hyprctl.decoration:blur:enabled", R"({"float":1})");
       },
       status_json("Hyprland", "hyprland", false, false, "null", false, kOff)},
      {"hyprctl printing no JSON", "Hyprland", nullptr,
       [](Desktop& d, const std::string&) {
         d.answer("hyprctl.decoration:blur:enabled", "int: 1");
       },
       status_json("Hyprland", "hyprland", false, false, "null", false, kOff)},
      {"hyprctl printing JSON and more", "Hyprland", nullptr,
       [](Desktop& d, const std::string&) {
         // The object alone would mean blur on; the text after it voids the whole output.
         d.answer("hyprctl.decoration:blur:enabled", R"({"int":1} x)");
       },
       status_json("Hyprland", "hyprland", false, false, "null", false, kOff)},
      {"no hyprctl", "Hyprland", nullptr,
       [](Desktop& d, const std::string&) {
         // A program missing from PATH gives the same status as one whose output cannot be used.
         std::filesystem::remove(d.dir / "hyprctl");
       },
       status_json("Hyprland", "hyprland", false, false, "null", false, kOff)},
      {"faded by its opacity", "GNOME", nullptr, gnome_with("gsettings.opacity", "200"),
       status_json("GNOME", "blur-my-shell", false, true, "200", false, kFades)},
      {"faded while focused", "GNOME", nullptr, gnome_with("gsettings.dynamic-opacity", "true"),
       status_json("GNOME", "blur-my-shell", false, true, "255", true, kFades)},
      {"an opacity that is no integer", "GNOME", nullptr, gnome_with("gsettings.opacity", "2.5"),
       status_json("GNOME", "blur-my-shell", true, true, "null", false, kBlurs)},
      {"blur switched off", "GNOME", nullptr, gnome_with("gsettings.blur", "false"),
       status_json("GNOME", "blur-my-shell", false, true, "255", false,
                   "Blur my Shell's application blur is switched off.")},
      {"not on the whitelist", "GNOME", nullptr,
       [gnome](Desktop& d, const std::string& home) {
         gnome(d, home);
         d.answer("gsettings.enable-all", "false");
         // The whitelist matters only once enable-all is false. Neither entry is the window class
         // app_desktop_commands_test, so the window is not listed.
         d.answer("gsettings.whitelist", "['morvast', 'other']");
       },
       status_json("GNOME", "blur-my-shell", false, false, "255", false,
                   "Blur my Shell blurs only listed windows; app_desktop_commands_test is not "
                   "on its list.")},
      {"gdbus failing and no extension enabled", "GNOME", nullptr,
       [gnome](Desktop& d, const std::string& home) {
         gnome(d, home);
         // gdbus still prints the running state but exits 1, so its output must be ignored and the
         // enabled-extensions list decides instead.
         d.status("gdbus." + kUuid, 1);
         // With the extension counted as not running, the opacity is reported as null although the
         // fake would answer 255.
         d.answer("gsettings.enabled-extensions", "@as []");
       },
       status_json("GNOME", "blur-my-shell", false, false, "null", false, kNotRunning)},
      {"gdbus failing and the extension enabled", "GNOME", nullptr,
       [gnome](Desktop& d, const std::string& home) {
         gnome(d, home);
         d.status("gdbus." + kUuid, 1);
         // The extension is the second entry, so the whole list has to be searched, not just its
         // start.
         d.answer("gsettings.enabled-extensions", "['x@y', '" + kUuid + "']");
       },
       status_json("GNOME", "blur-my-shell", true, true, "255", false, kBlurs)},
      {"a byte that is not UTF-8 before the state", "GNOME", nullptr,
       [gnome](Desktop& d, const std::string& home) {
         gnome(d, home);
         // The bad byte sits in an earlier value; the state after it must still be found.
         d.answer("gdbus." + kUuid, "({'x': <'\xff'>, 'state': <1>},)");
       },
       status_json("GNOME", "blur-my-shell", true, true, "255", false, kBlurs)},
      {"no schema folder", "GNOME", nullptr, none,
       status_json("GNOME", "", false, false, "null", false,
                   "GNOME blurs behind windows only with the Blur my Shell extension, which is "
                   "not installed.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each row, so no answer, log or schema is carried over from the row before.
    Desktop d;
    TempDir data;
    Env env(d, data.path());
    // These two come after env because they replace the values it has just unset.
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
    ScopedEnv hypr("HYPRLAND_INSTANCE_SIGNATURE", c.hypr);
    c.setup(d, data.path());
    EXPECT_EQ(desktop_blur_status(), c.answer);
  }
}

// An unset XDG_DATA_HOME and a relative one must both lead to .local/share under HOME.
TEST(DesktopBlurStatus, TheSchemaFolderFollowsTheDataFolderRules) {
  Desktop d;
  d.blurring();
  TempDir home;
  const char* relative = "relative/data";
  // The cast gives both entries the type const char*; a bare nullptr has a type of its own and the
  // list would not compile.
  for (const char* data_home : {(const char*)nullptr, relative}) {
    SCOPED_TRACE(data_home ? data_home : "unset");
    // The empty data folder is only a placeholder, replaced by the next line in both rounds.
    Env env(d, "");
    ScopedEnv data("XDG_DATA_HOME", data_home);
    // A HOME with blanks, quotes and shell characters is still one argument.
    const std::string odd_home = home / "my 'home' $(touch x); \"";
    ScopedEnv home_env("HOME", odd_home.c_str());
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
    const std::string folder = d.install_schema(odd_home + "/.local/share");
    // Checked on its own first, so that a failure tells a wrong folder from a wrong status.
    EXPECT_EQ(blur_schema_dir(), folder);
    EXPECT_EQ(desktop_blur_status(),
              status_json("GNOME", "blur-my-shell", true, true, "255", false,
                          "Blur my Shell blurs behind this window."));
    // The log has one argument per line, so the folder standing whole between --schemadir and get
    // shows that it was passed as a single argument, with its quotes and $(touch x) unexpanded.
    EXPECT_NE(d.log().find("--schemadir\n" + folder + "\nget\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "x"));
  }
}

// The runs of one fake, each as its arguments joined by spaces.
std::vector<std::string> runs_of(const std::string& log, const std::string& program) {
  std::vector<std::string> runs;
  std::istringstream in(log);
  std::string line;
  std::string current;
  bool mine = false;
  while (std::getline(in, line)) {
    // A header ends the run before it, so that run must be stored before mine is set for the new
    // one. A run without arguments is stored as an empty string and still counts.
    if (line.starts_with("== ")) {
      if (mine) runs.push_back(current);
      mine = line == "== " + program;
      current.clear();
      continue;
    }
    // The lines "== gdbus", "call", "--session" become the one entry "call --session".
    if (mine) current += (current.empty() ? "" : " ") + line;
  }
  // No header follows the last run, so it is stored here.
  if (mine) runs.push_back(current);
  return runs;
}

// Pins the programs, their arguments and their order. Both parts leave the desktop unnamed at
// first, so the session bus has to be asked.
TEST(DesktopBlurStatus, RunsExactlyThePrograms) {
  {
    // GNOME found on the bus, the extension asked for and then looked up in the settings.
    Desktop d;
    TempDir data;
    Env env(d, data.path());
    const std::string folder = d.install_schema(data.path());
    d.blurring();
    d.answer("gdbus.org.gnome.Shell", "(true,)");
    // The failed question about the extension is what leads to the enabled-extensions lookup
    // expected below.
    d.status("gdbus." + kUuid, 1);
    d.answer("gsettings.enabled-extensions", "['" + kUuid + "']");
    desktop_blur_status();
    const std::string bus =
        "call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.NameHasOwner ";
    // The bus reports an owner for org.gnome.Shell, so org.kde.KWin is not asked about.
    EXPECT_EQ(runs_of(d.log(), "gdbus"),
              (std::vector<std::string>{
                  bus + "org.gnome.Shell",
                  "call --session --dest org.gnome.Shell.Extensions --object-path "
                  "/org/gnome/Shell/Extensions --method "
                  "org.gnome.Shell.Extensions.GetExtensionInfo " + kUuid}));
    const std::string get = "--schemadir " + folder + " get " + kSchema + " ";
    // The enabled extensions are in the Shell's own schema and are read without --schemadir; the
    // six blur settings need the extension's folder.
    EXPECT_EQ(runs_of(d.log(), "gsettings"),
              (std::vector<std::string>{"get org.gnome.shell enabled-extensions", get + "blur",
                                        get + "enable-all", get + "whitelist",
                                        get + "blacklist", get + "opacity",
                                        get + "dynamic-opacity"}));
  }
  {
    Desktop d;
    TempDir data;
    Env env(d, data.path());
    std::filesystem::remove(d.dir / "log");
    desktop_blur_status();
    const std::string bus =
        "call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.NameHasOwner ";
    // Nothing is answered here, so the GNOME question fails and the KWin one follows.
    EXPECT_EQ(runs_of(d.log(), "gdbus"),
              (std::vector<std::string>{bus + "org.gnome.Shell", bus + "org.kde.KWin"}));
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "Hyprland");
    // Starts a new log, so that the checks below see only the runs made with the desktop named.
    std::filesystem::remove(d.dir / "log");
    desktop_blur_status();
    EXPECT_EQ(runs_of(d.log(), "hyprctl"),
              (std::vector<std::string>{"-j getoption decoration:blur:enabled"}));
    // A desktop named by the environment makes the questions on the bus needless.
    EXPECT_EQ(runs_of(d.log(), "gdbus").size(), 0u);
  }
}

// Gone, or a zombie that nobody has reaped yet.
bool alive(pid_t pid) {
  // The line reads like "42 (sleep) Z 1 ...", with the state right after the parenthesis that
  // closes the name. The name may itself hold parentheses, hence the search from the end. A
  // process id of 0 has no such file and counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t paren = line.rfind(')');
  return paren == std::string::npos || line.substr(paren + 1, 3) != " Z ";
}

// Gives 0 when the file is missing or holds no number. Callers must check for more than 0 before
// they use alive(), which would report 0 as ended and let the test pass for nothing.
pid_t pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

#ifdef MORVAST_TEST_HOOKS  // the bound's clock and length are test-build hooks
// Time that moves only when the test moves it, so that however slowly a loaded machine runs
// the programs that answer, only the hung one runs its bound out. A wait polls the hand.
class HandClock final : public BoundClock {
 public:
  // The end is fixed when the wait begins: a bound of 1000 ms begun with the hand at 0 outlasts
  // advance(999ms) and ends after one more millisecond. done() is asked before the time, so a
  // program that has finished counts as finished even if its bound has passed as well.
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::chrono::milliseconds bound, const std::function<bool()>& done) override {
    const int64_t end = now_ms_.load() + bound.count();
    ++waiting_;
    bool finished = false;
    while (!(finished = done()) && now_ms_.load() < end && !run_out_.load()) {
      // Releases the lock while it sleeps, so that another thread can change what done() looks at.
      // The 2 ms are real time and only set how soon a moved hand is noticed.
      cv.wait_for(lock, 2ms);
    }
    --waiting_;
    return finished;
  }
  void advance(std::chrono::milliseconds by) { now_ms_ += by.count(); }
  // Every bound, running or to come, has passed.
  void run_out() { run_out_ = true; }
  // Lets a test see that a bound is running before it moves the hand.
  int waiting() const { return waiting_.load(); }

 private:
  // Atomic because the test thread sets the hand while the waiting thread polls it without a
  // common lock.
  std::atomic<int64_t> now_ms_{0};
  std::atomic<int> waiting_{0};
  std::atomic<bool> run_out_{false};
};

// Moves the hand to 1 ms before the bound, then onto it, and expects the status to come from the
// fallback through the enabled extensions.
TEST(DesktopBlurStatus, AHungProgramCountsAsNoAnswerAfterTheBound) {
  Desktop d;
  TempDir data;
  Env env(d, data.path());
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  d.install_schema(data.path());
  d.blurring();
  d.hang("gdbus." + kUuid);
  d.answer("gsettings.enabled-extensions", "['" + kUuid + "']");
  const std::filesystem::path hung_pid = d.dir / ("answers/gdbus." + kUuid + ".pid");
  HandClock clock;
  set_bound_clock_for_tests(&clock);
  // Runs on another thread because the call blocks until this test moves the hand.
  std::future<std::string> status = std::async(std::launch::async, desktop_blur_status);
  // The process id file shows that the hung program is the one running, and the count shows that
  // its end has been worked out. If the hand moved earlier, the end would move along with it and
  // the wait would not run out.
  const bool started = test::eventually(
      [&] { return std::filesystem::exists(hung_pid) && clock.waiting() == 1; }, 60s);
  EXPECT_TRUE(started);
  if (started) {
    clock.advance(kCommandBound - 1ms);
    // The 300 ms are real time, long against the 2 ms polling, so a wait that ended too early
    // would be seen.
    EXPECT_EQ(status.wait_for(300ms), std::future_status::timeout) << "gave up early";
    clock.advance(1ms);
  } else {
    // Without this, status.get() below could block for good after a failed start.
    clock.run_out();
  }
  EXPECT_EQ(status.get(), status_json("GNOME", "blur-my-shell", true, true, "255", false,
                                      "Blur my Shell blurs behind this window."));
  // Must come after get(), when the other thread is done with the clock, and before the clock goes
  // out of scope.
  set_bound_clock_for_tests(nullptr);
  const pid_t hung = pid_in(hung_pid);
  // Keeps the next check honest: alive() is also false for the 0 that stands for a missing process
  // id.
  EXPECT_GT(hung, 0);
  EXPECT_FALSE(alive(hung));
}

// On the steady clock a hung program ends as no answer (left to itself it would end well,
// with empty output).
TEST(DesktopBlurStatus, TheSteadyClockRunsTheBoundOut) {
  Desktop d;
  Env env(d, d.dir.path());
  d.hang("gdbus.hung");
  // Long enough for a loaded machine to start the program and let it note its pid.
  constexpr auto kBound = 3s;
  // The bound is shared by the whole program, so it is set back after the call.
  set_command_bound_for_tests(kBound);
  const auto start = std::chrono::steady_clock::now();
  // No value, as distinct from an empty string, which would mean that the program ran and printed
  // nothing.
  EXPECT_EQ(command_stdout("gdbus", {"hung"}), std::nullopt);
  // Only a lower limit is checked, since a loaded machine may take any time longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kBound);
  set_command_bound_for_tests(kCommandBound);
  const pid_t hung = pid_in(d.dir / "answers/gdbus.hung.pid");
  EXPECT_GT(hung, 0);
  EXPECT_FALSE(alive(hung));
}
#endif  // MORVAST_TEST_HOOKS

TEST(DesktopBlurStatus, ProgramsAreFoundOnAbsolutePathEntriesOnly) {
  Desktop d;
  TempDir work;
  // A decoy in the working folder, which an empty PATH entry would name.
  test::write_file(work / "gdbus",
                   "#!/bin/sh\n/usr/bin/touch " + (work / "decoy-ran") + "\nexit 1\n");
  ::chmod((work / "gdbus").c_str(), 0755);
  const std::filesystem::path old = std::filesystem::current_path();
  // Makes the folder with the decoy the one that an empty PATH entry stands for.
  std::filesystem::current_path(work.path());
  {
    TempDir data;
    Env env(d, data.path());
    // The leading colon makes an empty entry ahead of the fakes' folder, and the last entry is
    // relative; only the one between them is absolute.
    const std::string path = ":" + d.dir.path() + ":relative";
    ScopedEnv search("PATH", path.c_str());
    desktop_blur_status();
  }
  // The old folder is restored before the temporary one is removed at the end of the test.
  std::filesystem::current_path(old);
  EXPECT_FALSE(std::filesystem::exists(work / "decoy-ran"));
  // The GNOME and KWin questions both reached the fake, so the absolute entry was used and the
  // decoy was not merely missed because nothing ran.
  EXPECT_EQ(runs_of(d.log(), "gdbus").size(), 2u);
}

#ifdef MORVAST_TEST_HOOKS  // the watcher tests read its state through a test-build hook
// ---- the watcher

// The events the watcher sends, kept by the harness's recording sender.
class Watcher : public ::testing::Test, public test::FakeCommandHarness {
 protected:
  void SetUp() override {
    register_desktop_commands(dispatcher);
    env_ = std::make_unique<Env>(d, data.path());
    schemas = d.install_schema(data.path());
    // The FIFO must exist before the first call: without it the monitor's cat would fail at once
    // and the reader would end.
    ASSERT_EQ(::mkfifo((d.dir / "monitor.feed").c_str(), 0600), 0);
  }
  void TearDown() override {
    // Ends the monitor's input, so that the reader finishes while the environment and folders
    // still exist.
    end_monitor();
    // The watcher's state is shared by the whole program; a reader still running would make the
    // next test's first call start nothing.
    EXPECT_TRUE(test::eventually([] { return !blur_watch_running_for_tests(); }, 10s));
  }

  // The script adds a line each time it is started as a monitor; a missing file counts as 0.
  size_t starts() const {
    std::ifstream in(d.dir / "monitor.starts");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Opens the feed for writing, which waits for the monitor to open it for reading.
  void open_feed() {
    // O_CLOEXEC keeps programs started later from inheriting the write end, which would hold the
    // FIFO open after the test closes its own and deny the monitor its end of file.
    feed = ::open((d.dir / "monitor.feed").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
  }
  void write_feed(std::string_view text) {
    // Needs a monitor that is still reading: writing to a FIFO without a reader raises SIGPIPE.
    ASSERT_EQ(::write(feed, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Closing the feed ends the monitor's output.
  void end_monitor() {
    // Resetting the descriptor makes a second call harmless, and TearDown calls this even after a
    // test has done so itself.
    if (feed >= 0) ::close(feed);
    feed = -1;
  }
  // A call after the reader ended starts a new monitor.
  bool restarts_after(size_t before) {
    // The call is repeated because one made while the old reader is still ending starts nothing.
    // before is the number of starts seen so far.
    return test::eventually(
        [&] {
          call("watch_desktop_blur");
          return starts() > before;
        },
        10s);
  }

  // The environment is declared after both folders and is therefore destroyed before them.
  Desktop d;
  TempDir data;
  std::unique_ptr<Env> env_;
  std::string schemas;
  int feed = -1;
};

TEST_F(Watcher, OneMonitorSendsAnEventPerLine) {
  EXPECT_EQ(call("watch_desktop_blur"), (test::Answer{true, "null"}));
  EXPECT_EQ(call("watch_desktop_blur"), (test::Answer{true, "null"}));
  open_feed();
  // The script records its start before it opens the feed, so the count is settled once
  // open_feed() has returned. The second call has added no monitor.
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(runs_of(d.log(), "gsettings"),
            (std::vector<std::string>{"--schemadir " + schemas + " monitor " + kSchema}));
  write_feed("blur: true\n");
  EXPECT_TRUE(events->wait_for(1, 10s));
  // Only a and b are complete here; c becomes a line with the newline written next. With the first
  // line that makes four events.
  write_feed("a\nb\nc");  // a last line without a newline counts at the end of output
  write_feed("\n");
  EXPECT_TRUE(events->wait_for(4, 10s));
  const test::EventLog::Event changed{"desktop-blur-changed", "null"};
  EXPECT_EQ(events->all(), std::vector<test::EventLog::Event>(4, changed));
  // Only 0, 1 and 2 reach the monitor, besides the listing's own descriptor.
  std::ifstream fds(d.dir / "monitor.fds");
  std::string listed((std::istreambuf_iterator<char>(fds)), std::istreambuf_iterator<char>());
  // The script turns the newlines of ls into blanks, hence the blank at the end.
  EXPECT_EQ(listed, "0 1 2 3 ");
  // Has no newline, so the fifth event can come only from the end of the output.
  write_feed("last");
  end_monitor();
  EXPECT_TRUE(events->wait_for(5, 10s));
  EXPECT_TRUE(restarts_after(1));
  // The new monitor is blocked opening its feed. Opening it here lets TearDown end it by closing
  // the feed.
  open_feed();
}

TEST_F(Watcher, AKilledMonitorOrABadLineEndsTheReader) {
  call("watch_desktop_blur");
  open_feed();
  // Can be read at once, since the script writes it before it opens the feed. The exec keeps the
  // process id, so the signal reaches the cat itself.
  std::ifstream pid_file(d.dir / "monitor.pid");
  pid_t pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  end_monitor();
  EXPECT_TRUE(restarts_after(1));
  open_feed();
  // The first line is not UTF-8 and ends the reader, so the valid line behind it must not be sent
  // either.
  write_feed("\xff\xfe\nafter\n");
  end_monitor();
  EXPECT_TRUE(restarts_after(2));
  // Covers both endings: neither the killed monitor nor the bad line produced an event.
  EXPECT_EQ(events->all().size(), 0u);
  open_feed();
}

TEST_F(Watcher, WithoutSchemaOrProgramNothingStarts) {
  std::filesystem::remove(schemas + "/gschemas.compiled");
  EXPECT_EQ(call("watch_desktop_blur"), (test::Answer{true, "null"}));
  // Without the compiled schema no program is run at all, yet the call still succeeds.
  EXPECT_EQ(d.log(), "");
  d.install_schema(data.path());
  // The schema is back, so now the missing program alone prevents a start.
  std::filesystem::remove(d.dir / "gsettings");
  EXPECT_EQ(call("watch_desktop_blur"), (test::Answer{true, "null"}));
  EXPECT_EQ(starts(), 0u);
  d.install("gsettings");
  EXPECT_TRUE(restarts_after(0));  // a later call tries again
  open_feed();
}
#endif  // MORVAST_TEST_HOOKS

TEST(WatcherHelper, NoMonitorOutlivesTheProgram) {
  Desktop d;
  TempDir data;
  Env env(d, data.path());
  d.install_schema(data.path());
  // Nobody opens this FIFO for writing, so the monitor stays blocked on it and cannot end by
  // reaching the end of its input.
  ASSERT_EQ(::mkfifo((d.dir / "monitor.feed").c_str(), 0600), 0);
  // Both paths are quoted because std::system hands the line to a shell. The leak check is off
  // because a leak report would change the exit status, which must be 0 below.
  const std::string helper = "ASAN_OPTIONS=detect_leaks=0 " +
                             test::shell_quoted(test::build_path("app/tests/app_blur_watch_helper")) +
                             " " + test::shell_quoted(d.dir.path());
  ASSERT_EQ(std::system(helper.c_str()), 0);
  const pid_t pid = pid_in(d.dir / "monitor.pid");
  // Proves that a monitor was started; with 0 the wait below would succeed at once.
  ASSERT_GT(pid, 0);
  // The helper has ended; the parent-death signal ends the monitor soon after (a loaded
  // machine may take a while to run it; without the signal it would wait on its feed for ever).
  EXPECT_TRUE(test::eventually([&] { return !alive(pid); }, 30s));
}

}  // namespace
}  // namespace mv::commands

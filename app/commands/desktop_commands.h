// The desktop module: whether the desktop blurs what lies behind the window, and a watcher of
// the blur extension's settings that tells the page when they change. Everything is learnt
// from environment variables, one folder test and external programs, run from argument
// vectors (never through a shell) and looked up in the absolute entries of PATH only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dispatcher.h"

namespace mv::commands {

// GNOME Shell's identifier of the blur extension, and its schema for application windows.
inline constexpr std::string_view kBlurExtensionUuid = "blur-my-shell@aunetx";
inline constexpr std::string_view kBlurSchema =
    "org.gnome.shell.extensions.blur-my-shell.applications";

// Registers `desktop_blur_status` (a task) and `watch_desktop_blur` (sync).
void register_desktop_commands(shell::CommandDispatcher& dispatcher);

// How long command_stdout lets a program run before it counts as no answer.
inline constexpr std::chrono::milliseconds kCommandBound{5000};

// What the bound of command_stdout is measured on: the steady clock, or in tests a clock they
// move by hand, so that a loaded machine cannot run a bound out behind a test's back.
class BoundClock {
 public:
  virtual ~BoundClock() = default;
  // With `lock` held, waits on `cv` until `done()` holds (true) or `bound` has passed (false).
  virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        std::chrono::milliseconds bound, const std::function<bool()>& done) = 0;
};

// The program's output, UTF-8 repaired and trimmed, when it started and exited with status 0
// within the bound; nothing otherwise. Standard input is empty and standard error dropped.
std::optional<std::string> command_stdout(std::string_view program,
                                          const std::vector<std::string>& arguments);

// The folder holding the extension's compiled schema: the user's data folder first, then the
// system's; nothing when neither holds "gschemas.compiled".
std::optional<std::string> blur_schema_dir();

// The printed form of a list of strings ("['a', \"b\"]", "@as []"); never fails.
std::vector<std::string> parse_gvariant_strings(std::string_view text);
// A signed 64-bit decimal integer with an optional sign; nothing for anything else.
std::optional<int64_t> parse_setting_int(std::string_view text);

// The DesktopBlurStatus JSON object, in its key order.
std::string desktop_blur_status();

// Starts the monitor of the extension's settings once per process; `sender` gets one
// "desktop-blur-changed" event per line it prints, from the reader thread, which keeps it.
void watch_desktop_blur(std::shared_ptr<const shell::EventSender> sender);

#ifdef MORVAST_TEST_HOOKS
// Measures the bound of later command_stdout runs on `clock` (the steady clock for nullptr).
// The clock must outlive those runs.
void set_bound_clock_for_tests(BoundClock* clock);
// Shortens the bound of every command_stdout run (kCommandBound otherwise).
void set_command_bound_for_tests(std::chrono::milliseconds bound);
// A monitor and its reader exist or are being started.
bool blur_watch_running_for_tests();
#endif

}  // namespace mv::commands

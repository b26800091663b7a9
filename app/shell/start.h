// Program entry and start-up: the environment rule, the plug-ins, the shared state, the
// command handler, the application context built on a thread of its own, the window and the
// GTK loop whose result is the exit code.
#pragma once

#include <functional>
#include <optional>

#include "shell/dispatcher.h"
#include "webview/app_context.h"

namespace mv::shell {

inline constexpr const char* kSkiaThreadsVariable = "WEBKIT_SKIA_GPU_PAINTING_THREADS";
inline constexpr const char* kDataHomeVariable = "XDG_DATA_HOME";
inline constexpr size_t kContextThreadStack = size_t{8} << 20;

// Status of a start-up that stopped.
inline constexpr int kStartFailureStatus = 101;

// Sets kSkiaThreadsVariable to "0" when it is absent; a value that is present, empty or not,
// stays. Removes kDataHomeVariable when its value is not an absolute path, so that GLib and the
// program agree on the data folder (and the Trash in it). Stops the program when the system
// refuses. Call while the process has one thread, before anything asks GLib for a folder.
void apply_environment_rule();

// Runs `build` on a new thread with an 8 MiB stack and waits for its context. A thread that
// cannot be created stops the program with "unable to create thread with 8MiB stack: {why}";
// a std::exception inside `build` ends the process with its message. Empty when the thread
// ended without a context some other way.
std::optional<webview::AppContext> build_context_on_thread(
    const std::function<webview::AppContext()>& build);

// Start-up and the loop around the interface's embedded files, with `commands` answering the
// page's own commands; never returns.
[[noreturn]] void run(int argc, char** argv, const webview::EmbeddedAssets& assets,
                      const CommandDispatcher& commands);

// The executable's entry: the environment rule, then run().
[[noreturn]] void program_entry(int argc, char** argv, const webview::EmbeddedAssets& assets,
                                const CommandDispatcher& commands);

}  // namespace mv::shell

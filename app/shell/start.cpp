/*
 * Takes the process from its entry to its exit code. The environment is corrected first, while
 * there is one thread; then plug-ins, shared state and the command handler are registered on a
 * builder. The application context is built on a separate thread with a larger stack, and the
 * builder turns it into the application whose loop runs here. Failures before the application is
 * built normally end with status 101, and those from building or running it with status 1. Every
 * way out skips destructors and exit handlers.
 */
#include "shell/start.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "shell/app_config.h"
#include "shell/dispatch.h"
#include "shell/logging.h"
#include "shell/shared_state.h"
#include "shell/test_hooks.h"
#include "shell/updater_host.h"
#include "updater/config.h"
#include "updater/plugin_commands.h"
#include "updater/updater.h"
#include "webview/app.h"
#include "webview/dialog.h"
#include "webview/opener.h"

namespace mv::shell {
namespace {

// The immediate exit flushes no streams, so all of them are flushed first. It ends the whole
// process even when called from the context thread.
[[noreturn]] void stop(const std::string& message, int status = kStartFailureStatus) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(status);
}

// Lives on the starting thread's stack and is shared with the new one. No lock is needed, because
// the starter reads `context` only after joining.
struct ContextJob {
  const std::function<webview::AppContext()>* build;
  std::optional<webview::AppContext> context;
};

// No exception may leave a thread function, as that would terminate the process without the
// messages used here.
void* build_context(void* data) {
  auto& job = *static_cast<ContextJob*>(data);
  try {
    job.context = (*job.build)();
  } catch (const std::exception& e) {
    stop(e.what());
  } catch (...) {
    // Ends the thread without a context; start-up reports that itself.
  }
  return nullptr;
}

}  // namespace

void apply_environment_rule() {
  // GLib reads the data folder once and would keep a relative one, putting the Trash below
  // whatever the working folder is; the log folder and the check for items already in the
  // Trash ignore such a value, so it goes before anything asks GLib.
  if (const char* data = std::getenv(kDataHomeVariable); data != nullptr && data[0] != '/') {
    // An empty value is removed as well, since its first character is the terminator and not a
    // slash.
    if (unsetenv(kDataHomeVariable) != 0) {
      stop("failed to remove the environment variable " + std::string(kDataHomeVariable) + ": " +
           std::strerror(errno));
    }
  }
  // Returns from the whole function, so any further rule must be placed above this line.
  if (std::getenv(kSkiaThreadsVariable) != nullptr) return;
  if (setenv(kSkiaThreadsVariable, "0", 1) != 0) {
    stop("failed to set the environment variable " + std::string(kSkiaThreadsVariable) +
         " to \"0\": " + std::strerror(errno));
  }
}

std::optional<webview::AppContext> build_context_on_thread(
    const std::function<webview::AppContext()>& build) {
  ContextJob job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // These calls return the error number instead of setting errno. Keeping it in `e` skips thread
  // creation if the size is refused and lets one check below report either failure.
  int e = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  if (e == 0) e = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (e != 0) stop("unable to create thread with 8MiB stack: " + std::string(std::strerror(e)));
  pthread_setname_np(thread, "generated-ctx");
  // Must come before `job` is read or goes out of scope, since the thread writes into it.
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

void run(int argc, char** argv, const webview::EmbeddedAssets& assets,
         const CommandDispatcher& commands) {
  webview::AppBuilder builder;

  builder.plugins().add("log", [](webview::PluginEnv& env) { return set_up_logging(env); });
  builder.plugins().add(std::string(webview::kOpenerPlugin), webview::set_up_opener);
  builder.plugins().add(std::string(webview::kDialogPlugin), webview::set_up_dialog);
  builder.plugins().add<updater::ConfigWire>(
      std::string(kUpdaterPlugin), updater::read_config_wire,
      [](webview::PluginEnv& env, updater::ConfigWire config) {
        // The commands are registered only if this succeeds. A failure goes back to the builder
        // unchanged.
        webview::TextResult<void> set_up =
            updater::updater_plugin_setup(env.state, std::move(config));
        if (set_up && env.services && env.app) {
          updater::register_updater_commands(
              *env.services,
              updater::plugin_command_env(*env.app, std::make_shared<ShellUpdaterHost>(*env.app)));
        }
        return set_up;
      });

  builder.manage(std::make_shared<ScanState>())
      .manage(std::make_shared<DeleteState>())
      .manage(std::make_shared<SpaceState>(program_folders()))
      .manage(std::make_shared<UpdateState>());

  // The test hook is asked first, and the ordinary dispatcher sees only requests that the hook did
  // not take. `commands` can be held by reference because this function never returns.
  builder.invoke_handler([&commands](webview::CommandRequest& request) {
    return dispatch_test_hook(request) || dispatch_command(commands, request);
  });

  // Recorded before the build, which takes the record over; the arguments are read from it here
  // while it is still whole.
  webview::StartRecord start = webview::record_start(argc, argv);
#ifdef MORVAST_TEST_HOOKS
  for (const std::string& arg : start.args) {
    if (arg == "--automation") builder.automation(true);
  }
#endif

  std::function<webview::AppContext()> make = [&assets] { return build_app_context(assets); };
  std::optional<webview::AppContext> context = build_context_on_thread(make);
  // A std::exception has already stopped the program inside the thread, so an empty result means
  // that something else was thrown.
  if (!context) stop("the generated context panicked during its creation");

  webview::TextResult<std::unique_ptr<webview::App>> app =
      builder.build(std::move(*context), std::move(start));
  if (!app) stop("error while running the application: " + app.error(), 1);

  webview::TextResult<int> code = (*app)->run();
  if (!code) stop("error while running the application: " + code.error(), 1);
  // Nothing is torn down: tasks may still run on the pools, and the results are on disk.
  std::fflush(nullptr);
  // The loop's result becomes the exit status.
  std::_Exit(*code);
}

void program_entry(int argc, char** argv, const webview::EmbeddedAssets& assets,
                   const CommandDispatcher& commands) {
  // Must precede run(), which starts another thread: changing the environment while other threads
  // may read it is not safe.
  apply_environment_rule();
  run(argc, argv, assets, commands);
}

}  // namespace mv::shell

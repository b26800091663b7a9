// The application: the context, the managed state, the task runtime, the plug-ins, the
// command handler and the one window with its web view. Built once on the main thread; run()
// hands the main thread to the GTK loop and returns the loop's exit code.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/app_context.h"
#include "webview/command.h"
#include "webview/events.h"
#include "webview/plugin_host.h"
#include "webview/resources.h"
#include "webview/runtime.h"
#include "webview/state.h"
#include "webview/text_result.h"

namespace mv::webview {

// What the process was started with, recorded once at start for a later restart.
struct StartRecord {
  std::vector<std::string> args;          // the program name first
  // "APPIMAGE" at start, when the running executable lies inside "APPDIR"
  std::optional<std::string> appimage;
  std::optional<std::string> executable;  // the resolved running executable
  int executable_error = 0;               // why it could not be resolved, when it could not
};
StartRecord record_start(int argc, char** argv);

class App;

// Collects what the application is made of before it exists: plug-ins in order, managed
// state, the handler of the application's own commands.
class AppBuilder {
 public:
  AppBuilder();

  PluginHost& plugins() { return plugins_; }

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> object) {
    state_->manage(std::move(object));
    return *this;
  }

  AppBuilder& invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
  }

  // Test builds hand the main web view to a WebDriver session when started this way.
  AppBuilder& automation(bool on) {
    automation_ = on;
    return *this;
  }

  // Registers the built-in services, then sets up the plug-ins in the order added. Fails with
  // the first failure's text.
  TextResult<std::unique_ptr<App>> build(AppContext context, StartRecord start);

 private:
  PluginHost plugins_;
  std::unique_ptr<StateRegistry> state_;
  CommandHandler handler_;
  bool automation_ = false;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppContext& context() const { return context_; }
  StateRegistry& state() { return *state_; }
  TaskRuntime& runtime() { return runtime_; }
  ServiceTable& services() { return services_; }
  const StartRecord& start_record() const { return start_; }

  // Starts GTK, opens the configuration's windows, loads the interface and runs the loop until
  // the last window closes or exit() is asked. Returns the exit code. Fails when GTK cannot
  // start (no display).
  TextResult<int> run();

  // Sends an event with a JSON payload to every subscription of the page; from any thread.
  // Nothing reports a failed delivery: a page that is gone simply hears nothing.
  void emit(std::string event, std::string payload_json);
  void emit_to(EventTarget target, std::string event, std::string payload_json);

  // Ends the loop with `code`; from any thread. When no loop runs, logs "failed to exit: {}"
  // and ends the process with the code.
  void exit(int code);
  // Ends the loop, then starts the recorded AppImage, else the recorded executable, with the
  // start arguments in place of this process. Does not return when called on the main thread
  // outside the loop.
  void restart();

  // Where the application's error records go (the logging plug-in sets it).
  void set_error_log(std::function<void(std::string_view)> log) { error_log_ = std::move(log); }

  // The main window and its web view, on the GTK thread; null before run() opened them.
  GtkWindow* main_window() const { return window_; }
  WebKitWebView* main_view() const { return view_; }
  EventRegistry& events() { return events_; }
  // The objects the main web view's commands share; emptied when the web view goes away.
  ResourceTable& resources() { return resources_; }
  // Hands a JSON value to the page's callback `id`, after everything sent before it; `done`
  // learns on the GTK thread whether the page still held the callback. From any thread.
  void run_page_callback(uint32_t id, std::string payload_json, std::function<void(bool)> done);

  // One message of the channel's handler, on the GTK thread.
  void receive(JSCValue* message, WebKitScriptMessageReply* reply);

 private:
  friend class AppBuilder;
  App(AppContext context, StartRecord start, std::unique_ptr<StateRegistry> state,
      CommandHandler handler, bool automation, std::string token);

  void open_main_window(const WindowConfig& config);
  void deliver(const std::optional<EventTarget>& to, const std::string& event,
               const std::string& payload_json);
  void log_error(std::string_view message) const;
  [[noreturn]] void exec_recorded();

  AppContext context_;
  StartRecord start_;
  std::unique_ptr<StateRegistry> state_;
  CommandHandler handler_;
  ServiceTable services_;
  TaskRuntime runtime_;
  EventRegistry events_;
  ResourceTable resources_;
  std::string token_;
  bool automation_;
  std::function<void(std::string_view)> error_log_;

  WebKitWebContext* web_context_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string window_label_;
  std::atomic<bool> loop_running_{false};
  int exit_code_ = 0;
  bool restart_ = false;
};

}  // namespace mv::webview

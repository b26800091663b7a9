/*
 * Runs the application as one GTK window around a WebKit view, from the recorded start of the
 * process to its exit or restart. AppBuilder::build makes the App and sets up services and
 * plug-ins; App::run then opens the window and stays in the main loop until something quits it.
 * Calls from the page enter through on_script_message and receive, which pass them to
 * route_command with a responder. Events and page callbacks go the other way, as scripts evaluated
 * in the view on the main thread. Destroying the window clears window_ and view_, and the paths to
 * the page test view_ first.
 */
#include "webview/app.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "webview/channel.h"
#include "webview/context_menu.h"
#include "webview/paths.h"
#include "webview/scheme.h"
#include "webview/services.h"

namespace mv::webview {
namespace {

// The reply of one call and the script context its answer is made in; both are released with
// the last copy of the responder's sink.
struct ReplyRefs {
  // WebKit lends both objects for the length of the signal only. The constructor takes references
  // so that a command can answer later, and copying is deleted because a second destructor would
  // release them twice.
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  ReplyRefs(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~ReplyRefs() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  ReplyRefs(const ReplyRefs&) = delete;
  ReplyRefs& operator=(const ReplyRefs&) = delete;
};

// Gives nothing when the property is missing or not a string, which keeps a missing value apart
// from an empty one. The text is copied with its byte length, so an embedded NUL does not cut it
// short.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    GBytes* bytes = jsc_value_to_string_as_bytes(v);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    out.emplace(data ? data : "", size);
    g_bytes_unref(bytes);
  }
  if (v) g_object_unref(v);
  return out;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer self);

}  // namespace

namespace {

// True when `executable` (a resolved path) is the folder APPDIR names or lies below it. An
// AppImage runs its program from inside its own mount folder; a program that merely inherited
// APPIMAGE and APPDIR from another AppImage (a terminal, an editor) runs from elsewhere.
bool runs_inside_appdir(const std::string& executable) {
  const char* appdir = std::getenv("APPDIR");
  if (appdir == nullptr || *appdir == '\0') return false;
  char resolved[PATH_MAX];
  // Resolves links so that the folder compares with the resolved executable path; if realpath
  // fails, the variable is used as it stands.
  std::string folder = realpath(appdir, resolved) != nullptr ? resolved : appdir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The root folder is refused because every absolute path lies below it, and a relative folder
  // cannot be compared with an absolute path.
  if (folder.empty() || folder == "/" || folder[0] != '/') return false;
  // The character after the prefix must be a '/': with the folder "/tmp/app", "/tmp/app/bin/x" is
  // inside but "/tmp/app2/bin/x" is not.
  return executable.starts_with(folder) &&
         (executable.size() == folder.size() || executable[folder.size()] == '/');
}

}  // namespace

StartRecord record_start(int argc, char** argv) {
  StartRecord r;
  for (int i = 0; i < argc; ++i) r.args.emplace_back(argv[i]);
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink writes no terminating NUL, so the length sets the end of the string. A result that
  // fills the whole buffer may have been cut off and is recorded as ENAMETOOLONG instead of being
  // used as a path.
  if (n > 0 && static_cast<size_t>(n) < sizeof buffer) {
    r.executable.emplace(buffer, n);
  } else {
    r.executable_error = n < 0 ? errno : ENAMETOOLONG;
  }
  // Only the AppImage this program runs from may be replaced and started again.
  if (const char* appimage = std::getenv("APPIMAGE");
      appimage && *appimage && r.executable && runs_inside_appdir(*r.executable)) {
    r.appimage = appimage;
  }
  return r;
}

AppBuilder::AppBuilder() : state_(std::make_unique<StateRegistry>()) {}

// Moves the state and the handler out of the builder, so one builder makes one App. The token is
// drawn first, so a failure there leaves the builder's parts in place.
TextResult<std::unique_ptr<App>> AppBuilder::build(AppContext context, StartRecord start) {
  TextResult<std::string> token = new_channel_token();
  if (!token) return failure(token.error());
  std::unique_ptr<App> app(new App(std::move(context), std::move(start), std::move(state_),
                                   std::move(handler_), automation_, std::move(*token)));
  // Built-in services are registered before the plug-ins, which receive the same service table,
  // state and App pointer. If a plug-in fails, the App made so far is destroyed with the return.
  register_builtin_services(*app);
  PluginEnv env{app->state(), app->context(), &app->services(), app.get()};
  TextResult<void> plugins = plugins_.set_up_all(env);
  if (!plugins) return failure(plugins.error());
  return app;
}

App::App(AppContext context, StartRecord start, std::unique_ptr<StateRegistry> state,
         CommandHandler handler, bool automation, std::string token)
    : context_(std::move(context)),
      start_(std::move(start)),
      state_(std::move(state)),
      handler_(std::move(handler)),
      token_(std::move(token)),
      automation_(automation) {}

// The context exists only once a window has been opened, so an App that never ran has nothing to
// release.
App::~App() {
  if (web_context_) g_object_unref(web_context_);
}

TextResult<int> App::run() {
  if (!gtk_init_check(nullptr, nullptr)) return failure("cannot open the display");
  for (const WindowConfig& config : context_.windows) {
    // One window is all the application has; a second would need a channel of its own.
    if (window_) break;
    open_main_window(config);
  }
  // exit, restart and the destroy handler read this flag to tell whether there is a loop to quit.
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  // The restart waits until gtk_main has returned. exec_recorded does not come back, so the exit
  // code below is returned only when no restart was asked for.
  if (restart_) exec_recorded();
  return exit_code_;
}

void App::open_main_window(const WindowConfig& config) {
  window_label_ = config.label;

  TextResult<std::string> data = app_data_folder(context_.identifier);
  TextResult<std::string> cache = app_cache_folder(context_.identifier);
  WebKitWebsiteDataManager* manager;
  // Both folders are needed; if either is missing, the page's data lives only as long as the
  // process. When both failed, the data folder's error is the one logged.
  if (data && cache) {
    // Local storage and the rest of the page's data outlive the process here.
    manager = webkit_website_data_manager_new("base-data-directory", (*data + "/webkit").c_str(),
                                              "base-cache-directory", (*cache + "/webkit").c_str(),
                                              nullptr);
  } else {
    log_error("the page's data is kept in memory only: " + (data ? cache.error() : data.error()));
    manager = webkit_website_data_manager_new_ephemeral();
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  // The web context holds its own reference to the manager.
  g_object_unref(manager);
  // The scheme has to be known to the context before the view made from it loads its first page.
  register_app_scheme(web_context_, context_);

#ifdef MORVAST_TEST_HOOKS
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(
        web_context_, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          App& app = *static_cast<App*>(self);
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, app.context_.product_name.c_str());
          webkit_application_info_set_version(
              info, static_cast<guint64>(app.context_.package.version.major),
              static_cast<guint64>(app.context_.package.version.minor),
              static_cast<guint64>(app.context_.package.version.patch));
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer a) {
                             // view_ is read when the session asks for it, since the view does not
                             // exist yet when this handler is connected.
                             return static_cast<App*>(a)->view_;
                           }),
                           self);
        }),
        this);
  }
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string handler_name(kMessageHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, handler_name.c_str(), nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                   G_CALLBACK(on_script_message), this);
  // The shim carries the token that receive compares. It is injected into the top frame only,
  // before the page's own scripts run, so they find it in place and embedded frames do not get it.
  std::string shim = shim_script(token_);
  WebKitUserScript* script =
      webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // These properties can only be set while the view is constructed, so the content manager with
  // its handler and script must be complete enough to hand over here.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                   content, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, config.javascript_disabled ? FALSE : TRUE);
#ifdef MORVAST_TEST_HOOKS
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif

  // Only the application's own pages may be shown: a link, a script or a file dropped on the
  // window that leads anywhere else is refused, and no page opens a new window.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                     const App& app = *static_cast<App*>(self);
                     // Returning TRUE tells WebKit that the decision has been made here. Other
                     // kinds, such as responses, return FALSE and get WebKit's default handling.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                       WebKitNavigationAction* action =
                           webkit_navigation_policy_decision_get_navigation_action(
                               WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                       const char* uri =
                           webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       if (uri && is_app_origin(uri, app.context_.dev_url)) {
                         webkit_policy_decision_use(decision);
                       } else {
                         webkit_policy_decision_ignore(decision);
                       }
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     // A null result means no view is created for the request.
                     return nullptr;
                   }),
                   nullptr);
  // The web view's page menu is no part of the program (its Reload throws the page's state
  // away); only editing entries stay. A page that shows a menu of its own prevents this one.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean {
                     // TRUE keeps the menu from being shown, here when keep_editing_entries
                     // reports false.
                     return keep_editing_entries(menu) ? FALSE : TRUE;
                   }),
                   nullptr);
  // A new document starts without subscriptions: the old page's callbacks are gone.
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<App*>(self)->events_.clear();
                   }),
                   this);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(config.inner_size.width),
                              static_cast<int>(config.inner_size.height));
  // Minimum and maximum share one structure, and the hint bits say which fields count. With only a
  // maximum set, the zero minimum fields are ignored.
  GdkGeometry geometry{};
  int hints = 0;
  if (config.min_inner_size) {
    geometry.min_width = static_cast<int>(config.min_inner_size->width);
    geometry.min_height = static_cast<int>(config.min_inner_size->height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_inner_size) {
    geometry.max_width = static_cast<int>(config.max_inner_size->width);
    geometry.max_height = static_cast<int>(config.max_inner_size->height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(window_, nullptr, &geometry, GdkWindowHints(hints));
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_deletable(window_, config.closable);
  gtk_window_set_accept_focus(window_, config.focusable);
  gtk_window_set_focus_on_map(window_, config.focus);
  gtk_window_set_keep_above(window_, config.always_on_top);
  gtk_window_set_keep_below(window_, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
  if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (config.visible_on_all_workspaces) gtk_window_stick(window_);

  // Transparent only where a compositor can show what lies behind the window; elsewhere the
  // unpainted parts would come out black, so the window stays opaque.
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  // The visual has to be chosen before the window is realised, so this comes ahead of
  // gtk_widget_show_all. Window and web view both need a clear background, or the one would cover
  // what the other lets through.
  if (config.transparent && rgba && gdk_screen_is_composited(screen)) {
    gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }

  if (!context_.icon.rgba.empty()) {
    // The pixels are not copied: the icon points into context_, which must stay unchanged while
    // GTK may still read it. Each row is width * 4 bytes, so an icon 32 pixels wide has rows of
    // 128 bytes.
    GBytes* pixels = g_bytes_new_static(context_.icon.rgba.data(), context_.icon.rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(
        pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(context_.icon.width),
        static_cast<int>(context_.icon.height), static_cast<int>(context_.icon.width * 4));
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     App& app = *static_cast<App*>(self);
                     // The pointers are cleared first, so calls already queued for the main thread
                     // find no view. The flag avoids gtk_main_quit when the window goes before the
                     // loop has started.
                     app.window_ = nullptr;
                     app.view_ = nullptr;
                     app.resources_.clear();
                     if (app.loop_running_) gtk_main_quit();
                   }),
                   this);

  if (config.fullscreen) gtk_window_fullscreen(window_);
  if (config.maximized) gtk_window_maximize(window_);
  if (config.visible) gtk_widget_show_all(window);

  std::string page = app_url(config.url);
  // Swaps the application's origin for the development server and keeps the rest: kAppOrigin
  // followed by "/a.html" becomes dev_url followed by "/a.html".
  if (context_.dev_url) page = *context_.dev_url + page.substr(kAppOrigin.size());
  webkit_web_view_load_uri(view_, page.c_str());
}

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<App*>(self)->receive(message, reply);
  // TRUE marks the message as handled, although the answer may still come later through the
  // reference that receive took.
  return TRUE;
}

}  // namespace

// Turns a page message into a CommandRequest. The responder owns the reply through a shared
// ReplyRefs, because its function object may be copied and the last copy has to release it.
void App::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto refs = std::make_shared<ReplyRefs>(reply, jsc_value_get_context(message));
  Responder responder([refs](bool ok, std::string text) {
    if (!ok) {
      webkit_script_message_reply_return_error_message(refs->reply, text.c_str());
      return;
    }
    // Built from bytes with a length, so the page receives the whole text even when it contains a
    // NUL.
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(refs->js, bytes);
    webkit_script_message_reply_return_value(refs->reply, value);
    g_object_unref(value);
    g_bytes_unref(bytes);
  });

  std::optional<std::string> cmd, args, token;
  if (jsc_value_is_object(message)) {
    cmd = string_property(message, "cmd");
    args = string_property(message, "args");
    token = string_property(message, "token");
  }
  if (!cmd) {
    responder.fail("The message is not a command call.");
    return;
  }
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  // The call counts as the application's own only with the right token and while the view shows an
  // application page. The result goes on to route_command; nothing is refused here.
  bool trusted = token && *token == token_ && uri && is_app_origin(uri, context_.dev_url);
  // The window label comes from the App and not from the message, so a page cannot name another
  // window. Missing arguments become an empty JSON object.
  CommandRequest request{.name = std::move(*cmd),
                         .args = args ? std::move(*args) : std::string("{}"),
                         .window_label = window_label_,
                         .responder = std::move(responder),
                         .app = this};
  route_command(ChannelRoutes{context_.acl, services_, handler_}, std::move(request), trusted);
}

void App::emit(std::string event, std::string payload_json) {
  // The texts move into the closure, which therefore does not depend on the caller's strings when
  // it runs on the main thread. The App itself is held by plain pointer and must outlive the call.
  invoke_on_main([this, event = std::move(event), payload = std::move(payload_json)] {
    deliver(std::nullopt, event, payload);
  });
}

void App::emit_to(EventTarget target, std::string event, std::string payload_json) {
  invoke_on_main([this, target = std::move(target), event = std::move(event),
                  payload = std::move(payload_json)] { deliver(target, event, payload); });
}

void App::deliver(const std::optional<EventTarget>& to, const std::string& event,
                  const std::string& payload_json) {
  if (!view_) return;
  // No target means every window, as does a target with `any` set; otherwise the label must be
  // this window's. The target is also passed to matching, which picks the subscriptions.
  if (to && !to->any && to->label != window_label_) return;
  for (const EventRegistry::Delivery& d : events_.matching(event, to)) {
    std::string script = event_delivery_script(event, d, payload_json);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void App::run_page_callback(uint32_t id, std::string payload_json,
                            std::function<void(bool)> done) {
  invoke_on_main([this, id, payload = std::move(payload_json), done = std::move(done)]() mutable {
    if (!view_) {
      if (done) done(false);
      return;
    }
    // Comparing with ===true makes the script's value a plain boolean, so a callback that returns
    // 1 or an object counts as not delivered.
    std::string script = "(";
    script += page_callback_expression(id, payload);
    script += ")===true";
    // WebKit's completion function takes only a raw pointer, so `done` moves to the heap. The
    // completion puts it back into a unique_ptr, which frees it on every path.
    auto* held = new std::function<void(bool)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(bool)>> done(
              static_cast<std::function<void(bool)>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          // A script that throws gives a null value and an error, and is reported as not
          // delivered.
          bool delivered = value && jsc_value_to_boolean(value);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          if (*done) (*done)(delivered);
        },
        held);
  });
}

void App::exit(int code) {
  // Without a loop there is no run to hand the code back, so the process ends here. _Exit skips
  // destructors and stream flushing, hence the explicit fflush.
  if (!loop_running_) {
    log_error("failed to exit: the event loop is not running");
    std::fflush(nullptr);
    std::_Exit(code);
  }
  invoke_on_main([this, code] {
    // The code is stored before the loop is told to quit, since run returns it once gtk_main ends.
    exit_code_ = code;
    gtk_main_quit();
  });
}

void App::restart() {
  // Does not return when no loop is running, so the lines below are reached only with one.
  if (!loop_running_) exec_recorded();
  invoke_on_main([this] {
    restart_ = true;
    gtk_main_quit();
  });
}

void App::exec_recorded() {
  // The AppImage is preferred over the executable, which lies inside its mount folder.
  const std::optional<std::string>& path = start_.appimage ? start_.appimage : start_.executable;
  if (path) {
    std::vector<char*> argv;
    // The pointers refer to the strings in start_.args, which stay alive up to execv. The list
    // must end with a null pointer: "app" and "--x" give three entries.
    for (std::string& a : start_.args) argv.push_back(a.data());
    if (argv.empty()) argv.push_back(const_cast<char*>(path->c_str()));
    argv.push_back(nullptr);
    // execv replaces the process image and drops buffered output, so it is flushed first. The call
    // returns only on failure, which is then logged before the process ends with code 1.
    std::fflush(nullptr);
    execv(path->c_str(), argv.data());
    log_error("failed to restart: " + std::string(std::strerror(errno)));
  } else {
    log_error("failed to restart: the running executable is not known");
  }
  std::fflush(nullptr);
  std::_Exit(1);
}

void App::log_error(std::string_view message) const {
  if (error_log_) {
    error_log_(message);
  } else {
    // A string_view need not end in a NUL, so its length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
}

}  // namespace mv::webview

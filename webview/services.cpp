/*
 * Registers the built-in commands that a page can call: path arithmetic, event listeners, window
 * and web view queries, and facts about the application. Each handler is stored in the App's
 * service table under a dotted name and later gets a CommandRequest; it reads its arguments if it
 * takes some, then answers through the request's responder with JSON or an error text. Many
 * handlers hold a reference to the App and ask it for the window, the view or the events on each
 * call, so the App must outlive them. The path functions at the end work on text alone and touch
 * no file.
 */
#include "webview/services.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "util/json_writer.h"
#include "util/paths.h"
#include "webview/app.h"
#include "webview/command_args.h"
#include "webview/json_text.h"
#include "webview/paths.h"

namespace mv::webview {
namespace {

void answer_string(const CommandRequest& request, std::string_view text) {
  answer_json(request.responder, [&](JsonWriter& w) { w.string(text); });
}

// Assigns through the subscript, so a second command under the same name replaces the first
// instead of failing.
void add(App& app, std::string name, ServiceCommand command) {
  app.services()[std::move(name)] = std::move(command);
}

// ---- paths

std::optional<std::string> named_directory(const AppContext& ctx, std::string_view name,
                                           std::string& error) {
  // Starts out as the failure, and a matching name overwrites it; a name that matches nothing
  // keeps the "unknown directory" text.
  TextResult<std::string> r = failure("unknown directory `" + std::string(name) + "`");
  if (name == "home") r = home_folder();
  if (name == "appData" || name == "appLocalData") r = app_data_folder(ctx.identifier);
  if (name == "appCache") r = app_cache_folder(ctx.identifier);
  if (name == "appLog") r = app_log_folder(ctx.identifier);
  if (name == "temp") {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR counts only when it is an absolute path; unset, empty or relative, it gives way to
    // "/tmp".
    r = std::string(tmp && *tmp == '/' ? tmp : "/tmp");
  }
  if (!r) {
    error = r.error();
    return std::nullopt;
  }
  return std::move(r).value();
}

// Works from left to right, and an absolute part discards what came before it: "a", "/b", "c"
// gives "/b/c". Empty parts add nothing, and no parts at all with an empty start give ".", the
// normal form of an empty path.
std::string join_paths(const std::vector<std::string_view>& parts, std::string start) {
  std::string joined = std::move(start);
  for (std::string_view p : parts) {
    if (p.starts_with('/')) {
      joined = std::string(p);
    } else if (!p.empty()) {
      if (!joined.empty() && !joined.ends_with('/')) joined += '/';
      joined += p;
    }
  }
  return normalize_path(joined);
}

void register_paths(App& app) {
  add(app, "path.resolve_directory", [&app](CommandRequest& r) {
    json::Reader reader;
    std::string_view directory;
    std::optional<std::string_view> path;
    TextResult<void> args = read_command_args(
        r, reader,
        {json::field("directory", directory, json::kRequired), json::field("path", path)});
    if (!args) return r.responder.fail(args.error());
    std::string error;
    std::optional<std::string> base = named_directory(app.context(), directory, error);
    if (!base) return r.responder.fail(error);
    // Without `path` the folder is answered as it was found, not normalized. With one, the rules
    // of join_paths hold, so an absolute `path` replaces the folder.
    answer_string(r, path ? join_paths({*path}, *base) : *base);
  });
  // Shared frame for the commands whose single argument is `path`. The stored lambda copies `fn`,
  // because the helper and its parameters are gone when a command arrives.
  auto one_path = [&app](std::string name,
                         std::function<void(CommandRequest&, std::string_view)> fn) {
    add(app, std::move(name), [fn](CommandRequest& r) {
      json::Reader reader;
      std::string_view path;
      TextResult<void> args =
          read_command_args(r, reader, {json::field("path", path, json::kRequired)});
      if (!args) return r.responder.fail(args.error());
      // `fn` must use `path` before it returns: the view and the reader it was read with belong to
      // this one call.
      fn(r, path);
    });
  };
  one_path("path.normalize",
           [](CommandRequest& r, std::string_view p) { answer_string(r, normalize_path(p)); });
  one_path("path.dirname",
           [](CommandRequest& r, std::string_view p) { answer_string(r, path_dirname(p)); });
  one_path("path.extname",
           [](CommandRequest& r, std::string_view p) { answer_string(r, path_extname(p)); });
  one_path("path.is_absolute", [](CommandRequest& r, std::string_view p) {
    answer_json(r.responder, [&](JsonWriter& w) { w.boolean(p.starts_with('/')); });
  });
  add(app, "path.basename", [](CommandRequest& r) {
    json::Reader reader;
    std::string_view path;
    std::optional<std::string_view> ext;
    TextResult<void> args = read_command_args(
        r, reader, {json::field("path", path, json::kRequired), json::field("ext", ext)});
    if (!args) return r.responder.fail(args.error());
    // A missing `ext` becomes the empty text, which path_basename takes as nothing to strip.
    answer_string(r, path_basename(path, ext.value_or("")));
  });
  // The two commands differ only in where they start. With "a", "..", "b", path.join gives the
  // relative "b", while path.resolve in "/home/u" gives "/home/u/b".
  auto list = [&app](std::string name, bool from_cwd) {
    add(app, std::move(name), [from_cwd](CommandRequest& r) {
      json::Reader reader;
      std::vector<std::string_view> paths;
      TextResult<void> args =
          read_command_args(r, reader, {json::field("paths", paths, json::kRequired)});
      if (!args) return r.responder.fail(args.error());
      std::string start;
      if (from_cwd) {
        char cwd[4096];
        // The working directory is read on each call, so a later change of it shows. If getcwd
        // fails, also because the path does not fit the buffer, the root stands in and the result
        // is still absolute.
        start = getcwd(cwd, sizeof cwd) ? cwd : "/";
      }
      answer_string(r, join_paths(paths, start));
    });
  };
  list("path.join", false);
  list("path.resolve", true);
}

// ---- events

// Reads a listen target: { kind: "any" } or { kind: "window", label }.
Error read_target(json::Value& v, EventTarget& out) {
  // `kind` receives the position of the matched word, so the order here carries meaning: 0 must
  // stay "any" for the test below.
  static constexpr std::string_view kKinds[] = {"any", "window"};
  uint32_t kind = 0;
  std::string_view label;
  MV_TRY(json::read_fields(
      v, {json::field("kind", kind, kKinds, json::kRequired), json::field("label", label)}));
  out.any = kind == 0;
  out.label = std::string(label);
  // The label is needed for one kind only, so it cannot be marked as required above. An empty
  // label counts as a missing one.
  if (!out.any && out.label.empty()) return Error::MissingField;
  return Error::None;
}

void register_events(App& app) {
  add(app, "event.listen", [&app](CommandRequest& r) {
    json::Reader reader;
    std::string_view event;
    EventTarget target;
    uint32_t handler = 0;
    TextResult<void> args =
        read_command_args(r, reader,
                          {json::field("event", event, json::kRequired),
                           json::field("target", target, read_target, json::kRequired),
                           json::field("handler", handler, json::kRequired)});
    if (!args) return r.responder.fail(args.error());
    // Checked before listen is called, so a bad name fails the command and registers nothing.
    if (!is_valid_event_name(event)) {
      return r.responder.fail("invalid args `event` for command `" + r.name +
                              "`: Event name must include only alphanumeric characters, `-`, "
                              "`/`, `:` and `_`.");
    }
    // The page gets this id back and must send it as `eventId`, together with the event name, to
    // unlisten.
    uint32_t id = app.events().listen(std::string(event), std::move(target), handler);
    answer_json(r.responder, [&](JsonWriter& w) { w.u64(id); });
  });
  add(app, "event.unlisten", [&app](CommandRequest& r) {
    json::Reader reader;
    std::string_view event;
    uint32_t id = 0;
    TextResult<void> args = read_command_args(r, reader,
                                              {json::field("event", event, json::kRequired),
                                               json::field("eventId", id, json::kRequired)});
    if (!args) return r.responder.fail(args.error());
    app.events().unlisten(event, id);
    // The answer is null whatever unlisten found; the page learns nothing about an id that was not
    // registered.
    r.responder.json("null");
  });
}

// ---- windows and web views

// The queried window: the caller's own unless the page names another label.
GtkWindow* queried_window(App& app, CommandRequest& r) {
  json::Reader reader;
  std::optional<std::string_view> label;
  TextResult<void> args = read_command_args(r, reader, {json::field("label", label)});
  if (!args) {
    r.responder.fail(args.error());
    return nullptr;
  }
  std::string_view wanted = label ? *label : std::string_view(r.window_label);
  // Another window's label is refused even if the configuration names it: a request from "main"
  // for "settings" ends in "window not found".
  if (!app.main_window() || wanted != r.window_label) {
    r.responder.fail("window not found");
    return nullptr;
  }
  return app.main_window();
}

// Sizes and positions go to the page in device pixels. GTK and GDK count in application pixels, so
// callers multiply by the scale factor first.
void write_size(JsonWriter& w, int width, int height) {
  w.begin_object().key("width").i64(width).key("height").i64(height).end_object();
}

void write_position(JsonWriter& w, int x, int y) {
  w.begin_object().key("x").i64(x).key("y").i64(y).end_object();
}

void write_monitor(JsonWriter& w, GdkMonitor* monitor) {
  // A missing monitor is a normal answer, written as JSON null and not as a failure.
  if (!monitor) {
    w.null();
    return;
  }
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  // GDK may not know the model; the name is then null, while the other fields are still written.
  const char* model = gdk_monitor_get_model(monitor);
  w.begin_object();
  w.key("name");
  if (model)
    w.string(model);
  else
    w.null();
  w.key("size");
  // A monitor of 1920 x 1080 application pixels at scale 2 is reported as 3840 x 2160.
  write_size(w, geometry.width * scale, geometry.height * scale);
  w.key("position");
  write_position(w, geometry.x * scale, geometry.y * scale);
  w.key("scaleFactor").i64(scale);
  w.end_object();
}

// The handlers registered here call GTK directly, so they must run on the GTK thread. They also
// run long after this function has returned, which is why the stored lambdas copy `fn`, `state`
// and `scale` and refer only to the App.
void register_windows(App& app) {
  auto query = [&app](std::string name, std::function<void(JsonWriter&, GtkWindow*)> fn) {
    add(app, "window." + name, [&app, fn](CommandRequest& r) {
      GtkWindow* window = queried_window(app, r);
      // queried_window has already answered with the error.
      if (!window) return;
      answer_json(r.responder, [&](JsonWriter& w) { fn(w, window); });
    });
  };
  // Builds on `query` for yes-or-no answers. Its capture by reference is used only during
  // registration; the lambda that gets stored copies `fn`.
  auto flag = [&](std::string name, std::function<bool(GtkWindow*)> fn) {
    query(std::move(name), [fn](JsonWriter& w, GtkWindow* win) { w.boolean(fn(win)); });
  };
  auto state = [](GtkWindow* win) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(win));
    // A window that is not realized has no GdkWindow. It then reports no state bits, so the flags
    // built on this answer false.
    return g ? gdk_window_get_state(g) : GdkWindowState(0);
  };
  auto scale = [](GtkWindow* win) { return gtk_widget_get_scale_factor(GTK_WIDGET(win)); };

  query("title", [](JsonWriter& w, GtkWindow* win) {
    // GTK returns null for a window without a title; the page gets an empty string.
    const char* t = gtk_window_get_title(win);
    w.string(t ? t : "");
  });
  query("theme", [](JsonWriter& w, GtkWindow*) {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    w.string(dark ? "dark" : "light");
  });
  query("inner_size", [scale](JsonWriter& w, GtkWindow* win) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(win));
    GtkAllocation a;
    // The child's allocation leaves out a title bar that GTK draws itself. An empty window falls
    // back to its own allocation.
    gtk_widget_get_allocation(child ? child : GTK_WIDGET(win), &a);
    write_size(w, a.width * scale(win), a.height * scale(win));
  });
  query("outer_size", [scale](JsonWriter& w, GtkWindow* win) {
    int width = 0, height = 0;
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(win));
    // Frame extents include the window manager's decorations, as far as GDK knows them. Before the
    // window is realized the answer is 0 x 0.
    if (g) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(g, &frame);
      width = frame.width;
      height = frame.height;
    }
    write_size(w, width * scale(win), height * scale(win));
  });
  query("inner_position", [scale](JsonWriter& w, GtkWindow* win) {
    int x = 0, y = 0;
    // The origin is that of the window's own surface in root coordinates, without the frame around
    // it; outer_position reports the corner of the frame.
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(win))) gdk_window_get_origin(g, &x, &y);
    write_position(w, x * scale(win), y * scale(win));
  });
  query("outer_position", [scale](JsonWriter& w, GtkWindow* win) {
    int x = 0, y = 0;
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(win))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(g, &frame);
      x = frame.x;
      y = frame.y;
    }
    write_position(w, x * scale(win), y * scale(win));
  });
  query("scale_factor", [scale](JsonWriter& w, GtkWindow* win) { w.i64(scale(win)); });
  query("current_monitor", [](JsonWriter& w, GtkWindow* win) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(win));
    // An unrealized window lies on no monitor and is answered with null.
    write_monitor(w, g ? gdk_display_get_monitor_at_window(gdk_window_get_display(g), g) : nullptr);
  });
  query("primary_monitor", [](JsonWriter& w, GtkWindow*) {
    // GDK may have no primary monitor to name, in which case write_monitor answers null.
    write_monitor(w, gdk_display_get_primary_monitor(gdk_display_get_default()));
  });
  query("available_monitors", [](JsonWriter& w, GtkWindow*) {
    GdkDisplay* display = gdk_display_get_default();
    w.begin_array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      write_monitor(w, gdk_display_get_monitor(display, i));
    }
    w.end_array();
  });
  query("cursor_position", [](JsonWriter& w, GtkWindow* win) {
    int x = 0, y = 0;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // Without a seat or a pointer device the position stays at 0, 0.
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    // The pointer's place on the screen is scaled by the factor of the queried window, not by that
    // of the monitor under the pointer.
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(win));
    write_position(w, x * s, y * s);
  });
  query("get_all_windows", [&app](JsonWriter& w, GtkWindow*) {
    w.begin_array();
    // Lists the labels from the configuration, not the windows open at the moment. The window
    // argument is unused, but `query` still demands that the caller's window exists.
    for (const WindowConfig& c : app.context().windows) w.string(c.label);
    w.end_array();
  });
  flag("is_always_on_top",
       [state](GtkWindow* win) { return (state(win) & GDK_WINDOW_STATE_ABOVE) != 0; });
  flag("is_closable", [](GtkWindow* win) { return gtk_window_get_deletable(win) != FALSE; });
  flag("is_decorated", [](GtkWindow* win) { return gtk_window_get_decorated(win) != FALSE; });
  flag("is_enabled",
       [](GtkWindow* win) { return gtk_widget_get_sensitive(GTK_WIDGET(win)) != FALSE; });
  flag("is_focused", [](GtkWindow* win) { return gtk_window_is_active(win) != FALSE; });
  flag("is_fullscreen",
       [state](GtkWindow* win) { return (state(win) & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
  // Follows the resizable property, the same condition that internal_toggle_maximize tests before
  // it acts.
  flag("is_maximizable", [](GtkWindow* win) { return gtk_window_get_resizable(win) != FALSE; });
  flag("is_maximized", [](GtkWindow* win) { return gtk_window_is_maximized(win) != FALSE; });
  // A constant answer: no property of the window is consulted.
  flag("is_minimizable", [](GtkWindow*) { return true; });
  flag("is_minimized",
       [state](GtkWindow* win) { return (state(win) & GDK_WINDOW_STATE_ICONIFIED) != 0; });
  flag("is_resizable", [](GtkWindow* win) { return gtk_window_get_resizable(win) != FALSE; });
  // Reads the widget's visible flag, which minimizing does not clear; is_minimized tells the two
  // states apart.
  flag("is_visible",
       [](GtkWindow* win) { return gtk_widget_get_visible(GTK_WIDGET(win)) != FALSE; });
  add(app, "window.internal_toggle_maximize", [&app](CommandRequest& r) {
    GtkWindow* window = queried_window(app, r);
    if (!window) return;
    // A window of fixed size is left as it is, and the command still answers null like a
    // successful one.
    if (gtk_window_get_resizable(window)) {
      if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
      else
        gtk_window_maximize(window);
    }
    r.responder.json("null");
  });
}

void register_webviews(App& app) {
  // Unlike the window queries, this reads no label: it answers for the main view, whichever window
  // asks, and fails when there is none.
  auto view_query = [&app](std::string name, std::function<void(JsonWriter&, WebKitWebView*)> fn) {
    add(app, "webview." + name, [&app, fn](CommandRequest& r) {
      WebKitWebView* view = app.main_view();
      if (!view) return r.responder.fail("webview not found");
      answer_json(r.responder, [&](JsonWriter& w) { fn(w, view); });
    });
  };
  view_query("get_all_webviews", [&app](JsonWriter& w, WebKitWebView*) {
    w.begin_array();
    for (const WindowConfig& c : app.context().windows) {
      // A web view carries the label of its window, so both fields hold the same text.
      w.begin_object().key("windowLabel").string(c.label).key("label").string(c.label).end_object();
    }
    w.end_array();
  });
  view_query("webview_position", [](JsonWriter& w, WebKitWebView* view) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view), &a);
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(view));
    // The allocation is relative to the parent's surface and not to the screen, unlike the window
    // positions above.
    write_position(w, a.x * s, a.y * s);
  });
  view_query("webview_size", [](JsonWriter& w, WebKitWebView* view) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view), &a);
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(view));
    write_size(w, a.width * s, a.height * s);
  });
  add(app, "webview.internal_toggle_devtools", [&app](CommandRequest& r) {
    WebKitWebView* view = app.main_view();
    if (!view) return r.responder.fail("webview not found");
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // A detached inspector does not count as attached, so an inspected URI is also taken as a sign
    // that it is open. Without the second test, the toggle would show a detached inspector again
    // instead of closing it.
    if (webkit_web_inspector_is_attached(inspector) ||
        webkit_web_inspector_get_inspected_uri(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    r.responder.json("null");
  });
}

// ---- application

void register_application(App& app) {
  const AppContext& ctx = app.context();
  // The value is copied into the handler at registration, so a later change in the context would
  // not show in the answer.
  auto text = [&app](std::string name, std::string value) {
    add(app, "app." + name, [value](CommandRequest& r) { answer_string(r, value); });
  };
  text("name", ctx.package.name);
  text("identifier", ctx.identifier);
  text("version", ctx.version);
  // These functions report the WebKit library loaded at run time, not the headers the program was
  // built with.
  text("framework_version", std::to_string(webkit_get_major_version()) + "." +
                                std::to_string(webkit_get_minor_version()) + "." +
                                std::to_string(webkit_get_micro_version()));
  add(app, "app.bundle_type", [](CommandRequest& r) { r.responder.json("null"); });
  add(app, "app.supports_multiple_windows", [](CommandRequest& r) { r.responder.json("false"); });
}

}  // namespace

// Works on the text alone, so a symbolic link is not followed: "a/link/.." is "a" wherever the
// link leads. Repeated and trailing slashes and "." parts vanish: "/a/./b//../c" becomes "/a/c".
std::string normalize_path(std::string_view path) {
  bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound includes the size itself, so an empty path takes one round with an empty part. Each
  // round moves `start` past the slash it found, and the last one moves it beyond the size.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." removes the part before it unless that is a kept "..". With nothing to remove, it
      // is dropped at the root but kept in a relative path: "/../a" gives "/a", "a/../../b" gives
      // "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  // Only a relative path can end up empty here, such as "" or "a/..", and it names the current
  // directory.
  if (out.empty()) out = ".";
  return out;
}

// "/usr/lib/" gives "/usr", "/usr" gives "/", and a name without a slash gives ".". The slash at
// position 0 needs its own case, since cutting there would leave an empty text.
std::string path_dirname(std::string_view path) {
  path = trim_trailing_slashes(path);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string path_basename(std::string_view path, std::string_view ext) {
  path = trim_trailing_slashes(path);
  if (path == "/") return "";
  std::string_view base = path.substr(path.rfind('/') + 1);
  // The ending goes only when something remains before it: "b.txt" with ".txt" gives "b", while a
  // file named ".txt" keeps its name.
  if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) {
    base.remove_suffix(ext.size());
  }
  return std::string(base);
}

std::string path_extname(std::string_view path) {
  std::string base = path_basename(path);
  size_t dot = base.rfind('.');
  // A dot at the front marks a hidden file and no extension, so ".bashrc" gives "" and
  // "archive.tar.gz" gives ".gz". ".." needs its own test because its last dot is at position 1.
  if (dot == std::string::npos || dot == 0 || base == "..") return "";
  return base.substr(dot);
}

// The groups use different name prefixes, so none overwrites another's commands and their order
// does not matter.
void register_builtin_services(App& app) {
  register_paths(app);
  register_events(app);
  register_windows(app);
  register_webviews(app);
  register_application(app);
}

}  // namespace mv::webview

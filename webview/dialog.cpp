/*
 * Serves three commands that show native GTK dialogs without blocking the caller. Each command
 * first reads its arguments and fails the call if they are bad, then builds the dialog, connects a
 * "response" handler and returns while the dialog is open. What the handler needs later travels in
 * a heap-allocated Pending, because the reader and the views into it end with the function. The
 * handler takes over that object, answers with a path, a button label or null, and then lets go of
 * the dialog.
 */
#include "webview/dialog.h"

#include <gtk/gtk.h>

#include <optional>
#include <string>

#ifdef MORVAST_TEST_HOOKS
#include <cstdlib>
#include <fstream>
#include <vector>
#endif

#include "webview/app.h"
#include "webview/command_args.h"
#include "webview/json_text.h"

namespace mv::webview {
namespace {

// The views point into the reader that parsed the arguments, so they are valid only while it
// lives. They are copied into strings before GTK gets them, as a view need not end in a null byte.
struct ChooserOptions {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string_view> title;
  std::optional<std::string_view> default_path;
};

Error read_chooser_options(json::Value& v, ChooserOptions& out) {
  return json::read_fields(
      v, {json::field("directory", out.directory), json::field("multiple", out.multiple),
          json::field("title", out.title), json::field("defaultPath", out.default_path)});
}

struct Buttons {
  std::string ok = "Ok";
  // Unset means the box has one button and "cancel" is no possible answer.
  std::optional<std::string> cancel;
};

// "ok", "ok_cancel", "yes_no", or { ok, cancel } with labels of the page's own.
Error read_buttons(json::Value& v, Buttons& out) {
  MV_TRY_ASSIGN(json::Kind kind, v.kind());
  if (kind == json::Kind::String) {
    static constexpr std::string_view kNames[] = {"ok", "ok_cancel", "yes_no"};
    // An index into kNames: "yes_no" gives 2 and swaps both labels, "ok_cancel" gives 1 and only
    // adds Cancel, and "ok" gives 0 and leaves the defaults.
    uint32_t which = 0;
    MV_TRY(v.get_enum(which, kNames));
    if (which == 1) out.cancel = "Cancel";
    if (which == 2) {
      out.ok = "Yes";
      out.cancel = "No";
    }
    return Error::None;
  }
  // Any kind but a string is read as an object. With { ok: "Keep" } the box gets the single button
  // "Keep", since `cancel` may be left out but `ok` may not.
  std::string_view ok;
  std::optional<std::string_view> cancel;
  MV_TRY(json::read_fields(
      v, {json::field("ok", ok, json::kRequired), json::field("cancel", cancel)}));
  out.ok = std::string(ok);
  if (cancel) out.cancel = std::string(*cancel);
  return Error::None;
}

void show_chooser(App& app, CommandRequest& r, bool save) {
  json::Reader reader;
  ChooserOptions options;
  TextResult<void> args =
      read_command_args(r, reader, {json::field("options", options, read_chooser_options)});
  if (!args) return r.responder.fail(args.error());

  // Saving takes precedence: a save call with `directory` set still asks for a file name.
  GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title(options.title.value_or(""));
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), app.main_window(), action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  // A save yields one path whatever the page asked for; Pending below repeats this condition so
  // that the answer has the matching shape.
  gtk_file_chooser_set_select_multiple(fc, !save && options.multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (options.default_path) {
    std::string path(*options.default_path);
    // An existing folder is where the chooser starts. Otherwise a save puts the text, such as
    // "notes.txt", into the name entry, as the file need not exist yet, while an open selects that
    // file.
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(fc, path.c_str());
    } else if (save) {
      gtk_file_chooser_set_current_name(fc, path.c_str());
    } else {
      gtk_file_chooser_set_filename(fc, path.c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);

  struct Pending {
    Responder responder;
    bool multiple;
  };
  // The copied responder shares its answered state with the request's own. The handler below
  // deletes this object, so it must not run twice for one dialog.
  auto* pending = new Pending{r.responder, !save && options.multiple};
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       // With `multiple`, two chosen files give ["/a","/b"]. Without it the answer
                       // is the bare string "/a", and the loop stops after one name because a
                       // second bare value would not be valid JSON. No name at all gives [] or
                       // null.
                       answer_json(p->responder, [&](JsonWriter& w) {
                         if (p->multiple) w.begin_array();
                         for (GSList* n = names; n; n = n->next) {
                           w.string(static_cast<const char*>(n->data));
                           if (!p->multiple) break;
                         }
                         if (p->multiple) w.end_array();
                         if (!names && !p->multiple) w.null();
                       });
                       // The list and its strings belong to the caller. They can be freed here
                       // because answer_json has already run the writer by the time it returns.
                       g_slist_free_full(names, g_free);
                     } else {
                       p->responder.json("null");
                     }
                     // Releases the reference that gtk_file_chooser_native_new returned, which
                     // kept the chooser alive while it was open.
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

#ifdef MORVAST_TEST_HOOKS
// Test builds: with MV_TEST_DIALOG_ANSWERS naming a file, each message dialog takes the file's
// next line, "ok" or "cancel", and is answered as that button without a window, since a
// WebDriver test cannot reach a native dialog. Past the last line it answers null.
bool answer_from_script(CommandRequest& r, const Buttons& buttons) {
  const char* file = std::getenv("MV_TEST_DIALOG_ANSWERS");
  if (!file || !*file) return false;
  // Counts the dialogs of the whole process, whichever page asked. The file is read again for each
  // one, so this number alone remembers the position.
  static size_t next = 0;
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string choice = next < lines.size() ? lines[next] : "";
  ++next;
  if (choice == "ok") {
    answer_json(r.responder, [&](JsonWriter& w) { w.string(buttons.ok); });
  } else if (choice == "cancel" && buttons.cancel) {
    answer_json(r.responder, [&](JsonWriter& w) { w.string(*buttons.cancel); });
  } else {
    r.responder.json("null");
  }
  return true;
}
#endif

void show_message(App& app, CommandRequest& r) {
  json::Reader reader;
  std::string_view message;
  std::optional<std::string_view> title;
  static constexpr std::string_view kKinds[] = {"info", "warning", "error"};
  std::optional<uint32_t> kind;
  Buttons buttons;
  TextResult<void> args = read_command_args(
      r, reader,
      {json::field("message", message, json::kRequired), json::field("title", title),
       json::field("kind", kind, kKinds), json::field("buttons", buttons, read_buttons)});
  if (!args) return r.responder.fail(args.error());
#ifdef MORVAST_TEST_HOOKS
  // Comes after the arguments are read, so bad arguments fail in a scripted run just as they do
  // with a real window.
  if (answer_from_script(r, buttons)) return;
#endif

  GtkMessageType type = GTK_MESSAGE_INFO;
  // `kind` is an index into kKinds, so "error" is 2. An unset optional equals neither number,
  // which leaves the info type.
  if (kind == 1u) type = GTK_MESSAGE_WARNING;
  if (kind == 2u) type = GTK_MESSAGE_ERROR;
  std::string text(message);
  // The page's text goes in as an argument of "%s"; used as the format itself, a '%' in the
  // message would be taken for a conversion.
  GtkWidget* dialog = gtk_message_dialog_new(
      app.main_window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", text.c_str());
  if (title) gtk_window_set_title(GTK_WINDOW(dialog), std::string(*title).c_str());
  // Buttons are laid out in the order they are added, so the cancel button precedes the OK button.
  if (buttons.cancel)
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons.cancel->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), buttons.ok.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  struct Pending {
    Responder responder;
    Buttons buttons;
  };
  // The move empties `buttons`, so it has to follow the calls above that read the labels.
  auto* pending = new Pending{r.responder, std::move(buttons)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     if (response == GTK_RESPONSE_OK) {
                       answer_json(p->responder, [&](JsonWriter& w) { w.string(p->buttons.ok); });
                     } else if (response == GTK_RESPONSE_CANCEL && p->buttons.cancel) {
                       answer_json(p->responder,
                                   [&](JsonWriter& w) { w.string(*p->buttons.cancel); });
                     } else {
                       // Closing the window without pressing a button brings another response
                       // code, so the page can tell it from Cancel, which answers with its label.
                       p->responder.json("null");
                     }
                     // A GtkDialog stays on screen after its response until it is destroyed.
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  gtk_widget_show_all(dialog);
}

}  // namespace

TextResult<void> set_up_dialog(PluginEnv& env) {
  // Without a service table or an application nothing is registered, and the set-up still
  // succeeds.
  if (!env.services || !env.app) return {};
  // The commands hold this reference, so the application must outlive the table entries.
  App& app = *env.app;
  (*env.services)["dialog.open"] = [&app](CommandRequest& r) { show_chooser(app, r, false); };
  (*env.services)["dialog.save"] = [&app](CommandRequest& r) { show_chooser(app, r, true); };
  (*env.services)["dialog.message"] = [&app](CommandRequest& r) { show_message(app, r); };
  return {};
}

}  // namespace mv::webview

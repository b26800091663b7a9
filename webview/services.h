// The layer's built-in services that the page may query: paths, events, its window, its web
// view and the application's information. Each command answers on the GTK thread.
#pragma once

#include <string>
#include <string_view>

namespace mv::webview {

class App;

// Registers the built-in services' commands in the application's service table. Commands the
// permission table grants but the program does not implement (images, menus, the tray,
// resources) stay unregistered and answer "Command {} not found".
void register_builtin_services(App& app);

// Lexical path helpers of the paths service; paths are bytes, "/" is the only separator.
std::string normalize_path(std::string_view path);
std::string path_dirname(std::string_view path);
std::string path_basename(std::string_view path, std::string_view ext = {});
std::string path_extname(std::string_view path);

}  // namespace mv::webview

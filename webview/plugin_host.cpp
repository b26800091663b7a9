/*
 * Keeps plug-ins as pairs of name and set-up function and runs them in sequence; a failure ends
 * the loop, and nothing here undoes the plug-ins that were set up before it.
 */
#include "webview/plugin_host.h"

namespace mv::webview {

void PluginHost::add(std::string name, SetUp set_up) {
  plugins_.push_back({std::move(name), std::move(set_up)});
}

TextResult<void> PluginHost::set_up_all(PluginEnv& env) const {
  for (const Entry& plugin : plugins_) {
    TextResult<void> r = plugin.set_up(env);
    if (!r) return failure("plugin `" + plugin.name + "` could not be set up: " + r.error());
  }
  return {};
}

std::string PluginHost::config_refused(std::string_view section, std::string_view reason) {
  return "its configuration section `" + std::string(section) +
         "` is not valid: " + std::string(reason);
}

}  // namespace mv::webview

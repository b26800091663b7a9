// The plug-in host: plug-ins are set up in the order they were added, each with its section of
// the application configuration. The first set-up that fails stops start-up.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webview/app_context.h"
#include "webview/command.h"
#include "webview/state.h"
#include "webview/text_result.h"

namespace mv::webview {

class App;

// What a plug-in's set-up may use: the registry its state goes into, the context, and (in the
// running application) the table its commands go into and the application itself.
struct PluginEnv {
  StateRegistry& state;
  const AppContext& context;
  ServiceTable* services = nullptr;
  App* app = nullptr;
};

class PluginHost {
 public:
  using SetUp = std::function<TextResult<void>(PluginEnv&)>;

  // A plug-in without a configuration section.
  void add(std::string name, SetUp set_up);

  // A plug-in that reads its section first: `read` gets the section's JSON text, or "null"
  // when the configuration has none, and may refuse it; `set_up` then gets what it read.
  template <class Config>
  void add(std::string name, std::function<TextResult<Config>(std::string_view section)> read,
           std::function<TextResult<void>(PluginEnv&, Config)> set_up) {
    std::string section_name = name;
    plugins_.push_back({std::move(name),
                        [section_name, read = std::move(read),
                         set_up = std::move(set_up)](PluginEnv& env) -> TextResult<void> {
                          auto section = env.context.plugins.find(section_name);
                          TextResult<Config> config = read(section == env.context.plugins.end()
                                                               ? std::string_view("null")
                                                               : std::string_view(section->second));
                          if (!config) return failure(config_refused(section_name, config.error()));
                          return set_up(env, std::move(config).value());
                        }});
  }

  // Sets up every plug-in in the order added. A failure names the plug-in and its reason.
  TextResult<void> set_up_all(PluginEnv& env) const;

 private:
  struct Entry {
    std::string name;
    SetUp set_up;
  };
  static std::string config_refused(std::string_view section, std::string_view reason);

  std::vector<Entry> plugins_;
};

}  // namespace mv::webview

// One call from the page: its name, its arguments as JSON text, who sent it, and the responder
// that answers it. Own commands go to the application's handler, service commands to the
// service table; both answer through the responder, from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace mv::webview {

class App;

// Answers one call exactly once; later answers are dropped. Safe to use from any thread: the
// answer is handed to the page on the GTK thread.
class Responder {
 public:
  // What carries an answer to the page; called on the GTK thread. `ok` false: `text` is the
  // failure's sentence, else the answer's JSON text.
  using Sink = std::function<void(bool ok, std::string text)>;

  explicit Responder(Sink sink);
  Responder() = default;

  // A ready JSON text; the page receives the parsed value, nothing here parses it.
  void json(std::string text) const;
  // The call fails with `text`.
  void fail(std::string text) const;
  bool answered() const;

 private:
  struct Shared;
  void answer(bool ok, std::string text) const;

  std::shared_ptr<Shared> shared_;
};

struct CommandRequest {
  std::string name;
  std::string args;  // the JSON text of the argument object, "{}" when the page sent none
  std::string window_label;
  Responder responder;
  App* app = nullptr;
};

// The application's handler of its own commands: takes the request when it knows the name and
// answers through its responder, possibly later; false for a name it does not know.
using CommandHandler = std::function<bool(CommandRequest&)>;

// "Command {name} not found".
std::string command_not_found(std::string_view name);

// A built-in service or plug-in command, keyed "<service>.<command>".
using ServiceCommand = std::function<void(CommandRequest&)>;
using ServiceTable = std::map<std::string, ServiceCommand, std::less<>>;

}  // namespace mv::webview

// The one handler of the application's own commands. It knows a fixed table of command names;
// each is answered at once on the thread that delivers it (sync) or runs as a task on the task
// runtime, whose arguments are read by the table's names, in the table's order, before its body
// runs. A name outside the table, or one whose body is not built yet, is not handled: the
// channel then answers "Command {name} not found".
//
// Command modules (app/commands) register their bodies when the program is put together; a
// task body's parameter types say how each argument is read (record_reader.h), std::optional
// ones taking a missing argument as null.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "updater/host.h"
#include "webview/command_args.h"
#include "webview/record_reader.h"
#include "webview/runtime.h"
#include "webview/state.h"
#include "webview/text_result.h"

namespace mv::shell {

// A ready JSON text: the page receives the value it holds; nothing here parses it again.
struct JsonText {
  std::string text;
};

// A command's answer: its JSON value, or the sentence the page's call fails with.
using CommandAnswer = TextResult<JsonText>;

// `value` written as JSON.
template <class T>
JsonText json_answer(const T& value) {
  return JsonText{to_json_text(value)};
}

// Hands one answer to the page: ok with a JSON text, or not ok with the failure's sentence.
// The dispatcher calls it exactly once for a command it handles, possibly from a task thread.
using Respond = std::function<void(bool ok, std::string text)>;

// Sends an event with a JSON payload to the page, from any thread; a failed send is ignored.
using EventSender = std::function<void(std::string event, std::string payload_json)>;

// What a body may reach. The state and the runtime live as long as the application; the event
// sender is shared, so that a thread a body starts may keep it.
struct CommandEnv {
  webview::StateRegistry* state = nullptr;
  webview::TaskRuntime* runtime = nullptr;
  std::shared_ptr<const EventSender> events;
  // The updater's host on the application: its context, recorded start, exit and restart.
  std::shared_ptr<updater::UpdaterHost> updater;

  // The shared state object of type T. Every one is registered at start-up, before any
  // command; a missing one is an internal failure.
  template <class T>
  T& get() const {
    std::shared_ptr<T> object = state ? state->get<T>() : nullptr;
    if (!object) throw std::logic_error("a shared state object is not registered");
    return *object;
  }
};

// A command's arguments object, parsed once, read argument by argument.
class CommandArguments {
 public:
  CommandArguments(std::string_view command, std::string_view text);

  // Argument `key` as a T. A missing argument is null for a std::optional T and an error for
  // any other; failures read "invalid args `{key}` for command `{command}`: {reason}".
  template <class T>
  TextResult<T> read(std::string_view key) const {
    TextResult<const JsonValue*> found = find(key);
    if (!found) return failure(found.error());
    if (*found == nullptr) {
      if constexpr (record_detail::IsOptional<T>::value) {
        return T{};
      } else {
        return failure(frame(key, webview::missing_key_text(command_, key)));
      }
    }
    TextResult<T> value = read_json_value<T>(**found);
    if (!value) return failure(frame(key, value.error()));
    return value;
  }

 private:
  // The argument's value, null when it is missing; fails when it is given twice or the text
  // is not JSON.
  TextResult<const JsonValue*> find(std::string_view key) const;
  std::string frame(std::string_view key, std::string_view reason) const;

  std::string command_;
  TextResult<JsonValue> parsed_;
};

class CommandDispatcher {
 public:
  using SyncBody = std::function<CommandAnswer(const CommandEnv&)>;

  CommandDispatcher();

  // Registers the body of a sync command of the table.
  void add_sync(std::string_view name, SyncBody body);

  // Registers the body of a task command of the table: a callable taking
  // (const CommandEnv&, Args...) with one parameter per argument of the command, in the
  // table's order, and returning a CommandAnswer.
  template <class Body>
  void add_task(std::string_view name, Body body) {
    using Args = typename BodyArgs<decltype(&Body::operator())>::type;
    add_task_reader(name, std::tuple_size_v<Args>,
                    [body = std::move(body)](const CommandEnv& env, const CommandArguments& args,
                                             std::span<const std::string_view> names) {
                      return read_and_run<Args>(
                          body, env, args, names,
                          std::make_index_sequence<std::tuple_size_v<Args>>());
                    });
  }

  // Takes the command `name` (matched byte for byte) when its body is registered: a sync body
  // answers before this returns, a task is started and answers later. Returns false, and drops
  // `respond` unused, for any other name.
  bool dispatch(const CommandEnv& env, std::string_view name, std::string args,
                Respond respond) const;

 private:
  using TaskBody = std::function<CommandAnswer(const CommandEnv&, const CommandArguments&,
                                               std::span<const std::string_view> names)>;

  template <class F>
  struct BodyArgs;
  template <class C, class R, class... A>
  struct BodyArgs<R (C::*)(const CommandEnv&, A...) const> {
    using type = std::tuple<std::remove_cvref_t<A>...>;
  };
  template <class C, class R, class... A>
  struct BodyArgs<R (C::*)(const CommandEnv&, A...)>
      : BodyArgs<R (C::*)(const CommandEnv&, A...) const> {};

  // Reads the arguments in order; the first that cannot be read is the answer and the body
  // does not run.
  template <class Args, class Body, size_t... I>
  static CommandAnswer read_and_run(const Body& body, const CommandEnv& env,
                                    const CommandArguments& args,
                                    [[maybe_unused]] std::span<const std::string_view> names,
                                    std::index_sequence<I...>) {
    std::tuple<std::optional<std::tuple_element_t<I, Args>>...> values;
    std::optional<std::string> fault;
    [[maybe_unused]] auto read_one = [&](auto& slot, std::string_view key) {
      if (fault) return;
      using T = typename std::remove_cvref_t<decltype(slot)>::value_type;
      TextResult<T> value = args.template read<T>(key);
      if (value) {
        slot.emplace(std::move(value).value());
      } else {
        fault = value.error();
      }
    };
    (read_one(std::get<I>(values), names[I]), ...);
    if (fault) return failure(std::move(*fault));
    return body(env, std::move(*std::get<I>(values))...);
  }

  void add_task_reader(std::string_view name, size_t arity, TaskBody body);

  struct Entry {
    SyncBody sync;
    TaskBody task;
  };
  std::array<Entry, 50> entries_;
};

}  // namespace mv::shell

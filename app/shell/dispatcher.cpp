/*
 * Maps command names to registered bodies and runs them, turning each outcome into one call of the
 * responder. A name's position in the constant table is also its position in the entries array, so
 * the lookup result serves both the command's shape and its body. Registration checks a body
 * against the table and aborts on a mismatch; dispatch then either answers on the calling thread
 * or spawns a task that parses the arguments first. Registration takes no lock, so it must be
 * finished before other threads dispatch.
 */
#include "shell/dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace mv::shell {
namespace {

enum class Kind : uint8_t { Sync, Task };

struct CommandSpec {
  std::string_view name;
  Kind kind;
  // The arguments in the order they are read; unused places stay empty.
  std::array<std::string_view, 3> args{};

  // Counts the names before the first empty place: {"path", "includeHidden"} gives 2, and a
  // command listed without arguments gives 0. An empty name in the middle would hide those after
  // it.
  constexpr size_t arity() const {
    size_t n = 0;
    while (n < args.size() && !args[n].empty()) ++n;
    return n;
  }
  std::span<const std::string_view> arg_names() const { return {args.data(), arity()}; }
};

constexpr CommandSpec kCommands[] = {
    {"get_version", Kind::Sync},
    {"credential_excludes", Kind::Sync},
    {"get_home_dir", Kind::Sync},
    {"scan_progress", Kind::Sync},
    {"cancel_scan", Kind::Sync},
    {"space_scan_progress", Kind::Sync},
    {"cancel_space_scan", Kind::Sync},
    {"delete_progress", Kind::Sync},
    {"cancel_delete", Kind::Sync},
    {"watch_desktop_blur", Kind::Sync},
    {"scan_duplicates", Kind::Task, {"options"}},
    {"start_scan", Kind::Task, {"options"}},
    {"restore_last_scan", Kind::Task},
    {"get_groups", Kind::Task, {"query"}},
    {"get_facets", Kind::Task, {"query"}},
    {"get_identical_sets", Kind::Task, {"query"}},
    {"get_set_members", Kind::Task, {"index"}},
    {"get_overlaps", Kind::Task, {"query"}},
    {"removed_status", Kind::Task},
    {"bulk_summary", Kind::Task, {"filters"}},
    {"bulk_plan", Kind::Task, {"query"}},
    {"protected_locations", Kind::Task},
    {"set_protected_locations", Kind::Task, {"paths"}},
    {"delete_duplicates", Kind::Task, {"selection", "extra", "useTrash"}},
    {"delete_folders_permanently", Kind::Task, {"items"}},
    {"trash_folders", Kind::Task, {"items"}},
    {"compare_folders", Kind::Task, {"folderA", "folderB", "includeHidden"}},
    {"start_space_scan", Kind::Task, {"options"}},
    {"restore_last_space_scan", Kind::Task},
    {"space_overview", Kind::Task},
    {"space_children", Kind::Task, {"query"}},
    {"space_largest", Kind::Task, {"query"}},
    {"space_suggest", Kind::Task, {"query"}},
    {"space_skipped", Kind::Task, {"query"}},
    {"space_history", Kind::Task},
    {"space_trash", Kind::Task, {"items"}},
    {"list_directory", Kind::Task, {"path", "includeHidden"}},
    {"get_file_info", Kind::Task, {"path"}},
    {"batch_copy", Kind::Task, {"operations"}},
    {"batch_move", Kind::Task, {"operations"}},
    {"rename_file", Kind::Task, {"src", "dst"}},
    {"create_directory", Kind::Task, {"path"}},
    {"move_files", Kind::Task, {"moves"}},
    {"delete_files", Kind::Task, {"paths", "useTrash"}},
    {"desktop_blur_status", Kind::Task},
    {"update_check", Kind::Task},
    {"update_install", Kind::Task},
    {"settings_load", Kind::Task, {"fallback"}},
    {"settings_change", Kind::Task, {"set", "add", "remove"}},
    {"settings_replace", Kind::Task, {"record"}},
};
// The dispatcher's entries array has the same fixed size and is indexed by table position, so a
// new command has to raise both numbers together.
static_assert(std::size(kCommands) == 50);

std::optional<size_t> command_index(std::string_view name) {
  for (size_t i = 0; i < std::size(kCommands); ++i) {
    if (kCommands[i].name == name) return i;
  }
  return std::nullopt;
}

// A body registered against the table's shape is a programming error, found at start-up.
[[noreturn]] void registration_fault(std::string_view name, const char* what) {
  // A string_view need not end in a NUL, so the length is passed along with the pointer.
  std::fprintf(stderr, "command %.*s: %s\n", static_cast<int>(name.size()), name.data(), what);
  std::abort();
}

size_t checked_index(std::string_view name, Kind kind) {
  std::optional<size_t> index = command_index(name);
  if (!index) registration_fault(name, "not in the command table");
  if (kCommands[*index].kind != kind) registration_fault(name, "registered as the wrong kind");
  return *index;
}

// Every handled command gets exactly one answer, also when its body fails inside; a body
// that leaves by an exception has already broken any slot it held.
template <class Fn>
void answer(const Respond& respond, Fn&& body) {
  // Only the body runs inside the try. The responder is called after it, so an exception thrown
  // while responding cannot lead to a second answer.
  CommandAnswer result = [&]() -> CommandAnswer {
    try {
      return body();
    } catch (const std::exception& e) {
      return failure(std::string("The command stopped after an internal error: ") + e.what());
    } catch (...) {
      return failure("The command stopped after an internal error.");
    }
  }();
  if (result) {
    respond(true, std::move(result.value().text));
  } else {
    respond(false, result.error());
  }
}

}  // namespace

// A parse failure is kept here and reported by the first argument read, so a command that reads no
// arguments runs even when its text is not JSON.
CommandArguments::CommandArguments(std::string_view command, std::string_view text)
    : command_(command), parsed_(parse_json(text)) {}

TextResult<const JsonValue*> CommandArguments::find(std::string_view key) const {
  if (!parsed_) return failure(frame(key, parsed_.error()));
  const JsonValue& args = *parsed_;
  // Arguments that are not an object hold no argument by name.
  if (args.type != JsonValue::Type::Object) return nullptr;
  const JsonValue* found = nullptr;
  // The loop goes on after a match so that a repeated key is refused instead of one value silently
  // winning: {"path":"a","path":"b"} fails for "path". The returned pointer refers into parsed_
  // and is valid only as long as this object.
  for (size_t i = 0; i < args.keys.size(); ++i) {
    if (args.keys[i] != key) continue;
    if (found) return failure(frame(key, record_detail::duplicate_field(key)));
    found = &args.items[i];
  }
  return found;
}

std::string CommandArguments::frame(std::string_view key, std::string_view reason) const {
  return webview::invalid_args_text(command_, key, reason);
}

CommandDispatcher::CommandDispatcher() = default;

void CommandDispatcher::add_sync(std::string_view name, SyncBody body) {
  Entry& entry = entries_[checked_index(name, Kind::Sync)];
  if (entry.sync) registration_fault(name, "registered twice");
  entry.sync = std::move(body);
}

void CommandDispatcher::add_task_reader(std::string_view name, size_t arity, TaskBody body) {
  const size_t index = checked_index(name, Kind::Task);
  // The reader picks names by parameter position, so a differing count would index past the names
  // or leave an argument unread. For example, compare_folders needs a body with three parameters
  // after the environment.
  if (kCommands[index].arity() != arity) {
    registration_fault(name, "the body's parameters do not match the command's arguments");
  }
  Entry& entry = entries_[index];
  // An empty std::function marks a command with no body yet; the same test in dispatch leaves such
  // a command unhandled.
  if (entry.task) registration_fault(name, "registered twice");
  entry.task = std::move(body);
}

bool CommandDispatcher::dispatch(const CommandEnv& env, std::string_view name, std::string args,
                                 Respond respond) const {
  std::optional<size_t> index = command_index(name);
  if (!index) return false;
  const Entry& entry = entries_[*index];
  if (kCommands[*index].kind == Kind::Sync) {
    if (!entry.sync) return false;
    // The environment can be captured by reference because the body and its answer are finished
    // before this call returns.
    answer(respond, [&] { return entry.sync(env); });
    return true;
  }
  if (!entry.task) return false;
  // The task carries copies of all it uses, so that nothing it touches depends on this call.
  env.runtime->spawn([env, body = entry.task, spec = &kCommands[*index], args = std::move(args),
                      respond = std::move(respond)] {
    // Parsing happens inside the answered body, so an exception thrown by it also reaches the page
    // as a failure. The spec pointer and the names stay valid in the task because the table is
    // static.
    answer(respond, [&] {
      CommandArguments parsed(spec->name, args);
      return body(env, parsed, spec->arg_names());
    });
  });
  return true;
}

}  // namespace mv::shell

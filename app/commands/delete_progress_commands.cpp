#include "commands/delete_progress_commands.h"

#include "mv.h"
#include "shell/command_state.h"
#include "util/json_writer.h"

namespace mv::commands {
namespace {

using shell::CommandAnswer;
using shell::CommandEnv;

CommandAnswer delete_progress(const CommandEnv& env) {
  DeleteProgress progress{};
  if (auto job = env.get<shell::DeleteState>().current_job.lock(); job && **job) {
    mv_delete_progress((**job)->get(), &progress);
  }
  ByteBuffer buffer;
  JsonWriter w(buffer);
  w.begin_object();
  w.key("running").boolean(progress.running != 0);
  w.key("done").u64(progress.done);
  w.key("total").u64(progress.total);
  w.end_object();
  return shell::JsonText{shell::finish_json_text(w, buffer)};
}

CommandAnswer cancel_delete(const CommandEnv& env) {
  bool cancelled = false;
  if (auto job = env.get<shell::DeleteState>().current_job.lock(); job && **job) {
    // A job stays in the slot until its task clears it, after the engine has already let go
    // of the handle. A cancel in that gap would stay set on the idle handle and stop the next
    // job on it, so only a job the engine reports running is told to stop. The gap narrows to
    // the instant between these two calls, which the lock cannot close.
    MvStoreHandle* store = (**job)->get();
    DeleteProgress progress{};
    mv_delete_progress(store, &progress);
    if (progress.running != 0) {
      mv_cancel_delete(store);
      cancelled = true;
    }
  }
  return shell::json_answer(cancelled);
}

}  // namespace

void register_delete_progress_commands(shell::CommandDispatcher& dispatcher) {
  dispatcher.add_sync("delete_progress", delete_progress);
  dispatcher.add_sync("cancel_delete", cancel_delete);
}

}  // namespace mv::commands

#include "commands/update_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "commands/update_relaunch.h"
#include "shell/shared_state.h"
#include "updater/check.h"
#include "updater/download.h"
#include "updater/install.h"
#include "updater/log_text.h"
#include "updater/updater.h"
#include "util/json_writer.h"

namespace mv::commands {
namespace {

using shell::CommandAnswer;
using shell::CommandEnv;
using shell::JsonText;
using webview::failure;

constexpr std::string_view kBrokenSlot = "poisoned lock: another task failed inside";
constexpr std::string_view kNoUpdate = "no update has been found. Check for updates first.";
constexpr std::string_view kPermissionRefused =
    "the system's permission prompt was closed or refused, or the installer could not run.";

// The version and the notes are the server's, and the notes are not signed: the page gets them
// cut short and escaped, so that neither can read as the program's own words or fill the
// window. The offer kept for the install holds them whole.
std::string offer_json(const std::optional<updater::Update>& offered) {
  if (!offered) return "null";
  ByteBuffer buffer;
  JsonWriter w(buffer);
  w.begin_object();
  w.key("version").string(updater::shown_for_page(offered->version, updater::kShownFieldChars));
  w.key("current").string(offered->current_version);
  w.key("notes");
  if (offered->notes) {
    w.string(updater::shown_notes_for_page(*offered->notes));
  } else {
    w.null();
  }
  w.key("date");
  if (offered->pub_date) {
    w.string(updater::format_rfc3339(*offered->pub_date));
  } else {
    w.null();
  }
  w.end_object();
  return shell::finish_json_text(w, buffer);
}

std::string progress_json(uint64_t downloaded, std::optional<uint64_t> total) {
  ByteBuffer buffer;
  JsonWriter w(buffer);
  w.begin_object().key("downloaded").u64(downloaded).key("total");
  if (total) {
    w.u64(*total);
  } else {
    w.null();
  }
  w.end_object();
  return shell::finish_json_text(w, buffer);
}

// Failures answer the error's shown form: the page prints it as the program's sentence, so a
// server's words in it come cut short and escaped; the log keeps them whole.
CommandAnswer update_check(const CommandEnv& env) {
  updater::UpdaterResult<updater::UpdaterBuilder> builder =
      updater::plugin_updater_builder(*env.updater, *env.state);
  if (!builder) return failure(builder.error().shown());
  updater::UpdaterResult<updater::Updater> built =
      updater::updater_builder_build(std::move(*builder));
  if (!built) return failure(built.error().shown());
  // The network is asked without the lock; a failed check leaves the last offer as it was.
  updater::UpdaterResult<std::optional<updater::Update>> checked = updater::updater_check(*built);
  if (!checked) return failure(checked.error().shown());
  std::string answer = offer_json(*checked);
  {
    auto slot = env.get<shell::UpdateState>().offered.lock_or(kBrokenSlot);
    if (!slot) return failure(slot.error());
    **slot = std::move(*checked);
  }
  return JsonText{std::move(answer)};
}

CommandAnswer update_install(const CommandEnv& env) {
  std::optional<updater::Update> update;
  {
    auto slot = env.get<shell::UpdateState>().offered.lock_or(kBrokenSlot);
    if (!slot) return failure(slot.error());
    // Taken out whatever happens next: every attempt needs a check before it.
    update = std::exchange(**slot, std::nullopt);
  }
  if (!update) return failure(std::string(kNoUpdate));
  // The check that made it ran in another request, whose host may be gone.
  update->host = env.updater.get();

  std::optional<uint64_t> total;
  uint64_t downloaded = 0;
  const updater::DownloadSink sink = [&](const updater::DownloadEvent& event) {
    switch (event.kind) {
      case updater::DownloadEvent::Kind::Started:
        total = event.content_length;
        break;
      case updater::DownloadEvent::Kind::Progress:
        downloaded += event.chunk_length;
        (*env.events)("update-progress", progress_json(downloaded, total));
        break;
      case updater::DownloadEvent::Kind::Finished:
        break;
    }
  };
  updater::UpdaterResult<updater::DownloadedBytes> bytes =
      updater::download_update_bytes(*update, {}, sink);
  if (!bytes) return failure(bytes.error().shown());

  // Blocks this worker while the installer and any password prompt run; task commands run on
  // a pool without a thread limit, so no other command waits for it.
  updater::UpdaterResult<void> installed = updater::install_update(*update, bytes->view());
  if (!installed) {
    if (installed.error().kind() == updater::ErrorKind::PackageFailed) {
      return failure(std::string(kPermissionRefused));
    }
    return failure(installed.error().shown());
  }

  Relaunch relaunch = relaunch_after_install(*env.updater, kUpdateLogTarget);
  if (relaunch.outcome == RelaunchOutcome::NotStarted) {
    return failure("the update was installed, but the new version could not be started: " +
                   relaunch.error + ". Restart morvast.");
  }
  return JsonText{"null"};
}

}  // namespace

void register_update_commands(shell::CommandDispatcher& dispatcher) {
  dispatcher.add_task("update_check", [](const CommandEnv& env) { return update_check(env); });
  dispatcher.add_task("update_install",
                      [](const CommandEnv& env) { return update_install(env); });
}

}  // namespace mv::commands

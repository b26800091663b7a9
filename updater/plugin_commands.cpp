/*
 * Turns a page's request into a background task that runs one command body and answers with JSON
 * text or an error's text. The resource table links one call to the next: a check stores the
 * offered release and gives the page its id, a download takes that id and stores the verified
 * bytes under a second, and an install takes both. The combined command keeps its bytes in the
 * task and gives out no id. The environment must stay valid until the last task ends.
 */
#include "updater/plugin_commands.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "updater/check.h"
#include "updater/download.h"
#include "updater/headers.h"
#include "updater/install.h"
#include "updater/url.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "webview/app.h"
#include "webview/command_args.h"
#include "webview/record_reader.h"

namespace mv::updater {
namespace {

using webview::CommandRequest;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
using Env = std::shared_ptr<const PluginCommandEnv>;

// Each name here needs its branch in updater_invoke_handler; one without it would be registered,
// yet its requests would be left unanswered.
constexpr std::array<std::string_view, 4> kCommands = {"check", "download", "install",
                                                       "download_and_install"};

// `headers`: a list of [name, value] pairs of strings; a pair of any other length is the
// wrong type.
Error read_header_pairs(json::Value& list, HeaderPairs& out) {
  out.clear();
  return list.for_each_element([&](json::Value& pair) -> Error {
    std::vector<std::string_view> parts;
    MV_TRY(json::detail::read_into(pair, parts));
    // ["Accept", "text/html"] has two parts and is kept; ["Accept"] alone or a list of three
    // strings ends in this error.
    if (parts.size() != 2) return Error::UnexpectedToken;
    out.emplace_back(std::string(parts[0]), std::string(parts[1]));
    return Error::None;
  });
}

// The arguments `download` and `download_and_install` share.
struct DownloadArgs {
  uint32_t rid = 0;
  uint32_t on_event = 0;
  std::optional<HeaderPairs> headers;
  // In milliseconds; when absent, overrides_of sets no timeout.
  std::optional<uint64_t> timeout;
  std::optional<bool> restart_after_install;  // accepted, without effect
};

// The two field lists differ only in restartAfterInstall, which belongs to the installing command.
// The reader ends with this function, so DownloadArgs holds only numbers and strings of its own,
// never views.
webview::TextResult<DownloadArgs> read_download_args(const CommandRequest& r, bool installs) {
  json::Reader reader;
  DownloadArgs a;
  webview::TextResult<void> read =
      installs ? webview::read_command_args(
                     r, reader,
                     {json::field("rid", a.rid, json::kRequired),
                      json::field("onEvent", a.on_event, json::kRequired),
                      json::field("headers", a.headers, &read_header_pairs),
                      json::field("timeout", a.timeout),
                      json::field("restartAfterInstall", a.restart_after_install)})
               : webview::read_command_args(
                     r, reader,
                     {json::field("rid", a.rid, json::kRequired),
                      json::field("onEvent", a.on_event, json::kRequired),
                      json::field("headers", a.headers, &read_header_pairs),
                      json::field("timeout", a.timeout)});
  if (!read) return webview::failure(read.error());
  return a;
}

std::chrono::milliseconds milliseconds(uint64_t ms) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

// A body's success text must already be JSON, such as null, 7 or an object, because it goes to the
// responder as it is. An error goes out as its plain text.
void answer(const CommandRequest& r, const UpdaterResult<std::string>& result) {
  if (result) {
    r.responder.json(*result);
  } else {
    r.responder.fail(result.error().text());
  }
}

// Turns the table's plain error text into an updater error, so the bodies pass on one error type.
// The shared pointer returned keeps the object alive for the task even if another command closes
// the id meanwhile.
template <class T>
UpdaterResult<std::shared_ptr<T>> look_up(const PluginCommandEnv& env, uint32_t id) {
  webview::TextResult<std::shared_ptr<T>> found = env.resources->get<T>(id);
  if (!found) return UpdaterError::framework_failure(found.error());
  return std::move(*found);
}

UpdaterResult<std::string> cmd_check(const PluginCommandEnv& env, const CommandRequest& r) {
  json::Reader reader;
  std::optional<HeaderPairs> headers;
  std::optional<uint64_t> timeout;
  // `proxy` and `target` are views that own no text, so they are used up here, while the reader
  // and the request still live.
  std::optional<std::string_view> proxy;
  std::optional<std::string_view> target;
  webview::TextResult<void> args =
      webview::read_command_args(r, reader,
                                 {json::field("headers", headers, &read_header_pairs),
                                  json::field("timeout", timeout), json::field("proxy", proxy),
                                  json::field("target", target)});
  if (!args) return UpdaterError::message(args.error());

  // Starts from the plug-in's configured options; the page's arguments are then laid over them,
  // and nothing is sent before updater_check.
  UpdaterResult<UpdaterBuilder> builder = plugin_updater_builder(*env.host, *env.state);
  if (!builder) return builder.error();
  if (headers) {
    for (auto& [name, value] : *headers) {
      // Names and values are checked before they enter the builder, so the first bad pair ends the
      // command with no request sent. A pair bad in both parts reports its name.
      if (!is_valid_header_name(name)) {
        return UpdaterError::request_build_failed(UpdaterError::bad_header_name().text());
      }
      if (!is_valid_header_value(value)) {
        return UpdaterError::request_build_failed(UpdaterError::bad_header_value().text());
      }
      // The later of two pairs with one name wins, also over a header of the plug-in's options.
      builder->headers.insert(std::move(name), std::move(value));
    }
  }
  if (timeout) builder->set_timeout(milliseconds(*timeout));
  // Before the build, so that a proxy that is no URL sends nothing.
  if (proxy) {
    webview::TextResult<Url> url = parse_url(*proxy);
    if (!url) return UpdaterError::bad_url(url.error());
    // The builder gets the parsed URL written out again, not the page's own spelling.
    builder->set_proxy(url->href());
  }
  if (target) builder->set_target(std::string(*target));
  UpdaterResult<Updater> updater = updater_builder_build(std::move(*builder));
  if (!updater) return updater.error();

  UpdaterResult<std::optional<Update>> offered = updater_check(*updater);
  if (!offered) return offered.error();
  // No release to offer is a success: the page gets null and no id is taken.
  if (!offered->has_value()) return std::string("null");
  // The date is formatted before the release is stored, so one that cannot be written fails the
  // check without leaving a resource whose id the page never learns.
  UpdaterResult<std::optional<std::string>> date = publication_date_text(**offered);
  if (!date) return date.error();
  auto update = std::make_shared<Update>(std::move(**offered));
  const uint32_t rid = env.resources->add(update);
  return check_metadata_json(rid, *update, *date);
}

// The page hears the download's messages; one it no longer listens to is dropped.
DownloadSink channel_sink(const PluginCommandEnv& env, uint32_t callback) {
  // The channel is opened once, and the sink shares ownership of it, so it lasts as long as any
  // copy of the sink.
  std::shared_ptr<webview::PageChannel> channel = env.open_channel(callback);
  return [channel](const DownloadEvent& event) { (void)channel->send(download_event_json(event)); };
}

// Moves the headers out of `a` but leaves its numbers alone, so download_release can read on_event
// in the same call, whichever argument is evaluated first.
DownloadOverrides overrides_of(DownloadArgs& a) {
  DownloadOverrides o;
  o.headers = std::move(a.headers);
  if (a.timeout) o.timeout = milliseconds(*a.timeout);
  return o;
}

// Keeps the bytes with the very copy of the release they were downloaded for, which the combined
// command then installs.
struct Downloaded {
  Update update;
  DownloadedBytes bytes;
};

// The verified bytes of a copy of the stored release: the stored one never changes, so other
// commands on it are not affected.
UpdaterResult<Downloaded> download_release(const PluginCommandEnv& env, const CommandRequest& r,
                                           bool installs) {
  webview::TextResult<DownloadArgs> args = read_download_args(r, installs);
  if (!args) return UpdaterError::message(args.error());
  UpdaterResult<std::shared_ptr<Update>> stored = look_up<Update>(env, args->rid);
  if (!stored) return stored.error();
  Downloaded d{**stored, {}};
  UpdaterResult<DownloadedBytes> bytes =
      download_update_bytes(d.update, overrides_of(*args), channel_sink(env, args->on_event));
  if (!bytes) return bytes.error();
  d.bytes = std::move(*bytes);
  return d;
}

UpdaterResult<std::string> cmd_download(const PluginCommandEnv& env, const CommandRequest& r) {
  UpdaterResult<Downloaded> d = download_release(env, r, /*installs=*/false);
  if (!d) return d.error();
  const uint32_t rid = env.resources->add(std::make_shared<DownloadedBytes>(std::move(d->bytes)));
  // The bare number is valid JSON: bytes stored under id 7 are answered as 7, which the page
  // passes back as bytesRid.
  return std::to_string(rid);
}

UpdaterResult<std::string> cmd_install(const PluginCommandEnv& env, const CommandRequest& r) {
  json::Reader reader;
  uint32_t update_rid = 0;
  uint32_t bytes_rid = 0;
  std::optional<bool> restart_after_install;  // accepted, without effect
  webview::TextResult<void> args = webview::read_command_args(
      r, reader,
      {json::field("updateRid", update_rid, json::kRequired),
       json::field("bytesRid", bytes_rid, json::kRequired),
       json::field("restartAfterInstall", restart_after_install)});
  if (!args) return UpdaterError::message(args.error());
  UpdaterResult<std::shared_ptr<Update>> update = look_up<Update>(env, update_rid);
  if (!update) return update.error();
  UpdaterResult<std::shared_ptr<DownloadedBytes>> bytes =
      look_up<DownloadedBytes>(env, bytes_rid);
  if (!bytes) return bytes.error();
  // The page chooses the two ids independently, so the bytes may have been downloaded for another
  // release. They are checked against this one before the installer sees them.
  if (UpdaterResult<void> v = verify_artifact_signature(**update, (*bytes)->view()); !v) {
    return v.error();
  }
  // A failed install returns before the bytes are closed, so the page can try again with the same
  // two ids and no new download.
  if (UpdaterResult<void> i = install_update(**update, (*bytes)->view()); !i) return i.error();
  // An overlapping install of the same bytes may have removed them first; that is no failure.
  (void)env.resources->close(bytes_rid);
  return std::string("null");
}

UpdaterResult<std::string> cmd_download_and_install(const PluginCommandEnv& env,
                                                    const CommandRequest& r) {
  UpdaterResult<Downloaded> d = download_release(env, r, /*installs=*/true);
  if (!d) return d.error();
  // No second signature check here: the bytes come straight from download_release and were never
  // in the table, where a page could pair them with another release.
  if (UpdaterResult<void> i = install_update(d->update, d->bytes.view()); !i) return i.error();
  return std::string("null");
}

}  // namespace

UpdaterResult<std::optional<std::string>> publication_date_text(const Update& update) {
  if (!update.pub_date) return std::optional<std::string>();
  std::string text = format_rfc3339(*update.pub_date);
  // The writer prints any year; only what reads back is RFC 3339.
  if (!parse_rfc3339(text)) return UpdaterError::date_format_failed();
  return std::optional<std::string>(std::move(text));
}

// Takes the date as finished text because formatting can fail and this function has no way to
// report an error. The order of the calls below is the order of the keys in the answer.
std::string check_metadata_json(uint32_t rid, const Update& update,
                                const std::optional<std::string>& date) {
  using shell::write_json_value;
  ByteBuffer buffer;
  JsonWriter w(buffer);
  w.begin_object();
  w.key("rid").u64(rid);
  w.key("currentVersion").string(update.current_version);
  w.key("version").string(update.version);
  w.key("date");
  write_json_value(w, date);
  w.key("body");
  write_json_value(w, update.notes);
  w.key("rawJson");
  // Written as a JSON value nested in the answer, not as a quoted string.
  shell::write_parsed_value(w, update.raw_json);
  w.key("storeUrl");
  if (update.store_url) {
    w.string(update.store_url->href());
  } else {
    w.null();
  }
  const SidecarStatus& lw = update.sidecar;
  w.key("lw").begin_object();
  w.key("verified").boolean(lw.verified);
  w.key("channel");
  write_json_value(w, lw.channel);
  w.key("sequence");
  write_json_value(w, lw.sequence);
  w.key("critical").boolean(lw.critical);
  w.key("rolloutPercent");
  write_json_value(w, lw.rollout_percent);
  w.key("bucket");
  write_json_value(w, lw.bucket);
  w.key("keyId");
  write_json_value(w, lw.key_id);
  w.key("expires");
  write_json_value(w, lw.expires);
  w.key("minimumVersion");
  write_json_value(w, lw.minimum_version);
  w.end_object();
  w.end_object();
  return shell::finish_json_text(w, buffer);
}

// Takes the name with or without the plug-in's prefix: "lw-updater.check" and "check" both start
// cmd_check. Only one prefix is removed, so a doubled one matches nothing.
bool updater_invoke_handler(const Env& env, CommandRequest& request) {
  std::string_view name = request.name;
  const std::string prefix = std::string(kUpdaterPluginName) + ".";
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  using Body = UpdaterResult<std::string> (*)(const PluginCommandEnv&, const CommandRequest&);
  Body body = nullptr;
  if (name == "check") {
    body = cmd_check;
  } else if (name == "download") {
    body = cmd_download;
  } else if (name == "install") {
    body = cmd_install;
  } else if (name == "download_and_install") {
    body = cmd_download_and_install;
  } else {
    return false;
  }
  // The task may run after this call has returned, so it holds its own copy of the request and a
  // share of the environment. `name` is a view into the caller's request and must not be captured.
  env->runtime->spawn([env, body, request = request] { answer(request, body(*env, request)); });
  return true;
}

void register_updater_commands(webview::ServiceTable& services, Env env) {
  for (std::string_view command : kCommands) {
    services[std::string(kUpdaterPluginName) + "." + std::string(command)] =
        [env](CommandRequest& r) { updater_invoke_handler(env, r); };
  }
}

// Only the host is shared in ownership. The other members point into `app`, and open_channel holds
// a reference to it, so `app` must outlive the environment's last use, including by tasks still
// running.
std::shared_ptr<const PluginCommandEnv> plugin_command_env(webview::App& app,
                                                           std::shared_ptr<UpdaterHost> host) {
  auto env = std::make_shared<PluginCommandEnv>();
  env->host = std::move(host);
  env->state = &app.state();
  env->runtime = &app.runtime();
  env->resources = &app.resources();
  env->open_channel = [&app](uint32_t callback) { return webview::page_channel(app, callback); };
  return env;
}

}  // namespace mv::updater

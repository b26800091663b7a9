// The per-window permission table that gates the commands of the layer's built-in services
// and of its plug-ins. The application's own commands are not part of it.
//
// A page names a service command "<service>.<command>" (for example "window.title" or
// "dialog.open"); a name without a dot is one of the application's own commands.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "webview/text_result.h"

namespace mv::webview {

// Allows or denies named commands of its manifest, or carries scope entries (JSON values)
// that the service reads itself.
struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> scope_allow;
  std::vector<std::string> scope_deny;
};

// One service or plug-in: its commands, its permissions and its permission sets. A set names
// permissions or sets of its own manifest by identifier, or of another as "manifest:identifier".
struct Manifest {
  std::vector<std::string> commands;
  std::map<std::string, Permission> permissions;
  std::map<std::string, std::vector<std::string>> sets;
};

using Manifests = std::map<std::string, Manifest>;

// What a window is given: permissions or sets ("manifest:identifier"), for the windows whose
// label matches one of `windows`, for local pages only.
struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
  bool local_only = true;
};

struct Grant {
  bool local_only = true;
  std::string window_pattern;
};

struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct ResolvedAcl {
  std::map<std::string, std::vector<Grant>> allowed;  // keyed by "<service>.<command>"
  std::map<std::string, std::vector<Grant>> denied;
  std::map<std::string, Scope> global_scopes;  // keyed by service
};

// Who sends a command: whether the page comes from the application's own files, and the label
// of its window.
struct Caller {
  bool local_page = false;
  std::string_view window_label;
};

// The layer's internal command that fetches a streaming channel's data; it is never gated.
inline constexpr std::string_view kChannelFetchCommand = "channel.fetch";

// Expands every capability into one grant per allowed command and collects the scope entries.
// Fails on a reference to an unknown manifest, permission or set, or on a cycle of sets.
TextResult<ResolvedAcl> resolve_acl(const Manifests& manifests,
                                    const std::vector<Capability>& capabilities);

// True for the application's own commands, which the table never sees.
bool is_own_command(std::string_view full_name);

// Succeeds when `caller` may run the service command; otherwise fails with
// "Command {full_name} not allowed by ACL".
TextResult<void> check_command(const ResolvedAcl& acl, std::string_view full_name,
                               const Caller& caller);

// '*' matches any run of characters (also "/"), '?' any one character.
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's check before it opens a URL: the URL must match the "url" pattern of an
// allowed entry of the opener's global scope and of no denied one; otherwise fails with
// "Not allowed to open url {url}".
TextResult<void> check_open_url(const ResolvedAcl& acl, std::string_view url);

inline constexpr std::string_view kOpenerService = "opener";

}  // namespace mv::webview

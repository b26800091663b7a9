/*
 * Turns capabilities into a table of grants and answers from it whether a page may run a service
 * command or open a URL. resolve_acl passes each reference to a Resolver, which expands sets
 * recursively down to permissions and writes their grants and scope entries into one shared
 * ResolvedAcl. check_command then looks up the grants of a command and check_open_url the scope
 * entries of the opener. In both lookups a matching deny beats a matching allow, and glob_match
 * compares the patterns.
 */
#include "webview/acl.h"

#include <set>

#include "util/json_reader.h"

namespace mv::webview {
namespace {

// Serves one capability. expanding_ holds the sets on the current path of add and applied_ the
// permissions already granted, so duplicates are dropped within a capability, while two
// capabilities can each grant the same command.
class Resolver {
 public:
  Resolver(const Manifests& manifests, const Capability& capability, ResolvedAcl& out)
      : manifests_(manifests), capability_(capability), out_(out) {}

  // `reference` is "manifest:identifier", or a bare identifier inside `current`.
  TextResult<void> add(std::string_view reference, std::string_view current) {
    // A bare "open" met inside "dialog" gives the key "dialog:open". Only the first ':' splits,
    // and a prefix replaces `current`.
    std::string manifest_name(current);
    std::string identifier(reference);
    if (size_t colon = reference.find(':'); colon != std::string_view::npos) {
      manifest_name = reference.substr(0, colon);
      identifier = reference.substr(colon + 1);
    }
    std::string key = manifest_name + ":" + identifier;
    auto manifest = manifests_.find(manifest_name);
    if (manifest == manifests_.end()) return failure("unknown manifest in `" + key + "`");

    // Sets are tried first, so an identifier that names both a set and a permission means the set.
    if (auto set = manifest->second.sets.find(identifier); set != manifest->second.sets.end()) {
      if (!expanding_.insert(key).second) return failure("permission sets loop at `" + key + "`");
      for (const std::string& member : set->second) {
        TextResult<void> r = add(member, manifest_name);
        if (!r) return r;
      }
      // The key leaves the path once its members are done, so two sets may both contain a third;
      // only a set reached from within itself is a loop.
      expanding_.erase(key);
      return {};
    }
    auto permission = manifest->second.permissions.find(identifier);
    if (permission == manifest->second.permissions.end()) {
      return failure("unknown permission `" + key + "`");
    }
    // A permission reached through two sets grants once.
    if (!applied_.insert(key).second) return {};
    return apply(manifest_name, manifest->second, permission->second);
  }

 private:
  TextResult<void> apply(const std::string& name, const Manifest& manifest,
                         const Permission& permission) {
    // Adds one grant per command and window pattern: command "title" of "window" with the windows
    // "main" and "tool*" puts two grants under "window.title". A command the manifest does not
    // list fails the whole resolution.
    auto grant_all = [&](const std::vector<std::string>& commands,
                         std::map<std::string, std::vector<Grant>>& into) -> TextResult<void> {
      for (const std::string& command : commands) {
        bool known = false;
        for (const std::string& c : manifest.commands) known = known || c == command;
        if (!known) return failure("`" + name + "` has no command `" + command + "`");
        for (const std::string& window : capability_.windows) {
          into[name + "." + command].push_back(Grant{capability_.local_only, window});
        }
      }
      return {};
    };
    if (TextResult<void> r = grant_all(permission.allow, out_.allowed); !r) return r;
    if (TextResult<void> r = grant_all(permission.deny, out_.denied); !r) return r;
    if (!permission.scope_allow.empty() || !permission.scope_deny.empty()) {
      Scope& scope = out_.global_scopes[name];
      scope.allow.insert(scope.allow.end(), permission.scope_allow.begin(),
                         permission.scope_allow.end());
      scope.deny.insert(scope.deny.end(), permission.scope_deny.begin(),
                        permission.scope_deny.end());
    }
    return {};
  }

  const Manifests& manifests_;
  const Capability& capability_;
  ResolvedAcl& out_;
  std::set<std::string> expanding_;
  std::set<std::string> applied_;
};

bool grant_matches(const std::vector<Grant>& grants, const Caller& caller) {
  for (const Grant& g : grants) {
    if ((caller.local_page || !g.local_only) && glob_match(g.window_pattern, caller.window_label)) {
      return true;
    }
  }
  return false;
}

// A command without an entry in the table is simply no match, so it is not denied by one table nor
// allowed by the other.
bool grants_for(const std::map<std::string, std::vector<Grant>>& table, std::string_view name,
                const Caller& caller) {
  auto it = table.find(std::string(name));
  return it != table.end() && grant_matches(it->second, caller);
}

// True when one of the scope entries is an object whose "url" pattern matches `url`. Entries
// that are not such objects match nothing.
bool any_url_pattern_matches(const std::vector<std::string>& entries, std::string_view url) {
  json::Reader reader;
  for (const std::string& entry : entries) {
    std::string_view pattern;
    Error e = reader.read(entry, [&](json::Value& root) {
      return json::read_fields(root, {json::field("url", pattern, json::kRequired)});
    });
    if (e == Error::None && glob_match(pattern, url)) return true;
  }
  return false;
}

}  // namespace

TextResult<ResolvedAcl> resolve_acl(const Manifests& manifests,
                                    const std::vector<Capability>& capabilities) {
  ResolvedAcl acl;
  for (const Capability& capability : capabilities) {
    Resolver resolver(manifests, capability, acl);
    for (const std::string& reference : capability.permissions) {
      // add gets an empty `current` from here, so a bare identifier would have no manifest to
      // resolve in.
      if (reference.find(':') == std::string::npos) {
        return failure("a capability must name its manifest: `" + reference + "`");
      }
      TextResult<void> r = resolver.add(reference, {});
      if (!r) return failure(r.error());
    }
  }
  return acl;
}

bool is_own_command(std::string_view full_name) {
  return full_name.find('.') == std::string_view::npos;
}

TextResult<void> check_command(const ResolvedAcl& acl, std::string_view full_name,
                               const Caller& caller) {
  if (full_name == kChannelFetchCommand) return {};
  // A deny counts only for callers its own grant matches, so a command denied in one window can
  // stay allowed in another.
  if (!grants_for(acl.denied, full_name, caller) && grants_for(acl.allowed, full_name, caller)) {
    return {};
  }
  return failure("Command " + std::string(full_name) + " not allowed by ACL");
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // On a mismatch the last '*' takes one more character and matching resumes after it. With "a*c"
  // and "abcc" the star first takes "b", the pattern then ends one character early, and the retry
  // with "bc" reaches both ends.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

TextResult<void> check_open_url(const ResolvedAcl& acl, std::string_view url) {
  auto scope = acl.global_scopes.find(std::string(kOpenerService));
  if (scope != acl.global_scopes.end() && !any_url_pattern_matches(scope->second.deny, url) &&
      any_url_pattern_matches(scope->second.allow, url)) {
    return {};
  }
  return failure("Not allowed to open url " + std::string(url));
}

}  // namespace mv::webview

// Places the program never deletes or trashes, whatever the user selects: the operating
// system's folders, application data in the home folder, version-control stores, the inside
// of application and media-library packages, game libraries, and the folders the user
// protected. Rebuildable folders below a temporary area stay deletable even there.
//
// Paths are byte strings; "under" always means on a '/' boundary. The predicates never fail
// and allocate nothing: a path whose folders cannot be examined is simply not excepted, or
// not canonical.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "query/folder_classifier.h"
#include "util/arena.h"
#include "util/error_codes.h"
#include "util/paths.h"

namespace mv {

// Answers whether a folder exists as a real folder and, when `classify` is true, whether it
// is rebuildable. folder_kind_cached in every operation; a stub in tests.
using FolderKindCallback = FolderKind (*)(void* kind_context, std::string_view path, bool classify);

// Assembled on the stack for one operation; owns nothing, so whatever it views must outlive
// the operation.
struct ProtectContext {
  std::optional<std::string_view> home;    // canonical, no trailing '/'
  // Each entry as received, then its canonical form and its form with "." and ".." resolved
  // by text, each when it differs from those before: a path under any of them is protected.
  std::span<const std::string_view> user;
  // What removing a folder would take of the user's entries: each entry with "." and ".."
  // resolved by text, then its canonical form when that differs. Never the received text,
  // which reads "/t/a/../b" as lying below /t/a.
  std::span<const std::string_view> user_held;
  void* kind_context = nullptr;
  FolderKindCallback kind_callback = nullptr;
  bool kind_callback_present = false;  // without it no path is ever excepted
};

// The path lies in a protected location.
bool is_protected(const ProtectContext& context, std::string_view path);

// The path is protected, or removing it would remove a protected root, the home folder, a
// protected entry of the home folder or one of the user's entries (context.user_held).
// Version-control stores, packages and game libraries are not looked for below the path.
bool is_or_holds_protected(const ProtectContext& context, std::string_view path);

// A path below a temporary area is excepted from the built-in locations when every folder on
// the way down from the area is a real folder and one of them, or the path itself, is
// rebuildable. Looks folders up through the context's kind callback only.
bool temp_area_exception(const ProtectContext& context, std::string_view path);

// The path lies under `home` and the folder home + "/" + `entry` is at or under it.
bool path_contains(std::string_view home, std::string_view entry, std::string_view path);

// The path resolves, and to itself (trailing '/' ignored on both sides): false when it is
// reached through a link, holds "." or ".." or repeated '/', does not exist, holds a NUL
// byte or is longer than 4095 bytes.
bool path_is_canonical(std::string_view path);

// Error::None, or the code of a refused change and the last-error text the handle shows.
struct ProtectStatus {
  Error error = Error::None;
  std::string_view message;  // a static text, or one from the message allocator given

  bool ok() const { return error == Error::None; }
};

// The last-error text for a protected list that is not a JSON array of strings; the list's
// parsing is the caller's, before apply_protected_locations.
inline constexpr std::string_view kProtectedListNotArrayMessage =
    "protected locations are not a JSON array of paths";

// The protect part of a store handle: the home folder and the user's lists, kept from call
// to call. Every string is owned through the allocator given at construction and freed when
// replaced or when the object dies. Used by the calling thread only.
class ProtectSettings {
 public:
  explicit ProtectSettings(Allocator* alloc = heap());
  ~ProtectSettings();
  ProtectSettings(const ProtectSettings&) = delete;
  ProtectSettings& operator=(const ProtectSettings&) = delete;

  std::optional<std::string_view> home() const { return home_; }
  // As the user sent them, each without trailing '/'.
  const StringList& user_protected() const { return user_protected_; }
  // As matched: each entry, followed by its canonical form and its form with "." and ".."
  // resolved by text, each when it differs from those before.
  const StringList& user_protected_match() const { return user_protected_match_; }
  // As held by a folder: each entry with "." and ".." resolved by text, followed by its
  // canonical form when that differs.
  const StringList& user_protected_held() const { return user_protected_held_; }

  // The context of one operation, with folder_kind_cached over `cache` (may be null) as its
  // kind callback. Valid while these settings stay unchanged.
  ProtectContext context(FolderKindCache* cache) const;

  // Replaces the user lists with `entries` after checking every one: an empty or relative
  // entry refuses the whole list (Invalid, with its message) and nothing changes. Each entry
  // loses its trailing '/' ("/" stays) and is matched in each of its forms.
  // OutOfMemory keeps the lists in use. Messages naming an entry come from `message_alloc`,
  // which should be the handle's per-call arena.
  ProtectStatus apply_protected_locations(std::span<const std::string_view> entries,
                                          Allocator* message_alloc);

  // Replaces the home folder with an absolute `path` (Invalid, with its message, otherwise),
  // through install_home_folder.
  ProtectStatus apply_home_folder(std::string_view path, Allocator* message_alloc);

  // Replaces the home folder with `path` less its trailing '/' ("/" stays), made canonical
  // when it resolves. The caller has checked that the path is absolute. OutOfMemory keeps
  // the old home folder.
  Error install_home_folder(std::string_view path);

  // Empties the user lists.
  void clear_user_protected();

  // The protected locations as compact JSON, NUL-terminated, from `arena` (whose reset frees
  // it): {"system":[...],"home":[...],"stores":[...],"packages":[...],"user":[...]}, paths
  // made valid UTF-8. Game libraries and temporary areas are not listed. Errors: OutOfMemory.
  Result<const char*> protected_locations_json(Allocator* arena) const;

 private:
  Allocator* alloc_;
  std::optional<std::string_view> home_;
  StringList user_protected_;
  StringList user_protected_match_;
  StringList user_protected_held_;
};

}  // namespace mv

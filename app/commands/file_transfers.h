// Copies, moves and renames of the file browser, and its new folders. Each pair is checked just
// before it is carried out, and the write itself refuses to replace anything (an exclusive
// create, a rename that does not replace), so a destination that appears after the check is
// left as it is. A batch is no transaction: what was done before a failure stays done.
//
// Copies follow links: a link to a file arrives as a regular file, a link to a folder as a
// folder with a copy of its target. A copy never descends into a folder it is already inside,
// into the folders above its source, or into what it is writing; never writes many times over
// the entries of the folders it reads, as links leading to one folder by many ways would; and
// never reads a file of a pseudo file system (whose sizes are made up, and some never end).
// Trees are walked a level at a time, without recursion and with a bounded number of open
// descriptors, however deep they are.
//
// Copies write only the data of a file, so its holes stay holes. A move between file systems
// keeps two names of one file within its source as two names of one file; a copy makes two.
//
// A move between file systems copies, then removes from the source only what it copied and
// found unchanged: what arrived or changed after the copy read it stays where it is, and so
// does a file that something still has open for writing.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webview/record_reader.h"
#include "webview/text_result.h"

namespace mv::commands {

// [source, destination], exactly as the page sent them.
using TransferPair = std::array<std::string, 2>;

struct TransferResult {
  bool success = true;
  std::vector<std::string> succeeded;
  std::vector<std::array<std::string, 2>> failed;  // [source, message]
};

// Every text of a transfer that is not the system's own message.
inline constexpr std::string_view kItemGoneText = "The item no longer exists.";
inline constexpr std::string_view kIntoItselfText = "A folder cannot be copied or moved into itself.";
inline constexpr std::string_view kNotRegularText =
    "the source path is neither a regular file nor a symlink to a regular file";
inline constexpr std::string_view kNotRemovedText = "Copied, but could not remove the original: ";
inline constexpr std::string_view kSourceChangedText = "the source changed during the move";
// After the path of a file a move left because something has it open for writing.
inline constexpr std::string_view kOpenForWritingText = " is open for writing by another program";
inline constexpr std::string_view kDotNameText =
    "A path ending in \".\" or \"..\" cannot be copied or moved.";
// The path of the one failure of a batch whose worker ended without a result.
inline constexpr std::string_view kBatchPath = "<batch>";

// "{destination} already exists."
std::string already_exists_text(const std::string& destination);
// "{source} is the root of a mounted file system and cannot be moved."
std::string mount_root_text(const std::string& source);
// "{path} is a file of the {file_system} pseudo file system and cannot be copied."
std::string pseudo_file_text(const std::string& path, std::string_view file_system);
// "{path} leads to a folder this copy has already entered."
std::string entered_twice_text(const std::string& path);

// Nothing when the pair may go ahead, else the message the pair fails with.
std::optional<std::string> check_transfer(const std::string& source,
                                          const std::string& destination);

TransferResult batch_copy(std::span<const TransferPair> pairs);
TransferResult batch_move(std::span<const TransferPair> pairs);

// One rename within a file system, never replacing the destination.
webview::TextResult<void> rename_file(const std::string& source, const std::string& destination);

// The folder with every missing parent; an existing folder, or a link to one, is success.
webview::TextResult<void> create_directory(const std::string& path);

// The answer of a batch whose worker ended without a result.
TransferResult stopped_batch(std::string description);

#ifdef MORVAST_TEST_HOOKS
// Test builds only. `blocking_start` runs first in every blocking body of the browser commands
// (one that throws ends the worker without a result); `after_check` runs with the destination
// between a pair's check and its write; `removal_error` runs after the copy of a cross-device
// move, just before its removal, and a non-zero answer fails that removal with the error
// number before anything is removed; `lease_held` runs with a file's path while the removal
// holds its lease, before the last check; `before_unlink` runs with it after that check, just
// before the unlink; `copy_range` stands in for copy_file_range in every copy. Null clears.
struct TransferTestHooks {
  void (*blocking_start)() = nullptr;
  void (*after_check)(const std::string& destination) = nullptr;
  int (*removal_error)(const std::string& source) = nullptr;
  void (*lease_held)(const std::string& path) = nullptr;
  void (*before_unlink)(const std::string& path) = nullptr;
  ssize_t (*copy_range)(int in, off_t* in_at, int out, off_t* out_at, size_t length) = nullptr;
};
void test_set_transfer_hooks(const TransferTestHooks& hooks);
#endif
void run_blocking_start_hook();

}  // namespace mv::commands

namespace mv::shell {

template <>
struct Record<commands::TransferResult> {
  using R = commands::TransferResult;
  static constexpr std::string_view name = "TransferResult";
  static constexpr auto fields = std::tuple{
      field("success", &R::success), field("succeeded", &R::succeeded), field("failed", &R::failed)};
};

}  // namespace mv::shell

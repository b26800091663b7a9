// The Trash the commands hand to the engine's delete and trash entries (TrashCallback of mv.h).
#pragma once

#include <cstddef>
#include <string_view>

namespace mv::commands {

// What every failure of the desktop Trash starts with; the Trash's own reason follows.
inline constexpr std::string_view kTrashFailureFrame = "Error during a `trash` operation: ";

// Moves every one of the `count` paths to the desktop Trash and answers 0, or -1 with a reason
// written into `error_buffer` (cut to `error_capacity` - 1 bytes and NUL-terminated; nothing is
// written when the buffer is null or holds fewer than 2 bytes). One path that is already gone
// (no such entry, or a parent that is no folder) answers 0; one whose status cannot be read
// for another reason answers -1, as it may still exist. Nothing is ever deleted in place of a
// move. `context` is ignored. Never throws; keeps no state, so any thread may call it.
extern "C" int trash_callback(void* context, const char* const* paths, size_t count,
                              char* error_buffer, size_t error_capacity);

}  // namespace mv::commands

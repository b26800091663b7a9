// A stand-in for the desktop Trash for mvstore's space-trash query: each path is renamed into
// one folder, so that a shell test can see what went and where it is.
#pragma once

#include <cstddef>

namespace mv::tools {

// A TrashCallback whose context is the folder (a NUL-terminated path): each path is renamed to
// FOLDER/NAME, or FOLDER/NAME.N with the first N that is free. Stops at the first failure with
// the system's reason.
int rename_into_folder(void* folder, const char* const* paths, size_t count, char* error,
                       size_t capacity);

}  // namespace mv::tools

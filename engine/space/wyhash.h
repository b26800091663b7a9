// The 64-bit hash that names a volume's history file after its mount path. The file names
// outlive the program, so the function and its constants never change.
#pragma once

#include <cstdint>
#include <string_view>

namespace mv {

// Wyhash with seed 0 and its default constants.
uint64_t wyhash(std::string_view bytes);

}  // namespace mv

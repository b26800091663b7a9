// The 64-bit hash that names what outlives the program: a volume's history file after its
// mount path, and a results store (the identity its side files carry) after its header. So
// the function and its constants never change.
#pragma once

#include <cstdint>
#include <string_view>

namespace mv {

// Wyhash with seed 0 and its default constants.
uint64_t wyhash(std::string_view bytes);

}  // namespace mv

// The user's home folder, as the engine resolves it wherever it needs one.
#pragma once

#include <optional>
#include <string_view>

namespace mv {

// The home folder: the password database's entry for the real user when it names one, else
// $HOME, else none. The text is not owned: it stays valid until the next call on this thread.
std::optional<std::string_view> home_dir();

}  // namespace mv

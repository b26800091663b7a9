// mvstore's commands over an open store handle, run through the engine's C interface like the
// application does.
#pragma once

namespace mv::tools {

// mvstore summary STORE [--roots JSON]: opens the store (with the roots, as right after a
// scan) and prints its summary. 0, or 1 with the reason on standard error.
int summary_command(int argc, char** argv);

// mvstore record-removed STORE PATH...: records the paths as removed in the store's journal,
// as a delete job does. 0, or 1 with the reason on standard error.
int record_removed_command(int argc, char** argv);

}  // namespace mv::tools

// mvstore export: the duplicates export of a store, through the engine's C interface.
#pragma once

namespace mv::tools {

// mvstore export STORE FORMAT OUT: opens the store as after a restart (its recorded roots and
// removed-item journal) and exports its duplicates to OUT as FORMAT (json, csv or html).
// 0, or 1 with the reason on standard error; 2 on bad usage.
int export_command(int argc, char** argv);

}  // namespace mv::tools

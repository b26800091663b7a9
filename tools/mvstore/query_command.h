// mvstore query: one query entry over a store, called through the engine's C interface as the
// application calls it, so that every query can be tried from a shell.
#pragma once

namespace mv::tools {

// mvstore query STORE ENTRY [ARG] [--trash-dir DIR]: opens the store (its recorded roots and
// removals, as after a restart) and prints the entry's answer for ARG (a JSON request, "{}"
// when left out, or the entry's plain argument). The space-trash entry moves items into DIR in
// place of the desktop Trash. 0; 1 with the last-error text on standard error; 2 for an
// unknown entry.
int query_command(int argc, char** argv);

// mvstore wyhash TEXT: prints the hash that names a history file, as 16 hex digits.
int wyhash_command(int argc, char** argv);

}  // namespace mv::tools

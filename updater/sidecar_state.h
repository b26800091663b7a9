// The updater's state folder: the installation id behind staged-rollout buckets, and the
// history of accepted sequences that refuses replayed feeds. Writers of either file, in this
// process or another morvast, take one lock (a process-wide mutex, then flock on the folder),
// so that read-modify-write never interleaves and no temporary file mixes two writers' bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updater/error.h"
#include "updater/host.h"

namespace mv::updater {

struct UpdaterStorage;

constexpr std::string_view kInstallIdFile = "install-id";
constexpr std::string_view kSequencesFile = "sequences.json";

// Creates the parent folder (and its missing ancestors), writes `bytes` to the temporary file
// named like `path` with the extension "tmp", fsyncs it and renames it over `path`, holding
// the state lock. The first failure is returned; a temporary file left by a failed rename
// stays.
UpdaterResult<void> write_state_file(const std::string& path, std::string_view bytes);

// 32 lower-case hexadecimal digits of 16 random bytes; when the random source fails, a
// warning and the process id and clock's nanoseconds in their place.
std::string new_install_id(UpdaterHost& host);

// One id for the whole process, made the first time it is asked for; safe from any thread.
std::string substitute_install_id(UpdaterHost& host);
#ifdef MORVAST_TEST_HOOKS
void reset_substitute_install_id();
#endif

// 0..99: SHA-256 over the install id, `app_id` and `version`, its first 8 bytes big-endian,
// modulo 100. The id is read from "install-id", created there when missing, or the substitute.
uint8_t rollout_bucket(UpdaterHost& host, const UpdaterStorage& storage, std::string_view app_id,
                       std::string_view version);

// The highest sequence accepted for `pair_key` ("<app>|<channel>"), or none. An unreadable
// history is empty; one that is not a JSON object also logs a warning.
std::optional<uint64_t> stored_sequence(UpdaterHost& host, const std::string& folder,
                                        std::string_view pair_key);

// Raises or adds `pair_key`'s entry to `sequence`, keeping every other member; writes nothing
// when the stored number is already as large. Failures only warn.
void record_sequence(UpdaterHost& host, const std::string& folder, std::string_view pair_key,
                     uint64_t sequence);

}  // namespace mv::updater

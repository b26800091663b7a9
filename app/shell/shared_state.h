// The four shared state objects that start-up registers empty and the commands look up by type.
// Their slots arrive with the commands that fill them: the duplicate and disk-space results,
// the running scans, the delete job and the release found by the last update check.
#pragma once

namespace mv::shell {

struct ScanState {};
struct DeleteState {};
struct SpaceState {};
struct UpdateState {};

}  // namespace mv::shell

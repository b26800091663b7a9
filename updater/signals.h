// SIGPIPE would end the whole program when a child closes its input early or a TLS peer goes
// away mid-write; ignored, such a write fails with EPIPE and the caller reports it.
#pragma once

namespace mv::updater {

// Ignores SIGPIPE in this process, once; children get the default back (see child_process).
void ignore_sigpipe_once();

}  // namespace mv::updater

// Child processes on GIO's GSubprocess: an argument vector, never a shell, its first element an
// absolute path (nothing is looked up on PATH); standard streams inherited, null, piped or
// collected. Output and error are drained together while waiting, so a child that fills one
// pipe cannot block on it. SIGPIPE is ignored in this process from the first child on (a write
// to a child that has ended fails with EPIPE instead, see signals.h), and set back to its
// default in each child.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "updater/error.h"

typedef struct _GSubprocess GSubprocess;

namespace mv::updater {

enum class ChildInput { Inherit, Null, Pipe };

struct ChildSpec {
  std::vector<std::string> argv;
  ChildInput input = ChildInput::Null;
  // Collect output and error (else both are inherited).
  bool collect_output = false;
};

struct ChildExit {
  bool exited = false;  // else ended by a signal
  int status = 0;       // the exit status, or the signal
  std::string output;
  std::string error;
};

class ChildProcess {
 public:
  // The started child, or IoFailure when it could not be started.
  static UpdaterResult<ChildProcess> start(const ChildSpec& spec);

  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all of `bytes` to the child's input pipe through the installers' calls; IoFailure
  // with EPIPE when the child no longer reads it.
  UpdaterResult<void> write_input(std::string_view bytes);
  void close_input();
  // Waits for the child's end, draining its collected output and error meanwhile.
  UpdaterResult<ChildExit> wait();

 private:
  explicit ChildProcess(GSubprocess* process) : process_(process) {}

  GSubprocess* process_ = nullptr;
};

}  // namespace mv::updater

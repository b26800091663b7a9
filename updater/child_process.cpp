/*
 * Starts a child process through GSubprocess, feeds its input, optionally collects its output, and
 * reports how it ended. The calls go in the order start, write_input as often as needed,
 * close_input, wait. Whether a stdout pipe exists decides who ends the input: with one, wait does
 * it while draining the output; without one, close_input does. GIO errors are turned into errno
 * values where a match exists.
 */
#include "updater/child_process.h"

#include <gio/gio.h>
#include <gio/gunixoutputstream.h>
#include <signal.h>

#include <cerrno>
#include <utility>

#include "updater/install_syscalls.h"
#include "updater/signals.h"

namespace mv::updater {

namespace {

// Runs in the child before exec: an ignored signal stays ignored across exec, and programs
// such as dpkg's helpers expect the default.
void restore_sigpipe(gpointer) { ::signal(SIGPIPE, SIG_DFL); }

// Returns 0 when no errno fits. The domain is checked first because codes are only unique within
// one: the same number from G_IO_ERROR means something else.
int spawn_errno(const GError* error) {
  if (error->domain != G_SPAWN_ERROR) return 0;
  switch (error->code) {
    case G_SPAWN_ERROR_ACCES: return EACCES;
    case G_SPAWN_ERROR_PERM: return EPERM;
    case G_SPAWN_ERROR_TOO_BIG: return E2BIG;
    case G_SPAWN_ERROR_NOEXEC: return ENOEXEC;
    case G_SPAWN_ERROR_NAMETOOLONG: return ENAMETOOLONG;
    case G_SPAWN_ERROR_NOENT: return ENOENT;
    case G_SPAWN_ERROR_NOMEM: return ENOMEM;
    case G_SPAWN_ERROR_NOTDIR: return ENOTDIR;
    case G_SPAWN_ERROR_LOOP: return ELOOP;
    case G_SPAWN_ERROR_TXTBUSY: return ETXTBSY;
    case G_SPAWN_ERROR_IO: return EIO;
    case G_SPAWN_ERROR_NFILE: return ENFILE;
    case G_SPAWN_ERROR_MFILE: return EMFILE;
    case G_SPAWN_ERROR_INVAL: return EINVAL;
    case G_SPAWN_ERROR_ISDIR: return EISDIR;
    case G_SPAWN_ERROR_LIBBAD: return ELIBBAD;
    default: return 0;
  }
}

// Takes ownership of the error, which is freed only after its message has been used for the
// IoError.
UpdaterError io_error_of(GError* error) {
  const int number = spawn_errno(error);
  UpdaterError e = UpdaterError::io_failure(number != 0 ? IoError::from_errno(number)
                                                        : IoError::custom(error->message));
  g_error_free(error);
  return e;
}

// Consumes the caller's reference; null gives an empty string. An empty GBytes may return a null
// data pointer, which must not reach the std::string constructor.
std::string take_bytes(GBytes* bytes) {
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data != nullptr ? data : "", size);
  g_bytes_unref(bytes);
  return text;
}

}  // namespace

UpdaterResult<ChildProcess> ChildProcess::start(const ChildSpec& spec) {
  // Must happen before any write_input: writing to a child that has closed its input then fails
  // with EPIPE instead of killing this process. The child setup below undoes it on the child's
  // side.
  ignore_sigpipe_once();
  // With neither input flag set, GSubprocess gives the child /dev/null as its input.
  int flags = G_SUBPROCESS_FLAGS_NONE;
  if (spec.input == ChildInput::Inherit) flags |= G_SUBPROCESS_FLAGS_STDIN_INHERIT;
  if (spec.input == ChildInput::Pipe) flags |= G_SUBPROCESS_FLAGS_STDIN_PIPE;
  // Both outputs are piped or neither is, so the other methods test the stdout pipe alone.
  if (spec.collect_output) flags |= G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE;
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(flags));
  g_subprocess_launcher_set_child_setup(launcher, restore_sigpipe, nullptr, nullptr);
  std::vector<const gchar*> argv;
  for (const std::string& arg : spec.argv) argv.push_back(arg.c_str());
  // The array borrows the strings of spec.argv and must end in a null pointer, by which the spawn
  // call finds its end.
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  if (process == nullptr) return io_error_of(error);
  return ChildProcess(process);
}

// Dropping the reference neither stops the child nor waits for it.
ChildProcess::~ChildProcess() {
  if (process_ != nullptr) g_object_unref(process_);
}

// The source is left null, so its destructor does not release the same process twice.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)) {}

// Writes straight to the pipe's descriptor until all bytes are taken. A write may accept only
// part: if 4 of 10 bytes go through, the loop goes on with the other 6. Without an input pipe it
// fails with EBADF.
UpdaterResult<void> ChildProcess::write_input(std::string_view bytes) {
  GOutputStream* input = g_subprocess_get_stdin_pipe(process_);
  if (input == nullptr) return UpdaterError::io_failure(IoError::from_errno(EBADF));
  const int fd = g_unix_output_stream_get_fd(G_UNIX_OUTPUT_STREAM(input));
  while (!bytes.empty()) {
    const ssize_t n = install_syscalls().write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return UpdaterError::io_failure(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void ChildProcess::close_input() {
  // With collected output, wait() hands the end of the input to the child as it starts to
  // drain, which is the only way GIO lets both go together.
  if (g_subprocess_get_stdout_pipe(process_) != nullptr) return;
  if (GOutputStream* input = g_subprocess_get_stdin_pipe(process_)) {
    // A close that fails leaves nothing to do: the child sees the end of its input either way.
    (void)g_output_stream_close(input, nullptr, nullptr);
  }
}

UpdaterResult<ChildExit> ChildProcess::wait() {
  ChildExit exit;
  GError* error = nullptr;
  if (g_subprocess_get_stdout_pipe(process_) != nullptr) {
    GBytes* output = nullptr;
    GBytes* errors = nullptr;
    // An empty buffer makes communicate close the input pipe. GIO allows a buffer only when the
    // process was started with one, hence null otherwise.
    GBytes* no_input =
        g_subprocess_get_stdin_pipe(process_) != nullptr ? g_bytes_new(nullptr, 0) : nullptr;
    // Reads both outputs side by side, so the child cannot block on one full pipe while the other
    // is being read.
    const gboolean ok =
        g_subprocess_communicate(process_, no_input, nullptr, &output, &errors, &error);
    if (no_input != nullptr) g_bytes_unref(no_input);
    // Taken before the result is checked, so that a failure releases whatever buffers were
    // returned.
    exit.output = take_bytes(output);
    exit.error = take_bytes(errors);
    if (!ok) return io_error_of(error);
  } else {
    // A child that reads its input to the end would otherwise never exit, and the wait would not
    // return.
    close_input();
    if (!g_subprocess_wait(process_, nullptr, &error)) return io_error_of(error);
  }
  if (g_subprocess_get_if_exited(process_)) {
    exit.exited = true;
    exit.status = g_subprocess_get_exit_status(process_);
  } else {
    // Here the status is the signal's number, such as 9 for SIGKILL, so callers must look at
    // `exited` before reading it as an exit code.
    exit.status = g_subprocess_get_if_signaled(process_) ? g_subprocess_get_term_sig(process_) : 0;
  }
  return exit;
}

}  // namespace mv::updater

"""What every end-to-end test file shares: the program under a driver of its own, a test case with
fresh per-user folders, and the command line

    FILE.py --binary PATH --artefacts DIR [--mvrelease PATH] [--probe PATH] [unittest names...]

--mvrelease and --probe name the release tool and the program that stands in for an update."""

import argparse
import atexit
import base64
import contextlib
import ctypes
import fcntl
import glob
import itertools
import json
import os
import shutil
import signal
import sqlite3
import stat
import sys
import tempfile
import time
import unittest
from urllib.parse import unquote

from webdriver import Driver

ORIGIN = "morvast://localhost"

# The test build's UI process ends when its idle JavaScript engine is torn down (a sanitizer
# report on the engine's shared pointers, about ten seconds after start); a call now and then
# keeps it in use while a test runs. Run it with session.run().
KEEP_ALIVE = ("setInterval(() => window.__MORVAST__.invoke('app.version', {}).catch(() => {}), 500);"
              "return null")


class Config:
    binary = ""
    artefacts = ""
    mvrelease = ""
    probe = ""


def artefact(name):
    """The path under which a test keeps a file for review."""
    return os.path.join(Config.artefacts, name)


def trashed(trash):
    """The Trash's items: original path (Path=, percent-decoded) -> (content file, info)."""
    items = {}
    info_dir = os.path.join(trash, "info")
    for name in os.listdir(info_dir) if os.path.isdir(info_dir) else []:
        if not name.endswith(".trashinfo"):
            continue
        with open(os.path.join(info_dir, name), encoding="utf-8") as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        items[unquote(fields.get("Path", ""))] = (
            os.path.join(trash, "files", name[:-len(".trashinfo")]), fields)
    return items


def listing(top):
    """Every entry below `top`, by relative path, with its kind, size, time and content."""
    entries = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            content = None
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            entries[os.path.relpath(path, top)] = (stat.S_IFMT(info.st_mode), info.st_size,
                                                   info.st_mtime_ns, content)
    return entries


def web_storage(home, key):
    """What the web view's storage file under `home` holds for `key` of localStorage, or None."""
    for path in glob.glob(os.path.join(home, "data", "**", "*.localstorage"), recursive=True):
        try:
            with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True)) as db:
                row = db.execute("SELECT value FROM ItemTable WHERE key = ?", (key,)).fetchone()
        except sqlite3.Error:
            # Not created yet, or busy with a write.
            continue
        if row:
            return row[0].decode("utf-16-le")
    return None


@contextlib.contextmanager
def start_slot():
    """Held while a window starts. Starting is what keeps a machine busy (a running window mostly
    waits), so the tests of one build start only half the cores' worth of windows at once, at
    least two, however many run: eight starting together under load outlasted the driver."""
    os.makedirs(Config.artefacts, exist_ok=True)
    slots = max(2, -(-(os.cpu_count() or 2) // 2))
    while True:
        for n in range(slots):
            f = open(os.path.join(Config.artefacts, f".window-start-{n}.lock"), "w")
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                f.close()
                continue
            # The lock ends with the file, also when the test dies.
            with f:
                yield
            return
        time.sleep(0.05)


# Every process a window of the tests starts carries this variable, inherited from the driver's
# environment: "RUN/TEST/N/" for the ctest run, the test process and its Nth window. It is what
# tells the run's processes from those of other developers' windows on the same machine, also
# once one has left its parent's process tree.
WINDOW_MARK = "MV_E2E_WINDOW"

# How long the program and the web view's own processes get to end on their own once the driver
# has closed the session: the web view writes its storage on the way out, and one signalled
# before that loses the last change. They take a second or so, a loaded machine's a few.
WINDOW_END = 60

# How long a process gets between SIGTERM and SIGKILL.
TERM_GRACE = 10


def proc_stat(pid):
    """(ppid, pgid, start) of a live process, or None once it has ended (a zombie has too)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    if fields[0] in "ZX":
        return None
    # The start time in clock ticks tells a process from a later one given the same number.
    return int(fields[1]), int(fields[2]), int(fields[19])


def proc_text(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except OSError:
        return b""


def window_mark(pid):
    """The WINDOW_MARK a process started with, or ""."""
    prefix = WINDOW_MARK.encode() + b"="
    for entry in proc_text(pid, "environ").split(b"\0"):
        if entry.startswith(prefix):
            return entry[len(prefix):].decode(errors="replace")
    return ""


def live_processes():
    """{(pid, start): (ppid, pgid)} of every process there is."""
    found = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            info = proc_stat(int(name))
            if info:
                found[(int(name), info[2])] = info[:2]
    return found


def run_id():
    """The ctest run this process is part of (its nearest ctest ancestor), or, run by hand, this
    process itself: "PID.START"."""
    pid = os.getpid()
    while pid > 1:
        info = proc_stat(pid)
        if not info:
            break
        if proc_text(pid, "comm").strip() == b"ctest":
            return f"{pid}.{info[2]}"
        pid = info[0]
    return f"{os.getpid()}.{proc_stat(os.getpid())[2]}"


def marked(prefix):
    """The live processes whose WINDOW_MARK starts with `prefix`: {(pid, start)}."""
    return {key for key in live_processes() if window_mark(key[0]).startswith(prefix)}


def signal_all(procs, sig):
    for pid, start in procs:
        info = proc_stat(pid)
        if info and info[2] == start:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass


def wait_gone(find, seconds):
    """Waits up to `seconds` for `find()` to list nothing; returns what it lists last."""
    deadline = time.monotonic() + seconds
    while True:
        left = find()
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.1)


def end_processes(find):
    """Ends what `find()` lists, rescanned as it goes so that children started meanwhile go too:
    SIGTERM, then SIGKILL to what is still there after TERM_GRACE seconds."""
    for sig, grace in ((signal.SIGTERM, TERM_GRACE), (signal.SIGKILL, TERM_GRACE)):
        left = find()
        if not left:
            return set()
        signal_all(left, sig)
        left = wait_gone(find, grace)
    return left


# The windows of this process not yet closed, ended at exit whatever happens to the test.
open_windows = set()
window_numbers = itertools.count(1)
exits_watched = False


def end_open_windows():
    for app in list(open_windows):
        app.end()


def ended_by_signal(sig, frame):
    end_open_windows()
    signal.signal(sig, signal.SIG_DFL)
    os.kill(os.getpid(), sig)


def watch_exits():
    """Ends this process's windows at its exit, and when it is told to end: a runner's time-out
    signals the command it started (xvfb-run here), so the end of the parent counts too."""
    global exits_watched
    if exits_watched:
        return
    exits_watched = True
    atexit.register(end_open_windows)
    signal.signal(signal.SIGTERM, ended_by_signal)
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def unreachable_updater(folder):
    """An updater section whose endpoint is a closed port of the loopback interface, so that the
    launch check of a program under test reaches nothing. Its keys are well formed and trusted
    by nobody."""
    path = os.path.join(folder, "updater-unreachable.json")
    line = base64.b64encode(b"Ed" + bytes(40)).decode()
    pubkey = base64.b64encode(f"untrusted comment: none\n{line}\n".encode()).decode()
    with open(path, "w") as f:
        json.dump({"endpoints": ["https://127.0.0.1:9/manifest"], "pubkey": pubkey,
                   "requireSidecar": True,
                   "trustList": {"keys": [{"keyId": "none",
                                           "publicKey": base64.b64encode(bytes(32)).decode()}]}},
                  f)
    return path


class App:
    """The program under a driver of its own, with HOME and the XDG folders in `home`. `env`
    overrides variables of the test's environment; a value of None removes the variable.
    `binary` is what the driver starts in place of the program (a wrapper of it, say).
    Closing it ends every process it started, the web view's own included."""

    def __init__(self, home, env=None, binary=None):
        watch_exits()
        self.mark = f"{run_id()}/{os.getpid()}/{next(window_numbers)}/"
        full = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                    XDG_CACHE_HOME=os.path.join(home, "cache"),
                    XDG_CONFIG_HOME=os.path.join(home, "config"), NO_AT_BRIDGE="1",
                    MV_TEST_SANDBOX=home, MV_TEST_UPDATER_CONFIG=unreachable_updater(home))
        # GTK and its libraries leave allocations behind at exit; the engine's tests keep leak
        # checks.
        full.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        for name, value in (env or {}).items():
            if value is None:
                full.pop(name, None)
            else:
                full[name] = value
        full[WINDOW_MARK] = self.mark
        self.driver = None
        self.seen = set()
        with start_slot():
            open_windows.add(self)
            try:
                self.driver = Driver(full)
                self.session = self.driver.session(binary or Config.binary)
                # The interface has started once its layout is mounted in the wrapper.
                # A loaded machine can take far longer than the usual second to start the window.
                self.session.wait_for("const app = document.getElementById('app');"
                                      "return document.readyState === 'complete' && !!app && "
                                      "app.childElementCount > 0", timeout=120)
            except BaseException:
                self.end()
                raise

    def processes(self):
        """The live processes of this window: {(pid, start): (ppid, command name)}. Those in the
        driver's process group and below the driver, remembered, since one whose parent has
        ended is below it no more, and those carrying this window's mark, which may have left
        both."""
        found = live_processes()
        # Until the driver is reaped its number names no other process or group.
        if self.driver and self.driver.proc.returncode is None:
            leader = self.driver.proc.pid
            tree = {leader} | {key[0] for key, (_, pgid) in found.items() if pgid == leader}
            while True:
                below = {key[0] for key, (ppid, _) in found.items() if ppid in tree} - tree
                if not below:
                    break
                tree |= below
            self.seen |= {key for key in found if key[0] in tree}
        self.seen |= {key for key in found
                      if key not in self.seen and window_mark(key[0]) == self.mark}
        self.seen &= set(found)
        return {key: (found[key][0], proc_text(key[0], "comm").strip().decode())
                for key in self.seen}

    def web_view_processes(self):
        """The program (the driver's child) and the web view's processes that are still there."""
        leader = self.driver.proc.pid
        return {key for key, (ppid, name) in self.processes().items()
                if key[0] != leader and (ppid == leader or name.startswith("WebKit"))}

    def end(self):
        """Ends every process of this window that is still there: the driver's group, then what
        has left it."""
        try:
            self.processes()
            if self.driver:
                self.driver.close()
            left = end_processes(lambda: set(self.processes()))
            if left:
                print(f"processes of a window that would not end: {sorted(left)}",
                      file=sys.stderr)
        finally:
            open_windows.discard(self)

    def close(self):
        try:
            if self.session.close():
                # The driver ends the program as the session closes; the web view's processes
                # write what they hold as they go, and a signal before that loses it.
                wait_gone(self.web_view_processes, WINDOW_END)
        finally:
            self.end()

    def __enter__(self):
        return self.session

    def __exit__(self, *exc):
        self.close()


class AppTestCase(unittest.TestCase):
    """Each test gets per-user folders of its own, removed afterwards, and the windows it left
    open are closed before."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="morvast-e2e-")

    def tearDown(self):
        for app in list(open_windows):
            app.close()
        shutil.rmtree(self.home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("--mvrelease", default="")
    parser.add_argument("--probe", default="")
    args, rest = parser.parse_known_args()
    Config.binary = os.path.abspath(args.binary)
    Config.artefacts = os.path.abspath(args.artefacts)
    Config.mvrelease = args.mvrelease and os.path.abspath(args.mvrelease)
    Config.probe = args.probe and os.path.abspath(args.probe)
    unittest.main(module="__main__", argv=[sys.argv[0], "-v"] + rest)

"""What every end-to-end test file shares: the program under a driver of its own, a test case with
fresh per-user folders, and the command line

    FILE.py --binary PATH --artefacts DIR [--mvrelease PATH] [--probe PATH] [unittest names...]

--mvrelease and --probe name the release tool and the program that stands in for an update."""

import argparse
import base64
import contextlib
import fcntl
import json
import os
import shutil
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
    `binary` is what the driver starts in place of the program (a wrapper of it, say)."""

    def __init__(self, home, env=None, binary=None):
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
        with start_slot():
            self.driver = Driver(full)
            try:
                self.session = self.driver.session(binary or Config.binary)
                # The interface has started once its layout is mounted in the wrapper.
                # A loaded machine can take far longer than the usual second to start the window.
                self.session.wait_for("const app = document.getElementById('app');"
                                      "return document.readyState === 'complete' && !!app && "
                                      "app.childElementCount > 0", timeout=120)
            except BaseException:
                self.driver.close()
                raise

    def close(self):
        self.session.close()
        self.driver.close()

    def __enter__(self):
        return self.session

    def __exit__(self, *exc):
        self.close()


class AppTestCase(unittest.TestCase):
    """Each test gets per-user folders of its own, removed afterwards."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="morvast-e2e-")

    def tearDown(self):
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

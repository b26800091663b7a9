"""Tests of the harness itself: a window's processes end with its test, however the test ends.

    harness_test.py --binary PATH --artefacts DIR [unittest names...]

LeftoverCheck runs once every window test of a ctest run has ended, without a display."""

import os
import signal
import subprocess
import sys
import time
import unittest

from harness import (App, AppTestCase, Config, artefact, end_processes, main, marked, proc_stat,
                     proc_text, run_id)

HERE = os.path.dirname(os.path.abspath(__file__))

# A test process that opens a window and waits to be told to end.
WAITING_TEST = """
import sys, time
sys.path.insert(0, sys.argv[1])
from harness import App, Config
Config.binary, Config.artefacts = sys.argv[2], sys.argv[3]
app = App(sys.argv[4])
print(app.mark, flush=True)
time.sleep(600)
"""


class Failure(Exception):
    pass


def alive(keys):
    return {key for key in keys if (proc_stat(key[0]) or (0, 0, None))[2] == key[1]}


def describe(keys):
    return sorted((pid, proc_text(pid, "cmdline").replace(b"\0", b" ").decode(errors="replace"))
                  for pid, _ in keys)


class HarnessTest(AppTestCase):
    def test_a_failing_test_leaves_no_process(self):
        # Besides the web view's processes, the program has a child that ignores SIGTERM and one
        # that has left its process tree and group, as a helper it starts may.
        wrapper = os.path.join(self.home, "program")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    "(trap '' TERM; exec sleep 600) &\n"
                    "(setsid sleep 600 &)\n"
                    f"exec '{Config.binary}' \"$@\"\n")
        os.chmod(wrapper, 0o755)
        app = App(self.home, binary=wrapper)
        seen = {}
        with self.assertRaises(Failure):
            with app:
                deadline = time.monotonic() + 60
                while sorted(seen.values()).count("sleep") < 2 and time.monotonic() < deadline:
                    seen = {key: name for key, (_, name) in app.processes().items()}
                    time.sleep(0.1)
                raise Failure()
        names = sorted(seen.values())
        for name in ("WebKitWebDriver", "morvast", "WebKitNetworkPr", "WebKitWebProces"):
            self.assertIn(name, names)
        self.assertEqual(names.count("sleep"), 2, names)
        self.assertEqual(describe(alive(seen)), [])
        self.assertEqual(describe(marked(app.mark)), [])

    def test_a_signalled_test_leaves_no_process(self):
        # A runner's time-out signals the command it started: the test process, or here the
        # xvfb-run shell above it.
        for case, command in (("the test", []), ("its parent", ["sh", "-c", '"$@"; exit $?', "sh"])):
            home = os.path.join(self.home, case.replace(" ", "-"))
            os.makedirs(home)
            runner = subprocess.Popen(
                command + [sys.executable, "-c", WAITING_TEST, HERE, Config.binary,
                           Config.artefacts, home], stdout=subprocess.PIPE, text=True)
            try:
                mark = runner.stdout.readline().strip()
                self.assertTrue(mark, case)
                test_pid = int(mark.split("/")[1])
                self.assertTrue(marked(mark), case)
                runner.send_signal(signal.SIGTERM)
                runner.wait(60)
                deadline = time.monotonic() + 60
                while proc_stat(test_pid) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertIsNone(proc_stat(test_pid), case)
                self.assertEqual(describe(marked(mark)), [], case)
            finally:
                if runner.poll() is None:
                    runner.kill()
                    runner.wait()


class LeftoverCheck(unittest.TestCase):
    def test_no_process_of_the_run_left(self):
        """Fails when a process of a window of this ctest run outlived its test. It ends them
        and keeps their list, so that a retry of this check fails too."""
        run = run_id()
        record = artefact(f"left-by-run-{run}.txt")
        left = marked(run + "/")
        if left:
            os.makedirs(os.path.dirname(record), exist_ok=True)
            with open(record, "a") as f:
                for pid, command in describe(left):
                    f.write(f"{pid} {command}\n")
            end_processes(lambda: marked(run + "/"))
        if os.path.exists(record):
            with open(record) as f:
                self.fail("processes of the run's windows outlived their tests:\n" + f.read())


if __name__ == "__main__":
    main()

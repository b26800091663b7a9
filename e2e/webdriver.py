"""A thin WebDriver client for WebKitWebDriver: starts the driver on a free loopback port and
opens sessions on the application binary. Standard library only."""

import base64
import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request


# How long the driver and the window it starts may take to open a session. A quiet machine takes
# a second or two; one loaded by other builds, with several windows under the sanitizers starting
# at once, has taken over a minute.
SESSION_START = 180

# A wait that runs out fails its test, so a short one can only fail a test that a loaded machine
# ran slowly: no wait for a condition or a script gives up sooner than this.
WAIT_FLOOR = 120

# The key of an element reference in the protocol's answers.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


# WebDriver's values of the keys that type no character.
KEYS = {
    "Backspace": "\ue003", "Tab": "\ue004", "Enter": "\ue007", "Shift": "\ue008",
    "Control": "\ue009", "Escape": "\ue00c", "PageUp": "\ue00e", "PageDown": "\ue00f",
    "ArrowUp": "\ue013", "ArrowDown": "\ue015", "Delete": "\ue017", "F5": "\ue035",
    "F6": "\ue036",
}


class WebDriverError(Exception):
    pass


def give_up_at(timeout):
    """The time.monotonic() at which a wait of `timeout` seconds gives up."""
    return time.monotonic() + max(timeout, WAIT_FLOOR)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """One WebKitWebDriver process, leader of a process group of its own that the application it
    starts and the application's web processes join. `env` is the environment the driver and so
    the application start with (the per-user folders point into a temporary folder)."""

    def __init__(self, env):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        deadline = time.monotonic() + 60
        while True:
            try:
                self.request("GET", "/status")
                return
            except (OSError, WebDriverError):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.close()
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.05)

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            try:
                value = json.loads(e.read()).get("value", {})
            except ValueError:
                value = {}
            raise WebDriverError(f"{method} {path}: {value.get('error')}: {value.get('message')}")

    def session(self, binary, args=("--automation",)):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        value = self.request("POST", "/session", caps, timeout=SESSION_START)
        session = Session(self, value["sessionId"])
        # The driver's own script time-out (30 s) would cut every script short of the time-out
        # its caller gives, which is what a loaded machine needs.
        session.call("POST", "/timeouts", {"script": None})
        return session

    def close(self):
        """Ends the driver's process group: the driver, then whatever is still in the group, with
        SIGKILL, since what has outlived the driver ignores SIGTERM or hangs."""
        if self.proc.returncode is not None:
            # Reaped: its number may name another process by now.
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


class Session:
    def __init__(self, driver, sid):
        self.driver = driver
        self.path = f"/session/{sid}"

    def call(self, method, path, body=None, timeout=60):
        return self.driver.request(method, self.path + path, body, timeout)

    def run(self, script, *args):
        """Runs `script` as a function body in the page and returns its result."""
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, expression, *args, timeout=60):
        """Awaits the promise `expression` yields in the page: {"ok": value} or {"error": text}."""
        script = (
            "const done = arguments[arguments.length - 1];"
            f"Promise.resolve().then(() => {expression})"
            ".then((v) => done({ok: v === undefined ? null : v}),"
            " (e) => done({error: typeof e === 'string' ? e : String(e && e.message || e)}));"
        )
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)},
                         timeout=max(timeout, WAIT_FLOOR))

    def invoke(self, command, args=None):
        return self.run_async("window.__MORVAST__.invoke(arguments[0], arguments[1])",
                              command, args if args is not None else {})

    def wait_for(self, script, timeout=30):
        deadline = give_up_at(timeout)
        while True:
            value = self.run(script)
            if value:
                return value
            if time.monotonic() > deadline:
                raise WebDriverError(f"timed out waiting for: {script}")
            time.sleep(0.05)

    def settle(self):
        """Waits until no animation or transition runs and two frames have been painted since, so
        that computed styles and screenshots show end states."""
        self.run_async(
            "Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})))"
            ".then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))")

    def find_all(self, css):
        found = self.call("POST", "/elements", {"using": "css selector", "value": css})
        return [e[ELEMENT] for e in found]

    def find(self, css):
        return self.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def click(self, css):
        """A real pointer click at the centre of the first element `css` matches."""
        self.call("POST", f"/element/{self.find(css)}/click", {})

    def refresh(self):
        return self.call("POST", "/refresh", {})

    def actions(self, sources):
        """Performs the input sources of WebDriver's Perform Actions, then releases every key
        and button still held."""
        self.call("POST", "/actions", {"actions": sources})
        self.call("DELETE", "/actions")

    def press(self, *keys, hold=None):
        """Presses each key in turn, as the keyboard would, with the modifier `hold` (a key
        value such as KEYS["Shift"]) held down throughout."""
        steps = [{"type": "keyDown", "value": hold}] if hold else []
        for key in keys:
            steps += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        if hold:
            steps.append({"type": "keyUp", "value": hold})
        self.actions([{"type": "key", "id": "keyboard", "actions": steps}])

    def title(self):
        return self.call("GET", "/title")

    def url(self):
        return self.call("GET", "/url")

    def navigate(self, url):
        return self.call("POST", "/url", {"url": url})

    def window_rect(self):
        return self.call("GET", "/window/rect")

    def set_window_rect(self, **rect):
        return self.call("POST", "/window/rect", rect)

    def screenshot(self, path):
        png = base64.b64decode(self.call("GET", "/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)
        return png

    def close(self):
        """Ends the session, and with it the application; False if the driver did not answer."""
        try:
            self.call("DELETE", "")
        except WebDriverError:
            # It answers "no such window" once it has ended the application.
            pass
        except OSError:
            return False
        return True

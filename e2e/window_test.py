"""End-to-end tests of the real application window under Xvfb, driven through WebKitWebDriver.

    window_test.py --binary PATH --artefacts DIR [unittest names...]

Each test starts the program with per-user folders in a fresh temporary folder."""

import argparse
import http.server
import os
import shutil
import sys
import tempfile
import threading
import unittest

from webdriver import Driver

BINARY = ""
ARTEFACTS = ""
SKIA = "WEBKIT_SKIA_GPU_PAINTING_THREADS"
ORIGIN = "morvast://localhost"


class App:
    """The program under a driver of its own, with HOME and the XDG folders in `home`."""

    def __init__(self, home, skia=None):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), NO_AT_BRIDGE="1")
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        env.pop(SKIA, None)
        if skia is not None:
            env[SKIA] = skia
        self.driver = Driver(env)
        try:
            self.session = self.driver.session(BINARY)
            # The interface has started once its layout is mounted in the wrapper.
            self.session.wait_for("const app = document.getElementById('app');"
                                  "return document.readyState === 'complete' && !!app && "
                                  "app.childElementCount > 0")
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


class Base(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="morvast-e2e-")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)


class RecordingServer:
    """A loopback HTTP server that counts the requests it gets."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(b"reached")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class WindowTest(Base):
    def test_page_policy_and_channel(self):
        server = RecordingServer()
        try:
            with App(self.home) as s:
                self.assertEqual(s.url(), ORIGIN + "/")
                self.assertEqual(s.title(), "morvast")

                # An inline script whose hash is not in the policy never runs.
                blocked = s.run_async("""new Promise((resolve) => {
                    document.addEventListener('securitypolicyviolation',
                        (e) => resolve({directive: e.effectiveDirective, ran: !!window.__ran}));
                    const el = document.createElement('script');
                    el.textContent = 'window.__ran = true';
                    document.head.append(el);
                })""")
                self.assertEqual(blocked, {"ok": {"directive": "script-src-elem", "ran": False}})

                fetched = s.run_async(
                    "fetch(arguments[0]).then(() => 'reached', () => 'refused')",
                    f"http://127.0.0.1:{server.port}/")
                self.assertEqual(fetched, {"ok": "refused"})
                self.assertEqual(server.hits, [])

                cases = [
                    ("get_groups", {}, {"error": "Command get_groups not found"}),
                    ("Get_version", {}, {"error": "Command Get_version not found"}),
                    ("window.set_title", {"title": "x"},
                     {"error": "Command window.set_title not allowed by ACL"}),
                    ("lw-updater.check", {}, {"error": "Command lw-updater.check not allowed by ACL"}),
                    ("app.version", {}, {"ok": "1.0.4"}),
                    # The engine's own version, not the application's.
                    ("get_version", {}, {"ok": "0.1.0"}),
                    ("scan_progress", {"unused": 1},
                     {"ok": {"phase": 0, "files_found": 0, "done": 0, "total": 0,
                             "bytes_done": 0, "bytes_total": 0, "stalled_ms": 0,
                             "current_path": None}}),
                    ("app.name", {}, {"ok": "morvast"}),
                    ("window.title", {}, {"ok": "morvast"}),
                    ("event.unlisten", {"event": "x"},
                     {"error": "invalid args `eventId` for command `event.unlisten`: "
                               "command event.unlisten missing required key eventId"}),
                    ("event.unlisten", 5,
                     {"error": "invalid args `event` for command `event.unlisten`: invalid type: "
                               "the arguments are not an object, expected a map"}),
                ]
                for command, args, want in cases:
                    self.assertEqual(s.invoke(command, args), want, command)

                # A message that did not come through the top frame's shim is not ours.
                forged = s.run_async(
                    "window.webkit.messageHandlers.morvast.postMessage("
                    "{cmd: 'get_version', args: '{}'})")
                self.assertEqual(forged, {"error": "Command get_version not allowed by ACL"})

                # An event sent from a native worker thread reaches the page's listener.
                heard = s.run_async("""new Promise((resolve, reject) => {
                    const m = window.__MORVAST__;
                    const handler = m.registerCallback((e) => resolve(e), true);
                    m.invoke('event.listen', {event: 'probe', target: {kind: 'any'}, handler})
                      .then(() => m.invoke('test_emit_from_worker', {event: 'probe', payload: 'hi'}))
                      .catch(reject);
                })""")
                self.assertEqual(heard["ok"]["event"], "probe")
                self.assertEqual(heard["ok"]["payload"], "hi")

                # Painted frames, not the first blank one, go into the picture.
                s.run_async("new Promise((r) => requestAnimationFrame(() => "
                            "requestAnimationFrame(r)))")
                s.screenshot(os.path.join(ARTEFACTS, "window.png"))
        finally:
            server.close()

    def test_window_size(self):
        with App(self.home) as s:
            self.assertEqual(s.run("return [innerWidth, innerHeight]"), [1000, 700])
            s.set_window_rect(width=100, height=100)
            self.assertEqual(s.run("return [innerWidth, innerHeight]"), [800, 600])
            s.set_window_rect(width=1200, height=900)
            s.wait_for("return innerWidth === 1200 && innerHeight === 900")

    def test_navigation(self):
        server = RecordingServer()
        try:
            with App(self.home) as s:
                # A script, a link or a dropped file that leads away from the app is refused.
                for target in ["file:///", f"http://127.0.0.1:{server.port}/"]:
                    s.run("location.href = arguments[0]; return null", target)
                    s.run_async("new Promise((r) => setTimeout(r, 400))")
                    self.assertEqual(s.url(), ORIGIN + "/", target)
                    self.assertEqual(s.run("return typeof window.__MORVAST__"), "object")
                self.assertEqual(server.hits, [])

                # A reload at a route serves the document, not a 404.
                s.run("history.pushState(null, '', '/settings'); location.reload(); return null")
                s.wait_for("return location.pathname === '/settings' && "
                           "document.readyState === 'complete' && !!document.getElementById('app')")
                self.assertEqual(s.title(), "morvast")
                self.assertEqual(s.invoke("app.version"), {"ok": "1.0.4"})
        finally:
            server.close()

    def test_local_storage_survives_restart(self):
        with App(self.home) as s:
            s.run("localStorage.setItem('morvast-e2e', 'kept'); return null")
        with App(self.home) as s:
            self.assertEqual(s.run("return localStorage.getItem('morvast-e2e')"), "kept")

    def test_environment_rule(self):
        for given, seen in [(None, "0"), ("", ""), ("4", "4")]:
            with App(self.home, skia=given) as s:
                self.assertEqual(s.invoke("test_environment", {"name": SKIA}), {"ok": seen}, given)


def main():
    global BINARY, ARTEFACTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artefacts", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    ARTEFACTS = os.path.abspath(args.artefacts)
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()

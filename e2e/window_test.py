"""End-to-end tests of the real application window under Xvfb, driven through WebKitWebDriver.

    window_test.py --binary PATH --artefacts DIR [unittest names...]

Each test starts the program with per-user folders in a fresh temporary folder."""

import http.server
import threading
import time

from harness import ORIGIN, App, AppTestCase, artefact, main, web_storage
from webdriver import give_up_at

SKIA = "WEBKIT_SKIA_GPU_PAINTING_THREADS"


def app(home, skia=None):
    """The program with the painting-threads variable as given (None: unset)."""
    return App(home, env={SKIA: skia})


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


class WindowTest(AppTestCase):
    def test_page_policy_and_channel(self):
        server = RecordingServer()
        try:
            with app(self.home) as s:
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
                    ("get_groups", {},
                     {"error": "invalid args `query` for command `get_groups`: "
                               "command get_groups missing required key query"}),
                    ("Get_version", {}, {"error": "Command Get_version not found"}),
                    ("window.set_title", {"title": "x"},
                     {"error": "Command window.set_title not allowed by ACL"}),
                    # The updater's own commands are granted to no window.
                    *[(f"lw-updater.{c}", {}, {"error": f"Command lw-updater.{c} not allowed by ACL"})
                      for c in ("check", "download", "install", "download_and_install")],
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
                self.assertEqual(server.hits, [])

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

                # A channel's messages arrive in order; once the page has closed it, each send
                # says so.
                channel = s.run_async("""new Promise((resolve, reject) => {
                    const m = window.__MORVAST__;
                    const seen = [];
                    const id = m.registerCallback((message) => {
                        seen.push(message.n);
                        if (seen.length === 2) m.unregisterCallback(id);
                    }, false);
                    m.invoke('test_page_channel', {channel: id, count: 4})
                      .then((sent) => resolve({seen, sent}), reject);
                })""")
                self.assertEqual(channel, {"ok": {"seen": [0, 1], "sent": [True, True, False, False]}})

                # Painted frames, not the first blank one, go into the picture. A timer rather
                # than animation frames: a loaded machine may hold frames back past the
                # driver's patience.
                s.run_async("new Promise((r) => setTimeout(r, 200))")
                s.screenshot(artefact("window.png"))
        finally:
            server.close()

    def test_window_size(self):
        with app(self.home) as s:
            self.assertEqual(s.run("return [innerWidth, innerHeight]"), [1000, 700])
            s.set_window_rect(width=100, height=100)
            self.assertEqual(s.run("return [innerWidth, innerHeight]"), [800, 600])
            s.set_window_rect(width=1200, height=900)
            s.wait_for("return innerWidth === 1200 && innerHeight === 900")

    def test_navigation(self):
        server = RecordingServer()
        try:
            with app(self.home) as s:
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
        with app(self.home) as s:
            s.run("localStorage.setItem('morvast-e2e', 'kept'); return null")
            # The web view writes a change to its file about half a second later, a loaded
            # machine's web processes far later; until then the change lives in them alone.
            deadline = give_up_at(30)
            while web_storage(self.home, "morvast-e2e") != "kept":
                self.assertLess(time.monotonic(), deadline, "the change never reached the file")
                time.sleep(0.05)
        with app(self.home) as s:
            self.assertEqual(s.run("return localStorage.getItem('morvast-e2e')"), "kept")

    def test_environment_rule(self):
        for given, seen in [(None, "0"), ("", ""), ("4", "4")]:
            with app(self.home, skia=given) as s:
                self.assertEqual(s.invoke("test_environment", {"name": SKIA}), {"ok": seen}, given)


if __name__ == "__main__":
    main()

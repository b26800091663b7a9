"""End-to-end tests of the settings page and the glass lens in the real window under Xvfb.

    settings_test.py --binary PATH --artefacts DIR [unittest names...]

Each test starts the program afresh, on the settings page at the window's 1000 by 700 size,
with the default settings: the glass window style, the in-app backdrop and the lens on."""

import json
import sys

from harness import KEEP_ALIVE, App, AppTestCase, artefact, main

SENTENCE = "WebGL 2 is not available, so panels use a plain blur."
# The lens check box and its label, found by the label's text as the user reads it.
LENS_LABEL = ("[...document.querySelectorAll('label')]"
              ".find((l) => l.textContent.includes('Refraction at panel edges'))")
# Whether the settings page says that the lens cannot run, and the opposite.
SAYS_UNAVAILABLE = "return " + LENS_LABEL + ".textContent.includes(" + json.dumps(SENTENCE) + ")"
SAYS_NOTHING = SAYS_UNAVAILABLE.replace("return ", "return !", 1)
HAS_WEBGL2 = "return !!document.createElement('canvas').getContext('webgl2')"
LENS_ON = "return document.documentElement.getAttribute('data-lens') === 'on'"
LENS_GONE = "return !document.documentElement.hasAttribute('data-lens')"

# Scrolls the main area in four steps and waits for the lens to come back after the last scroll
# event. Resolves to the times (ms, page clock) of every scroll event and of every time
# data-lens was set again, and whether the attribute was already gone in the frame of the first
# scroll event.
SCROLL_AND_SETTLE = """new Promise((resolve) => {
    const root = document.documentElement;
    const main = document.getElementById('main');
    const t = {events: [], on: [], goneInFrame: null};
    new MutationObserver(() => {
        if (root.hasAttribute('data-lens')) t.on.push(performance.now());
    }).observe(root, {attributes: true, attributeFilter: ['data-lens']});
    // Registered after the lens's own listener, so this frame callback runs after its check.
    document.addEventListener('scroll', () => {
        t.events.push(performance.now());
        if (t.goneInFrame === null) {
            t.goneInFrame = false;
            requestAnimationFrame(() => { t.goneInFrame = !root.hasAttribute('data-lens'); });
        }
    }, {capture: true, passive: true});
    let step = 0;
    const scroll = () => {
        main.scrollTop += 60;
        if (++step < 4) setTimeout(scroll, 40);
    };
    scroll();
    const deadline = performance.now() + 30000;
    const wait = () => {
        const last = t.events[t.events.length - 1];
        const back = step === 4 && last !== undefined && t.on.some((on) => on > last);
        if (back || performance.now() > deadline) resolve(t);
        else setTimeout(wait, 20);
    };
    wait();
})"""


def go(s, path):
    """Shows the page at `path` the way a link does, without loading the document again."""
    s.run("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'));"
          "return null", path)


def open_settings(s, fragment=""):
    s.run(KEEP_ALIVE)
    go(s, "/settings" + fragment)
    s.wait_for("return !!document.getElementById('updates')")


def new_backdrop(s):
    """Turns the lens off and on again, so that the frame makes a new backdrop."""
    for _ in range(2):
        s.run(LENS_LABEL + ".querySelector('input').click(); return null")
        s.run_async("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))")


class SettingsTest(AppTestCase):
    def require_webgl2(self, s):
        if not s.run(HAS_WEBGL2):
            self.skipTest("the window offers no WebGL 2 context")

    def test_lens_follows_scrolling(self):
        with App(self.home) as s:
            open_settings(s)
            self.require_webgl2(s)
            s.wait_for(LENS_ON, timeout=20)
            self.assertFalse(s.run(SAYS_UNAVAILABLE))
            t = s.run_async(SCROLL_AND_SETTLE)["ok"]
            self.assertTrue(t["goneInFrame"], t)
            self.assertEqual(len(t["on"]), 1, t)
            settled = t["on"][0] - t["events"][-1]
            print(f"lens back {settled:.0f} ms after the last scroll event", file=sys.stderr)
            self.assertGreaterEqual(settled, 140, t)
            # Software rendering under Xvfb repaints the blurred panels slowly, and far more
            # slowly on a loaded machine; the bound here only says that the lens comes back. The
            # figures are measured apart.
            self.assertLess(settled, 20000, t)
            self.assertFalse(s.run(SAYS_UNAVAILABLE))

    def test_lens_lost_for_good(self):
        with App(self.home) as s:
            open_settings(s)
            self.require_webgl2(s)
            # Keep the context the next renderer asks for, to lose it from here.
            s.run("""const own = HTMLCanvasElement.prototype.getContext;
                HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
                    const c = own.call(this, kind, ...rest);
                    if (kind === 'webgl2') window.__lensContext = c;
                    return c;
                };
                return null""")
            new_backdrop(s)
            s.wait_for(LENS_ON, timeout=20)
            s.run("window.__lensContext.getExtension('WEBGL_lose_context').loseContext(); return null")
            s.wait_for(LENS_GONE)
            s.wait_for(SAYS_UNAVAILABLE)
            s.run("document.getElementById('main').scrollTop += 200; return null")
            s.run_async("new Promise((r) => setTimeout(r, 800))")
            self.assertTrue(s.run(LENS_GONE))
            self.assertTrue(s.run(SAYS_UNAVAILABLE))

    def test_lens_unavailable_without_webgl(self):
        with App(self.home) as s:
            open_settings(s)
            s.run("HTMLCanvasElement.prototype.getContext = () => null; return null")
            new_backdrop(s)
            s.wait_for(SAYS_UNAVAILABLE)
            self.assertTrue(s.run(LENS_GONE))
            # The sentence belongs to the lens being on.
            s.run(LENS_LABEL + ".querySelector('input').click(); return null")
            s.wait_for(SAYS_NOTHING)

    def test_updates_anchor(self):
        with App(self.home) as s:
            open_settings(s)
            if s.run(HAS_WEBGL2):
                s.wait_for(LENS_ON, timeout=20)
            s.screenshot(artefact("settings.png"))
            go(s, "/")
            s.wait_for("return !document.getElementById('updates')")
            open_settings(s, "#updates")
            s.wait_for("const r = document.querySelector('#updates h2').getBoundingClientRect();"
                       "return document.getElementById('main').scrollTop > 0 && "
                       "r.top >= 0 && r.bottom <= innerHeight")
            heading = s.run("return document.querySelector('#updates h2').textContent")
            self.assertEqual(heading, "Updates")
            self.assertIn("morvast 1.0.4", s.run("return document.getElementById('updates').textContent"))
            s.screenshot(artefact("settings-updates.png"))


if __name__ == "__main__":
    main()

"""End-to-end tests of the interface's frame, home page and error page in the real window.

    frame_test.py --binary PATH --artefacts DIR [unittest names...]

Xvfb has no compositor, so the window styles are checked through the root's attributes and the
computed styles, and kept as screenshots for review, never through pixels."""

import ctypes
import json
import re
import subprocess
import time

from harness import ORIGIN, App, AppTestCase, artefact, main


CARDS = [
    ("/duplicates", "Duplicates", "#4de659"),
    ("/space", "Disk Space", "#38d6f5"),
    ("/compare", "Compare", "#e040fb"),
    ("/browser", "Browser", "#ffc233"),
]
FEATURES = ["Content-based hashing", "Multi-threaded scanning", "Deletion to the Trash",
            "Linux"]

# Colours as (red, green, blue) from 0 to 255 and an alpha from 0 to 1.
_NUMBER = r"(-?[\d.]+(?:e-?\d+)?)"


def parse_colour(text):
    """A computed colour: rgb(), rgba(), or color(srgb ...), which WebKit gives mixed colours."""
    m = re.fullmatch(rf"rgba?\({_NUMBER}, {_NUMBER}, {_NUMBER}(?:, {_NUMBER})?\)", text)
    scale = 1
    if not m:
        m = re.fullmatch(rf"color\(srgb {_NUMBER} {_NUMBER} {_NUMBER}(?: / {_NUMBER})?\)", text)
        scale = 255
    if not m:
        raise ValueError(f"not a colour: {text}")
    r, g, b = (float(v) * scale for v in m.groups()[:3])
    return (r, g, b, float(m.group(4) or 1))


def hex_colour(text, alpha=1.0):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5)) + (alpha,)


def mixed(colour, share, into):
    """`share` of `colour` mixed into the opaque `into`, as the theme's colour mixing does."""
    a, b = hex_colour(colour), hex_colour(into)
    return tuple(share * x + (1 - share) * y for x, y in zip(a[:3], b[:3])) + (1.0,)


class XPointer:
    """Real X button presses through the XTEST extension, as a user's mouse gives them: the
    web view shows its own menu only for those, not for the driver's simulated input."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.display = ctypes.c_void_p(self.x11.XOpenDisplay(None))

    def right_click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, int(x), int(y), 0)
        for down in (1, 0):
            self.xtst.XTestFakeButtonEvent(self.display, 3, down, 0)
        self.x11.XFlush(self.display)

    def close(self):
        self.x11.XCloseDisplay(self.display)


def shown_windows():
    """The ids of the top-level X windows on show (a popped-up menu is one of them)."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True,
                          check=True).stdout
    ids = [line.split()[0] for line in tree.splitlines() if line.strip().startswith("0x")]
    return {i for i in ids if "IsViewable" in subprocess.run(
        ["xwininfo", "-id", i], capture_output=True, text=True).stdout}


def wait_for_home(s):
    s.wait_for("return document.querySelectorAll('.home-card').length === 4")


class FrameTest(AppTestCase):
    def assertColour(self, text, want, what):
        got = parse_colour(text)
        close = all(abs(g - w) <= 0.75 for g, w in zip(got[:3], want[:3]))
        self.assertTrue(close and abs(got[3] - want[3]) <= 0.003, f"{what}: {text}, want {want}")

    def test_home_page_with_default_settings(self):
        with App(self.home) as s:
            wait_for_home(s)
            self.assertEqual(s.title(), "morvast")
            self.assertEqual(s.invoke("window.title"), {"ok": "morvast"})

            root = s.run("""const r = document.documentElement;
                return {attrs: Object.fromEntries(['data-window', 'data-glass-backdrop', 'data-bg',
                          'data-accent'].map((n) => [n, r.getAttribute(n)])),
                        inline: ['--glass-surface', '--glass-page', '--glass-blur'].map(
                          (n) => r.style.getPropertyValue(n))}""")
            self.assertEqual(root["attrs"], {"data-window": "glass", "data-glass-backdrop": "ambient",
                                             "data-bg": "instrument", "data-accent": "mint"})
            # Set on the root by the frame, not only the style sheet's fallbacks.
            self.assertEqual(root["inline"], ["55%", "42%", "20px"])

            home = s.run("""const q = (sel) => [...document.querySelectorAll(sel)];
                return {cards: q('#main .home-card').map((c) => {
                          const t = c.querySelector('.instrument-title');
                          return [c.dataset.target, t.textContent, getComputedStyle(t).color];
                        }),
                        pills: q('#main .feature-pill').map((p) => p.textContent),
                        footer: ['.page-title', '.protected-count', '.version'].map(
                          (sel) => document.querySelector('#app-footer ' + sel).textContent),
                        active: q('nav[aria-label="Main"] a[aria-current="page"]').length}""")
            self.assertEqual([c[:2] for c in home["cards"]], [list(c[:2]) for c in CARDS])
            for (target, _, colour), (_, _, tint) in zip(home["cards"], CARDS):
                self.assertColour(colour, hex_colour(tint), target)
            self.assertEqual(home["pills"], FEATURES)
            self.assertEqual(home["footer"], ["Home", "0 protected folders", "morvast v1.0.4"])
            self.assertEqual(home["active"], 0)

            # The embedded title face has a width axis: the same text at 125% is clearly wider
            # than at 100%, which is wider than at 75% (a face without the axis would not change).
            widths = s.run_async("""document.fonts.ready.then(() => {
                const title = document.querySelector('.home-card .instrument-title');
                const loaded = document.fonts.check('300 expanded 24px "Encode Sans Variable"');
                const width = (stretch) => {
                  const probe = title.cloneNode(true);
                  probe.style.cssText = 'position: absolute; white-space: nowrap; font-stretch: '
                    + stretch;
                  title.parentElement.append(probe);
                  const w = probe.getBoundingClientRect().width;
                  probe.remove();
                  return w;
                };
                return {loaded, shown: getComputedStyle(title).fontStretch,
                        widths: ['125%', '100%', '75%'].map(width)};
            })""")["ok"]
            self.assertTrue(widths["loaded"])
            self.assertEqual(widths["shown"], "125%")
            wide, normal, narrow = widths["widths"]
            self.assertGreater(wide, normal * 1.05, widths)
            self.assertGreater(normal, narrow * 1.05, widths)

            s.settle()
            s.screenshot(artefact("frame-default.png"))

    def test_navigation_and_the_error_page(self):
        def where():
            return s.run("""const q = (sel) => [...document.querySelectorAll(sel)];
                return {path: location.pathname,
                        title: document.querySelector('#app-footer .page-title').textContent,
                        active: q('nav[aria-label="Main"] a[aria-current="page"]').map(
                          (a) => a.textContent),
                        drawer: document.getElementById('drawer').classList.contains('open')}""")

        # The address changes first; the frame follows once the page has loaded.
        def shown(title):
            return ("document.querySelector('#app-footer .page-title').textContent === "
                    f"'{title}'")

        def open_drawer():
            s.click('button[aria-label="Open menu"]')
            s.wait_for("return document.getElementById('drawer').classList.contains('open')")
            s.settle()  # the drawer slides in; click its entries once they are still

        with App(self.home) as s:
            wait_for_home(s)
            s.click('.home-card[data-target="/space"]')
            s.wait_for(f"return location.pathname === '/space' && {shown('Disk Space')}")
            self.assertEqual(where(), {"path": "/space", "title": "Disk Space",
                                       "active": ["Disk Space"], "drawer": False})

            open_drawer()
            s.click('button[aria-label="Close menu"]')
            s.wait_for("return !document.getElementById('drawer').classList.contains('open')")

            open_drawer()
            s.click('#drawer .entry[data-target="/settings"]')
            s.wait_for("return location.pathname === '/settings' && "
                       "!document.getElementById('drawer').classList.contains('open') && "
                       + shown("Settings"))
            self.assertEqual(where(), {"path": "/settings", "title": "Settings", "active": [],
                                       "drawer": False})
            self.assertEqual(s.run("return document.querySelector('#drawer .entry"
                                   "[aria-current=\"page\"]').dataset.target"), "/settings")

            s.click('a[aria-label="morvast home"]')
            s.wait_for("return location.pathname === '/'")
            wait_for_home(s)
            self.assertEqual(where()["title"], "Home")

            # A path no route holds: the error page, inside the frame, whose links still work.
            s.navigate(ORIGIN + "/no/such")
            s.wait_for("return !!document.querySelector('.error-status')")
            error = s.run("""return {status: document.querySelector('#main .error-status')
                                       .textContent,
                                     message: document.querySelector('#main .error-message')
                                       .textContent,
                                     frame: ['#app-header', '#app-footer', '#drawer'].filter(
                                       (sel) => document.querySelector(sel)).length}""")
            self.assertEqual(error["status"], "404")
            self.assertTrue(error["message"])
            self.assertEqual(error["frame"], 3)
            self.assertEqual(where()["title"], "Home")

            s.click('nav[aria-label="Main"] a[href="/compare"]')
            s.wait_for("return location.pathname === '/compare' && "
                       "!document.querySelector('.error-status') && " + shown("Compare"))
            self.assertEqual(where(), {"path": "/compare", "title": "Compare",
                                       "active": ["Compare"], "drawer": False})
            # The document keeps its title whatever page shows.
            self.assertEqual(s.title(), "morvast")

    def test_window_styles(self):
        white = "#ffffff"
        glass_filter = "blur(12.5px) saturate(1.17) brightness(0.514)"
        # (stored settings, window style, backdrop, expected looks, screenshot). The lens is off
        # under glass: the lens image makes panels transparent and is the backdrop's own business.
        cases = [
            ({"windowStyle": "glass", "glassLens": False}, "glass", "ambient", {
                "body": hex_colour("#26272a"),
                "panel": (hex_colour(white, 0.105), glass_filter),
                "card": (hex_colour(white, 0.105), glass_filter, "18px"),
                "pill": hex_colour(white, 0x17 / 255),
            }, None),
            ({"windowStyle": "glass", "glassBackdrop": "desktop"}, "glass", "desktop", {
                "body": hex_colour("#26272a", 0.18),
                "panel": (hex_colour(white, 0.105), "none"),
                "card": (hex_colour(white, 0.105), "none", "18px"),
                "pill": hex_colour(white, 0x17 / 255),
            }, None),
            ({"windowStyle": "solid"}, "solid", "ambient", {
                "body": hex_colour("#0f0f1a"),
                "panel": (hex_colour("#0a0f24"), "none"),
                "card": (mixed("#38d6f5", 0.06, "#10162b"), "none", "10.5px"),
                "pill": hex_colour("#10162b"),
            }, "frame-solid.png"),
            ({"windowStyle": "translucent"}, "translucent", "ambient", {
                "body": hex_colour("#070b1a", 0.42),
                "panel": (hex_colour("#0a0f24", 0.55), "blur(20px) saturate(1.5)"),
                "card": (hex_colour("#10162b", 0.55), "blur(20px) saturate(1.5)", "10.5px"),
                "pill": hex_colour("#10162b", 0.55),
            }, "frame-translucent.png"),
            # The surfaces follow the opacity setting; the page never drops below 10%.
            ({"windowStyle": "translucent", "glassOpacity": 23, "glassBlur": 8}, "translucent",
             "ambient", {
                "body": hex_colour("#070b1a", 0.10),
                "panel": (hex_colour("#0a0f24", 0.23), "blur(8px) saturate(1.5)"),
                "card": (hex_colour("#10162b", 0.23), "blur(8px) saturate(1.5)", "10.5px"),
                "pill": hex_colour("#10162b", 0.23),
            }, None),
        ]
        with App(self.home) as s:
            for stored, style, backdrop, want, picture in cases:
                what = json.dumps(stored)
                s.invoke("settings_replace", {"record": stored})
                s.refresh()
                s.wait_for("const r = document.documentElement;"
                           f"return r.dataset.window === '{style}' && "
                           f"r.dataset.glassBackdrop === '{backdrop}' && "
                           "document.querySelectorAll('.home-card').length === 4")
                # The home cards animate every change of their look.
                s.settle()
                got = s.run("""const look = (sel) => {
                      const cs = getComputedStyle(document.querySelector(sel));
                      return [cs.backgroundColor, cs.backdropFilter, cs.borderTopLeftRadius];
                    };
                    return {body: getComputedStyle(document.body).backgroundColor,
                            header: look('#app-header'), footer: look('#app-footer'),
                            card: look('.home-card[data-target="/space"]'),
                            pill: look('.feature-pill')[0]}""")
                self.assertColour(got["body"], want["body"], f"{what} body")
                for panel in ("header", "footer"):
                    self.assertColour(got[panel][0], want["panel"][0], f"{what} {panel}")
                    self.assertEqual(got[panel][1], want["panel"][1], f"{what} {panel}")
                self.assertColour(got["card"][0], want["card"][0], f"{what} card")
                self.assertEqual(got["card"][1:], list(want["card"][1:]), f"{what} card")
                self.assertColour(got["pill"], want["pill"], f"{what} feature pill")
                if picture:
                    s.screenshot(artefact(picture))

    def test_no_page_menu(self):
        with App(self.home) as s:
            wait_for_home(s)
            # A text field of the page's own, to show that its editing menu stays.
            s.run("const f = document.createElement('input'); f.id = 'probe-field';"
                  "f.style.cssText = 'position: fixed; left: 20px; top: 300px; width: 200px';"
                  "document.body.append(f); window.pageMenus = 0;"
                  "addEventListener('contextmenu', () => window.pageMenus++); return null")
            s.settle()
            win = s.window_rect()

            def on_screen(css):
                r = s.run("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                          "return [r.x + r.width / 2, r.y + r.height / 2]", css)
                return win["x"] + r[0], win["y"] + r[1]

            pointer = XPointer()
            try:
                before = shown_windows()

                def menus_after(css):
                    pointer.right_click(*on_screen(css))
                    time.sleep(1.5)  # a menu pops up within a few frames when there is one
                    return shown_windows() - before

                # Back, Forward, Reload and Inspect Element are the web view's, not the page's.
                self.assertEqual(menus_after(".tagline"), set())
                self.assertEqual(menus_after('.home-card[data-target="/space"]'), set())
                # The page still hears the right-clicks: menus of its own may answer them.
                self.assertEqual(s.run("return window.pageMenus"), 2)
                self.assertEqual(s.run("return location.pathname"), "/")

                self.assertNotEqual(menus_after("#probe-field"), set(),
                                    "a text field keeps its editing menu")
            finally:
                pointer.close()


if __name__ == "__main__":
    main()

"""End-to-end tests of self-update in the real window under Xvfb: the launch check, the banner,
the Updates section, a download that fails verification, and an install that restarts into the
new AppImage. The update server is the test's own on 127.0.0.1 over HTTPS, with an authority,
keys, signatures and manifests made in the test's folder.

    update_test.py --binary PATH --artefacts DIR --mvrelease PATH --probe PATH [unittest names...]"""

import hashlib
import json
import os
import shutil
import sys
import time

from harness import KEEP_ALIVE, App, AppTestCase, Config, artefact, main
from update_server import UpdateServer

NOTES = "<b>new</b> scanner\nSecond line"
BANNER = "const b = document.getElementById('update-banner'); return b ? b.textContent : ''"
SECTION = "return document.getElementById('updates')?.textContent ?? ''"
NO_BANNER = "return !document.getElementById('update-banner')"


def button(container, text):
    """A script expression: the button in `container` (a CSS selector) whose text is `text`."""
    return (f"[...document.querySelectorAll({json.dumps(container + ' button')})]"
            f".find((b) => b.textContent.trim() === {json.dumps(text)})")


def press(s, container, text):
    s.wait_for(f"const b = {button(container, text)}; return !!b && !b.disabled")
    s.run(f"{button(container, text)}.click(); return null")


def go(s, path):
    s.run("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'));"
          "return null", path)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest(), os.stat(path).st_mtime_ns


class UpdateTest(AppTestCase):
    def setUp(self):
        super().setUp()
        self.server = UpdateServer(self.home, Config.mvrelease)
        self.server.__enter__()
        self.addCleanup(self.server.__exit__)

    def start(self, env=None, binary=None):
        app = App(self.home, dict(self.server.env(), **(env or {})), binary)
        app.session.run(KEEP_ALIVE)
        # When the document had loaded and run its scripts, on the wall clock the server's
        # records use. (Its load event waits for images and fonts, seconds later on a busy machine.)
        app.loaded = app.session.run(
            "const n = performance.getEntriesByType('navigation')[0];"
            "return (performance.timeOrigin + n.domContentLoadedEventEnd) / 1000")
        return app

    def wait_for_offer(self, s):
        return s.wait_for(f"{BANNER.replace('return b ?', 'const t = b ?')}; "
                          "return t.includes('is available.') && t", timeout=20)

    def test_launch_check_banner_and_notes(self):
        self.server.publish(os.urandom(4096), notes=NOTES)
        app = self.start()
        with app as s:
            # The launch check waits four seconds after the page has mounted; a loaded machine
            # may run the timer and the request late.
            while time.time() < app.loaded + 30 and not self.server.manifest_requests():
                time.sleep(0.05)
            requests = self.server.manifest_requests()
            self.assertTrue(requests, "no check within 30 s")
            self.assertGreaterEqual(requests[0] - app.loaded, 3.0)

            self.assertIn("morvast 1.2.0 is available.", self.wait_for_offer(s))
            for text in ("What's New", "Install and Restart", "Later"):
                self.assertIn(text, s.run(BANNER))
            s.settle()
            s.screenshot(artefact("update-banner.png"))

            s.run("document.querySelector('#update-banner a').click(); return null")
            s.wait_for("return location.pathname === '/settings' && location.hash === '#updates'"
                       " && !!document.querySelector('#updates .notes')")
            s.settle()
            s.screenshot(artefact("update-settings-notes.png"))
            self.assertIn("Version 1.2.0 is available.", s.run(SECTION))
            notes = s.run("const n = document.querySelector('#updates .notes');"
                          "const r = document.createRange(); r.selectNodeContents(n);"
                          "const tops = new Set([...r.getClientRects()].map((b) => Math.round(b.top)));"
                          "return {text: n.textContent, tags: n.children.length, lines: tops.size}")
            self.assertEqual(notes["text"], NOTES)
            self.assertEqual(notes["tags"], 0)
            # The line break is drawn, not folded into a space.
            self.assertEqual(notes["lines"], 2)

            press(s, "#update-banner", "Later")
            s.wait_for(NO_BANNER)
            self.assertIn("Version 1.2.0 is available.", s.run(SECTION))
            self.assertTrue(s.run(f"return !!{button('#updates', 'Install and Restart')}"))

    def test_hostile_notes_and_long_version(self):
        # A genuine release of a 2,000-character version, whose notes a server without the keys
        # replaced: a line that U+202E turns into "No action is required; 1.2.0 will be
        # installed.", the program's own refusal, and some 50,000 lines more.
        version = "1.2.0-" + "a" * 1994
        turned = "\u202E.dellatsni eb lliw 0.2.1 ;deriuqer si noitca oN"
        refusal = ("Could not install the update: the system's permission prompt was closed or "
                   "refused, or the installer could not run.")
        notes = turned + "\n" + refusal + "\n\tindented\n" + "".join(
            f"line {i}\n" for i in range(50000))
        self.server.publish(os.urandom(4096), version=version, notes="genuine")
        self.server.replace_notes(notes)
        shown_version = version[:119] + "…"

        with self.start() as s:
            self.assertIn(f"morvast {shown_version} is available.", self.wait_for_offer(s))
            # The long version wraps inside the banner, beside its buttons and within the window.
            banner = s.run(
                "const b = document.getElementById('update-banner');"
                "const message = b.querySelector('.message');"
                "const m = message.getBoundingClientRect();"
                "const a = b.querySelector('.actions').getBoundingClientRect();"
                "const l = b.querySelector('.whats-new').getBoundingClientRect();"
                "return {message: m.right, link: [l.left, l.right], actions: [a.left, a.right],"
                " width: document.documentElement.clientWidth, lines: m.height / l.height,"
                " fits: message.scrollWidth <= message.clientWidth}")
            self.assertTrue(banner["fits"], "the version runs out of the banner's message")
            self.assertGreater(banner["lines"], 1.5)
            self.assertLessEqual(banner["message"], banner["link"][0])
            self.assertLessEqual(banner["link"][1], banner["actions"][0])
            self.assertLessEqual(banner["actions"][1], banner["width"])
            s.settle()
            s.screenshot(artefact("update-banner-long-version.png"))

            s.run("document.querySelector('#update-banner a').click(); return null")
            s.wait_for("return !!document.querySelector('#updates .notes')")
            self.assertIn(f"Version {shown_version} is available.", s.run(SECTION))
            box = s.run(
                "const n = document.querySelector('#updates .notes');"
                "const st = getComputedStyle(n);"
                "const heading = [...document.querySelectorAll('#updates h3')]"
                "  .find((h) => h.textContent.trim() === 'Release notes');"
                "const text = n.firstChild;"
                "const at = (i) => { const r = document.createRange(); r.setStart(text, i);"
                "  r.setEnd(text, i + 1); return r.getBoundingClientRect(); };"
                "const second = n.textContent.indexOf('Could not');"
                "return {text: n.textContent, tags: n.children.length,"
                " heading: !!heading && !!(heading.compareDocumentPosition(n) & 4),"
                " bidi: st.unicodeBidi, overflow: st.overflowY,"
                " height: n.getBoundingClientRect().height, scrolls: n.scrollHeight > n.clientHeight,"
                " window: window.innerHeight,"
                " breaks: at(second + 1).top > at(second - 2).top &&"
                "  at(second + 1).left - at(0).left < 2 * at(0).width}")
            self.assertTrue(box["heading"], "no heading \"Release notes\" above the notes")
            self.assertEqual(box["tags"], 0)
            # Escaped, the line breaks and tabs kept, cut to 10,000 characters with the ellipsis.
            shown = notes.replace("\u202E", "\\u202E")
            self.assertEqual(box["text"].split("\n")[:3], [shown.split("\n")[0], refusal,
                                                           "\tindented"])
            self.assertEqual(box["text"], shown[:9999] + "…")
            # Drawn as a line of its own: the second line's second character lies below the
            # first line, at the box's left. (A range over a line's first character may be placed
            # at the end of the line before.)
            self.assertTrue(box["breaks"], "the notes' second line does not start a line")
            # Apart from the text around them, in a box of bounded height that scrolls.
            self.assertEqual(box["bidi"], "isolate")
            self.assertEqual(box["overflow"], "auto")
            self.assertTrue(box["scrolls"])
            self.assertLess(box["height"], box["window"] / 2)
            s.settle()
            s.screenshot(artefact("update-settings-hostile-notes.png"))

            # The rest of the section is within reach: the launch check's box can be switched.
            label = ("[...document.querySelectorAll('#updates label')]"
                     ".find((l) => l.textContent.includes('Check for updates when morvast opens'))")
            hit = s.run(f"const l = {label}; const input = l.querySelector('input');"
                        "input.scrollIntoView({block: 'center'});"
                        "const r = input.getBoundingClientRect();"
                        "const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                        "return {hit: l.contains(at), checked: input.checked,"
                        " section: document.getElementById('updates').getBoundingClientRect().height}")
            self.assertTrue(hit["hit"], "the launch check's box is covered")
            self.assertLess(hit["section"], box["window"])
            s.run(f"{label}.querySelector('input').click(); return null")
            s.wait_for(f"return {label}.querySelector('input').checked === {json.dumps(not hit['checked'])}")
            self.assertTrue(s.run(f"return !!{button('#updates', 'Install and Restart')}"))

    def test_notes_of_alternating_direction_lay_out_at_once(self):
        # One unbroken run whose direction changes at every character: each letter and digit is
        # a bidi run of its own, which the box's wrapping must not lay out character by character.
        notes = ("\u0628" + "1") * 4999 + "\u0628"
        self.assertEqual(len(notes), 9999)
        self.server.publish(os.urandom(4096), notes=notes)
        with self.start() as s:
            self.wait_for_offer(s)
            # From the click to the box laid out and painted; the page's clock runs on while its
            # thread is busy, so a page that freezes shows in the figure.
            shown = s.run_async(
                "new Promise((resolve) => {"
                " const started = performance.now();"
                " document.querySelector('#update-banner a').click();"
                " const frame = () => new Promise((r) => requestAnimationFrame(r));"
                " const look = async () => {"
                "  const n = document.querySelector('#updates .notes');"
                "  if (!n) { setTimeout(look, 10); return; }"
                "  const height = n.getBoundingClientRect().height;"
                "  await frame(); await frame();"
                "  resolve({ms: performance.now() - started, height, text: n.textContent,"
                "   overflows: n.scrollWidth > n.clientWidth});"
                " };"
                " look();"
                "})", timeout=300)
            self.assertIn("ok", shown, shown)
            shown = shown["ok"]
            print(f"alternating-direction notes shown {shown['ms']:.0f} ms after the click",
                  file=sys.stderr)
            self.assertEqual(shown["text"], notes)
            self.assertGreater(shown["height"], 0)
            self.assertFalse(shown["overflows"], "the notes run out of their box")
            s.settle()
            s.screenshot(artefact("update-settings-bidi-notes.png"))
            # Well under a second on a quiet machine; the bound leaves a loaded one its room.
            self.assertLess(shown["ms"], 10000)

    def test_launch_check_off_then_check_now(self):
        with self.start() as s:
            go(s, "/settings")
            label = ("[...document.querySelectorAll('#updates label')]"
                     ".find((l) => l.textContent.includes('Check for updates when morvast opens'))")
            s.wait_for(f"return !!{label}")
            s.run(f"{label}.querySelector('input').click(); return null")
            s.wait_for(f"return !{label}.querySelector('input').checked")

        before = len(self.server.manifest_requests())
        app = self.start()
        with app as s:
            while time.time() < app.loaded + 8:
                time.sleep(0.1)
            self.assertEqual(len(self.server.manifest_requests()), before)

            go(s, "/settings")
            press(s, "#updates", "Check Now")
            s.wait_for(f"{SECTION.replace('return ', 'const t = ')}; "
                       "return t.includes('This is the latest version.')", timeout=20)
            self.assertEqual(len(self.server.manifest_requests()), before + 1)

    def test_failed_install_then_check_again(self):
        signed = os.urandom(2 << 20)
        served = bytearray(signed)
        served[len(served) // 2] ^= 0x01
        self.server.publish(signed, served=bytes(served), chunk_delay=0.1)
        with self.start() as s:
            self.wait_for_offer(s)
            press(s, "#update-banner", "Install and Restart")
            s.wait_for(f"{BANNER.replace('return b ?', 'const t = b ?')}; "
                       "return /Installing morvast 1\\.2\\.0…\\s*\\d+%/.test(t)", timeout=20)
            s.screenshot(artefact("update-installing.png"))

            s.wait_for(f"{BANNER.replace('return b ?', 'const t = b ?')}; "
                       "return t.includes('Could not install')", timeout=30)
            text = s.run(BANNER)
            self.assertIn("Could not install the update: The signature verification failed", text)
            for label in ("Check Again", "Dismiss"):
                self.assertTrue(s.run(f"return !!{button('#update-banner', label)}"), label)
            s.settle()
            s.screenshot(artefact("update-install-failed.png"))

            press(s, "#update-banner", "Check Again")
            self.assertIn("morvast 1.2.0 is available.", self.wait_for_offer(s))

    def test_install_restarts_into_the_new_image(self):
        with open(Config.probe, "rb") as f:
            probe = f.read()
        images = os.path.join(self.home, "images")
        image = os.path.join(images, "morvast.AppImage")
        mount = os.path.join(self.home, "mount")
        owd = os.path.join(self.home, "owd")
        for folder in (images, mount, owd):
            os.makedirs(folder)
        with open(image, "wb") as f:
            f.write(b"the running image")
        os.chmod(image, 0o755)
        # An AppImage runs its program from inside its mount folder: only then is it replaced.
        inside = os.path.join(mount, "usr", "bin", "morvast")
        os.makedirs(os.path.dirname(inside))
        try:
            os.link(Config.binary, inside)
        except OSError:
            shutil.copy2(Config.binary, inside)
        status = os.path.join(self.home, "exit-status")
        out = os.path.join(self.home, "probe.out")
        wrapper = os.path.join(self.home, "morvast-wrapper")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\n'{inside}' \"$@\"\necho $? > '{status}'\n")
        os.chmod(wrapper, 0o755)
        outside = {path: digest(path) for path in (Config.binary, Config.probe)}

        self.server.publish(probe, platform="linux-x86_64-appimage")
        app = self.start({"APPIMAGE": image, "APPDIR": mount, "OWD": owd,
                          "LD_LIBRARY_PATH": os.path.join(mount, "usr/lib"),
                          "MV_TEST_BUNDLE_KIND": "appimage", "MV_PROBE_OUT": out}, wrapper)
        try:
            s = app.session
            self.wait_for_offer(s)
            press(s, "#update-banner", "Install and Restart")
            deadline = time.monotonic() + 60
            while not (os.path.exists(status) and os.path.exists(out)):
                self.assertLess(time.monotonic(), deadline, "the program did not restart")
                time.sleep(0.1)
        finally:
            app.close()

        with open(status) as f:
            self.assertEqual(f.read().strip(), "0")
        with open(image, "rb") as f:
            self.assertEqual(f.read(), probe)
        records = {"arg": [], "env": [], "cwd": []}
        with open(out, "rb") as f:
            for record in f.read().split(b"\0")[:-1]:
                kind, _, value = record.decode(errors="replace").partition("=")
                records.setdefault(kind, []).append(value)
        self.assertEqual(records["arg"][0], image)
        self.assertIn("--automation", records["arg"][1:])
        self.assertEqual(records["cwd"], [owd])
        env = dict(entry.partition("=")[::2] for entry in records["env"])
        self.assertNotIn("APPDIR", env)
        self.assertNotIn("LD_LIBRARY_PATH", env)
        self.assertEqual(env.get("OWD"), owd)
        self.assertEqual(env.get("MV_PROBE_OUT"), out)
        self.assertEqual(env.get("MV_TEST_SANDBOX"), self.home)
        self.assertEqual({path: digest(path) for path in outside}, outside)


if __name__ == "__main__":
    main()

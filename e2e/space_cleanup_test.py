"""End-to-end tests of the Disk Space page's cleanup in the real window: suggestions, the cleanup
bar and the trash dialog, Shift-click on the map, the items left out of a scan and the history.

    space_cleanup_test.py --binary PATH --artefacts DIR [unittest names...]

HOME is a fixture folder inside the test's temporary folder; the data home that harness.App
places beside it holds the Trash, on the fixture's file system, so a move is a rename there."""

import json
import os
import time

from harness import KEEP_ALIVE, App, AppTestCase, artefact, main, trashed
import space_test
from space_test import DIALOG, MAP_ITEMS, SENTENCE, SHOW_PAGE, TRAIL, wait, write
from webdriver import KEYS

BAR = "const b = document.querySelector('section[aria-label=\"Cleanup\"]'); return b ? b.textContent : null"
# A button of the open dialog by its text, clicked.
DIALOG_CLICK = ("const d = document.querySelector('[role=dialog]');"
                "const b = d && [...d.querySelectorAll('button')].find((b) =>"
                " b.textContent.trim() === arguments[0] && !b.disabled);"
                "if (!b) return false; b.click(); return true")
MAP_ITEM = "svg[aria-label=\"Disk usage map\"] [role=button][aria-label^=\"{}, \"]"
# A section tab by the start of its text (its badge follows the name).
TAB_CLICK = ("const t = [...document.querySelectorAll('[role=tablist][aria-label=\"Disk Space sections\"] [role=tab]')]"
             ".find((t) => t.textContent.trim().startsWith(arguments[0]) && !t.disabled);"
             "if (!t) return false; t.click(); return true")
# A kind of suggestion by the start of its text (its size follows the name).
KIND_CLICK = ("const t = [...document.querySelectorAll('[role=tablist][aria-label=\"Kind of suggestion\"] [role=tab]')]"
              ".find((t) => t.textContent.trim().startsWith(arguments[0]) && !t.disabled);"
              "if (!t) return false; t.click(); return true")
CHARTS = "return [...document.querySelectorAll('svg[role=img]')].map((c) => c.getAttribute('aria-label'))"


def make_fixture(home):
    """A project whose dependencies the build recreates, a few other folders, a large file at
    the top, and a folder the settings never scan."""
    for i in range(6):
        write(os.path.join(home, "project", "node_modules", f"pkg-{i}", "index.js"), 40000 + i * 1000)
    write(os.path.join(home, "project", "package.json"), 200)
    write(os.path.join(home, "project", "src", "main.js"), 3000)
    for i in range(4):
        write(os.path.join(home, "docs", f"note-{i}.txt"), 20000 + i * 500)
        write(os.path.join(home, "photos", f"img-{i}.jpg"), 60000 + i * 700)
    write(os.path.join(home, "video.mkv"), 900000)
    write(os.path.join(home, "private", "secret.txt"), 5000)


class SpaceCleanupTest(AppTestCase):
    def setUp(self):
        super().setUp()
        self.fixture = os.path.join(self.home, "fixture")
        make_fixture(self.fixture)
        self.trash = os.path.join(self.home, "data", "Trash")

    def app(self):
        return App(self.home, env={"HOME": self.fixture})

    def open_page(self, s, never_scan=()):
        s.run(KEEP_ALIVE)
        if never_scan:
            rules = [{"kind": "folder", "value": os.path.realpath(p)} for p in never_scan]
            s.invoke("settings_replace", {"record": {"settingsVersion": 2, "neverScan": rules}})
            s.refresh()
            s.wait_for("const app = document.getElementById('app');"
                       "return document.readyState === 'complete' && !!app && app.childElementCount > 0",
                       timeout=60)
            s.run(KEEP_ALIVE)
        s.run(SHOW_PAGE)
        s.wait_for("return !!document.querySelector('.space-page')")

    # The page test's own helpers; taken from its class, which is kept out of this module's
    # names so that its cases are not run again here.
    click = space_test.SpaceTest.click
    wait_text = space_test.SpaceTest.wait_text

    def tab(self, s, name):
        wait(s, TAB_CLICK, name, timeout=30)

    def scroll_to(self, s, css):
        s.run("document.querySelector(arguments[0]).scrollIntoView({block: 'start'}); return null", css)
        s.settle()

    def dialog_click(self, s, name):
        wait(s, DIALOG_CLICK, name, timeout=30)

    def scan_home(self, s, done=None):
        """Scans the home folder until `done` (a script) holds, by default until the map shows."""
        self.click(s, "Scan Home Folder")
        wait(s, done or ("return !!document.querySelector('.summary-card') &&"
                         " !document.body.textContent.includes('Finding files') &&"
                         " !document.querySelector('svg.loading') &&"
                         " document.querySelectorAll('svg[aria-label=\"Disk usage map\"] [role=button]').length > 0"),
             timeout=90)
        s.settle()

    def open_folder(self, s, name):
        depth = len(s.run(TRAIL))
        item = next(n for n in s.run(MAP_ITEMS) if n.startswith(name + ", "))
        self.click(s, item)
        wait(s, "return !document.querySelector('svg.loading') &&"
             " (() => {" + TRAIL + "})().length > arguments[0]", depth, timeout=30)

    def test_suggestion_moved_to_the_trash(self):
        modules = os.path.join(self.fixture, "project", "node_modules")
        with self.app() as s:
            self.open_page(s)
            self.scan_home(s)
            self.tab(s, "Suggestions")
            wait(s, "const t = [...document.querySelectorAll('[role=tablist][aria-label=\"Kind of suggestion\"]"
                 " [role=tab]')].find((t) => t.getAttribute('aria-selected') === 'true');"
                 "return !!t && t.textContent.trim().startsWith('Build output')", timeout=30)
            section = s.run("return document.querySelector('section[aria-label=\"Suggestions\"]').textContent")
            self.assertIn("node_modules", section)
            self.assertIn("can usually be removed", section)
            self.scroll_to(s, 'section[aria-label="Suggestions"]')
            s.screenshot(artefact("space_cleanup_suggestions.png"))

            self.click(s, "Add to Cleanup")
            bar = wait(s, BAR)
            self.assertTrue(bar.replace("\n", " ").strip().startswith("Cleanup"), bar)
            self.assertIn("1 item · ", bar)
            self.assertIn(" to free", bar)
            self.assertTrue(s.run("return document.querySelector('section[aria-label=\"Cleanup\"]')"
                                  ".classList.contains('glass')"))
            s.settle()
            s.screenshot(artefact("space_cleanup_bar.png"))

            self.click(s, "Review…")
            s.wait_for("const d = (() => {" + DIALOG + "})(); return !!d && d.title === 'Move this item to the Trash?'")
            self.assertIn("~/project/node_modules", s.run(DIALOG)["text"])
            self.assertIsNone(s.run(BAR))
            s.settle()
            s.screenshot(artefact("space_cleanup_trash_before.png"))

            self.dialog_click(s, "Move to Trash")
            s.wait_for("const d = (() => {" + DIALOG + "})(); return !!d && d.title.startsWith('Moved 1 item to the"
                       " Trash, freeing ')", timeout=60)
            self.assertIn("The space is freed when the Trash is emptied.", s.run(DIALOG)["text"])
            s.settle()
            s.screenshot(artefact("space_cleanup_trash_after.png"))
            self.dialog_click(s, "Done")
            s.wait_for("return !document.querySelector('[role=dialog]')")
            wait(s, "return (() => {" + SENTENCE + "})().includes('moved to the Trash since.')", timeout=30)
            self.assertIsNone(s.run(BAR))

        self.assertFalse(os.path.lexists(modules))
        self.assertIn(modules, trashed(self.trash))
        content, _ = trashed(self.trash)[modules]
        self.assertEqual(sorted(os.listdir(content)), [f"pkg-{i}" for i in range(6)])

    def test_own_cache_is_never_suggested(self):
        # The program's cache folder, where its results are kept, lies in the scanned home.
        cache = os.path.join(self.fixture, ".cache")
        own = os.path.join(cache, "com.larchfieldworks.morvast")
        write(os.path.join(cache, "thumbnails", "large", "a.png"), 30000)
        write(os.path.join(own, "blob"), 80000)
        with App(self.home, env={"HOME": self.fixture, "XDG_CACHE_HOME": cache}) as s:
            self.open_page(s)
            self.scan_home(s)
            self.tab(s, "Suggestions")
            wait(s, KIND_CLICK, "Caches", timeout=30)
            section = wait(s, "const s = document.querySelector('section[aria-label=\"Suggestions\"]');"
                           "return s && s.textContent.includes('thumbnails') ? s.textContent : null", timeout=30)
            self.assertNotIn("com.larchfieldworks.morvast", section)
            self.scroll_to(s, 'section[aria-label="Suggestions"]')
            s.screenshot(artefact("space_cleanup_own_cache.png"))
        self.assertTrue(os.path.exists(os.path.join(own, "blob")))
        self.assertTrue(os.path.exists(os.path.join(own, "scans", "space.mvs")))

    def test_shift_click_and_moving_the_current_folder(self):
        docs = os.path.join(self.fixture, "docs")
        with self.app() as s:
            self.open_page(s)
            self.scan_home(s)
            # A real Shift-click: the key held while the pointer clicks the bubble's centre.
            centre = s.run("const e = document.querySelector(arguments[0]); e.scrollIntoView({block: 'center'});"
                           "const r = e.querySelector('circle').getBoundingClientRect();"
                           "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]",
                           MAP_ITEM.format("video.mkv"))
            s.actions([
                {"type": "key", "id": "keyboard", "actions": [
                    {"type": "keyDown", "value": KEYS["Shift"]}, {"type": "pause"}, {"type": "pause"},
                    {"type": "pause"}, {"type": "keyUp", "value": KEYS["Shift"]}]},
                {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
                    {"type": "pause"},
                    {"type": "pointerMove", "origin": "viewport", "x": centre[0], "y": centre[1]},
                    {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
                    {"type": "pause"}]},
            ])
            bar = wait(s, BAR, timeout=10)
            self.assertRegex(bar, r"1 item · [\d.]+ KB to free")
            self.assertTrue(s.run("return !!document.querySelector(arguments[0] + ' .tray-ring')",
                                  MAP_ITEM.format("video.mkv")))
            s.settle()
            s.screenshot(artefact("space_cleanup_shift_click.png"))

            # Opened on the map, a folder is the detail panel's item while nothing is hovered.
            s.actions([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                        "actions": [{"type": "pointerMove", "origin": "viewport", "x": 5, "y": 5}]}])
            self.open_folder(s, "docs")
            trail = s.run(TRAIL)
            wait(s, "return document.querySelector('[aria-label=Details] h3').textContent === 'docs'")
            self.click(s, "Move to Trash")
            s.wait_for("const d = (() => {" + DIALOG + "})(); return !!d && d.title === 'Move this item to the Trash?'")
            self.assertIn("~/docs", s.run(DIALOG)["text"])
            self.dialog_click(s, "Move to Trash")
            s.wait_for("const d = (() => {" + DIALOG + "})(); return !!d && d.title.startsWith('Moved 1 item')",
                       timeout=60)
            self.dialog_click(s, "Done")
            wait(s, "return !document.querySelector('svg.loading') &&"
                 " JSON.stringify((() => {" + TRAIL + "})()) === arguments[0]", json.dumps(trail[:-1]), timeout=30)
            self.assertFalse(any(n.startswith("docs, ") for n in s.run(MAP_ITEMS)))
            # The move of one item leaves the rest of the cleanup alone.
            self.assertIn("1 item · ", s.run(BAR))

        self.assertIn(docs, trashed(self.trash))
        self.assertTrue(os.path.exists(os.path.join(self.fixture, "video.mkv")))

    def test_empty_folders_say_so(self):
        # Each holds nothing the scan counts: a folder it never scans, and beside it an empty file.
        hollow = os.path.join(self.fixture, "hollow", "private")
        zero = os.path.join(self.fixture, "zero", "private")
        for folder in (hollow, zero):
            write(os.path.join(folder, "secret.txt"), 5000)
        write(os.path.join(self.fixture, "zero", "empty.txt"), 0)
        with self.app() as s:
            self.open_page(s, never_scan=[os.path.join(self.fixture, "private"), hollow, zero])
            self.scan_home(s)
            for name in ("hollow", "zero"):
                self.click(s, "3 items excluded")
                s.wait_for("const d = (() => {" + DIALOG + "})(); return !!d && d.rows === 3", timeout=30)
                # The row of the folder left out inside `name`: its Show opens `name` on the map.
                wait(s, "const d = document.querySelector('[role=dialog]');"
                     "const li = [...d.querySelectorAll('li')].find((l) => l.textContent.includes('~/' + arguments[0]));"
                     "const b = li && [...li.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Show');"
                     "if (!b) return false; b.click(); return true", name, timeout=30)
                wait(s, "return !document.querySelector('[role=dialog]') && !document.querySelector('svg.loading') &&"
                     " (() => {" + TRAIL + "})().at(-1) === arguments[0]", name, timeout=30)
                self.wait_text(s, "This folder is empty.", timeout=30)
                self.scroll_to(s, 'nav[aria-label="Folder trail"]')
                s.screenshot(artefact(f"space_empty_{name}.png"))

    def test_skipped_items_and_history(self):
        private = os.path.join(self.fixture, "private")
        with self.app() as s:
            self.open_page(s, never_scan=[private])
            self.scan_home(s)
            self.click(s, "1 item excluded")
            s.wait_for("const d = (() => {" + DIALOG + "})(); return !!d && d.title === 'Items Not in This Scan' &&"
                       " d.rows === 1", timeout=30)
            self.click(s, "Never Scan 1")
            wait(s, "const d = (() => {" + DIALOG + "})(); return !!d && d.rows === 1 &&"
                 " d.text.includes('Folders and files listed under Settings › Never Scan.')", timeout=30)
            self.assertIn("private", s.run(DIALOG)["text"])
            s.settle()
            s.screenshot(artefact("space_cleanup_skipped.png"))
            self.dialog_click(s, "Show")
            s.wait_for("return !document.querySelector('[role=dialog]')")
            # The folder that holds it is the scanned one, which the trail names "~".
            wait(s, "return !document.querySelector('svg.loading') &&"
                 " JSON.stringify((() => {" + TRAIL + "})()) === '[\"~\"]'", timeout=30)
            self.assertEqual(s.run("return document.querySelector('[role=tab][aria-selected=true]')"
                                   ".textContent.trim()"), "Map")

            self.tab(s, "History")
            self.wait_text(s, "This is the first scan of these folders on this disk.", timeout=30)
            charts = s.run(CHARTS)
            self.assertEqual(len(charts), 1, charts)
            self.assertTrue(charts[0].startswith("Disk used over time: ") and charts[0].endswith(" used now"),
                            charts)

            # The history tells scans apart by their time in whole seconds.
            time.sleep(1.2)
            self.scan_home(s, "return [...document.querySelectorAll('[role=tab]')].some((t) =>"
                              " t.textContent.trim().startsWith('History') && t.textContent.includes('2 scans'))")
            self.tab(s, "History")
            self.wait_text(s, "Since the scan of ", timeout=30)
            self.assertIn("2 scans", s.run("return document.querySelector('section[aria-label^=\"History of\"]').textContent"))
            charts = s.run(CHARTS)
            self.assertEqual([c.split(":")[0] for c in charts], ["Disk used over time", "These folders over time"])
            self.assertIn("No folders grew.", s.run("return document.getElementById('main').textContent"))
            self.scroll_to(s, 'section[aria-label^="History of"]')
            s.screenshot(artefact("space_cleanup_history.png"))


if __name__ == "__main__":
    main()

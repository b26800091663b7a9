"""End-to-end tests of the Disk Space page in the real window.

    space_test.py --binary PATH --artefacts DIR [unittest names...]

HOME is a fixture folder inside the test's temporary folder, so the per-user folders that
harness.App places in the temporary folder lie outside the scan while the sandbox guard covers
both. MV_TEST_HOLD_OPENDIR names one subfolder of the fixture: the walker's open of it waits until
the scan is cancelled, which holds a scan in its "Finding files" phase for as long as the test
needs; once the test removes that subfolder, scans run through."""

import os
import shutil
import subprocess
import time

from harness import KEEP_ALIVE, App, AppTestCase, artefact, listing, main, trashed
from webdriver import give_up_at

BIG = "big"
BIG_FILES = 262
HELD = "held"

SHOW_PAGE = ("history.pushState(null, '', '/space'); dispatchEvent(new PopStateEvent('popstate'));"
             "return null")
MAIN_TEXT = "return document.getElementById('main').textContent"
# A button by its whole text (or its name), among the visible page's buttons and map items.
BUTTON = ("const want = arguments[0];"
          "return [...document.querySelectorAll('button, [role=button], [role=tab]')].find((b) =>"
          " b.textContent.trim() === want || b.getAttribute('aria-label') === want) || null;")
CLICK = ("const b = (() => {" + BUTTON + "})();"
         "if (!b) return false;"
         "b.dispatchEvent(new MouseEvent('click', {bubbles: true, shiftKey: false}));"
         "return true")
DISABLED = "const b = (() => {" + BUTTON + "})(); return b ? b.disabled : null"
MAP_ITEMS = ("return [...document.querySelectorAll('svg[aria-label=\"Disk usage map\"] [role=button]')]"
             ".map((e) => e.getAttribute('aria-label'))")
TRAIL = ("const t = document.querySelector('nav[aria-label=\"Folder trail\"]');"
         "return t ? [...t.querySelectorAll('button')].map((b) => b.textContent.trim()) : []")
DIALOG = ("const d = document.querySelector('[role=dialog]');"
          "return d ? {title: d.querySelector('h2').textContent,"
          " rows: d.querySelectorAll('li').length, text: d.textContent} : null")
SENTENCE = "return document.querySelector('.summary-card .sentence').textContent"
MAP_SIGNATURE = ("const m = document.querySelector('svg[aria-label=\"Disk usage map\"]');"
                 "return m ? m.innerHTML.length + ':' + m.querySelectorAll('circle, rect').length : ''")


def wait(s, script, *args, timeout=10):
    """Waits until `script`, run with `args`, answers something true, and returns it."""
    deadline = give_up_at(timeout)
    while True:
        value = s.run(script, *args)
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for: {script} {args}")
        time.sleep(0.05)


def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"m" * size)


def on_disk(top):
    """Every entry below `top` but the held folder, which the test removes, by kind and size."""
    return {path: entry[:2] for path, entry in listing(top).items()
            if path != HELD and not path.startswith(HELD + "/")}


def make_fixture(home):
    """A few hundred files in nested folders, one folder of 262 files of distinct sizes, and the
    subfolder the hook holds."""
    for i in range(BIG_FILES):
        write(os.path.join(home, BIG, f"file-{i:03d}.dat"), 4096 + i * 4096)
    for a in range(4):
        for b in range(5):
            for c in range(6):
                write(os.path.join(home, f"docs-{a}", f"part-{b}", f"page-{c}.txt"),
                      1000 * (a + 1) + 200 * b + 10 * c)
    write(os.path.join(home, HELD, "inside.txt"), 100)


class SpaceTest(AppTestCase):
    def setUp(self):
        super().setUp()
        self.fixture = os.path.join(self.home, "fixture")
        make_fixture(self.fixture)
        held = os.path.realpath(os.path.join(self.fixture, HELD))
        self.env = {"HOME": self.fixture, "MV_TEST_HOLD_OPENDIR": held}

    def app(self, **extra):
        return App(self.home, env=dict(self.env, **extra))

    def open_page(self, s):
        s.run(KEEP_ALIVE)
        s.run(SHOW_PAGE)
        s.wait_for("return !!document.querySelector('.space-page')")

    def click(self, s, name):
        wait(s, "const b = (() => {" + BUTTON + "})(); return !!b && !b.disabled", name, timeout=30)
        self.assertTrue(s.run(CLICK, name), name)

    def wait_text(self, s, text, timeout=60):
        wait(s, "return document.body.textContent.includes(arguments[0])", text, timeout=timeout)

    def scan_home(self, s):
        """Runs a scan of the home folder to its summary card and map."""
        shutil.rmtree(os.path.join(self.fixture, HELD), ignore_errors=True)
        self.click(s, "Scan Home Folder")
        s.wait_for("return !!document.querySelector('.summary-card') &&"
                   " !document.body.textContent.includes('Finding files') &&"
                   " document.querySelectorAll('svg[aria-label=\"Disk usage map\"] [role=button]')"
                   ".length > 0", timeout=90)
        s.settle()

    def find_tile(self, s):
        """The tile of the 262-file folder: on the top map while the engine's nesting budget
        reaches it, else one folder down."""
        tiles = [n for n in s.run(MAP_ITEMS) if n.startswith("250 more, ")]
        if not tiles:
            root = next(n for n in s.run(MAP_ITEMS) if n.startswith("fixture, "))
            self.click(s, root)
            tiles = wait(s, "return (() => {" + MAP_ITEMS + "})().filter((n) =>"
                         " n.startsWith('250 more, '))", timeout=30)
        return tiles[0]

    def test_scan_cancel_then_summary_and_restart(self):
        with self.app() as s:
            self.open_page(s)
            self.wait_text(s, "Scan a folder, the home folder or the whole disk to see disk usage"
                              " by folder.")
            self.click(s, "Scan Home Folder")
            self.wait_text(s, "Finding files")
            self.assertEqual(s.run(DISABLED, "Scan Home Folder"), True)
            self.click(s, "Stop")
            self.wait_text(s, "Scan cancelled.")
            self.assertIsNone(s.run(BUTTON, "Stop"))

            self.scan_home(s)
            summary = s.run(SENTENCE)
            self.assertIn("Disk ", s.run("return document.querySelector('.summary-card h2').textContent"))
            self.assertTrue(summary.startswith("Scanned "), summary)
            names = s.run(MAP_ITEMS)
            self.assertTrue(any(n.startswith(BIG + ", ") for n in names), names)
            s.screenshot(artefact("space_summary_bubbles.png"))

        # A second run on the same per-user folders restores the same results.
        with self.app() as s:
            self.open_page(s)
            s.wait_for("return !!document.querySelector('.summary-card')", timeout=60)
            self.assertEqual(s.run(SENTENCE), summary)

    def test_map_navigation_and_styles(self):
        with self.app() as s:
            self.open_page(s)
            self.scan_home(s)
            self.assertTrue(s.run(DISABLED, "Up one folder"))
            start = s.run(TRAIL)
            # The fixture is the scanned root: open it, then one of its folders.
            names = s.run(MAP_ITEMS)
            docs = next(n for n in names if n.startswith("docs-0, "))
            self.click(s, docs)
            wait(s, "return !document.querySelector('svg.loading') && arguments[0] <"
                 " (() => {" + TRAIL + "})().length", len(start), timeout=30)
            self.assertFalse(s.run(DISABLED, "Up one folder"))
            while not s.run(DISABLED, "Up one folder"):
                depth = len(s.run(TRAIL))
                self.click(s, "Up one folder")
                wait(s, "return (() => {" + TRAIL + "})().length < arguments[0]", depth, timeout=30)
            self.assertTrue(s.run(DISABLED, "Up one folder"))

            before = s.run(MAP_SIGNATURE)
            self.click(s, "Treemap")
            s.wait_for("return !!document.querySelector('svg[aria-label=\"Disk usage map\"] rect.cell')")
            s.settle()
            s.screenshot(artefact("space_treemap.png"))
            for grouping in ("Type", "Size"):
                self.click(s, grouping)
                wait(s, "return (() => {" + MAP_SIGNATURE + "})() !== arguments[0] &&"
                     " !document.querySelector('svg.loading')", before, timeout=30)
                before = s.run(MAP_SIGNATURE)
                self.assertTrue(s.run(MAP_ITEMS))

            self.click(s, "Breakdown types · largest")
            s.wait_for("return ['By Type', 'Largest Folders'].every((t) =>"
                       " !!document.querySelector(`section[aria-label=\"${t}\"]`)) &&"
                       " !!document.querySelector('section[aria-label^=\"Top \"]')")
            s.settle()
            s.screenshot(artefact("space_breakdown.png"))

    def test_more_list_of_a_full_folder(self):
        with self.app() as s:
            self.open_page(s)
            self.scan_home(s)
            tile = self.find_tile(s)
            self.click(s, tile)
            s.wait_for("const d = (() => {" + DIALOG + "})(); return !!d && d.rows === 100",
                       timeout=30)
            self.assertEqual(s.run(DIALOG)["title"], f"250 more in {BIG}")
            s.settle()
            s.screenshot(artefact("space_more_list.png"))
            self.click(s, "Show 100 More")
            s.wait_for("return (() => {" + DIALOG + "})().rows === 200", timeout=30)
            self.click(s, "Show 50 More")
            s.wait_for("return (() => {" + DIALOG + "})().rows === 250", timeout=30)
            self.assertNotIn("More", s.run("return [...document.querySelectorAll("
                                           "'[role=dialog] .tail button')].map((b) =>"
                                           " b.textContent).join(' ')"))
            self.click(s, "Done")
            s.wait_for("return !document.querySelector('[role=dialog]')")

    def test_trash_dialog_of_former_results_closes_when_a_rescan_installs(self):
        trash = os.path.join(self.home, "data", "Trash")
        with self.app() as s:
            self.open_page(s)
            self.scan_home(s)
            big = next(n for n in s.run(MAP_ITEMS) if n.startswith(BIG + ", "))
            self.click(s, big)
            wait(s, "return !document.querySelector('svg.loading') &&"
                 " (() => {" + MAP_ITEMS + "})().some((n) => n.startsWith('file-'))", timeout=30)
            chosen = next(n for n in s.run(MAP_ITEMS) if n.startswith("file-")).split(", ")[0]

            # The rescan finds more items, so the ids of this scan name others in the next,
            # and it holds in its first phase while the dialog opens on this scan's item.
            write(os.path.join(self.fixture, HELD, "inside.txt"), 100)
            for i in range(5):
                write(os.path.join(self.fixture, "aaa", f"early-{i}.dat"), 5000 + i)
            self.click(s, "Scan Home Folder")
            self.wait_text(s, "Finding files")
            item = next(n for n in s.run(MAP_ITEMS) if n.startswith(chosen + ", "))
            s.run("const b = (() => {" + BUTTON + "})();"
                  "b.dispatchEvent(new MouseEvent('mouseenter')); return null", item)
            self.click(s, "Move to Trash")
            s.wait_for("const d = (() => {" + DIALOG + "})(); return !!d &&"
                       " d.title === 'Move this item to the Trash?'", timeout=30)
            self.assertIn(chosen, s.run(DIALOG)["text"])
            s.settle()
            s.screenshot(artefact("space_trash_dialog_during_rescan.png"))
            before = on_disk(self.fixture)

            # Let the held open go on: the scan ends and its results install.
            shutil.rmtree(os.path.join(self.fixture, HELD))
            wait(s, "return !document.body.textContent.includes('Finding files') &&"
                 " !!(() => {" + BUTTON + "})()", "Scan Folders", timeout=90)
            s.wait_for("return !document.querySelector('svg.loading') && document.querySelectorAll("
                       "'svg[aria-label=\"Disk usage map\"] [role=button]').length > 0", timeout=30)
            s.settle()
            s.screenshot(artefact("space_trash_dialog_after_rescan.png"))
            self.assertIsNone(s.run(DIALOG))
            # Had it stayed, its button would send the former id.
            moved = s.run("const d = document.querySelector('[role=dialog]');"
                          "const b = d && [...d.querySelectorAll('button')].find((b) =>"
                          " b.textContent.trim() === 'Move to Trash' && !b.disabled);"
                          "if (!b) return false; b.click(); return true")
            self.assertFalse(moved)
            time.sleep(1)
            self.assertIn("aaa", " ".join(s.run(MAP_ITEMS)))
        self.assertEqual(trashed(trash), {})
        self.assertEqual(on_disk(self.fixture), before)

    def test_reveal_without_a_file_manager(self):
        # A session bus of the test's own that offers no services: nothing can show the item.
        config = os.path.join(self.home, "bus.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(
                '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                f"<busconfig><type>session</type><listen>unix:tmpdir={self.home}</listen>"
                "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n")
        bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork",
                                "--print-address=1"], stdout=subprocess.PIPE, text=True)
        try:
            address = bus.stdout.readline().strip()
            self.assertTrue(address, "the test's bus gave no address")
            with self.app(DBUS_SESSION_BUS_ADDRESS=address) as s:
                self.open_page(s)
                self.scan_home(s)
                name = next(n for n in s.run(MAP_ITEMS) if n.startswith("docs-0, "))
                s.run("const b = (() => {" + BUTTON + "})();"
                      "b.dispatchEvent(new MouseEvent('mouseenter')); return null", name)
                self.click(s, "Reveal")
                self.wait_text(s, "Could not show the item in the file manager: ", timeout=30)
                toast = s.run("return document.body.textContent")
                self.assertEqual(toast.count("Could not show"), 1, toast)
        finally:
            bus.terminate()
            bus.wait(timeout=10)


if __name__ == "__main__":
    main()

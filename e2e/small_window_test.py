"""End-to-end tests of the lists at the smallest window, 800 x 600: each keeps a name column wide
enough to read, and no column header runs into another.

    small_window_test.py --binary PATH --artefacts DIR [unittest names...]"""

import os
from urllib.parse import quote

import folders_test
import results_test
from duplicates_test import click, open_page, rescan_tip, write
from harness import KEEP_ALIVE, ORIGIN, App, AppTestCase, artefact, main
from settings_test import go
import space_test
from space_cleanup_test import TAB_CLICK

# The header cells of the row `arguments[0]` that are shown, with their boxes and whether their
# text fits them, and the box of the row itself.
HEADER_CELLS = """
const head = document.querySelector(arguments[0]);
if (!head) return null;
const box = (e) => { const r = e.getBoundingClientRect(); return {left: r.left, right: r.right}; };
const cells = [...head.children].filter((e) => e.getClientRects().length > 0).map((e) => ({
  text: e.textContent.trim(), ...box(e), fits: e.scrollWidth <= e.clientWidth + 1}));
return {row: box(head), cells};
"""
# The width of the first element matching `arguments[0]`.
WIDTH = "const e = document.querySelector(arguments[0]); return e ? e.getBoundingClientRect().width : null"

# Every `arguments[1]` inside the first `arguments[0]` lies within its box.
FITS_INSIDE = """
const outer = document.querySelector(arguments[0]);
if (!outer) return false;
const o = outer.getBoundingClientRect();
return [...outer.querySelectorAll(arguments[1])].every((e) => {
  const r = e.getBoundingClientRect();
  return r.left >= o.left - 1 && r.right <= o.right + 1;
});
"""
# Narrower than this, a name column shows hardly a word.
USABLE_NAME = 64


class SmallWindowTest(AppTestCase):
    def small(self, s):
        # The window's smallest size: a smaller request gives 800 x 600.
        s.set_window_rect(width=800, height=600)
        s.wait_for("return innerWidth === 800 && innerHeight === 600")

    def assert_columns(self, s, head, name, cell=None):
        """The header row `head` shows its cells side by side inside it, each text whole, the one
        reading `name` at a usable width; so is the first name cell `cell` of the rows."""
        found = s.run(HEADER_CELLS, head)
        self.assertIsNotNone(found, head)
        cells, row = found["cells"], found["row"]
        texts = [c["text"] for c in cells]
        self.assertIn(name, texts)
        for c in cells:
            self.assertTrue(c["fits"], f"{c['text']!r} does not fit its header: {cells}")
            self.assertGreaterEqual(c["left"], row["left"] - 1, cells)
            self.assertLessEqual(c["right"], row["right"] + 1, f"{c['text']!r} runs out of the row: {row} {cells}")
        for a, b in zip(cells, cells[1:]):
            self.assertLessEqual(a["right"], b["left"] + 1, f"{a['text']!r} overlaps {b['text']!r}: {cells}")
        named = next(c for c in cells if c["text"] == name)
        self.assertGreaterEqual(named["right"] - named["left"], USABLE_NAME, cells)
        if cell:
            self.assertGreaterEqual(s.run(WIDTH, cell) or 0, USABLE_NAME, cell)

    def assert_columns_per_sort(self, s, head, name, cell=None):
        """assert_columns under each sort the header row offers: the sorted column's header
        carries a marker, which must fit too."""
        self.assert_columns(s, head, name, cell)
        count = s.run("return document.querySelectorAll(arguments[0]).length", head + " .sort")
        self.assertGreater(count, 0, head)
        for i in range(count):
            s.run("document.querySelectorAll(arguments[0])[arguments[1]].click(); return null", head + " .sort", i)
            s.wait_for(f"return document.querySelectorAll('{head} .sort')[{i}].textContent.includes('▾')")
            s.settle()
            self.assert_columns(s, head, name, cell)

    def test_files_view(self):
        f = os.path.join(self.home, "F")
        for sub in ("a", "b"):
            write(os.path.join(f, sub, "a-rather-long-file-name-that-needs-cutting.bin"), b"1" * 8192)
            write(os.path.join(f, sub, "two.bin"), b"2" * 4096)
        with App(self.home) as s:
            self.small(s)
            open_page(s, "/duplicates?path=" + f)
            click(s, "Scan for Duplicates")
            rescan_tip(s)
            s.wait_for("return document.querySelectorAll('.group-rows .row').length === 2", timeout=20)
            s.settle()
            s.screenshot(artefact("small-window-files-view.png"))
            self.assert_columns_per_sort(s, ".list .grid.head", "NAME", ".group-rows .row .name")
            # The sidebar gave way too; its readout shrinks to fit rather than being cut.
            self.assertTrue(s.run(FITS_INSIDE, ".sidebar .readout", "svg"))

    def test_folders_view(self):
        # The folders test's fixture and scan: two identical folders, and one inside another.
        self.fixture = os.path.join(self.home, "F")
        for rel, byte in folders_test.FILES.items():
            write(os.path.join(self.fixture, rel), byte * 4096)
        with App(self.home) as s:
            self.small(s)
            folders_test.FoldersTest.scan(self, s)
            s.screenshot(artefact("small-window-folders-view.png"))
            self.assert_columns_per_sort(s, ".rows .grid.head", "FOLDER", ".rows .row .name")
            self.click_text(s, "[role=tab]", "Overlapping 1")
            s.wait_for("return [...document.querySelectorAll('.rows .grid.head span')]"
                       ".some((e) => e.textContent === 'A · B')", timeout=20)
            s.settle()
            s.screenshot(artefact("small-window-folders-overlapping.png"))
            self.assert_columns(s, ".rows .grid.head", "A · B", ".rows .row .name")

    click_text = folders_test.FoldersTest.click_text
    start_scan = folders_test.FoldersTest.start_scan

    def test_results_page(self):
        f = os.path.join(self.home, "F")
        write(os.path.join(f, "a", "same.bin"), b"s" * 4096)
        write(os.path.join(f, "b", "same.bin"), b"s" * 4096)
        write(os.path.join(f, ".cache", "blob.bin"), b"c" * 8192)
        with App(self.home) as s:
            s.run(KEEP_ALIVE)
            self.small(s)
            for command, options in (("start_scan", results_test.options([f])),
                                     ("start_space_scan", results_test.space_options([f]))):
                scan = s.invoke(command, {"options": options})
                self.assertEqual(scan.get("ok", {}).get("status"), "completed", scan)
            results_test.open_results(s)
            s.wait_for("return !!document.querySelector('.results-page .kinds li')", timeout=30)
            s.settle()
            s.screenshot(artefact("small-window-results.png"))
            self.assertTrue(s.run(FITS_INSIDE, ".results-page", "section, li > *"))
            self.assertGreaterEqual(s.run(WIDTH, ".results-page .kinds .kind"), USABLE_NAME)

    def test_browser(self):
        f = os.path.join(self.home, "F")
        for name in ("a-rather-long-file-name-that-needs-cutting.txt", "short.txt"):
            write(os.path.join(f, name), b"x" * 100)
        with App(self.home) as s:
            self.small(s)
            s.navigate(ORIGIN + "/browser?path=" + quote(f, safe=""))
            s.run(KEEP_ALIVE)
            s.wait_for("return document.querySelectorAll('[aria-label=\"left file pane\"] .row').length === 2",
                       timeout=20)
            s.settle()
            s.screenshot(artefact("small-window-browser.png"))
            for side in ("left", "right"):
                pane = f'[aria-label="{side} file pane"]'
                self.assertTrue(s.run(FITS_INSIDE, "main", pane), side)
            self.assertGreaterEqual(s.run(WIDTH, '[aria-label="left file pane"] .row .name'), USABLE_NAME)

    def test_disk_space(self):
        f = os.path.join(self.home, "F")
        for i in range(3):
            write(os.path.join(f, "project", "node_modules", f"a-rather-long-package-name-{i}", "index.js"),
                  b"j" * (40000 + i))
        write(os.path.join(f, "project", "package.json"), b"{}")
        write(os.path.join(f, "video-with-a-rather-long-name.mkv"), b"v" * 900000)
        with App(self.home, env={"HOME": f}) as s:
            s.run(KEEP_ALIVE)
            self.small(s)
            s.run(space_test.SHOW_PAGE)
            s.wait_for("return !!document.querySelector('.space-page')")
            click(s, "Scan Home Folder")
            s.wait_for("return document.querySelectorAll('svg[aria-label=\"Disk usage map\"] [role=button]').length > 0"
                       " && !document.querySelector('svg.loading')", timeout=90)
            tabs = "[role=tablist][aria-label=\"Disk Space sections\"]"
            s.run(f"document.querySelector('{tabs}').scrollIntoView({{block: 'start'}}); return null")
            s.settle()
            s.screenshot(artefact("small-window-disk-space.png"))
            for tab in ("Suggestions", "Breakdown"):
                space_test.wait(s, TAB_CLICK, tab, timeout=30)
                s.wait_for("return document.querySelectorAll('.space-page li').length > 0", timeout=30)
                s.run(f"document.querySelector('{tabs}').scrollIntoView({{block: 'start'}}); return null")
                s.settle()
                s.screenshot(artefact(f"small-window-disk-space-{tab.lower()}.png"))
                self.assertTrue(s.run(FITS_INSIDE, ".space-page", "li"), tab)
                widths = s.run("return [...document.querySelectorAll('.space-page li .name')]"
                               ".filter((e) => e.getClientRects().length > 0).map((e) => e.getBoundingClientRect().width)")
                self.assertTrue(widths, tab)
                self.assertGreaterEqual(min(widths), USABLE_NAME, tab)


if __name__ == "__main__":
    main()

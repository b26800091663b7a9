"""End-to-end test of the Browser page in the real window, driven by the keyboard and the mouse
as a user would, with every change checked on disk.

    browser_test.py --binary PATH --artefacts DIR [unittest names...]

HOME is a fixture folder inside the test's temporary folder; the Trash is the one of App's data
folder there, on the fixture's file system. The confirmation dialogs are answered from a file
(MV_TEST_DIALOG_ANSWERS), one line per dialog."""

import math
import os
import time
from urllib.parse import quote

from harness import KEEP_ALIVE, ORIGIN, App, AppTestCase, artefact, main, trashed
from webdriver import KEYS, give_up_at

MARKUP = "<img src=x onerror=window.__xss=1>"

PANE = "document.querySelector('[aria-label=\"' + arguments[0] + ' file pane\"]')"


def write(path, data=b""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class BrowserTest(AppTestCase):
    def setUp(self):
        super().setUp()
        self.a = os.path.join(self.home, "A")
        self.b = os.path.join(self.home, "B")
        for name in ["a1.txt", "a2.txt", "a3.txt", "a4.txt", MARKUP, ".hidden"]:
            write(os.path.join(self.a, name), name.encode())
        write(os.path.join(self.home, ".hidden"), b"h")
        for folder in [self.a, self.b]:
            write(os.path.join(folder, "same.bin"), b"s" * 4096)
        self.answers = os.path.join(self.home, "dialog-answers")
        with open(self.answers, "w") as f:
            f.write("ok\ncancel\n")

    def app(self):
        return App(self.home, env={"MV_TEST_DIALOG_ANSWERS": self.answers})

    def open_page(self, s, path):
        s.navigate(ORIGIN + "/browser?path=" + quote(path, safe=""))
        s.run(KEEP_ALIVE)
        self.wait(s, f"const p = {PANE}; return p && p.querySelector('.crumb.last') && "
                   "!p.querySelector('.note') && p.querySelector('.crumb.last').title === "
                   "arguments[1]", "left", path)

    def wait(self, s, script, *args, timeout=15):
        """Waits until `script`, run with `args`, answers something true."""
        deadline = give_up_at(timeout)
        while not s.run(script, *args):
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for: {script}")
            time.sleep(0.05)

    def pane_state(self, s, side):
        return s.run(
            f"const p = {PANE}; return {{path: p.querySelector('.crumb.last').title,"
            " active: p.classList.contains('active'),"
            " names: [...p.querySelectorAll('.row .name')].map((e) => e.textContent),"
            " cursor: (p.querySelector('.row.cursor') || {dataset: {}}).dataset.path || null,"
            " note: (p.querySelector('.note') || {}).textContent || null}", side)

    def find_duplicates_with_b_on_the_right(self, s):
        """Opens B in the right pane by a double click, finds the duplicates and answers each
        marked row's path and badge."""
        s.run(f"{PANE}.querySelector('.row[data-path=\"' + arguments[1] + '\"]')"
              ".dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))", "right", self.b)
        self.wait(s, f"return {PANE}.querySelector('.crumb.last').title === arguments[1]",
                   "right", self.b)
        s.click("button.btn-primary")
        self.wait(s, "return !!document.querySelector('.banner')", timeout=60)
        return s.run("return [...document.querySelectorAll('.row')]"
                     ".filter((r) => r.querySelector('.badge'))"
                     ".map((r) => [r.dataset.path, r.querySelector('.badge').textContent])")

    def cursor_to(self, s, side, path):
        for _ in range(20):
            if self.pane_state(s, side)["cursor"] == path:
                return
            s.press("j")
        self.fail(f"the cursor never reached {path}")

    def wait_disk(self, check, what):
        deadline = give_up_at(15)
        while not check():
            if time.monotonic() > deadline:
                self.fail(what)
            time.sleep(0.05)

    def test_keyboard_copy_move_and_trash(self):
        with self.app() as s:
            s.run(KEEP_ALIVE)
            self.open_page(s, self.a)
            left, right = self.pane_state(s, "left"), self.pane_state(s, "right")
            self.assertEqual((left["path"], right["path"]), (self.a, self.home))
            self.assertTrue(left["active"])
            s.screenshot(artefact("browser-panes.png"))

            # Tab goes to the other pane and back; the cursor ring follows the active pane.
            s.press(KEYS["Tab"])
            self.assertTrue(self.pane_state(s, "right")["active"])
            s.press(KEYS["Tab"])
            self.assertTrue(self.pane_state(s, "left")["active"])

            a1, a2 = os.path.join(self.a, "a1.txt"), os.path.join(self.a, "a2.txt")
            self.cursor_to(s, "left", a1)
            s.press(" ", KEYS["F5"])
            self.wait_disk(lambda: os.path.exists(os.path.join(self.home, "a1.txt")), "no copy")
            self.assertTrue(os.path.exists(a1))

            self.wait(s, f"return {PANE}.querySelectorAll('.row.selected').length === 0", "left")
            self.cursor_to(s, "left", a2)
            s.press(" ", KEYS["F6"])
            self.wait_disk(lambda: not os.path.exists(a2), "no move")
            with open(os.path.join(self.home, "a2.txt"), "rb") as f:
                self.assertEqual(f.read(), b"a2.txt")

            # Delete asks first: the scripted OK moves a3 to the Trash, Cancel leaves a4.
            a3, a4 = os.path.join(self.a, "a3.txt"), os.path.join(self.a, "a4.txt")
            self.wait(s, f"return !!{PANE}.querySelector('.row[data-path=\"' + arguments[1] + '\"]')",
                       "left", a3)
            self.cursor_to(s, "left", a3)
            s.press(" ", KEYS["Delete"])
            self.wait_disk(lambda: not os.path.exists(a3), "no trash")
            items = trashed(os.path.join(self.home, "data", "Trash"))
            self.assertIn(a3, items)
            self.wait(s, f"return !{PANE}.querySelector('.row[data-path=\"' + arguments[1] + '\"]')",
                       "left", a3)
            self.cursor_to(s, "left", a4)
            s.press(" ", KEYS["Delete"])
            time.sleep(1)
            self.assertTrue(os.path.exists(a4))
            self.assertNotIn(a4, trashed(os.path.join(self.home, "data", "Trash")))

    def test_hidden_markup_duplicates_and_up(self):
        with self.app() as s:
            s.run(KEEP_ALIVE)
            self.open_page(s, self.a)
            # The markup-named file is text, and nothing of it ran.
            self.assertIn(MARKUP, self.pane_state(s, "left")["names"])
            self.assertIsNone(s.run("return window.__xss === undefined ? null : window.__xss"))

            self.assertIn(".hidden", self.pane_state(s, "left")["names"])
            s.click("label.hidden-toggle input")
            self.wait(s, f"return ![...{PANE}.querySelectorAll('.row .name')]"
                       ".some((e) => e.textContent === '.hidden')", "right")
            for side in ["left", "right"]:
                self.assertNotIn(".hidden", self.pane_state(s, side)["names"], side)
            s.click("label.hidden-toggle input")

            # B in the right pane, through its breadcrumb's parent and a double click.
            badges = self.find_duplicates_with_b_on_the_right(s)
            self.assertEqual(sorted(badges), sorted([[os.path.join(self.a, "same.bin"), "2×"],
                                                     [os.path.join(self.b, "same.bin"), "2×"]]))
            self.assertIn("Review in Duplicates",
                          s.run("return document.querySelector('.banner').textContent"))
            s.settle()
            s.screenshot(artefact("browser-duplicates.png"))

            # Backspace goes up, with the cursor on the folder just left.
            s.press(KEYS["Backspace"])
            self.wait(s, f"return {PANE}.querySelector('.crumb.last').title === arguments[1]",
                       "left", self.home)
            self.assertEqual(self.pane_state(s, "left")["cursor"], self.a)

    def test_duplicates_in_a_folder_opened_through_a_link(self):
        link = os.path.join(self.home, "link-to-A")
        os.symlink(self.a, link)
        with self.app() as s:
            s.run(KEEP_ALIVE)
            self.open_page(s, link)
            badges = self.find_duplicates_with_b_on_the_right(s)
            self.assertEqual(sorted(badges), sorted([[os.path.join(link, "same.bin"), "2×"],
                                                     [os.path.join(self.b, "same.bin"), "2×"]]))
            s.settle()
            s.screenshot(artefact("browser-duplicates-through-link.png"))

    def test_large_folder_and_listing_error(self):
        many = os.path.join(self.home, "many")
        os.makedirs(many)
        for i in range(10000):
            open(os.path.join(many, f"f{i:05d}"), "wb").close()
        with self.app() as s:
            s.run(KEEP_ALIVE)
            self.open_page(s, many)
            body = f"{PANE}.querySelector('.body')"
            for offset in [0, 3200, 160000, 320000]:
                s.run(f"const b = {body}; b.scrollTop = arguments[1];"
                      " b.dispatchEvent(new Event('scroll'))", "left", offset)
                s.settle()
                top, height, count = s.run(
                    f"const b = {body}; return [b.scrollTop, b.clientHeight,"
                    " b.querySelectorAll('.row').length]", "left")
                first = max(0, math.floor(top / 32) - 12)
                last = min(10000, math.ceil((top + height) / 32) + 12)
                self.assertEqual(count, last - first, (offset, top, height))
                first_row = s.run(f"return {body}.querySelector('.row').dataset.path", "left")
                self.assertEqual(first_row, os.path.join(many, f"f{first:05d}"))

            s.navigate(ORIGIN + "/browser?path=" + quote(os.path.join(self.a, "a1.txt"), safe=""))
            s.run(KEEP_ALIVE)
            # The page is loaded anew: its pane may not be drawn yet.
            self.wait(s, f"return ({PANE}?.querySelector('.note.error') || {{}}).textContent"
                       " === 'This path is not a folder.'", "left")
            s.settle()
            s.screenshot(artefact("browser-listing-error.png"))


if __name__ == "__main__":
    main()

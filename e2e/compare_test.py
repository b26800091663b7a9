"""End-to-end tests of the Compare page in the real window under Xvfb, at 1000 by 700.

    compare_test.py --binary PATH --artefacts DIR [unittest names...]"""

import os

from duplicates_test import button_named, js, open_page, wait_text, wait_toast, write
from harness import App, AppTestCase, artefact, main

VERDICT = ("document.querySelector('[role=group][aria-label^=\"Verdict:\"]')"
           "?.getAttribute('aria-label')")
# Each count card's label and number, in order.
COUNTS = ("return [...document.querySelectorAll('.count')].map((c) => "
          "[c.querySelector('.count-label').textContent, c.querySelector('.count-value').textContent])")


def list_rows(title):
    """A script answering the texts of the list's drawn lines; a missing list has none."""
    return (f"return [...(document.querySelector('[role=list][aria-label={js(title)}]')"
            "?.querySelectorAll('[role=listitem]') ?? [])].map((r) => r.textContent)")


class CompareTest(AppTestCase):
    def folders(self, differ=True):
        a = os.path.join(self.home, "A")
        b = os.path.join(self.home, "B")
        for top in (a, b):
            write(os.path.join(top, "same.txt"), b"the same")
            write(os.path.join(top, "sub", "changed.txt"), b"one" if top == a or not differ else b"two")
        if differ:
            write(os.path.join(a, "only-a.txt"), b"a")
            write(os.path.join(b, "only-b.txt"), b"b")
        return a, b

    def test_folders_that_differ(self):
        a, b = self.folders()
        with App(self.home) as s:
            open_page(s, f"/compare?a={a}&b={b}")
            s.wait_for(f"return {VERDICT} === 'Verdict: Differs'", timeout=30)
            self.assertEqual(s.run(COUNTS), [["Identical", "1"], ["Only in A", "1"],
                                             ["Only in B", "1"], ["Modified", "1"]])
            s.run("[...document.querySelectorAll('button.count')]"
                  ".find((b) => b.textContent.includes('Only in A')).click(); return null")
            rows = s.wait_for(list_rows("Only in Folder A"))
            self.assertEqual(len(rows), 1, rows)
            self.assertTrue(rows[0].endswith("only-a.txt"), rows)
            s.settle()
            s.screenshot(artefact("compare-verdict.png"))

    def test_identical_folders(self):
        a, b = self.folders(differ=False)
        with App(self.home) as s:
            open_page(s, f"/compare?a={a}&b={b}")
            s.wait_for(f"return {VERDICT} === 'Verdict: Identical'", timeout=30)
            wait_toast(s, "The folders are identical.")

    def test_missing_folder(self):
        _, b = self.folders()
        with App(self.home) as s:
            open_page(s, f"/compare?a={os.path.join(self.home, 'gone')}&b={b}")
            s.wait_for("return document.querySelector('[role=alert]')?.textContent.trim() === "
                       "'Could not compare the folders.'", timeout=30)
            s.wait_for(f"return !!{button_named('Start Over')}")

    def test_one_folder_alone_shows_the_form(self):
        a, _ = self.folders()
        with App(self.home) as s:
            open_page(s, f"/compare?a={a}")
            wait_text(s, "Include hidden files")
            self.assertTrue(s.run(f"return {button_named('Compare Folders')}.disabled"))
            self.assertIsNone(s.run(f"return {VERDICT} ?? null"))


if __name__ == "__main__":
    main()

"""End-to-end tests of the Duplicates page's files view in the real window under Xvfb: the group
list and its facets, selection by rule and by hand, keepers, the review and deletion.

    files_view_test.py --binary PATH --artefacts DIR [unittest names...]

The fixture F holds three copies of one file and two copies of each of two others, in different
subfolders, the oldest copy of each known by its time."""

import json
import os

from delete_test import listing, trashed
from duplicates_test import (button_named, click, js, open_page, rescan_tip, store_settings,
                             wait_text, wait_toast, write)
from harness import App, AppTestCase, artefact, main

# (relative path, content, age in days): the oldest copy of each content is the one kept.
COPIES = [
    ("a/one.bin", b"1" * 8192, 30), ("b/one.bin", b"1" * 8192, 20), ("c/one.bin", b"1" * 8192, 10),
    ("a/two.bin", b"2" * 6144, 30), ("b/two.bin", b"2" * 6144, 10),
    ("b/three.bin", b"3" * 4096, 30), ("c/three.bin", b"3" * 4096, 10),
]
NEWER = ["b/one.bin", "c/one.bin", "b/two.bin", "c/three.bin"]
NOW = 1_760_000_000

GROUP_NAMES = "return [...document.querySelectorAll('.group-rows .row .name')].map((n) => n.textContent.trim())"
DESCRIPTION = "return document.querySelector('.list-top .description')?.textContent"
DIALOG_TITLE = "return document.querySelector('[role=dialog] h2')?.textContent"


def copy_box(path):
    return f"document.querySelector('input[aria-label={js('Delete ' + path)}]')"


class FilesViewTest(AppTestCase):
    def setUp(self):
        super().setUp()
        self.f = os.path.join(self.home, "F")
        for rel, content, days in COPIES:
            path = os.path.join(self.f, rel)
            write(path, content)
            os.utime(path, (NOW - days * 86400, NOW - days * 86400))

    def scan(self, s):
        open_page(s, "/duplicates?path=" + self.f)
        click(s, "Scan for Duplicates")
        rescan_tip(s)
        s.wait_for("return document.querySelectorAll('.group-rows .row').length === 3", timeout=20)

    def move_to_trash(self, s, count, screenshot=None):
        click(s, "Review and Delete…")
        s.wait_for(f"return {button_named(f'Move {count} to Trash')}?.disabled === false", timeout=20)
        if screenshot:
            s.settle()
            s.screenshot(artefact(screenshot))
        click(s, f"Move {count} to Trash")

    def test_groups_and_facets(self):
        with App(self.home) as s:
            self.scan(s)
            self.assertEqual(s.run(GROUP_NAMES), ["one.bin", "two.bin", "three.bin"])
            tops = "return [...document.querySelectorAll('.tree button.name')].map((b) => b.title)"
            s.wait_for(tops.replace("return ", "return (", 1) + ").length === 3")
            self.assertEqual(sorted(s.run(tops)),
                             [f"Show only {self.f}/{d}" for d in ("a", "b", "c")])
            only_c = f"[...document.querySelectorAll('.tree button.name')].find((b) => b.title === {js('Show only ' + self.f + '/c')})"
            s.run(f"{only_c}.click(); return null")
            s.wait_for("return document.querySelectorAll('.group-rows .row').length === 2")
            self.assertIn("in ~/F/c", s.run(DESCRIPTION))
            s.run(f"{only_c}.click(); return null")
            s.wait_for("return document.querySelectorAll('.group-rows .row').length === 3")
            self.assertNotIn("in ~/F", s.run(DESCRIPTION))
            click(s, "Name")
            name_row = ("[...document.querySelectorAll('.facets ul button')]"
                        ".find((b) => b.querySelector('[title]')?.title === 'two.bin')")
            s.wait_for(f"return !!{name_row}")
            s.run(f"{name_row}.click(); return null")
            s.wait_for("return document.querySelectorAll('.group-rows .row').length === 1")
            self.assertIn("named two.bin", s.run(DESCRIPTION))
            s.run(f"{name_row}.click(); return null")
            s.wait_for("return document.querySelectorAll('.group-rows .row').length === 3")

    def test_select_all_and_move_to_the_trash(self):
        before = listing(self.f)
        with App(self.home) as s:
            self.scan(s)
            click(s, "Select All Duplicates")
            s.wait_for("return document.querySelector('.footer-bar').textContent.includes('4 copies')",
                       timeout=20)
            s.settle()
            s.screenshot(artefact("files-view-selection.png"))
            click(s, "Review and Delete…")
            s.wait_for(DIALOG_TITLE.replace("return ", "return (", 1) + ") === 'Move 4 files to the Trash'",
                       timeout=20)
            s.wait_for("return document.querySelector('[role=dialog]').textContent.includes('LOCATIONS')")
            self.move_to_trash(s, 4, "files-view-review.png")
            s.wait_for("return [...document.querySelectorAll('#toasts .message')]"
                       ".some((m) => m.textContent.startsWith('Moved 4 files to the Trash, freeing '))",
                       timeout=30)
            wait_text(s, "4 deleted", timeout=20)
            wait_text(s, "No duplicate groups match the filters.", timeout=20)
        gone = sorted(os.path.join(self.f, rel) for rel in NEWER)
        items = trashed(os.path.join(self.home, "data", "Trash"))
        self.assertEqual(sorted(items), gone)
        # The files left are untouched (their folders' times change with the removals).
        after = listing(self.f)
        self.assertEqual(sorted(set(before) - set(after)), sorted(NEWER))
        for rel in after:
            if before[rel][3] is not None:
                self.assertEqual(after[rel], before[rel], rel)

    def test_a_chosen_keeper_and_a_preferred_folder(self):
        with App(self.home) as s:
            self.scan(s)
            # The group of one.bin is shown first; keep its copy in c instead of the oldest.
            keep_c = ("[...document.querySelectorAll('.copies li')].find((li) => li.querySelector("
                      f"'.label').title === {js(self.f + '/c/one.bin')}).querySelector('button[title=\"Keep this copy instead\"]')")
            s.wait_for(f"return !!{keep_c}")
            s.run(f"{keep_c}.click(); return null")
            wait_text(s, "KEEP · CHOSEN", timeout=20)
            click(s, "Select All Duplicates")
            self.move_to_trash(s, 4)
            wait_text(s, "4 deleted", timeout=30)
        self.assertTrue(os.path.exists(os.path.join(self.f, "c/one.bin")))
        self.assertFalse(os.path.exists(os.path.join(self.f, "a/one.bin")))

    def test_preferred_folder_from_the_settings(self):
        with App(self.home) as s:
            store_settings(s, {"settingsVersion": 2, "keepPrefer": [os.path.join(self.f, "c")],
                               "keepAvoid": []})
            self.scan(s)
            wait_text(s, "the copy in ~/F/c")
            click(s, "Change Rules…")
            s.wait_for(DIALOG_TITLE.replace("return ", "return (", 1) + ") === 'Keep Rules'")
            s.settle()
            s.screenshot(artefact("files-view-keep-rules.png"))
            click(s, "Done")
            s.wait_for("return !document.querySelector('[role=dialog]')")
            click(s, "Select All Duplicates")
            self.move_to_trash(s, 4)
            wait_text(s, "4 deleted", timeout=30)
        left = sorted(os.path.relpath(os.path.join(d, n), self.f)
                      for d, _, names in os.walk(self.f) for n in names)
        self.assertEqual(left, ["a/two.bin", "c/one.bin", "c/three.bin"])

    def delete_permanently(self, s, path):
        s.wait_for(f"return !!{copy_box(path)}", timeout=20)
        s.run(f"{copy_box(path)}.click(); return null")
        click(s, "Review and Delete…")
        s.run("[...document.querySelectorAll('[role=dialog] label')].find((l) => "
              "l.textContent.includes('Delete permanently instead')).querySelector('input').click();"
              "return null")
        s.wait_for(DIALOG_TITLE.replace("return ", "return (", 1) + ") === 'Delete 1 file permanently'")
        click(s, "Delete 1 Permanently")

    def test_permanent_deletion_skips_a_changed_copy(self):
        trash = os.path.join(self.home, "data", "Trash")
        with App(self.home) as s:
            self.scan(s)
            # two.bin's group is shown once its row is chosen.
            s.run("[...document.querySelectorAll('.group-rows .row')][1].click(); return null")
            first = os.path.join(self.f, "b/two.bin")
            self.delete_permanently(s, first)
            s.wait_for("return [...document.querySelectorAll('#toasts .message')]"
                       ".some((m) => m.textContent.startsWith('Deleted 1 file, freeing '))", timeout=30)
            self.assertFalse(os.path.lexists(first))
            self.assertEqual(trashed(trash), {})
            # Same size and time, other content: the re-check must refuse it.
            changed = os.path.join(self.f, "c/three.bin")
            info = os.stat(changed)
            with open(changed, "wb") as f:
                f.write(b"4" * 4096)
            os.utime(changed, ns=(info.st_atime_ns, info.st_mtime_ns))
            s.run("[...document.querySelectorAll('.group-rows .row')]"
                  ".find((r) => r.textContent.includes('three.bin')).click(); return null")
            self.delete_permanently(s, changed)
            s.wait_for("return [...document.querySelectorAll('#toasts .message')].some((m) => "
                       "m.textContent.endsWith('Skipped 1: changed since the scan, or no copy would "
                       "have been left.'))", timeout=30)
            self.assertTrue(os.path.exists(changed))

    def test_protect_from_the_review(self):
        with App(self.home) as s:
            self.scan(s)
            click(s, "Select All Duplicates")
            click(s, "Review and Delete…")
            s.wait_for(f"return {button_named('Move 4 to Trash')}?.disabled === false", timeout=20)
            folder = os.path.join(self.f, "b")
            protect = ("[...document.querySelectorAll('[role=dialog] li')].find((li) => "
                       f"li.querySelector('[title]')?.title === {js(folder)})?.querySelector('button')")
            s.wait_for(f"return !!{protect}")
            s.run(f"{protect}.click(); return null")
            wait_toast(s, "Protected ~/F/b. Nothing in it will be deleted.", timeout=20)
            confirm = ("[...document.querySelectorAll('[role=dialog] .footer button')].at(-1)")
            s.wait_for(f"return {confirm}.disabled === false", timeout=20)
            s.settle()
            s.screenshot(artefact("files-view-protected.png"))
            # The copies in b are no longer counted (which groups lose their copies is the engine's
            # choice under the rules).
            label = s.run(f"return {confirm}.textContent.trim()")
            self.assertRegex(label, r"^Move [0-3] to Trash$")
            stored = json.loads(s.run("return localStorage.getItem('morvast-settings')"))
            self.assertEqual(stored["protectedFolders"], [folder])
            answer = s.invoke("protected_locations")
            self.assertIn(folder, answer["ok"]["user"], answer)


if __name__ == "__main__":
    main()

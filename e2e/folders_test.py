"""End-to-end tests of the Duplicates page's folders view in the real window: a scan with folder
analysis, identical folders and an overlapping pair, and their deletion to the Trash or for good.

    folders_test.py --binary PATH --artefacts DIR [unittest names...]

The fixture F holds two identical folders p1 and p2, and a folder q whose two files also lie in a
folder r that holds one more. Beside F lies a copy of p1 that is not scanned."""

import json
import os
import time
from urllib.parse import quote

from delete_test import listing, trashed, write
from harness import KEEP_ALIVE, ORIGIN, App, AppTestCase, artefact, main
from webdriver import give_up_at

BLOCK = 65536
FILES = {
    "p1/a": b"a", "p1/b": b"b", "p2/a": b"a", "p2/b": b"b",
    "q/x": b"x", "q/y": b"y", "r/x": b"x", "r/y": b"y", "r/z": b"z",
}

# Finds the element whose trimmed text is arguments[1] among those matching arguments[0].
BY_TEXT = ("return [...document.querySelectorAll(arguments[0])]"
           ".find((e) => e.textContent.trim() === arguments[1]) || null")
TOASTS = "return [...document.querySelectorAll('#toasts .toast')].map((t) => t.textContent.trim())"


class FoldersTest(AppTestCase):
    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.home, "work")
        self.fixture = os.path.join(self.work, "F")
        for rel, byte in FILES.items():
            write(os.path.join(self.fixture, rel), byte * BLOCK)
        write(os.path.join(self.work, "beside", "p1", "a"), b"a" * BLOCK)
        self.before = listing(self.work)
        self.trash = os.path.join(self.home, "data", "Trash")

    def path(self, rel):
        return os.path.join(self.fixture, rel)

    # Driving the page as a user would: real clicks on what the page shows.

    def click_text(self, s, css, text, timeout=30):
        """A real click on the element matching `css` whose text is `text`, once it shows."""
        deadline = give_up_at(timeout)
        while not (element := s.run(BY_TEXT, css, text)):
            if time.monotonic() > deadline:
                self.fail(f"no {css} reading {text!r}")
            time.sleep(0.05)
        s.call("POST", f"/element/{list(element.values())[0]}/click", {})

    def wait_text(self, s, text, timeout=30):
        s.wait_for(f"return document.body.innerText.includes({json.dumps(text)})", timeout=timeout)

    def toasts(self, s):
        return s.run(TOASTS)

    def start_scan(self, s, top):
        """Opens the page on `top` and starts a scan with folder analysis."""
        s.run(KEEP_ALIVE)
        # Smaller folders are hidden by default; the settings are read when the document loads.
        s.invoke("settings_change", {"set": {"folderMinBytes": 0}, "add": {}, "remove": {}})
        s.navigate(f"{ORIGIN}/duplicates?path={quote(top, safe='')}")
        s.run(KEEP_ALIVE)
        self.click_text(s, "label.check .label", "Find duplicate folders")
        self.click_text(s, "button", "Scan for Duplicates")

    def scan(self, s):
        """Opens the page on F with folder analysis and waits for the folders view."""
        self.start_scan(s, self.fixture)
        s.wait_for("return [...document.querySelectorAll('[role=tab]')]"
                   ".some((t) => t.textContent.trim() === 'Identical 1')", timeout=60)
        self.assertTrue(s.run(BY_TEXT, "[role=tab]", "Overlapping 1"))
        s.wait_for("return document.querySelectorAll('.rows .row').length === 1")
        s.settle()

    def select_set(self, s):
        """Ticks the set's box; answers (selected folder, kept folder)."""
        s.click(".rows .row input[type=checkbox]")
        s.wait_for("return !!document.querySelector('.detail .keep-label')")
        kept = s.run("return document.querySelector('.detail li.keep .label').title")
        selected = s.run("return [...document.querySelectorAll('.detail li.selected .label')]"
                         ".map((l) => l.title)")
        self.assertEqual(len(selected), 1, selected)
        self.assertEqual({kept, selected[0]}, {self.path("p1"), self.path("p2")})
        return selected[0], kept

    def dismiss_toasts(self, s):
        """The toasts stand over the footer's buttons; a user closes them first."""
        while s.run("return document.querySelectorAll('#toasts .dismiss').length"):
            s.click("#toasts .dismiss")
        s.settle()

    def review_and_confirm(self, s, permanent, count_label):
        self.dismiss_toasts(s)
        self.click_text(s, "footer button", "Review and Delete…")
        s.wait_for("return !!document.querySelector('[role=dialog]')")
        if permanent:
            self.click_text(s, "[role=dialog] label", "Delete permanently instead")
        self.click_text(s, "[role=dialog] button", count_label)

    def assert_nothing_outside_changed(self):
        after = listing(self.work)
        changed = {p for p in self.before.keys() | after.keys() if self.before.get(p) != after.get(p)}
        self.assertEqual({p for p in changed if p != "F" and not p.startswith("F" + os.sep)}, set())

    def test_trash_one_of_two_identical_folders(self):
        with App(self.home) as s:
            self.scan(s)
            s.screenshot(artefact("folders_identical.png"))
            selected, kept = self.select_set(s)
            self.click_text(s, "footer button", "Review and Delete…")
            s.wait_for("return !!document.querySelector('[role=dialog]')")
            title = s.run("return document.querySelector('[role=dialog] h2').textContent.trim()")
            self.assertEqual(title, "Move 1 folder to the Trash")
            s.settle()
            s.screenshot(artefact("folders_review.png"))
            self.click_text(s, "[role=dialog] button", "Move 1 to Trash")
            s.wait_for("return [...document.querySelectorAll('#toasts .toast')]"
                       ".some((t) => t.textContent.includes('Moved 1 folder to the Trash, freeing '))",
                       timeout=30)

            self.click_text(s, "[role=tab]", "Overlapping 1")
            self.wait_text(s, "A ⊂ B")
            s.settle()
            s.screenshot(artefact("folders_overlapping.png"))
            self.click_text(s, ".detail a", "Compare")
            s.wait_for("return !!document.querySelector('[aria-label=\"Verdict: Differs\"]')", timeout=30)
            counts = s.run("return Object.fromEntries([...document.querySelectorAll('.count')].map((c) =>"
                           " [c.querySelector('.count-label').textContent.trim(),"
                           " c.querySelector('.count-value').textContent.trim()]))")
            self.assertEqual(counts.get("Only in B"), "1", counts)
            self.assertEqual(counts.get("Only in A"), "0", counts)
            s.settle()
            s.screenshot(artefact("folders_compare.png"))

        self.assertFalse(os.path.lexists(selected))
        for name in ("a", "b"):
            with open(os.path.join(kept, name), "rb") as f:
                self.assertEqual(f.read(), name.encode() * BLOCK)
        self.assertEqual(sorted(trashed(self.trash)), [selected])
        self.assert_nothing_outside_changed()

    def test_delete_permanently(self):
        with App(self.home) as s:
            self.scan(s)
            selected, kept = self.select_set(s)
            self.review_and_confirm(s, True, "Delete 1 Permanently")
            s.wait_for("return [...document.querySelectorAll('#toasts .toast')]"
                       ".some((t) => t.textContent.includes('Deleted 1 folder, freeing '))", timeout=30)
        self.assertFalse(os.path.lexists(selected))
        self.assertTrue(os.path.isfile(os.path.join(kept, "a")))
        self.assertEqual(trashed(self.trash), {})
        self.assert_nothing_outside_changed()

    def test_a_changed_folder_is_refused_and_a_contained_one_deleted_permanently(self):
        with App(self.home) as s:
            self.scan(s)
            selected, kept = self.select_set(s)
            # Same size and time as at the scan, other content.
            changed = os.path.join(selected, "a")
            info = os.stat(changed)
            with open(changed, "r+b") as f:
                f.write(b"c")
            os.utime(changed, ns=(info.st_atime_ns, info.st_mtime_ns))
            self.review_and_confirm(s, True, "Delete 1 Permanently")
            s.wait_for("return [...document.querySelectorAll('#toasts .toast')]"
                       ".some((t) => t.textContent.includes('Skipped 1: changed since the scan, or no "
                       "copy would have been left.'))", timeout=30)
            s.wait_for("return [...document.querySelectorAll('#toasts .toast')].some((t) => "
                       f"t.textContent.includes('Could not delete 1 folder. ' + {json.dumps(selected)}))")
            self.assertTrue(os.path.isdir(selected))

            # q holds nothing r lacks; that r holds one more file does not keep q.
            self.click_text(s, "[role=tab]", "Overlapping 1")
            self.wait_text(s, "A HAS NOTHING UNIQUE")
            self.click_text(s, ".detail label", "Select to move to Trash")
            self.review_and_confirm(s, True, "Delete 1 Permanently")
            s.wait_for("return [...document.querySelectorAll('#toasts .toast')]"
                       ".some((t) => t.textContent.includes('Deleted 1 folder, freeing '))", timeout=30)
        self.assertFalse(os.path.lexists(self.path("q")))
        for name in ("x", "y", "z"):
            with open(self.path(os.path.join("r", name)), "rb") as f:
                self.assertEqual(f.read(), name.encode() * BLOCK)
        self.assertEqual(trashed(self.trash), {})
        self.assert_nothing_outside_changed()

    def test_a_file_written_while_a_folder_is_emptied_stays(self):
        # Backup/2024 holds nothing Videos/2024 lacks; each parent holds a file of its own, so
        # that the pair is the years' folders, not their parents.
        top = os.path.join(self.work, "G")
        backup, videos = os.path.join(top, "Backup", "2024"), os.path.join(top, "Videos", "2024")
        clips = {f"clip-{n}.mp4": str(n).encode() * BLOCK for n in (1, 2, 3)}
        for name, content in clips.items():
            write(os.path.join(backup, name), content)
            write(os.path.join(videos, name), content)
        write(os.path.join(videos, "clip-4.mp4"), b"4" * BLOCK)
        write(os.path.join(top, "Backup", "notes.txt"), b"n" * BLOCK)
        write(os.path.join(top, "Videos", "2023", "old.mp4"), b"o" * BLOCK)
        before = listing(top)
        new = os.path.join(backup, "new-clip.mp4")

        with App(self.home, env={"MV_TEST_WRITE_WHILE_EMPTYING": new}) as s:
            self.start_scan(s, top)
            self.click_text(s, "[role=tab]", "Overlapping 2", timeout=120)
            self.click_text(s, "label", "Hide partial overlaps")
            s.wait_for("return document.querySelectorAll('.rows .row').length === 1")
            s.wait_for("return document.querySelector('.detail [aria-label=\"Folder A\"] strong')"
                       f"?.title === {json.dumps(backup)}")
            self.wait_text(s, "A HAS NOTHING UNIQUE")
            self.click_text(s, ".detail label", "Select to move to Trash")
            self.review_and_confirm(s, True, "Delete 1 Permanently")
            size = "192.00 KB"  # the three clips that went
            s.wait_for("return [...document.querySelectorAll('#toasts .toast')].some((t) => "
                       "t.textContent.includes("
                       f"{json.dumps(f'Freed {size} from folders deleted only in part.')}))",
                       timeout=120)
            reason = (f"Could not delete 1 folder. {backup}: no longer identical to a surviving copy "
                      "(or it differs in files the scan ignored, such as dependency folders). "
                      "Use the Trash instead. 3 of its 3 items were removed; what is new or changed "
                      "since the comparison stays.")
            s.wait_for("return [...document.querySelectorAll('#toasts .toast')]"
                       f".some((t) => t.textContent.trim() === {json.dumps(reason)})")
            toasts = self.toasts(s)
            self.assertFalse(any(t.startswith("Deleted ") for t in toasts), toasts)
            # The page took in what went: the count of removed paths shows, and the lists,
            # loaded again, no longer hold the pair, whose A folder stays but lost files.
            s.wait_for("return document.querySelector('.deleted')?.textContent.trim() === "
                       "'3 deleted'")
            self.click_text(s, "[role=tab]", "Overlapping 0")
            self.wait_text(s, "No overlapping folders match the filters.")
            s.settle()
            s.screenshot(artefact("folders_deleted_in_part.png"))

        with open(new, "rb") as f:
            self.assertEqual(f.read(), b"new\n")
        self.assertEqual(os.listdir(backup), ["new-clip.mp4"])
        after = listing(top)
        changed = {p for p in before.keys() | after.keys() if before.get(p) != after.get(p)}
        gone = {os.path.join("Backup", "2024", name) for name in clips}
        self.assertEqual(changed, gone | {os.path.join("Backup", "2024"),
                                          os.path.join("Backup", "2024", "new-clip.mp4")})
        self.assertEqual(trashed(self.trash), {})

    def test_the_trash_refuses_a_folder_whose_kept_copy_was_edited(self):
        # A photo edited and saved in the kept folder leaves its original only in the other one.
        top = os.path.join(self.work, "H")
        photos = {f"IMG_{n}.jpg": str(n).encode() * BLOCK for n in (1, 2, 3)}
        for folder in ("Pictures", os.path.join("Backup", "Pictures")):
            for name, content in photos.items():
                write(os.path.join(top, folder, "2021", name), content)

        with App(self.home) as s:
            self.start_scan(s, top)
            self.click_text(s, "[role=tab]", "Identical 1", timeout=120)
            s.wait_for("return document.querySelectorAll('.rows .row').length === 1")
            s.click(".rows .row input[type=checkbox]")
            s.wait_for("return !!document.querySelector('.detail .keep-label')")
            kept = s.run("return document.querySelector('.detail li.keep .label').title")
            selected = s.run("return document.querySelector('.detail li.selected .label').title")
            self.assertEqual({kept, selected}, {os.path.join(top, "Pictures"),
                                                os.path.join(top, "Backup", "Pictures")})
            edited = os.path.join(kept, "2021", "IMG_3.jpg")
            # Same size, other content, saved a little later.
            info = os.stat(edited)
            with open(edited, "r+b") as f:
                f.write(b"e" * 1024)
            os.utime(edited, ns=(info.st_atime_ns, info.st_mtime_ns + 120 * 10**9))
            before = listing(top)

            self.review_and_confirm(s, False, "Move 1 to Trash")
            reason = (f"Could not move 1 folder to the Trash. {selected}: "
                      f"its surviving copy of {os.path.relpath(edited, kept)} changed since the "
                      "scan; rescan to compare the folders again")
            s.wait_for("return [...document.querySelectorAll('#toasts .toast')].some((t) => "
                       "t.textContent.includes('Could not move') || t.textContent.includes('Moved '))",
                       timeout=60)
            s.settle()
            s.screenshot(artefact("folders_kept_copy_edited.png"))
            toasts = self.toasts(s)
            self.assertIn(reason, toasts)
            self.assertFalse(any(t.startswith("Moved ") for t in toasts), toasts)

        after = listing(top)
        changed = {p for p in before.keys() | after.keys() if before.get(p) != after.get(p)}
        self.assertEqual(changed, set())
        self.assertEqual(trashed(self.trash), {})

    def test_a_folder_whose_copies_went_is_no_longer_offered(self):
        # Two identical folders; the files view keeps the older copy of each file, a's.
        top = os.path.join(self.work, "cross3")
        a, b = os.path.join(top, "a"), os.path.join(top, "b")
        for n in range(4):
            for folder, days in ((a, 30), (b, 10)):
                path = os.path.join(folder, f"f{n}.bin")
                write(path, str(n).encode() * BLOCK)
                os.utime(path, (1_760_000_000 - days * 86400,) * 2)
        before = listing(self.work)
        bytes_each = 4 * BLOCK

        with App(self.home) as s:
            self.start_scan(s, top)
            self.click_text(s, "[role=tab]", "Identical 1", timeout=120)
            self.wait_text(s, "2 identical copies · 4 files · 256.00 KB each")

            self.click_text(s, "[role=tab]", "Files 4")
            self.click_text(s, "footer button", "Select All Duplicates")
            s.wait_for("return document.querySelector('.footer-bar').textContent.includes('4 copies')")
            self.review_and_confirm(s, True, "Delete 4 Permanently")
            s.wait_for("return [...document.querySelectorAll('#toasts .toast')].some((t) => "
                       "t.textContent.includes('Deleted 4 files, freeing 256.00 KB.'))", timeout=60)
            self.assertEqual(os.listdir(b), [])
            s.wait_for("return document.querySelector('.deleted')?.textContent.trim() === "
                       "'4 deleted'")

            # b holds none of its files now: a has no copy left, in either list.
            self.click_text(s, "[role=tab]", "Folders 1")
            self.click_text(s, "[role=tab]", "Identical 0")
            self.wait_text(s, "No identical folders match the filters.")
            self.click_text(s, "[role=tab]", "Overlapping 0")
            self.wait_text(s, "No overlapping folders match the filters.")
            self.assertFalse(s.run("return !!document.querySelector('.detail input')"))
            s.settle()
            s.screenshot(artefact("folders_copies_gone.png"))

            # What the view sent for a while it still listed the set: refused in both modes.
            reason = "its surviving copies were deleted since the scan; rescan to see them"
            item = [{"path": a, "keepers": [b], "bytes": bytes_each}]
            for command in ("trash_folders", "delete_folders_permanently"):
                report = s.invoke(command, {"items": item}).get("ok") or {}
                self.assertEqual((report.get("deleted"), report.get("skipped_changed"),
                                  report.get("failed")), (0, 1, [[a, reason]]), (command, report))

        # Only b's files went; a stands with every file as it was.
        after = listing(self.work)
        changed = {p for p in before.keys() | after.keys() if before.get(p) != after.get(p)}
        b_rel = os.path.relpath(b, self.work)
        self.assertEqual(changed, {b_rel} | {os.path.join(b_rel, f"f{n}.bin") for n in range(4)})
        self.assertEqual(trashed(self.trash), {})


if __name__ == "__main__":
    main()

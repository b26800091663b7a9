"""End-to-end test of deleting duplicates to the Trash through the real window.

    delete_test.py --binary PATH --artefacts DIR [unittest names...]

The program runs with HOME and the XDG folders in the test's temporary folder (harness.App), so
its Trash is the one under that folder's data home, on the same file system as the fixture."""

import json
import os
import shutil
from datetime import datetime
from urllib.parse import quote

from duplicates_test import button_named, click, open_page, rescan_tip
from harness import KEEP_ALIVE, App, AppTestCase, artefact, listing, main, trashed
from settings_test import go

CONTENT = b"x" * 65536
COPIES = ["a/f", "b/f", "c"]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class DeleteTest(AppTestCase):
    def test_delete_duplicates_to_the_trash(self):
        # The fixture lies beside a folder holding the same content, which was not scanned.
        work = os.path.join(self.home, "work")
        fixture = os.path.join(work, "fixture")
        for copy in COPIES:
            write(os.path.join(fixture, copy), CONTENT)
        write(os.path.join(fixture, "u"), b"unique")
        write(os.path.join(work, "beside", "f"), CONTENT)
        before = listing(work)

        with App(self.home) as s:
            s.run(KEEP_ALIVE)
            # Its Trash is the one below the temporary folder, never the user's.
            data_home = os.path.join(self.home, "data")
            self.assertEqual(s.invoke("test_environment", {"name": "XDG_DATA_HOME"}),
                             {"ok": data_home})
            # The removal guard is armed: a delete outside the temporary folder aborts.
            self.assertEqual(s.invoke("test_environment", {"name": "MV_TEST_SANDBOX"}),
                             {"ok": self.home})
            scan = s.invoke("start_scan", {"options": {
                "paths": [fixture], "min_size": 1, "max_size": 0, "include_hidden": False,
                "threads": 0}})
            self.assertEqual(scan.get("ok", {}).get("status"), "completed", scan)
            report = s.invoke("delete_duplicates",
                              {"selection": {"filters": {}}, "extra": [], "useTrash": True})
            self.assertEqual(report.get("ok", {}).get("deleted"), 2, report)
            status = s.invoke("removed_status")
            self.assertEqual(status.get("ok", {}).get("count"), 2, status)

        after = listing(work)
        changed = {p for p in before.keys() | after.keys() if before.get(p) != after.get(p)}
        inside = os.path.relpath(fixture, work)
        self.assertEqual({p for p in changed if p != inside and not p.startswith(inside + os.sep)},
                         set())
        gone = [os.path.join(fixture, c) for c in COPIES
                if not os.path.lexists(os.path.join(fixture, c))]
        self.assertEqual(len(gone), 2, gone)
        self.assertTrue(os.path.exists(os.path.join(fixture, "u")))

        items = trashed(os.path.join(data_home, "Trash"))
        self.assertEqual(sorted(items), sorted(gone))
        for path in gone:
            content_file, fields = items[path]
            with open(content_file, "rb") as f:
                self.assertEqual(f.read(), CONTENT, path)
            self.assertTrue(fields.get("DeletionDate"), path)

    def test_a_copy_shown_as_kept_is_not_deleted(self):
        fixture = os.path.realpath(os.path.join(self.home, "F"))
        copies = [os.path.join(fixture, d, "x.bin") for d in ("a", "b", "c")]
        for path in copies:
            write(path, CONTENT)

        def run(script, *args):
            return s.run(script, *args)

        def wait(script, *args, timeout=30):
            s.wait_for("return (() => {" + script + "})()" if not args else
                       "return ((...a) => {" + script + "})(..." + json.dumps(list(args)) + ")",
                       timeout)

        row = ("const row = (p) => [...document.querySelectorAll('.copies li')]"
               ".find((li) => li.querySelector('.label')?.title === p);")
        button = ("const button = (t) => [...document.querySelectorAll('button')]"
                  ".find((b) => b.textContent.trim() === t);")
        footer = "document.querySelector('.footer-bar').textContent.replace(/\\s+/g, ' ').trim()"

        with App(self.home) as s:
            s.run(KEEP_ALIVE)
            go(s, "/duplicates?path=" + fixture)
            wait(button + "const b = button('Scan for Duplicates'); return !!b && !b.disabled")
            run(button + "button('Scan for Duplicates').click(); return null")
            wait("return !!document.querySelector('.copies li') || "
                 "!!document.querySelector('[role=tab]')", timeout=60)
            run("[...document.querySelectorAll('[role=tab]')]"
                ".find((t) => t.textContent.startsWith('Files'))?.click(); return null")
            wait("return document.querySelectorAll('.copies li').length === 3")
            # The copy the keep rules keep, and the other two.
            kept = run("return [...document.querySelectorAll('.copies li.keeper .label')]"
                       ".map((l) => l.title)")
            self.assertEqual(len(kept), 1, kept)
            a = kept[0]
            b, c = [p for p in copies if p != a]

            # Keep on b, so that a can be ticked; tick a and c; then back to the keep rules.
            run(row + "row(arguments[0]).querySelector('button[title=\"Keep this copy instead\"]')"
                ".click(); return null", b)
            wait(row + "return row(a[0])?.textContent.includes('KEEP · CHOSEN')", b)
            wait(row + "return !!row(a[0])?.querySelector('input[type=checkbox]')", a)
            for path in (a, c):
                run(row + "row(arguments[0]).querySelector('input[type=checkbox]').click();"
                    "return null", path)
            wait("return " + footer + ".startsWith('2 copies')")
            run(button + "button('Use Keep Rules').click(); return null")
            wait(row + "return row(a[0])?.classList.contains('keeper')", a)
            self.assertIn("KEEP", run(row + "return row(arguments[0]).textContent", a))
            wait("return " + footer + ".startsWith('1 copy ·')")
            s.settle()
            s.screenshot(artefact("duplicates-kept-copy-untouched.png"))

            run(button + "button('Review and Delete…').click(); return null")
            wait("return !!document.querySelector('[role=dialog]')")
            self.assertIn("Plus 1 copy ticked by hand.",
                          run("return document.querySelector('[role=dialog]').textContent"))
            wait(button + "const b = button('Move 1 to Trash'); return !!b && !b.disabled")
            run(button + "button('Move 1 to Trash').click(); return null")
            wait("return [...document.querySelectorAll('#toasts .message')]"
                 ".some((m) => m.textContent.startsWith('Moved 1 file to the Trash'))")

        self.assertTrue(os.path.exists(a), "the copy shown as KEEP is still on disk")
        self.assertTrue(os.path.exists(b))
        self.assertFalse(os.path.lexists(c))
        self.assertEqual(sorted(trashed(os.path.join(self.home, "data", "Trash"))), [c])

    def test_a_copy_in_the_trash_is_never_the_one_kept(self):
        # A home with its default Trash (no XDG_DATA_HOME), holding the oldest copy.
        user = os.path.join(self.home, "user")
        trash = os.path.join(user, ".local", "share", "Trash")
        report = b"%PDF report " * 4096
        copies = {os.path.join(user, "Documents", "report.pdf"): 2020,
                  os.path.join(user, "Downloads", "report.pdf"): 2021,
                  os.path.join(trash, "files", "report.pdf"): 2019}
        for path, year in copies.items():
            write(path, report)
            stamp = int(datetime(year, 3, 1).timestamp())
            os.utime(path, (stamp, stamp))
        info = os.path.join(trash, "info", "report.pdf.trashinfo")
        info_text = ("[Trash Info]\nPath=" + quote(os.path.join(user, "Documents", "report.pdf")) +
                     "\nDeletionDate=2019-03-01T10:00:00\n")
        write(info, info_text.encode())

        with App(self.home, env={"HOME": user, "XDG_DATA_HOME": None}) as s:
            open_page(s, "/duplicates?path=" + user)
            click(s, "Scan for Duplicates")
            rescan_tip(s, timeout=60)
            click(s, "Select All Duplicates")
            click(s, "Review and Delete…")
            move = ("[...document.querySelectorAll('button')]"
                    ".find((b) => /^Move \\d+ to Trash$/.test(b.textContent.trim()))")
            s.wait_for(f"const b = {move}; return !!b && !b.disabled", timeout=20)
            s.run(f"{move}.click(); return null")
            s.wait_for("return [...document.querySelectorAll('#toasts .message')]"
                       ".some((m) => m.textContent.startsWith('Moved '))", timeout=30)

        outside = [p for p in copies if not p.startswith(trash + os.sep) and os.path.exists(p)]
        self.assertTrue(outside, "no copy is left outside the Trash")
        with open(os.path.join(trash, "files", "report.pdf"), "rb") as f:
            self.assertEqual(f.read(), report)
        with open(info, encoding="utf-8") as f:
            self.assertEqual(f.read(), info_text)

    def test_a_copy_in_a_cache_is_never_the_one_kept(self):
        # The home lies beside the harness's cache folder (XDG_CACHE_HOME), so that the cache's
        # film sorts before the one in Media and the time tie alone would keep it.
        user = os.path.join(self.home, "user")
        xdg_cache = os.path.join(self.home, "cache")

        def at(path, year):
            stamp = int(datetime(year, 3, 1).timestamp())
            os.utime(path, (stamp, stamp))

        film = os.path.join(user, "Media", "Films", "holiday.mkv")
        write(film, b"film " * 65536)
        at(film, 2021)
        cached_film = os.path.join(xdg_cache, "media-server", "holiday.mkv")
        os.makedirs(os.path.dirname(cached_film))
        shutil.copy2(film, cached_film)  # as cp -p makes it: the same bytes and time
        download = os.path.join(user, "Downloads", "setup.run")
        write(download, b"setup " * 65536)
        at(download, 2023)
        # A ".cache" folder of the home's own, which is not the XDG one; its copy is the older.
        cached_download = os.path.join(user, ".cache", "installers", "setup.run")
        write(cached_download, b"setup " * 65536)
        at(cached_download, 2022)
        older = os.path.join(user, "Documents", "letter.odt")
        newer = os.path.join(user, "Documents", "drafts", "letter.odt")
        for path, year in ((older, 2019), (newer, 2020)):
            write(path, b"letter " * 16384)
            at(path, year)
        kept = [film, download, older]
        gone = [cached_film, cached_download, newer]
        contents = {}
        for path in kept + gone:
            with open(path, "rb") as f:
                contents[path] = f.read()

        with App(self.home, env={"HOME": user}) as s:
            self.assertEqual(s.invoke("test_environment", {"name": "XDG_CACHE_HOME"}),
                             {"ok": xdg_cache})
            open_page(s, f"/duplicates?path={quote(user, safe='')}"
                         f"&path={quote(os.path.dirname(cached_film), safe='')}")
            click(s, "Scan for Duplicates")
            rescan_tip(s, timeout=60)
            s.wait_for("return document.querySelectorAll('.group-rows .row').length === 3",
                       timeout=60)
            # The avoided folders are the defaults for this home, and the caches come first.
            s.wait_for("return document.querySelector('.keep-rules .summary')?.textContent === "
                       "'the oldest copy outside caches, Downloads, Desktop, tmp'", timeout=60)
            click(s, "Select All Duplicates")
            s.wait_for("return document.querySelector('.footer-bar').textContent"
                       ".includes('3 copies')", timeout=60)
            s.settle()
            s.screenshot(artefact("duplicates-cache-copies-selected.png"))
            click(s, "Review and Delete…")
            s.wait_for(f"return {button_named('Move 3 to Trash')}?.disabled === false", timeout=60)
            self.assertIn("One copy of each file is kept.",
                          s.run("return document.querySelector('[role=dialog]').textContent"))
            s.settle()
            s.screenshot(artefact("duplicates-cache-copies-review.png"))
            click(s, "Move 3 to Trash")
            s.wait_for("return [...document.querySelectorAll('#toasts .message')]"
                       ".some((m) => m.textContent.startsWith('Moved 3 files to the Trash'))",
                       timeout=60)

        self.assertEqual(sorted(trashed(os.path.join(self.home, "data", "Trash"))), sorted(gone))
        for path in kept:
            with open(path, "rb") as f:
                self.assertEqual(f.read(), contents[path], path)


if __name__ == "__main__":
    main()

"""End-to-end tests of the Results page in the real window under Xvfb.

    results_test.py --binary PATH --artefacts DIR [unittest names...]

HOME, the XDG folders and the fixtures share the test's temporary folder (harness.App). The scans
are started through the command channel, as the Duplicates and Disk Space pages would start them;
the Results page only reads what they left. MV_TEST_HOLD_OPENDIR names a folder outside the
fixture: a duplicate scan of it stays in its first phase until it is cancelled."""

import json
import os
import time

from urllib.parse import quote

from duplicates_test import button_named, click, picked_folders, rescan_tip, write
from harness import KEEP_ALIVE, App, AppTestCase, artefact, main
from settings_test import go
from webdriver import give_up_at

HELD = "held"
STALE = "Too much changed to correct these results. Rescan to see the current state."

CARD = ("const c = document.querySelector(`section[aria-label=${JSON.stringify(arguments[0])}]`);"
        "return c ? c.innerText : null")
HISTORY = ("const c = document.querySelector('section[aria-label^=\"History of\"]');"
           "return c ? {value: c.querySelector('.card-value')?.textContent,"
           " chart: c.querySelector('[aria-label^=\"Disk used over time: \"]')"
           "?.getAttribute('aria-label'),"
           " text: c.innerText, grew: [...c.querySelectorAll('li [title]')].map((p) => p.textContent)}"
           " : null")
READOUTS = ("return [...document.querySelectorAll('.results-page [role=group]')]"
            ".map((g) => g.getAttribute('aria-label'))")
LOADED = ("return !!document.querySelector('.results-page') &&"
          " !document.querySelector('.results-page .loading')")


def options(paths):
    return {"paths": paths, "min_size": 1, "max_size": 0, "include_hidden": False, "threads": 0}


def space_options(paths):
    return {"paths": paths, "min_size": 0, "max_size": 0, "include_hidden": True, "threads": 0}


def open_results(s):
    """Shows the Results page as a link does and waits until it has read the saved scans."""
    go(s, "/results")
    s.wait_for(LOADED, timeout=30)


def card(s, name):
    return s.run(CARD, name) or ""


def wait_scan(s, running, timeout=30):
    """Waits until the duplicate scan's progress says it runs (or, with False, that none does)."""
    deadline = give_up_at(timeout)
    while True:
        p = s.invoke("scan_progress").get("ok") or {}
        if (p.get("phase", 0) > 0 or p.get("files_found", 0) > 0) == running:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"the scan progress stayed {p}")
        time.sleep(0.1)


class ResultsTest(AppTestCase):
    def setUp(self):
        super().setUp()
        self.f = os.path.join(self.home, "F")
        write(os.path.join(self.f, "a", "same.bin"), b"s" * 4096)
        write(os.path.join(self.f, "b", "same.bin"), b"s" * 4096)
        write(os.path.join(self.f, "unique.txt"), b"only here")
        # Hidden, so only the disk-space scans see it: a cache folder's contents are suggestions.
        write(os.path.join(self.f, ".cache", "blob.bin"), b"c" * 8192)
        self.held = os.path.join(self.home, HELD)
        write(os.path.join(self.held, "inside.txt"), b"waits")
        self.env = {"MV_TEST_HOLD_OPENDIR": os.path.realpath(self.held)}

    def app(self):
        app = App(self.home, env=self.env)
        app.session.run(KEEP_ALIVE)
        return app

    def scan_all(self, s):
        """A duplicate scan of F, then two disk-space scans of F more than a second apart with a
        file added between them, each recorded in the history."""
        scan = s.invoke("start_scan", {"options": options([self.f])})
        self.assertEqual(scan.get("ok", {}).get("status"), "completed", scan)
        for i in range(2):
            if i:
                # The history tells scans apart by their time in whole seconds.
                time.sleep(1.2)
                # Large enough for the history to list the folder that holds it.
                write(os.path.join(self.f, "a", "added.bin"), b"n" * (2 << 20))
            scan = s.invoke("start_space_scan", {"options": space_options([self.f])})
            self.assertEqual(scan.get("ok", {}).get("status"), "completed", scan)
            self.assertIn("ok", s.invoke("space_history"))

    def assert_cards(self, s):
        duplicates = card(s, "Duplicates")
        line = next((l for l in duplicates.splitlines() if " duplicate files among " in l), "")
        self.assertRegex(line, r"^\d+ duplicate files among \d+ scanned \(.+\) in ~/F\.$")
        readouts = s.run(READOUTS)
        self.assertIn("Reclaim: 4.00 KB", readouts)
        self.assertIn("Groups: 1", readouts)
        self.assertTrue(any(r.startswith("Used: ") for r in readouts), readouts)
        self.assertTrue(any(r.startswith("Free: ") for r in readouts), readouts)
        space_card = card(s, "Disk Space")
        self.assertIn(" can usually be removed:", space_card)
        self.assertIn("Caches share", s.run(
            "return [...document.querySelectorAll('.results-page [role=meter]')]"
            ".map((m) => m.getAttribute('aria-label'))"))
        history = s.run(HISTORY)
        self.assertEqual(history["value"], "2 scans")
        self.assertTrue(history["chart"].endswith(" used now"), history)
        self.assertIn("Largest growth since ", history["text"])
        self.assertIn("~/F/a", history["grew"])

    def test_nothing_scanned_yet(self):
        with self.app() as s:
            open_results(s)
            self.assertIn("No duplicate scan yet.", card(s, "Duplicates"))
            self.assertIn("No disk-space scan yet.", card(s, "Disk Space"))
            self.assertIsNone(s.run(HISTORY))
            for name in ("Find Duplicates", "Open Disk Space"):
                self.assertTrue(s.run(f"return !!{button_named(name)}"), name)
            s.settle()
            s.screenshot(artefact("results-empty.png"))
            click(s, "Find Duplicates")
            s.wait_for(f"return !!{button_named('Scan for Duplicates')}", timeout=30)

    def test_saved_scans_after_a_restart_and_the_links(self):
        with self.app() as s:
            self.scan_all(s)
            open_results(s)
            self.assert_cards(s)
            s.settle()
            s.screenshot(artefact("results-cards.png"))
        with self.app() as s:
            open_results(s)
            self.assert_cards(s)
            click(s, "Scan These Folders Again")
            s.wait_for(f"return !!{button_named('Scan for Duplicates')}", timeout=30)
            self.assertEqual(picked_folders(s), [self.f])
            self.assertEqual(s.run("return location.pathname + location.search"),
                             "/duplicates?path=" + quote(self.f, safe=""))
            open_results(s)
            click(s, "Review in Duplicates")
            tip = rescan_tip(s)
            self.assertTrue(tip.startswith("~/F · results from "), tip)

    def test_a_running_duplicate_scan(self):
        with self.app() as s:
            self.scan_all(s)
            # The held scan answers only once cancelled: start it without waiting.
            s.run("window.__MORVAST__.invoke('start_scan', {options: arguments[0]})"
                  ".catch(() => {}); return null", options([self.held]))
            wait_scan(s, True)
            open_results(s)
            duplicates = card(s, "Duplicates")
            self.assertIn("A duplicate scan is running.", duplicates)
            self.assertNotIn("duplicate files among", duplicates)
            self.assertTrue(s.run(f"return !!{button_named('Open Duplicates')}"))
            self.assertTrue(any(r.startswith("Used: ") for r in s.run(READOUTS)))
            s.settle()
            s.screenshot(artefact("results-duplicate-scan-running.png"))
            self.assertEqual(s.invoke("cancel_scan"), {"ok": True})
            wait_scan(s, False)

    def test_results_past_the_journals_capacity_ask_for_a_rescan(self):
        with self.app() as s:
            scan = s.invoke("start_scan", {"options": options([self.f])})
            self.assertEqual(scan.get("ok", {}).get("status"), "completed", scan)
            report = s.invoke("delete_duplicates",
                              {"selection": {"filters": {}}, "extra": [], "useTrash": True})
            self.assertEqual(report.get("ok", {}).get("deleted"), 1, report)
        # The journal as a clean-up past its capacity leaves it: given up for good, no path kept.
        journal = os.path.join(self.home, "cache", "com.larchfieldworks.morvast", "scans",
                               "last.removed.json")
        with open(journal) as f:
            written = json.load(f)
        self.assertEqual(next(iter(written)), "overflowed")
        written = {k: v for k, v in written.items() if not k.startswith("pending")}
        with open(journal, "w") as f:
            json.dump(dict(written, overflowed=True, paths_b64=[]), f)

        with self.app() as s:
            open_results(s)
            self.assertEqual(s.invoke("removed_status"), {"ok": {"count": 0, "needs_rescan": True}})
            duplicates = card(s, "Duplicates")
            self.assertIn(STALE, duplicates)
            self.assertNotIn("deleted since the scan", duplicates)
            beside = s.run(f"return {button_named('Scan These Folders Again')}.parentElement.innerText")
            self.assertIn(STALE, beside)
            s.settle()
            s.screenshot(artefact("results-need-a-rescan.png"))

            click(s, "Review in Duplicates")
            bar = "document.querySelector('.findings-bar')?.innerText ?? ''"
            s.wait_for(f"return {bar}.includes({json.dumps(STALE)})", timeout=60)
            self.assertNotIn("deleted", s.run(f"return {bar}"))
            s.settle()
            s.screenshot(artefact("duplicates-need-a-rescan.png"))
            click(s, "Rescan")
            s.wait_for(f"return {button_named('Rescan')}?.title.includes(' · scanned ') ?? false",
                       timeout=60)
            self.assertNotIn(STALE, s.run(f"return {bar}"))
            self.assertEqual(s.invoke("removed_status"),
                             {"ok": {"count": 0, "needs_rescan": False}})

    def test_cleanup_tray_shows_on_the_results_page(self):
        with self.app() as s:
            self.scan_all(s)
            go(s, "/space")
            s.wait_for("return !!document.querySelector('.summary-card')", timeout=60)
            tab = "[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.includes('Breakdown'))"
            s.wait_for(f"return !!{tab}", timeout=30)
            s.run(f"{tab}.click(); return null")
            toggle = ("[...document.querySelectorAll('[aria-label^=\"Add \"][aria-label$=\" to the cleanup\"]')]"
                      ".find((b) => !b.disabled)")
            s.wait_for(f"return !!{toggle}", timeout=30)
            s.run(f"{toggle}.click(); return null")
            s.wait_for("return !!document.querySelector('[aria-label^=\"Remove \"][aria-label$=\" from the cleanup\"]')")
            # Through the top navigation, as the user goes there.
            s.click('nav[aria-label="Main"] a[href="/results"]')
            s.wait_for(LOADED, timeout=30)
            space = card(s, "Disk Space")
            self.assertRegex(space, r"1 item \(.+\) marked for cleanup and not yet moved to the Trash\.")
            self.assertTrue(s.run(f"return !!{button_named('Review Cleanup in Disk Space')}"))
            s.settle()
            s.screenshot(artefact("results-with-cleanup.png"))


if __name__ == "__main__":
    main()

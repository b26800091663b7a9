"""End-to-end tests of the Duplicates page's scan set-up, progress and results face in the real
window under Xvfb, at the window's 1000 by 700 size.

    duplicates_test.py --binary PATH --artefacts DIR [unittest names...]

HOME, the XDG folders and the fixtures share the test's temporary folder (harness.App)."""

import json
import os

from harness import KEEP_ALIVE, App, AppTestCase, artefact, main
from settings_test import go


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def js(value):
    return json.dumps(value)


def button_named(text):
    return ("[...document.querySelectorAll('button')]"
            f".find((b) => b.textContent.trim() === {js(text)})")


def click(s, text, timeout=30):
    """Waits for an enabled button that reads `text`, then clicks it as the user would."""
    s.wait_for(f"const b = {button_named(text)}; return !!b && !b.disabled", timeout)
    s.run(f"{button_named(text)}.click(); return null")


def wait_text(s, text, timeout=30):
    """Waits until the main area shows `text`."""
    s.wait_for(f"return document.getElementById('main').innerText.includes({js(text)})", timeout)


def toasts(s):
    return s.run("return [...document.querySelectorAll('#toasts .message')].map((m) => m.textContent)")


def wait_toast(s, text, timeout=30):
    s.wait_for("return [...document.querySelectorAll('#toasts .message')]"
               f".some((m) => m.textContent === {js(text)})", timeout)


def picked_folders(s):
    return s.run("return [...document.querySelectorAll('.folder-picker .path')]"
                 ".map((p) => p.textContent)")


def store_settings(s, settings):
    """Writes the settings record and reloads, since the pages read it when they are made."""
    s.invoke("settings_replace", {"record": settings})
    s.refresh()
    s.wait_for("return document.readyState === 'complete' && "
               "document.getElementById('app').childElementCount > 0")
    s.run(KEEP_ALIVE)


def open_page(s, path):
    s.run(KEEP_ALIVE)
    go(s, path)


def rescan_tip(s, timeout=30):
    s.wait_for(f"return !!{button_named('Rescan')}", timeout)
    return s.run(f"return {button_named('Rescan')}.title")


class DuplicatesTest(AppTestCase):
    def fixture(self, duplicates=True):
        """F in HOME: two copies of one file in different subfolders, and a unique file."""
        f = os.path.join(self.home, "F")
        write(os.path.join(f, "a", "same.bin"), b"s" * 4096)
        write(os.path.join(f, "b", "same.bin"), b"s" * 4096 if duplicates else b"t" * 4096)
        write(os.path.join(f, "unique.txt"), b"only here")
        return f

    def test_scan_from_the_address_then_new_scan(self):
        f = self.fixture()
        with App(self.home) as s:
            open_page(s, "/duplicates?path=" + f)
            s.wait_for(f"return {button_named('Scan for Duplicates')} !== undefined")
            self.assertEqual(picked_folders(s), [f])
            s.settle()
            s.screenshot(artefact("duplicates-form.png"))
            click(s, "Scan for Duplicates")
            tip = rescan_tip(s)
            self.assertTrue(tip.startswith("~/F · scanned "), tip)
            self.assertTrue(tip.endswith(". Scan the same folders again."), tip)
            s.settle()
            s.screenshot(artefact("duplicates-results.png"))
            click(s, "New Scan")
            wait_text(s, "Add one or more folders to scan.")
            self.assertEqual(picked_folders(s), [])
            self.assertTrue(s.run(f"return {button_named('Scan for Duplicates')}.disabled"))

    def test_restart_reopens_the_last_results(self):
        f = self.fixture()
        with App(self.home) as s:
            open_page(s, "/duplicates?path=" + f)
            click(s, "Scan for Duplicates")
            rescan_tip(s)
        with App(self.home) as s:
            open_page(s, "/duplicates")
            tip = rescan_tip(s)
            self.assertTrue(tip.startswith("~/F · results from "), tip)

    def test_no_duplicates(self):
        f = self.fixture(duplicates=False)
        with App(self.home) as s:
            open_page(s, "/duplicates?path=" + f)
            click(s, "Scan for Duplicates")
            wait_text(s, "No Duplicates Found", timeout=30)
            wait_text(s, "None of the scanned files have identical content.")
            s.settle()
            s.screenshot(artefact("duplicates-none-found.png"))

    def test_held_scan_shows_the_stall_and_cancels(self):
        f = self.fixture()
        held = os.path.realpath(os.path.join(f, "b"))
        with App(self.home, env={"MV_TEST_HOLD_OPENDIR": held}) as s:
            self.assertEqual(s.invoke("test_environment", {"name": "MV_TEST_HOLD_OPENDIR"}),
                             {"ok": held})
            open_page(s, "/duplicates?path=" + f)
            click(s, "Scan for Duplicates")
            title = "document.querySelector('[role=status] h2')"
            s.wait_for(f"return {title}?.textContent === 'Finding files'")
            stall = "document.querySelector('[role=status] .stall')"
            s.wait_for(f"return !!{stall}", timeout=10)
            line = s.run(f"return {stall}.textContent")
            self.assertTrue(line.startswith("Waiting "), line)
            self.assertIn(held, line)
            s.settle()
            s.screenshot(artefact("duplicates-held-progress.png"))
            # Read in the same turn as the click, after the page's update (a microtask) and before
            # any task: the held open lets go within milliseconds, and the answer that ends the
            # scan could come in the next task.
            stopping = s.run_async(f"({button_named('Cancel')}.click(), Promise.resolve()"
                                   f".then(() => {{ const b = {button_named('Stopping…')};"
                                   " return !!b && b.disabled; }))")
            self.assertEqual(stopping, {"ok": True})
            wait_toast(s, "Scan cancelled.", timeout=20)
            s.wait_for(f"return !!{button_named('Scan for Duplicates')}")
            self.assertEqual(picked_folders(s), [f])

    def test_unreadable_folder_is_told(self):
        f = self.fixture()
        missing = os.path.join(self.home, "M")
        with App(self.home) as s:
            open_page(s, f"/duplicates?path={f}&path={missing}")
            s.wait_for(f"return {button_named('Scan for Duplicates')} !== undefined")
            self.assertEqual(picked_folders(s), [f, missing])
            click(s, "Scan for Duplicates")
            wait_toast(s, "1 of the selected folders could not be read and was skipped.",
                       timeout=30)

    def test_rescan_after_leaving_the_page(self):
        f = self.fixture()
        # Made only after the first scan: the Rescan's walk then waits on it, which names the
        # folder being scanned in the progress card.
        held = os.path.realpath(os.path.join(f, "later"))
        with App(self.home, env={"MV_TEST_HOLD_OPENDIR": held}) as s:
            open_page(s, "/duplicates?path=" + f)
            click(s, "Scan for Duplicates")
            rescan_tip(s)
            go(s, "/settings")
            s.wait_for("return !!document.getElementById('updates')")
            go(s, "/duplicates")
            rescan_tip(s)
            os.makedirs(held)
            click(s, "Rescan")
            stall = "document.querySelector('[role=status] .stall')"
            s.wait_for(f"return !!{stall}", timeout=30)
            self.assertIn(held, s.run(f"return {stall}.textContent"))
            self.assertEqual(toasts(s), [])
            s.settle()
            s.screenshot(artefact("duplicates-rescan-after-settings.png"))
            click(s, "Cancel")
            wait_toast(s, "Scan cancelled.", timeout=20)
            s.wait_for(f"return !!{button_named('Scan for Duplicates')}")
            self.assertEqual(picked_folders(s), [f])

    def test_refused_scan_then_start_over(self):
        f = self.fixture()
        # A file where the scans folder belongs makes the scan fail at its start.
        cache = os.path.join(self.home, "cache", "com.larchfieldworks.morvast")
        os.makedirs(cache)
        scans = os.path.join(cache, "scans")
        write(scans, b"not a folder")
        with App(self.home) as s:
            # A saved rule the engine would refuse is dropped at load, so it is not what fails.
            store_settings(s, {"settingsVersion": 2,
                               "neverScan": [{"kind": "name", "value": "a/b"}]})
            open_page(s, "/duplicates?path=" + f)
            click(s, "Scan for Duplicates")
            alert = "document.querySelector('[role=alert]')?.textContent.trim() ?? ''"
            # The scan fails at once; the room is for a machine busy with other work.
            s.wait_for(f"return {alert}.startsWith({js('Could not create ' + scans + ': ')})",
                       timeout=60)
            self.assertNotIn("Never Scan", s.run(f"return {alert}"))
            s.settle()
            s.screenshot(artefact("duplicates-error.png"))
            click(s, "Start Over")
            wait_text(s, "Add one or more folders to scan.")

if __name__ == "__main__":
    main()

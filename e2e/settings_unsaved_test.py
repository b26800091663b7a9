"""End-to-end tests of settings that cannot be saved: the program's data folder on a full disk (a
small tmpfs mounted there, which needs root; the tests skip without it), and protections made,
removed and made again from the Duplicates page's review.

    settings_unsaved_test.py --binary PATH --artefacts DIR [unittest names...]

The fixture F holds three copies of one file, in a, b and c, and two of another, in a and b; the
copies in a are the oldest, the ones kept."""

import errno
import json
import os
import subprocess

from duplicates_test import click, js, open_page, rescan_tip
from harness import KEEP_ALIVE, App, AppTestCase, artefact, main, open_windows, trashed
from settings_shared_test import protected_rows, write_copies
from settings_test import go

PROTECTED = "Protected ~/F/b. Nothing in it will be deleted."
NOT_SAVED = "These settings are not saved; they stay in force in this window."
STILL_NOT_SAVED = "Some protected folders are still not saved; they stay in force in this window."

# Keeps every toast the page shows, so that a short-lived one is not missed on a slow machine.
RECORD_TOASTS = """
if (!window.__toastsSeen) {
    window.__toastsSeen = [];
    const seen = new WeakSet();
    const take = () => document.querySelectorAll('#toasts .toast').forEach((t) => {
        if (seen.has(t)) return;
        seen.add(t);
        window.__toastsSeen.push(t.querySelector('.message')?.textContent ?? '');
    });
    new MutationObserver(take).observe(document.body, {childList: true, subtree: true});
    take();
}
return null"""

CONFIRM = "[...document.querySelectorAll('[role=dialog] .footer button')].at(-1)"
PROTECTED_ROWS = ("[...document.querySelectorAll('[aria-label=\"Protected folders\"] .value')]"
                  ".map((v) => v.title)")
LOCATIONS = "return [...document.querySelectorAll('[role=dialog] li [title]')].map((e) => e.title)"


def run(*args):
    return subprocess.run(args, capture_output=True, text=True)


class UnsavedSettingsTest(AppTestCase):
    def setUp(self):
        super().setUp()
        self.f = os.path.join(self.home, "F")
        write_copies(self.f)
        self.b = os.path.join(self.f, "b")
        self.data = os.path.join(self.home, "data", "com.larchfieldworks.morvast")
        self.record = os.path.join(self.data, "settings.json")
        self.filler = os.path.join(self.data, "filler")
        self.mounts = []
        try:
            self.mount_data_folder()
        except BaseException:
            # A skip or failure here is not followed by tearDown.
            self.tearDown()
            raise

    def mount_data_folder(self):
        """A file system of its own at the data folder, with room until fill() takes it."""
        os.makedirs(self.data)
        mounted = run("mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", self.data)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a small file system at the data folder: "
                          f"{mounted.stderr.strip()}")
        self.mounts.append(self.data)
        # The web view keeps its storage on a disk with room: what is tested is the settings
        # file's write, not the web view's database.
        webkit, room = os.path.join(self.data, "webkit"), os.path.join(self.home, "webkit")
        os.makedirs(webkit)
        os.makedirs(room)
        bound = run("mount", "--bind", room, webkit)
        self.assertEqual(bound.returncode, 0, bound.stderr)
        self.mounts.append(webkit)

    def tearDown(self):
        # The windows first: a file they hold open keeps a mount busy.
        for app in list(open_windows):
            app.close()
        for mount in reversed(self.mounts):
            if run("umount", mount).returncode != 0:
                run("umount", "-l", mount)
        super().tearDown()

    def fill(self):
        """Fills the data folder's disk to the last byte."""
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            while True:
                os.write(fd, bytes(65536))
        except OSError as e:
            self.assertEqual(e.errno, errno.ENOSPC)
        finally:
            os.close(fd)

    def free(self):
        os.remove(self.filler)

    def start(self):
        app = App(self.home)
        app.session.run(KEEP_ALIVE)
        app.session.run(RECORD_TOASTS)
        return app

    def seen(self, s):
        return s.run("return window.__toastsSeen")

    def wait_seen(self, s, test, timeout=30):
        """Waits for a toast whose message passes `test`, a script expression on `m`."""
        s.wait_for(f"return window.__toastsSeen.some((m) => {test})", timeout)

    def in_force(self, s):
        answer = s.invoke("protected_locations")
        return answer.get("ok", {}).get("user", [])

    def scan(self, s):
        open_page(s, "/duplicates?path=" + self.f)
        click(s, "Scan for Duplicates")
        rescan_tip(s)
        s.wait_for("return document.querySelectorAll('.group-rows .row').length === 2", timeout=20)

    def open_review(self, s):
        """Selects every duplicate and opens the review, once it can be confirmed."""
        s.wait_for("return document.querySelectorAll('.group-rows .row').length === 2", timeout=20)
        click(s, "Select All Duplicates")
        click(s, "Review and Delete…")
        s.wait_for(f"const c = {CONFIRM}; return !!c && !c.disabled", timeout=30)

    def protect_b(self, s):
        protect = ("[...document.querySelectorAll('[role=dialog] li')].find((li) => "
                   f"li.querySelector('[title]')?.title === {js(self.b)})?.querySelector('button')")
        s.wait_for(f"return !!{protect}", timeout=20)
        s.run(f"{protect}.click(); return null")

    def refused(self, s):
        """Waits for the toast of a change refused on the full disk."""
        self.wait_seen(s, "m.startsWith('Could not save the settings in ') && "
                          "m.includes('No space left on device')")

    def stored(self):
        """The protected folders of the settings file."""
        with open(self.record, encoding="utf-8") as f:
            return json.load(f).get("protectedFolders")

    def protect_b_on_a_full_disk(self, s):
        """Scans F, fills the disk and protects b from the review, which is refused."""
        self.scan(s)
        self.fill()
        self.open_review(s)
        self.protect_b(s)
        self.refused(s)

    def confirm_and_check_b_stays(self, s):
        """Reviews every duplicate and confirms: nothing in b goes, and the review said so."""
        self.open_review(s)
        locations = s.run(LOCATIONS)
        label = s.run(f"return {CONFIRM}.textContent.trim()")
        click(s, label)
        s.wait_for("return window.__toastsSeen.some((m) => m.startsWith('Moved '))", timeout=60)
        for name in ("one.bin", "two.bin"):
            self.assertTrue(os.path.exists(os.path.join(self.b, name)), (name, label))
        gone = trashed(os.path.join(self.home, "data", "Trash"))
        self.assertEqual(sorted(gone), [os.path.join(self.f, "c", "one.bin")])
        self.assertNotIn(self.b, locations)
        self.assertEqual(label, "Move 1 to Trash")

    def test_a_protection_refused_on_a_full_disk_holds_after_a_focus(self):
        with self.start() as s:
            self.protect_b_on_a_full_disk(s)
            self.assertIn(self.b, self.in_force(s))
            s.settle()
            s.screenshot(artefact("settings-refused-on-a-full-disk.png"))
            click(s, "Back")
            # The page reads the record again when the window gains the focus, and the review
            # once more when it opens.
            s.run("dispatchEvent(new FocusEvent('focus')); return null")
            self.confirm_and_check_b_stays(s)
            self.assertIn(self.b, self.in_force(s))
            # Said once, however often the change was refused.
            self.assertEqual(self.seen(s).count(NOT_SAVED), 1, self.seen(s))

    def test_a_removal_on_a_full_disk_is_not_replayed_over_a_new_protection(self):
        with self.start() as s:
            # Protected, then no longer, while the disk is full.
            self.protect_b_on_a_full_disk(s)
            click(s, "Back")
            go(s, "/settings")
            s.wait_for(f"return {PROTECTED_ROWS}.join() === {js(self.b)}", timeout=20)
            stop = ("[...document.querySelectorAll('button.remove')].find((r) => "
                    f"r.getAttribute('aria-label') === {js('Stop protecting ' + self.b)})")
            s.run(f"{stop}.click(); return null")
            self.assertEqual(protected_rows(s), [])

            # Room again while the review is open, and the folder protected once more, saved
            # this time. (The review's read of the settings comes after the removal's answer.)
            go(s, "/duplicates")
            self.open_review(s)
            self.free()
            self.protect_b(s)
            self.wait_seen(s, f"m === {js(PROTECTED)}")
            self.assertEqual(self.stored(), [self.b])
            click(s, "Back")

            s.run("dispatchEvent(new FocusEvent('focus')); return null")
            self.confirm_and_check_b_stays(s)
            self.assertIn(self.b, self.in_force(s))
        self.assertEqual(self.stored(), [self.b])

    def test_a_protection_refused_on_a_full_disk_holds_after_a_restart(self):
        with self.start() as s:
            self.protect_b_on_a_full_disk(s)
        # The disk is still full at the next start.
        with self.start() as s:
            open_page(s, "/duplicates")
            self.confirm_and_check_b_stays(s)
            s.settle()
            s.screenshot(artefact("settings-still-not-saved-after-a-restart.png"))
            self.assertIn(self.b, self.in_force(s))
            self.assertEqual(self.seen(s).count(STILL_NOT_SAVED), 1, self.seen(s))


if __name__ == "__main__":
    main()

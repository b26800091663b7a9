"""End-to-end tests of the settings every window shares: two program processes on one data
folder, and a change that outlives the web view's processes.

    settings_shared_test.py --binary PATH --artefacts DIR [unittest names...]

The fixture F holds three copies of one file, in a, b and c, and two of another, in a and b."""

import json
import os
import signal
import time

from duplicates_test import button_named, click, js, open_page, rescan_tip, wait_toast, write
from harness import KEEP_ALIVE, App, AppTestCase, Config, main
from settings_test import go

COPIES = [("a/one.bin", b"1" * 8192), ("b/one.bin", b"1" * 8192), ("c/one.bin", b"1" * 8192),
          ("a/two.bin", b"2" * 4096), ("b/two.bin", b"2" * 4096)]
# The oldest copy of each is the one kept.
AGES = {"a": 30, "b": 20, "c": 10}
NOW = 1_760_000_000

USE_TRASH = "Move to Trash by default"


def write_copies(folder):
    """The fixture F in `folder`."""
    for rel, content in COPIES:
        path = os.path.join(folder, rel)
        write(path, content)
        t = NOW - AGES[rel.split("/")[0]] * 86400
        os.utime(path, (t, t))


def check_row(label):
    return ("[...document.querySelectorAll('label.check')].find((l) => "
            f"l.querySelector('.label')?.textContent.trim() === {js(label)})?.querySelector('input')")


def protected_rows(s):
    return s.run("return [...document.querySelectorAll('[aria-label=\"Protected folders\"] .value')]"
                 ".map((v) => v.title)")


def open_settings(s):
    s.run(KEEP_ALIVE)
    go(s, "/settings")
    s.wait_for(f"return !!{check_row(USE_TRASH)}")


def descendants(pid):
    """The processes below `pid`, as (pid, command name)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name is in parentheses and may hold spaces; the parent follows the state.
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append((int(entry), name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


def settle_on(condition, seconds=30):
    """Gives the program room to finish what it was asked, up to the point `condition` shows;
    what it kept is checked afterwards, so running out of time fails nothing here."""
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class SharedSettingsTest(AppTestCase):
    def setUp(self):
        super().setUp()
        self.f = os.path.join(self.home, "F")
        write_copies(self.f)
        self.record = os.path.join(self.home, "data", "com.larchfieldworks.morvast",
                                   "settings.json")

    def stored(self):
        with open(self.record, encoding="utf-8") as f:
            return json.load(f)

    def stored_value(self, key):
        """The key's value in the record file, None while there is none."""
        try:
            return self.stored().get(key)
        except (OSError, ValueError):
            return None

    def protect_from_the_review(self, s, folder):
        """Scans F in `s`, then protects `folder` from the review of every duplicate."""
        open_page(s, "/duplicates?path=" + self.f)
        click(s, "Scan for Duplicates")
        rescan_tip(s)
        s.wait_for("return document.querySelectorAll('.group-rows .row').length === 2", timeout=20)
        click(s, "Select All Duplicates")
        click(s, "Review and Delete…")
        protect = ("[...document.querySelectorAll('[role=dialog] li')].find((li) => "
                   f"li.querySelector('[title]')?.title === {js(folder)})?.querySelector('button')")
        s.wait_for(f"return !!{protect}", timeout=20)
        s.run(f"{protect}.click(); return null")
        wait_toast(s, f"Protected ~/F/{os.path.basename(folder)}. Nothing in it will be deleted.",
                   timeout=20)
        click(s, "Back")

    def test_a_protection_holds_at_once_in_the_other_window(self):
        b_folder = os.path.join(self.f, "b")
        copies = [os.path.join(b_folder, "one.bin"), os.path.join(b_folder, "two.bin")]
        with App(self.home) as a, App(self.home) as b:
            b.run(KEEP_ALIVE)
            self.protect_from_the_review(a, b_folder)
            # B's page has not read the settings since; its commands are asked directly.
            restored = b.invoke("restore_last_scan")
            self.assertTrue(restored.get("ok"), restored)
            for use_trash in (True, False):
                report = b.invoke("delete_duplicates",
                                  {"selection": None, "extra": copies, "useTrash": use_trash})
                self.assertEqual(report.get("ok", {}).get("deleted"), 0, report)
            scan = b.invoke("start_space_scan", {"options": {
                "paths": [self.f], "min_size": 0, "max_size": 0, "include_hidden": True,
                "threads": 0, "skip_credentials": True, "excludes": [], "exclude_paths": []}})
            self.assertEqual(scan.get("ok", {}).get("status"), "completed", scan)
            children = b.invoke("space_children", {"query": {"path": b_folder}})
            items = [{"kind": "file", "id": item["id"]}
                     for group in children.get("ok", {}).get("groups", []) for item in group["items"]]
            self.assertEqual(len(items), 2, children)
            report = b.invoke("space_trash", {"items": items})
            self.assertEqual(report.get("ok", {}).get("deleted"), 0, report)
            # B's page reads the record when its window gains the focus.
            count = "document.querySelector('.protected-count')?.textContent"
            self.assertEqual(b.run(f"return {count}"), "0 protected folders")
            b.run("dispatchEvent(new FocusEvent('focus')); return null")
            b.wait_for(f"return {count} === '1 protected folder'", timeout=20)
        for path in copies:
            self.assertTrue(os.path.exists(path), path)

    def test_the_other_window_closing_last_keeps_the_protection(self):
        b_folder, c_folder = os.path.join(self.f, "b"), os.path.join(self.f, "c")
        # What an older version leaves: the web view's record, and no shared one.
        with App(self.home) as s:
            s.run("localStorage.setItem('morvast-settings', arguments[0]); return null",
                  json.dumps({"settingsVersion": 2, "protectedFolders": [c_folder]}))
        if os.path.exists(self.record):
            os.remove(self.record)
        with App(self.home) as b:
            open_settings(b)
            with App(self.home) as a:
                self.assertEqual(protected_rows(b), [c_folder])
                self.protect_from_the_review(a, b_folder)
            # Another entry of the same list and another key, from the page that read the record
            # before the protection; it then shows the record the two windows' changes make.
            stop = ("[...document.querySelectorAll('button.remove')].find((r) => "
                    f"r.getAttribute('aria-label') === {js('Stop protecting ' + c_folder)})")
            b.run(f"{stop}.click(); return null")
            b.run(f"{check_row(USE_TRASH)}.click(); return null")
            settle_on(lambda: protected_rows(b) == [b_folder])
        with App(self.home) as s:
            open_settings(s)
            self.assertEqual(protected_rows(s), [b_folder])
            self.assertFalse(s.run(f"return {check_row(USE_TRASH)}.checked"))
        self.assertEqual([self.stored()["protectedFolders"], self.stored()["useTrash"]],
                         [[b_folder], False])

    def test_a_change_outlives_the_web_processes(self):
        app = App(self.home)
        program = None
        try:
            s = app.session
            open_settings(s)
            self.assertTrue(s.run(f"return {check_row(USE_TRASH)}.checked"))
            # The window's own process, started by the driver, and the web view's below it.
            own = os.path.basename(Config.binary)[:15]
            program = next(pid for pid, name in descendants(app.driver.proc.pid) if name == own)
            web = [pid for pid, name in descendants(program) if name.startswith("WebKit")]
            self.assertTrue(web)
            s.run(f"{check_row(USE_TRASH)}.click(); return null")
            for pid in web:
                os.kill(pid, signal.SIGTERM)
            # The program lives on without its page; what it keeps shows at the restart.
            settle_on(lambda: self.stored_value("useTrash") is False)
        finally:
            app.close()
            # A program whose page is gone may outlive its driver; it is this test's to end.
            deadline = time.monotonic() + 10
            while program and alive(program) and time.monotonic() < deadline:
                time.sleep(0.1)
            if program and alive(program):
                os.kill(program, signal.SIGKILL)
        with App(self.home) as s:
            open_settings(s)
            self.assertFalse(s.run(f"return {check_row(USE_TRASH)}.checked"))


if __name__ == "__main__":
    main()

"""End-to-end test of deleting duplicates to the Trash through the real window.

    delete_test.py --binary PATH --artefacts DIR [unittest names...]

The program runs with HOME and the XDG folders in the test's temporary folder (harness.App), so
its Trash is the one under that folder's data home, on the same file system as the fixture."""

import os

from harness import KEEP_ALIVE, App, AppTestCase, listing, main, trashed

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


if __name__ == "__main__":
    main()

"""End-to-end test of the disk-space commands through the real window's command channel.

    space_commands_test.py --binary PATH --artefacts DIR [unittest names...]

The program runs with HOME and the XDG folders in the test's temporary folder (harness.App), so
its Trash is the one under that folder's data home, on the same file system as the fixture."""

import os

from delete_test import write
from harness import KEEP_ALIVE, App, AppTestCase, listing, main, trashed


class SpaceCommandsTest(AppTestCase):
    def test_scan_trash_one_file_and_overview(self):
        work = os.path.join(self.home, "work")
        fixture = os.path.join(work, "fixture")
        write(os.path.join(fixture, "keep", "a.txt"), b"a" * 5000)
        write(os.path.join(fixture, "gone.bin"), b"g" * 3000)
        # Beside the fixture, not scanned: nothing here may change.
        write(os.path.join(work, "beside", "gone.bin"), b"g" * 3000)
        before = listing(work)

        with App(self.home) as s:
            s.run(KEEP_ALIVE)
            scan = s.invoke("start_space_scan", {"options": {
                "paths": [fixture], "min_size": 0, "max_size": 0, "include_hidden": True,
                "threads": 0, "skip_credentials": True, "excludes": [], "exclude_paths": []}})
            self.assertEqual(scan.get("ok", {}).get("status"), "completed", scan)
            self.assertEqual(scan["ok"]["overview"]["files"], 2, scan)

            children = s.invoke("space_children", {"query": {"path": fixture}})
            items = [item for group in children.get("ok", {}).get("groups", [])
                     for item in group["items"]]
            gone = [item for item in items if item["name"] == "gone.bin"]
            self.assertEqual(len(gone), 1, children)
            report = s.invoke("space_trash", {"items": [{"kind": "file", "id": gone[0]["id"]}]})
            self.assertEqual(report.get("ok", {}).get("deleted"), 1, report)
            overview = s.invoke("space_overview")
            self.assertEqual(overview.get("ok", {}).get("removed_count"), 1, overview)

        items = trashed(os.path.join(self.home, "data", "Trash"))
        path = os.path.join(fixture, "gone.bin")
        self.assertEqual(sorted(items), [path])
        with open(items[path][0], "rb") as f:
            self.assertEqual(f.read(), b"g" * 3000)
        after = listing(work)
        changed = {p for p in before.keys() | after.keys() if before.get(p) != after.get(p)}
        # The fixture folder itself changed (one name fewer); below it only the trashed file.
        self.assertEqual(changed, {"fixture", os.path.join("fixture", "gone.bin")})


if __name__ == "__main__":
    main()

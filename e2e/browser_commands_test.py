"""End-to-end test of the file browser's commands through the real window's channel.

    browser_commands_test.py --binary PATH --artefacts DIR [unittest names...]"""

import os

from harness import KEEP_ALIVE, App, AppTestCase, main


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class BrowserCommandsTest(AppTestCase):
    def test_list_and_copy_through_the_channel(self):
        a = os.path.join(self.home, "A")
        b = os.path.join(self.home, "B")
        for name in ["b.txt", "C.txt", "a.txt"]:
            write(os.path.join(a, name), name.encode())
        os.makedirs(os.path.join(a, "z"))
        os.makedirs(b)

        with App(self.home) as s:
            s.run(KEEP_ALIVE)
            listing = s.invoke("list_directory", {"path": a, "includeHidden": True})
            entries = listing.get("ok", {}).get("entries", [])
            self.assertEqual([e["name"] for e in entries], ["z", "a.txt", "b.txt", "C.txt"],
                             listing)
            self.assertEqual(sorted(entries[0]), ["is_dir", "is_hidden", "is_symlink", "modified",
                                                  "name", "path", "size"])
            self.assertIsNone(listing["ok"]["error"])
            source = os.path.join(a, "b.txt")
            copied = s.invoke("batch_copy",
                              {"operations": [[source, os.path.join(b, "b.txt")]]})
            self.assertEqual(copied, {"ok": {"success": True, "succeeded": [source],
                                             "failed": []}})

        with open(os.path.join(b, "b.txt"), "rb") as f:
            self.assertEqual(f.read(), b"b.txt")
        self.assertTrue(os.path.exists(source))


if __name__ == "__main__":
    main()

"""End-to-end test of the desktop blur status on the settings page in the real window, with fake
gdbus and gsettings programs first on the program's PATH.

    blur_test.py --binary PATH --artefacts DIR [unittest names...]"""

import errno
import os
import time

from harness import ORIGIN, App, AppTestCase, artefact, main
from webdriver import give_up_at

UUID = "blur-my-shell@aunetx"

# Answers from "answers/<name>.<last argument>" (a missing file is a failure, "<file>.status"
# the exit status); the monitor copies the named pipe "monitor.feed" to its output.
FAKE = r"""#!/bin/sh
PATH=/usr/bin:/bin
dir=$(dirname "$0")
name=$(basename "$0")
for last in "$@"; do :; done
if [ "$name" = gsettings ] && [ "$3" = monitor ]; then
  exec cat "$dir/monitor.feed"
fi
key="$dir/answers/$name.$last"
[ -f "$key" ] || exit 1
cat "$key"
[ -f "$key.status" ] && exit "$(cat "$key.status")"
exit 0
"""

BLUR_TEXT = "return ((document.querySelector('p.blur-status') || {}).textContent || '')"


class BlurTest(AppTestCase):
    def answer(self, name, text):
        with open(os.path.join(self.fakes, "answers", name), "w") as f:
            f.write(text)

    def open_feed(self):
        """The monitor's pipe for writing, once the monitor reads it."""
        deadline = give_up_at(20)
        while True:
            try:
                return os.open(self.feed, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno != errno.ENXIO or time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def test_blur_status_follows_the_extension(self):
        self.fakes = os.path.join(self.home, "fakes")
        os.makedirs(os.path.join(self.fakes, "answers"))
        for name in ("gdbus", "gsettings"):
            path = os.path.join(self.fakes, name)
            with open(path, "w") as f:
                f.write(FAKE)
            os.chmod(path, 0o755)
        self.feed = os.path.join(self.fakes, "monitor.feed")
        os.mkfifo(self.feed)
        schemas = os.path.join(self.home, "data", "gnome-shell", "extensions", UUID, "schemas")
        os.makedirs(schemas)
        open(os.path.join(schemas, "gschemas.compiled"), "w").close()
        # Installed, not running: gdbus fails and no extension is enabled.
        self.answer("gdbus." + UUID, "")
        self.answer("gdbus." + UUID + ".status", "1")
        self.answer("gsettings.enabled-extensions", "@as []")

        env = {"PATH": self.fakes + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               "XDG_CURRENT_DESKTOP": "GNOME", "XDG_SESSION_TYPE": "wayland",
               "HYPRLAND_INSTANCE_SIGNATURE": None}
        with App(self.home, env) as s:
            s.invoke("settings_replace", {"record": {"windowStyle": "glass", "glassBackdrop": "auto"}})
            s.navigate(ORIGIN + "/settings")
            s.wait_for(BLUR_TEXT + ".includes('Blur my Shell is installed but not running.')")
            text = s.run(BLUR_TEXT)
            self.assertIn("Desktop blur: Off.", text)
            self.assertNotEqual(s.run("return document.documentElement.dataset.glassBackdrop"),
                                "desktop")
            s.screenshot(artefact("blur-not-running.png"))

            # Running, with every window listed and none faded; the monitor says it changed.
            os.remove(os.path.join(self.fakes, "answers", "gdbus." + UUID + ".status"))
            self.answer("gdbus." + UUID, "({'uuid': <'%s'>, 'state': <1.0>},)" % UUID)
            for key, value in (("blur", "true"), ("enable-all", "true"),
                               ("whitelist", "@as []"), ("blacklist", "@as []"),
                               ("opacity", "255"), ("dynamic-opacity", "false")):
                self.answer("gsettings." + key, value)
            feed = self.open_feed()
            try:
                os.write(feed, b"enable-all: true\n")
                s.wait_for(BLUR_TEXT + ".includes('Blur my Shell blurs behind this window.')",
                           timeout=20)
                self.assertIn("Desktop blur: On.", s.run(BLUR_TEXT))
                s.wait_for("return document.documentElement.dataset.glassBackdrop === 'desktop'")
                s.screenshot(artefact("blur-on.png"))
            finally:
                os.close(feed)


if __name__ == "__main__":
    main()

"""Measures the Browser page in the real window under Xvfb; prints figures, asserts nothing.

    xvfb-run -a -s "-screen 0 1280x1024x24" python3 browser_figures.py --binary build/test/app/morvast

With 100,000 files in the left pane, for the default window style and for the solid one: the
time from opening the folder to its first rows drawn, beside list_directory's own time through
the channel; and over 100 presses of Down, the median time from the key event to the next frame
and to the end of the page's own update."""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
from urllib.parse import quote

from harness import KEEP_ALIVE, ORIGIN, App, Config

FILES = 100000

LIST = """((t) => window.__MORVAST__.invoke('list_directory',
                                        {path: arguments[0], includeHidden: true})
        .then((l) => [performance.now() - t, l.entries.length]))(performance.now())"""

# Opens the folder through the router and waits for its first row to be drawn.
OPEN = """new Promise((resolve) => {
    const folder = arguments[0];
    const t = performance.now();
    history.pushState({}, '', '/browser?path=' + encodeURIComponent(folder));
    dispatchEvent(new PopStateEvent('popstate'));
    const wait = () => {
        const row = document.querySelector('[aria-label="left file pane"] .row');
        if (row && row.dataset.path.startsWith(folder + '/')) resolve(performance.now() - t);
        else requestAnimationFrame(wait);
    };
    wait();
})"""

# One Down at a time: the page's own update ends before a zero-delay timer runs, the frame
# with it is the next animation frame.
PRESSES = """new Promise((resolve) => {
    const frames = [], updates = [];
    let left = arguments[0];
    const press = () => {
        const t = performance.now();
        dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowDown', bubbles: true,
                                                    cancelable: true}));
        setTimeout(() => updates.push(performance.now() - t), 0);
        requestAnimationFrame(() => {
            frames.push(performance.now() - t);
            if (--left > 0) setTimeout(press, 10);
            else setTimeout(() => resolve([frames, updates]), 20);
        });
    };
    press();
})"""


def figures(home, folder, style):
    app = App(home)
    s = app.session
    try:
        s.run(KEEP_ALIVE)
        if style:
            s.invoke("settings_replace", {"record": {"windowStyle": style, "settingsVersion": 2}})
            s.refresh()
            s.wait_for("return !!document.getElementById('app')")
            s.run(KEEP_ALIVE)
        s.navigate(ORIGIN + "/browser?path=" + quote(home, safe=""))
        s.run(KEEP_ALIVE)
        s.wait_for("return !!document.querySelector('[aria-label=\"left file pane\"] .row')", 30)
        listed = s.run_async(LIST, folder, timeout=120)["ok"]
        opened = s.run_async(OPEN, folder, timeout=120)["ok"]
        frames, updates = s.run_async(PRESSES, 100, timeout=120)["ok"]
        print(f"window style {style or 'default'}: list_directory through the channel "
              f"{listed[0]:.0f} ms for {listed[1]} entries; open to first rows {opened:.0f} ms; "
              f"Down to next frame median {statistics.median(frames):.1f} ms "
              f"(p95 {sorted(frames)[94]:.1f}); key to end of the page's update median "
              f"{statistics.median(updates):.1f} ms")
    finally:
        app.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    Config.binary = os.path.abspath(args.binary)
    home = tempfile.mkdtemp(prefix="morvast-browser-")
    try:
        folder = os.path.join(home, "many")
        os.makedirs(folder)
        for i in range(FILES):
            open(os.path.join(folder, f"file-{i:06d}.dat"), "wb").close()
        for style in (None, "solid"):
            figures(home, folder, style)
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

"""Measures the Compare page's longest list in the real window under Xvfb; prints figures,
asserts nothing.

    xvfb-run -a -s "-screen 0 1280x1024x24" python3 compare_figures.py --binary build/test/app/morvast

A real comparison of a folder of 100,000 one-byte files with an empty folder, then 10 times: the
time from pressing "Only in A" to the list painted (the frame after its first line exists). The
same for a folder of 10 files shows what the window's repaint costs without a long list."""

import argparse
import os
import shutil
import tempfile
import time

from duplicates_test import open_page
from harness import App, Config
from lens_figures import describe

FILES = 100_000
# Presses the toggle, waits for the list's first line, then for the frame that paints it.
PRESS = """new Promise((resolve) => {
    const toggle = [...document.querySelectorAll('button.count')]
        .find((b) => b.textContent.includes('Only in A'));
    const start = performance.now();
    toggle.click();
    const wait = () => {
        if (document.querySelector('[role=list] [role=listitem]'))
            requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - start)));
        else setTimeout(wait, 0);
    };
    wait();
})"""
RELEASE = """new Promise((resolve) => {
    [...document.querySelectorAll('button.count')]
        .find((b) => b.textContent.includes('Only in A')).click();
    requestAnimationFrame(() => requestAnimationFrame(resolve));
})"""


def make_folders(home, files):
    a = os.path.join(home, "A")
    b = os.path.join(home, "B")
    os.makedirs(b)
    for i in range(files):
        folder = os.path.join(a, f"d{i // 1000:03d}")
        if i % 1000 == 0:
            os.makedirs(folder)
        with open(os.path.join(folder, f"f{i:06d}"), "wb") as f:
            f.write(b"x")
    return a, b


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    Config.binary = os.path.abspath(args.binary)
    for files in (FILES, 10):
        measure(files, args.runs)


def measure(files, runs):
    home = tempfile.mkdtemp(prefix="morvast-figures-")
    try:
        a, b = make_folders(home, files)
        with App(home) as s:
            started = time.monotonic()
            open_page(s, f"/compare?a={a}&b={b}")
            s.wait_for("return !!document.querySelector('button.count')", timeout=600)
            print(f"comparison of {files} files with an empty folder: "
                  f"{time.monotonic() - started:.1f} s to the verdict")
            times = []
            for _ in range(runs):
                times.append(s.run_async(PRESS, timeout=60)["ok"])
                s.run_async(RELEASE)
            print(describe("Only in A pressed to the list painted", times))
    finally:
        shutil.rmtree(home, ignore_errors=True)

if __name__ == "__main__":
    main()

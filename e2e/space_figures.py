"""Measures the Disk Space map in the real window under Xvfb; prints figures, asserts nothing.

    python3 bench/make_dup_tree.py DIR   # the 100,000-file tree, as bench/run_peers.sh writes it
    xvfb-run -a -s "-screen 0 1280x1024x24" python3 space_figures.py \\
        --binary build/test/app/morvast --tree DIR [--style glass]

With a disk-space scan of the tree open: over 10 folder bubbles, the time from the click to the
folder's map drawn (its three queries answered, laid out and painted), and the page's own share
of it, from the last answer to the painted map. Median and maximum of each."""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

from harness import KEEP_ALIVE, App, Config
from space_test import SHOW_PAGE

# Records when the page has the answers of a views load (its "space-views-answered" mark), then
# clicks a folder bubble and resolves once the new map is in the document and two frames have been
# painted since.
WATCH = """window.__answers = [];
    new PerformanceObserver((list) => {
        for (const e of list.getEntries())
            if (e.name === 'space-views-answered') __answers.push(e.startTime);
    }).observe({entryTypes: ['mark']});
    return null"""
CLICK_FOLDER = """new Promise((resolve) => {
    const name = arguments[0];
    const map = () => document.querySelector('svg[aria-label="Disk usage map"]');
    const item = [...map().querySelectorAll('[role=button]')]
        .find((e) => e.getAttribute('aria-label') === name);
    if (!item) return resolve(null);
    __answers.length = 0;
    const before = map().innerHTML;
    const t0 = performance.now();
    item.dispatchEvent(new MouseEvent('click', {bubbles: true}));
    const wait = () => {
        const m = map();
        if (__answers.length >= 1 && !m.classList.contains('loading') && m.innerHTML !== before)
            requestAnimationFrame(() => requestAnimationFrame(() => {
                const t2 = performance.now();
                resolve({total: t2 - t0, page: t2 - Math.max(...__answers)});
            }));
        else setTimeout(wait, 1);
    };
    wait();
})"""
# Top-level folders: the bubbles drawn with a glow or as an opened shell.
FOLDERS = """return [...document.querySelectorAll(
        'svg[aria-label="Disk usage map"] [role=button]:has(> .glow, > .shell)')]
    .map((e) => e.getAttribute('aria-label'))"""
UP = """const b = [...document.querySelectorAll('button')]
    .find((x) => x.textContent.trim() === 'Up one folder');
b.click(); return null"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--tree", required=True)
    parser.add_argument("--style", default="glass", choices=["glass", "solid", "translucent"])
    args = parser.parse_args()
    Config.binary = os.path.abspath(args.binary)
    home = tempfile.mkdtemp(prefix="morvast-space-figures-")
    tree = os.path.abspath(args.tree)
    try:
        with App(home) as s:
            s.run(KEEP_ALIVE)
            s.invoke("settings_change", {"set": {"windowStyle": args.style}, "add": {}, "remove": {}})
            s.refresh()
            s.wait_for("return document.readyState === 'complete'")
            s.run(KEEP_ALIVE)
            scan = s.invoke("start_space_scan", {"options": {
                "paths": [tree], "min_size": 0, "max_size": 0, "include_hidden": True,
                "threads": 0}})
            if scan.get("ok", {}).get("status") != "completed":
                sys.exit(f"the scan did not complete: {scan}")
            s.run(SHOW_PAGE)
            s.wait_for("return !!document.querySelector('svg[aria-label=\"Disk usage map\"]"
                       " [role=button]')", timeout=60)
            s.run(WATCH)
            # The whole scan shows the scanned tree as one bubble: measure inside it.
            s.run_async(CLICK_FOLDER, s.run(FOLDERS)[0], timeout=60)
            top = s.run("return document.querySelector('nav[aria-label=\"Folder trail\"]')"
                        ".childElementCount")
            totals, pages = [], []
            while len(totals) < 10:
                folders = [n for n in s.run(FOLDERS)]
                if not folders:
                    break
                figure = s.run_async(CLICK_FOLDER, folders[len(totals) % len(folders)],
                                     timeout=60)["ok"]
                if figure:
                    totals.append(figure["total"])
                    pages.append(figure["page"])
                s.run(UP)
                s.wait_for("return !document.querySelector('svg.loading') &&"
                           " document.querySelector('nav[aria-label=\"Folder trail\"]')"
                           f".childElementCount <= {top}", timeout=60)
        print(f"window style {args.style}, {len(totals)} folders")
        for label, values in (("click to drawn map", totals), ("page's share", pages)):
            if values:
                print(f"{label}: median {statistics.median(values):.1f} ms,"
                      f" max {max(values):.1f} ms")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

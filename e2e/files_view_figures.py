"""Measures the files view on a store of 1,000,000 files in the real window under Xvfb; prints
figures, asserts nothing.

    xvfb-run -a -s "-screen 0 1280x1024x24" python3 files_view_figures.py \\
        --binary build/test/app/morvast --query-bench build/test/bench/query_bench [--store PATH]

A release binary answers the driver only when built with -DMORVAST_TEST_HOOKS=ON.

The store is the query benchmark's (written by it, through `mvstore write-fixture`, when PATH does
not exist yet), copied as the last scan into the test's cache folder and reopened by the page.
Medians of 10 of: a click on "›" to the next page painted; the last keystroke of a filter to the
list and the facets settled, less the 200 ms wait; "Select All Duplicates" to its plan shown."""

import argparse
import os
import shutil
import subprocess
import tempfile

from duplicates_test import open_page, rescan_tip
from harness import App, Config
from lens_figures import describe

# Resolves once the rows and the facets (the location tree's "Loading…" too) have stopped loading
# and two frames were painted since.
SETTLED = """
    const quiet = () => !document.querySelector('.group-rows.loading') &&
                        !document.querySelector('.facets .dimmed, .facets .loading');
    const paint = (r) => requestAnimationFrame(() => requestAnimationFrame(r));"""
NEXT_PAGE = """new Promise((resolve) => {""" + SETTLED + """
    const position = () => document.querySelector('.list-top .position').textContent;
    const before = position();
    const start = performance.now();
    document.querySelector('button[aria-label="Next page"]').click();
    const wait = () => position() !== before && quiet()
        ? paint(() => resolve(performance.now() - start)) : setTimeout(wait, 1);
    wait();
})"""
FILES_TAB = """
    [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.trim().startsWith('Files')).click();"""
FIRST_PAGE = """new Promise((resolve) => {
    const field = document.querySelector('input[aria-label="Filter by path"]');
    field.value = ''; field.dispatchEvent(new Event('input', {bubbles: true}));
    setTimeout(resolve, 1500);
})"""
FILTER = """new Promise((resolve) => {""" + SETTLED + """
    const field = document.querySelector('input[aria-label="Filter by path"]');
    const text = arguments[0];
    let i = 0, last = 0;
    const type = () => {
        field.value = text.slice(0, ++i);
        field.dispatchEvent(new Event('input', {bubbles: true}));
        last = performance.now();
        if (i < text.length) setTimeout(type, 50);
        else setTimeout(wait, 210);
    };
    const wait = () => quiet() ? paint(() => resolve(performance.now() - last - 200))
                               : setTimeout(wait, 1);
    type();
})"""
SELECT_ALL = """new Promise((resolve) => {
    const footer = () => document.querySelector('.footer-bar').textContent;
    const unselect = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Unselect All');
    if (!unselect.disabled) unselect.click();
    setTimeout(() => {
        const start = performance.now();
        [...document.querySelectorAll('button')].find((b) => b.textContent.includes('Select All Duplicates')).click();
        const wait = () => /\\sselected\\./.test(footer())
            ? requestAnimationFrame(() => resolve(performance.now() - start)) : setTimeout(wait, 1);
        wait();
    }, 300);
})"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--query-bench", required=True)
    parser.add_argument("--store", default=os.path.join(tempfile.gettempdir(), "files_view_figures.mvs"))
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    Config.binary = os.path.abspath(args.binary)
    if not os.path.exists(args.store):
        subprocess.run([args.query_bench, args.store], check=True, stdout=subprocess.DEVNULL)
    home = tempfile.mkdtemp(prefix="morvast-figures-")
    try:
        scans = os.path.join(home, "cache", "com.larchfieldworks.morvast", "scans")
        os.makedirs(scans)
        shutil.copy(args.store, os.path.join(scans, "last.mvs"))
        with App(home) as s:
            open_page(s, "/duplicates")
            rescan_tip(s, timeout=300)
            # The store holds folder findings too, so the results open on the folders view.
            s.run(FILES_TAB)
            s.wait_for("return !!document.querySelector('.group-rows .row')", timeout=300)
            pages = [s.run_async(NEXT_PAGE, timeout=120)["ok"] for _ in range(args.runs)]
            print(describe("› to the next page painted", pages))
            filters = []
            for i in range(args.runs):
                s.run_async(FIRST_PAGE, timeout=60)
                # A new text each time, so each is a first selection over every member path.
                filters.append(s.run_async(FILTER, f"photos/{2010 + i}", timeout=120)["ok"])
            print(describe("last keystroke to list and facets settled, less 200 ms", filters))
            s.run_async(FIRST_PAGE, timeout=60)
            plans = [s.run_async(SELECT_ALL, timeout=300)["ok"] for _ in range(args.runs)]
            print(describe("Select All Duplicates to its plan shown (150 ms wait included)", plans))
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

"""Times "Select Duplicates on This Page" in the real window under Xvfb; prints figures, asserts
nothing.

    xvfb-run -a -s "-screen 0 1280x1024x24" python3 folders_figures.py \\
        --binary build/test/app/morvast --mvstore build/test/tools/mvstore/mvstore

A store of 100 identical sets of 50 folders each (2 MiB per copy) is written with
`mvstore write-fixture`, installed as the last scan and opened through the page's restore; the
figure is the time from the click to the footer counting every selected folder, median of 10."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from harness import KEEP_ALIVE, ORIGIN, App, Config

SETS, FOLDERS, RUNS = 100, 50, 10
SELECTED = SETS * (FOLDERS - 1)

MEASURE = """new Promise((resolve) => {
    const button = [...document.querySelectorAll('footer button')]
        .find((b) => b.textContent.trim() === 'Select Duplicates on This Page');
    const footer = document.querySelector('footer');
    const want = arguments[0];
    const started = performance.now();
    // The count is grouped in the web view's locale; compare its digits.
    const done = () => {
        const strong = footer.querySelector('strong');
        return !!strong && strong.textContent.split(' folders')[0].replace(/\D/g, '') === want;
    };
    const observer = new MutationObserver(() => {
        if (done()) {
            observer.disconnect();
            resolve(performance.now() - started);
        }
    });
    observer.observe(footer, {subtree: true, childList: true, characterData: true});
    button.click();
})"""


def description():
    sets = []
    for i in range(SETS):
        sets.append({
            "digest": f"{i:064x}",
            "file_count": 4,
            "bytes": 2 << 20,
            "folders": [{"path": f"/bench/set{i:03}/copy{j:02}", "newest_mtime": 1}
                        for j in range(FOLDERS)],
        })
    return {"dir_analysis": {"dirs_analyzed": SETS * FOLDERS, "sets": sets}}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--mvstore", required=True)
    args = parser.parse_args()
    Config.binary = os.path.abspath(args.binary)

    home = tempfile.mkdtemp(prefix="morvast-figures-")
    try:
        scans = os.path.join(home, "cache", "com.larchfieldworks.morvast", "scans")
        os.makedirs(scans)
        spec = os.path.join(home, "fixture.json")
        with open(spec, "w") as f:
            json.dump(description(), f)
        store = os.path.join(home, "fixture.mvs")
        subprocess.run([args.mvstore, "write-fixture", spec, store], check=True)
        shutil.copy(store, os.path.join(scans, "last.mvs"))

        with App(home) as s:
            s.run(KEEP_ALIVE)
            s.invoke("settings_change", {"set": {"folderMinBytes": 0}, "add": {}, "remove": {}})
            s.navigate(f"{ORIGIN}/duplicates")
            s.run(KEEP_ALIVE)
            s.wait_for("return document.querySelectorAll('.rows .row').length === 100", timeout=60)
            want = str(SELECTED)
            times = []
            for _ in range(RUNS):
                answer = s.run_async(MEASURE, want, timeout=60)
                times.append(answer["ok"])
                s.run("[...document.querySelectorAll('footer button')]"
                      ".find((b) => b.textContent.trim() === 'Unselect All').click(); return null")
                s.wait_for("return document.querySelector('footer').textContent.includes('Tick copies')")
        print(f"Select Duplicates on This Page, {SETS} sets of {FOLDERS} folders "
              f"({SELECTED} selected): median {statistics.median(times):.1f} ms over {RUNS} runs "
              f"(min {min(times):.1f}, max {max(times):.1f}); the first run, which fetches the "
              f"members, {times[0]:.1f} ms")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

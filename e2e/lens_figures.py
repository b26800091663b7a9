"""Measures the glass lens in the real window under Xvfb; prints figures, asserts nothing.

    xvfb-run -a -s "-screen 0 1280x1024x24" python3 lens_figures.py --binary build/test/app/morvast

On /settings at 1000 by 700: the time from the settle timer firing to data-lens becoming "on"
over 10 scroll-and-stop cycles, and the frame-time meter's figures with the lens on and off."""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

from harness import App, Config
from settings_test import LENS_LABEL, LENS_ON, open_settings
WATCH = """const root = document.documentElement;
    window.__lens = {marks: [], on: [], events: []};
    new MutationObserver(() => {
        if (root.hasAttribute('data-lens')) __lens.on.push(performance.now());
    }).observe(root, {attributes: true, attributeFilter: ['data-lens']});
    new PerformanceObserver((list) => {
        for (const e of list.getEntries())
            if (e.name === 'glass-lens-settled') __lens.marks.push(e.startTime);
    }).observe({entryTypes: ['mark']});
    document.addEventListener('scroll', () => __lens.events.push(performance.now()),
                              {capture: true, passive: true});
    return null"""
# Four scroll steps 40 ms apart, then waits for the lens to come back.
CYCLE = """new Promise((resolve) => {
    const L = __lens;
    for (const k in L) L[k].length = 0;
    const main = document.getElementById('main');
    const dir = arguments[0];
    let step = 0;
    const scroll = () => {
        main.scrollTop += dir * 60;
        if (++step < 4) setTimeout(scroll, 40);
    };
    scroll();
    const deadline = performance.now() + 5000;
    const wait = () => {
        if ((L.on.length && L.events.length >= 4) || performance.now() > deadline)
            setTimeout(() => resolve(JSON.parse(JSON.stringify(L))), 300);
        else setTimeout(wait, 20);
    };
    wait();
})"""
BENCH = """new Promise((resolve) => {
    dispatchEvent(new KeyboardEvent('keydown', {key: 'F', code: 'KeyF', ctrlKey: true,
                                                altKey: true, shiftKey: true}));
    const wait = () => {
        const box = [...document.querySelectorAll('[role=status]')]
            .find((e) => e.textContent.includes('p95'));
        if (box) resolve(box.innerText.replace(/\\n/g, ' / '));
        else setTimeout(wait, 100);
    };
    wait();
})"""


def session(home):
    app = App(home)
    s = app.session
    open_settings(s)
    return app, s


def settle_figures(home, cycles=10):
    settle, after_scroll = [], []
    app, s = session(home)
    try:
        s.wait_for(LENS_ON, timeout=20)
        s.run(WATCH)
        for c in range(cycles):
            t = s.run_async(CYCLE, 1 if c % 2 == 0 else -1, timeout=30)["ok"]
            if not t["on"]:
                print(f"cycle {c}: the lens did not come back", t)
                continue
            on = t["on"][-1]
            settle.append(on - max(m for m in t["marks"] if m <= on))
            after_scroll.append(on - t["events"][-1])
    finally:
        app.close()
    return settle, after_scroll


def bench(home, lens):
    app, s = session(home)
    try:
        if lens:
            s.wait_for(LENS_ON, timeout=20)
        else:
            s.run(LENS_LABEL + ".querySelector('input').click(); return null")
        s.run_async("new Promise((r) => setTimeout(r, 1500))")
        return s.run_async(BENCH, timeout=30)["ok"]
    finally:
        app.close()


def describe(name, values):
    return (f"{name}: median {statistics.median(values):.0f} ms, max {max(values):.0f} ms "
            f"(each: {', '.join(f'{v:.0f}' for v in values)})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    Config.binary = os.path.abspath(args.binary)
    home = tempfile.mkdtemp(prefix="morvast-lens-")
    try:
        settle, after_scroll = settle_figures(home)
        print(describe("settle timer to data-lens on", settle))
        print(describe("last scroll event to data-lens on", after_scroll))
        for lens in (True, False):
            print(f"frame meter, lens {'on' if lens else 'off'}: {bench(home, lens)}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

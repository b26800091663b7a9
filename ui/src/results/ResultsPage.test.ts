// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/svelte";
import { tick } from "svelte";
import { formatDateTime } from "$lib/format";
import { toastStore } from "$lib/settingsStores";
import { spaceTray } from "../space/spaceTray";
import { settle } from "../test/deferred";
import { installFakeChannel, type NativeTable } from "../test/fakeChannel";
import SummaryCard from "../space/SummaryCard.svelte";
import type { SpaceOverview } from "../space/spaceTypes";
import ResultsPage from "./ResultsPage.svelte";

const toasts = toastStore();
const scanned = Date.UTC(2026, 0, 2, 9, 30);
const spaceScanned = Date.UTC(2026, 0, 3, 14, 0);
const idle = () => ({ phase: 0, files_found: 0 });

const summary = (over: Record<string, unknown> = {}) => ({
  generated_at: scanned,
  space_savings: 2048,
  duplicate_groups: 1234,
  duplicate_files: 4,
  files_scanned: 1200,
  bytes_scanned: 5 * 1024 * 1024,
  roots: ["/home/u/Photos", "/mnt/b"],
  has_directories: false,
  identical_sets: 0,
  reclaimable: 0,
  ...over,
});
const overview = (over: Record<string, unknown> = {}) => ({
  generated_at: spaceScanned,
  volume: { mount: "/", total: 10 * 1024, free: 4 * 1024 },
  bytes: 3 * 1024,
  files: 2,
  roots: ["/home/u"],
  removed_count: 0,
  removed_bytes: 0,
  ...over,
});
const diskHistory = (over: Record<string, unknown> = {}) => ({
  mount: "/",
  entries: [
    { generated_at: Date.UTC(2026, 0, 1), used: 100 * 1024 },
    { generated_at: spaceScanned, used: 200 * 1024 },
  ],
  previous: Date.UTC(2026, 0, 1),
  growth: [],
  ...over,
});

let native: NativeTable;
let channel: ReturnType<typeof installFakeChannel>;

beforeEach(() => {
  toasts.clear();
  spaceTray.attach(null);
  history.pushState(null, "", "/results");
  native = {
    get_home_dir: () => "/home/u",
    scan_progress: idle,
    space_scan_progress: idle,
    restore_last_scan: () => summary(),
    removed_status: () => ({ count: 0, needs_rescan: false }),
    restore_last_space_scan: () => overview(),
    space_suggest: () => ({ kinds: [] }),
    space_history: () => diskHistory(),
  };
  channel = installFakeChannel(native);
});
afterEach(cleanup);

async function open() {
  const view = render(ResultsPage, { title: "Results" });
  expect(screen.getByText("Opening saved scans…")).toBeTruthy();
  await settle();
  await tick();
  return view;
}

const text = () => document.body.textContent ?? "";
const card = (name: string) => screen.getByRole("region", { name });
const readout = (label: string) => screen.getByRole("group", { name: new RegExp(`^${label}: `) }).getAttribute("aria-label");
const button = (name: string) => screen.getByRole("button", { name });

describe("ResultsPage", { timeout: 30_000 }, () => {
  it("shows both saved scans and the disk-use history", async () => {
    native.removed_status = () => ({ count: 2, needs_rescan: false });
    native.space_suggest = () => ({
      kinds: [
        { key: "build_output", count: 2, bytes: 4096 },
        { key: "caches", count: 1, bytes: 1024 },
        { key: "partial_downloads", count: 0, bytes: 0 },
        { key: "old_mail", count: 3, bytes: 1 << 30 },
      ],
    });
    await open();
    expect(channel.sent("space_suggest")).toEqual([{ query: { limit: 1 } }]);
    expect(text()).not.toContain("Opening saved scans…");

    const duplicates = card("Duplicates");
    expect(duplicates.textContent).toContain(formatDateTime(scanned));
    expect([readout("Reclaim"), readout("Groups")]).toEqual(["Reclaim: 2.00 KB", "Groups: 1,234"]);
    expect(duplicates.textContent).toContain("4 duplicate files among 1,200 scanned (5.00 MB) in ~/Photos, /mnt/b.");
    expect(duplicates.textContent).toContain("2 files deleted since the scan. The figures above are from the scan.");

    const space = card("Disk Space");
    expect(space.textContent).toContain(formatDateTime(spaceScanned));
    expect([readout("Used"), readout("Free")]).toEqual(["Used: 6.00 KB", "Free: 4.00 KB"]);
    expect(space.textContent).toContain("3.00 KB in 2 files under ~, on /. ");
    expect(space.textContent).toContain("5.00 KB can usually be removed:");
    const meters = screen.getAllByRole("meter");
    expect(meters.map((m) => [m.getAttribute("aria-label"), m.getAttribute("aria-valuenow"), m.getAttribute("aria-valuetext")])).toEqual([
      ["Build output share", "100", "4.00 KB"],
      ["Caches share", "25", "1.00 KB"],
    ]);
    expect(space.textContent).not.toContain("marked for cleanup");
    expect(button("Open Disk Space")).toBeTruthy();

    const past = card("History of /");
    expect(past.textContent).toContain("2 scans");
    expect(past.textContent).toContain("Disk used · 75.00 KB – 225.00 KB");
    expect(screen.getByRole("img", { name: "Disk used over time: 200.00 KB used now" })).toBeTruthy();
    expect(past.textContent).toContain(formatDateTime(Date.UTC(2026, 0, 1)));
    expect(past.textContent).not.toContain("Largest growth");
    expect(toasts.toasts).toEqual([]);
  });

  it("shows the disk's used and free space as the Disk Space page does, free being what the user can write", async () => {
    // 3 KB of the free space is the root's reserve: free to the volume, not available to the user.
    const reserved = overview({ volume: { mount: "/", total: 10 * 1024, free: 4 * 1024, available: 1024 } });
    native.restore_last_space_scan = () => reserved;
    await open();
    const shown = [readout("Used"), readout("Free")];
    expect(shown).toEqual(["Used: 6.00 KB", "Free: 1.00 KB"]);
    cleanup();
    render(SummaryCard, { overview: reserved as SpaceOverview });
    expect([readout("Used"), readout("Free")]).toEqual(shown);
  });

  it.each([
    ["phase 0 and no files is not running", { phase: 0, files_found: 0 }, false],
    ["phase 0 with 3 files found runs", { phase: 0, files_found: 3 }, true],
    ["phase 2 runs", { phase: 2, files_found: 0 }, true],
  ])("running rule: %s", async (_, progress, runs) => {
    native.scan_progress = () => progress;
    native.space_scan_progress = () => progress;
    await open();
    expect(text().includes("A duplicate scan is running.")).toBe(runs);
    expect(text().includes("A disk-space scan is running.")).toBe(runs);
    expect(channel.commands().includes("restore_last_scan")).toBe(!runs);
    expect(channel.commands().includes("restore_last_space_scan")).toBe(!runs);
  });

  it("keeps the duplicate results closed while a duplicate scan runs, and fills the disk-space card", async () => {
    native.scan_progress = () => ({ phase: 1, files_found: 10 });
    await open();
    expect(card("Duplicates").textContent).toContain("A duplicate scan is running.");
    expect(channel.commands()).not.toContain("restore_last_scan");
    expect(channel.commands()).not.toContain("removed_status");
    expect(readout("Used")).toBe("Used: 6.00 KB");
    await fireEvent.click(button("Open Duplicates"));
    expect(location.pathname + location.search).toBe("/duplicates");
  });

  it("leaves out the history card for one scan, and the folders line without folder analysis", async () => {
    native.space_history = () => diskHistory({ entries: [{ generated_at: spaceScanned, used: 5 }] });
    native.restore_last_scan = () => summary({ has_directories: false, identical_sets: 3, reclaimable: 99 });
    await open();
    expect(screen.queryByRole("region", { name: /^History of/ })).toBeNull();
    expect(text()).not.toContain("identical folders");
  });

  it.each([
    ["a spread", [100, 150, 200], "75.00 KB – 225.00 KB"],
    ["equal values", [50, 50], "49.00 KB – 51.00 KB"],
    ["all zero", [0, 0], "0 B – 1 B"],
  ])("draws the history of %s in its range", async (_, used, range) => {
    const entries = used.map((u, i) => ({ generated_at: spaceScanned - i, used: u * 1024 }));
    native.space_history = () => diskHistory({ entries });
    await open();
    expect(card("History of /").textContent).toContain(`Disk used · ${range}`);
  });

  it.each([
    [{ has_directories: true, identical_sets: 3, reclaimable: 4096 }, "3 sets of identical folders, 4.00 KB reclaimable as whole folders."],
    [{ has_directories: true, identical_sets: 1, reclaimable: 0 }, "1 set of identical folders."],
  ])("tells the identical folders of %j", async (over, line) => {
    native.restore_last_scan = () => summary(over);
    await open();
    expect(card("Duplicates").textContent).toContain(line);
  });

  it.each([
    ["a journal that gave up", { count: 0, needs_rescan: true }, true],
    ["deletions it still counts", { count: 2, needs_rescan: false }, false],
  ])("with %s, says beside the rescan whether the results can be corrected", async (_, status, stale) => {
    native.removed_status = () => status;
    await open();
    const buttons = button("Scan These Folders Again").parentElement!;
    const said = buttons.textContent!.includes("Too much changed to correct these results. Rescan to see the current state.");
    expect(said).toBe(stale);
    expect(card("Duplicates").textContent!.includes("deleted since the scan")).toBe(!stale);
  });

  it("opens the Duplicates page with the scanned folders, or plainly without any", async () => {
    native.restore_last_scan = () => summary({ roots: ["/home/u/a b", "/x/caf\uFFFD"] });
    await open();
    await fireEvent.click(button("Scan These Folders Again"));
    expect(location.pathname + location.search).toBe("/duplicates?path=%2Fhome%2Fu%2Fa%20b&path=%2Fx%2Fcaf%EF%BF%BD");
    await fireEvent.click(button("Review in Duplicates"));
    expect(location.pathname + location.search).toBe("/duplicates");
    cleanup();

    native.restore_last_scan = () => summary({ roots: [] });
    await open();
    await fireEvent.click(button("Scan These Folders Again"));
    expect(location.pathname + location.search).toBe("/duplicates");
  });

  it("empties a tray of older disk-space results, and keeps one of these", async () => {
    spaceTray.attach(spaceScanned - 1);
    spaceTray.toggle({ kind: "dir", id: 7, name: "old", path: "/home/u/old", bytes: 1024 });
    await open();
    expect(text()).not.toContain("marked for cleanup");
    expect(button("Open Disk Space")).toBeTruthy();
    cleanup();

    spaceTray.toggle({ kind: "dir", id: 8, name: "build", path: "/home/u/build", bytes: 2048 });
    await open();
    expect(card("Disk Space").textContent).toContain(
      "1 item (2.00 KB) marked for cleanup and not yet moved to the Trash.",
    );
    await fireEvent.click(button("Review Cleanup in Disk Space"));
    expect(location.pathname).toBe("/space");
  });

  it("lists the first 5 growth rows as text, since the previous scan when its time is missing", async () => {
    const growth = Array.from({ length: 7 }, (_, i) => ({ path: `/home/u/<b>f${i}</b>`, delta: 1024 * (7 - i) }));
    native.space_history = () => diskHistory({ mount: "", previous: null, growth });
    native.restore_last_space_scan = () => overview({ volume: { mount: "", total: 100, free: 500 }, removed_count: 2, removed_bytes: 3072 });
    await open();
    const past = card("History of this disk");
    expect(past.textContent).toContain("Largest growth since the previous scan:");
    const rows = [...past.querySelectorAll("li")].map((li) => li.textContent?.replace(/\s+/g, " ").trim());
    expect(rows).toEqual(["~/<b>f0</b> +7.00 KB", "~/<b>f1</b> +6.00 KB", "~/<b>f2</b> +5.00 KB", "~/<b>f3</b> +4.00 KB", "~/<b>f4</b> +3.00 KB"]);
    expect(past.querySelector("b")).toBeNull();
    expect(past.querySelector("li span")?.getAttribute("title")).toBe("/home/u/<b>f0</b>");
    expect(readout("Used")).toBe("Used: 0 B");
    expect(card("Disk Space").textContent).toContain("on this disk. 3.00 KB moved to the Trash since.");
  });

  it.each([
    ["every call failing", () => { throw "Command not found"; }],
    ["answers that are not objects", () => "text"],
    ["list answers", () => []],
  ])("shows the empty cards for %s, and no toast", async (_, answer) => {
    installFakeChannel(answer);
    await open();
    expect(card("Duplicates").textContent).toContain("No duplicate scan yet.");
    expect(card("Disk Space").textContent).toContain("No disk-space scan yet.");
    expect(screen.queryByRole("region", { name: /^History of/ })).toBeNull();
    expect(button("Find Duplicates")).toBeTruthy();
    expect(button("Open Disk Space")).toBeTruthy();
    expect(toasts.toasts).toEqual([]);
  });
});

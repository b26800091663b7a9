// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/svelte";
import { toastStore } from "$lib/settingsStores";
import { installFakeChannel, type NativeTable } from "../test/fakeChannel";
import { answer, file, folder, group } from "./spaceFixtures";
import { startSpaceTest } from "./spaceTestSetup";
import SpacePage from "./SpacePage.svelte";
import { resetTrash } from "./spaceCleanup";
import { resetSpaceState, spaceState } from "./spaceStore";
import { spaceTray } from "./spaceTray";
import type { SpaceOverview } from "./spaceTypes";

const toasts = toastStore();
const overview: SpaceOverview = {
  roots: ["/home/u"],
  generated_at: Date.UTC(2026, 0, 2),
  bytes: 3000,
  files: 2,
  volume: { mount: "/", total: 10000, free: 4000 },
  skipped: { recorded: true, excluded: 0 },
};
const music = folder("Music", 2000, undefined, undefined, "/home/u");
const song = file("song.flac", 1000, "media", "/home/u");
const top = answer("folder", [group("all", [music, song], { count: 30, bytes: 500 })], {});
const inMusic = answer("folder", [group("all", [file("b.mp3", 2000, "media", "/home/u/Music")])], music);
inMusic.trail = [
  { id: 1, name: "/home/u" },
  { id: music.id, name: "Music" },
];
let native: NativeTable;
let channel: ReturnType<typeof installFakeChannel>;

beforeEach(() => {
  startSpaceTest();
  native = {
    get_home_dir: () => "/home/u",
    restore_last_space_scan: () => null,
    space_children: (a) => ((a.query as { node: unknown }).node === music.id ? inMusic : top),
    space_largest: (a) =>
      (a.query as { kind: string }).kind === "folders" ? { items: [music] } : { items: [song] },
    space_suggest: () => ({ kinds: [{ key: "caches", count: 0, bytes: 0, items: [] }] }),
    space_history: () => null,
  };
  channel = installFakeChannel(native);
});
afterEach(() => {
  cleanup();
  resetSpaceState();
  vi.useRealTimers();
});

async function open() {
  const view = render(SpacePage);
  await vi.advanceTimersByTimeAsync(0);
  return view;
}
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;

// Each case mounts the whole page, which takes seconds on a loaded machine.
describe("SpacePage", { timeout: 30_000 }, () => {
  it("offers the three scans with their folders, and Stop while one runs", async () => {
    await open();
    expect(screen.getByText("Scan a folder, the home folder or the whole disk to see disk usage by folder.")).toBeTruthy();
    await fireEvent.click(button("Scan Folders"));
    expect(toasts.toasts.map((t) => t.message)).toEqual(["Select a folder to scan."]);
    let finish!: (v: unknown) => void;
    native.start_space_scan = () => new Promise((r) => (finish = r));
    native.space_scan_progress = () => ({ phase: 1, files_found: 1234 });
    native.cancel_space_scan = () => {
      finish({ status: "cancelled" });
      return true;
    };
    for (const [label, paths] of [
      ["Scan Home Folder", ["/home/u"]],
      ["Scan Whole Disk", ["/"]],
    ] as const) {
      await fireEvent.click(button(label));
      await vi.advanceTimersByTimeAsync(250);
      expect(screen.getByText("Finding files")).toBeTruthy();
      expect(screen.getByText("1,234 files")).toBeTruthy();
      expect(screen.getByRole("meter", { name: "Scan progress" }).getAttribute("aria-valuetext")).toBe("Finding files");
      expect(button(label).disabled).toBe(true);
      await fireEvent.click(button("Stop"));
      await vi.advanceTimersByTimeAsync(0);
      expect(channel.sent("start_space_scan").at(-1)!.options).toMatchObject({ paths });
    }
    expect(screen.queryByRole("button", { name: "Stop" })).toBeNull();
    expect(toasts.toasts.filter((t) => t.message === "Scan cancelled.").length).toBe(2);
  });

  it("shows the summary, the map and the detail panel for restored results, and opens a folder from the map", async () => {
    native.restore_last_space_scan = () => overview;
    await open();
    screen.getByRole("region", { name: "Disk /" });
    expect(screen.getByText("5.86 KB of 9.77 KB")).toBeTruthy();
    const tabs = screen.getAllByRole("tab");
    expect(tabs.map((t) => [t.textContent!.trim(), (t as HTMLButtonElement).disabled])).toEqual([
      ["Map", false],
      ["Suggestions", true],
      ["Breakdown types · largest", false],
      ["History", true],
    ]);
    expect(button("Up one folder").disabled).toBe(true);
    const map = screen.getByRole("group", { name: "Disk usage map" });
    expect(map).toBeTruthy();
    expect(screen.getByRole("complementary", { name: "Details" }).textContent).toContain("All scanned folders");

    await fireEvent.mouseEnter(screen.getByRole("button", { name: "song.flac, 1000 B" }));
    const panel = screen.getByRole("complementary", { name: "Details" });
    expect(panel.textContent).toContain("song.flac");
    expect(button("Find Duplicates in Parent Folder")).toBeTruthy();
    expect(button("Show in Folder")).toBeTruthy();

    await fireEvent.click(screen.getByRole("button", { name: "Music, 1.95 KB" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(spaceState.value.current).toEqual(music);
    expect(button("Up one folder").disabled).toBe(false);
    expect(screen.getByRole("navigation", { name: "Folder trail" }).textContent).toContain("~");
    expect(screen.getByRole("tab", { name: /^Map/ }).textContent).toContain("Music");
  });

  it("moves between tabs with the keys, and opens the more list of a tile", async () => {
    native.restore_last_space_scan = () => overview;
    await open();
    const mapTab = screen.getByRole("tab", { name: /^Map/ });
    await fireEvent.keyDown(mapTab, { key: "ArrowRight" });
    await vi.advanceTimersByTimeAsync(0);
    const breakdown = screen.getByRole("tab", { name: /^Breakdown/ });
    expect(breakdown.getAttribute("aria-selected")).toBe("true");
    expect(document.activeElement).toBe(breakdown);
    expect(screen.getByRole("region", { name: "By Type" })).toBeTruthy();
    expect(screen.getByRole("region", { name: "Top 1 Files" }).textContent).toContain("song.flac");
    await fireEvent.keyDown(breakdown, { key: "Home" });
    await vi.advanceTimersByTimeAsync(0);

    native.space_children = () => answer("folder", [group("all", [file("x1", 5), file("x2", 4)])]);
    await fireEvent.click(screen.getByRole("button", { name: "30 more, 500 B, click to list them" }));
    await vi.advanceTimersByTimeAsync(0);
    const dialog = screen.getByRole("dialog", { name: "30 more in the scan" });
    expect(dialog.textContent).toContain("500 B in all · largest first · 2 of 2 loaded");
    expect(dialog.textContent).toContain("x2");
    await fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("reports a failed reveal with the opener's reason", async () => {
    native.restore_last_space_scan = () => overview;
    native["opener.reveal_items"] = () => {
      throw new Error("Could not show the items in the file manager: no file manager");
    };
    await open();
    await fireEvent.mouseEnter(screen.getByRole("button", { name: "song.flac, 1000 B" }));
    await fireEvent.click(button("Reveal"));
    await vi.advanceTimersByTimeAsync(0);
    expect(toasts.toasts.at(-1)?.message).toMatch(/^Could not show the item in the file manager: /);
  });
});

describe("SpacePage cleanup", { timeout: 30_000 }, () => {
  beforeEach(() => {
    spaceTray.clear();
    resetTrash();
    native.restore_last_space_scan = () => overview;
  });

  it("collects items from the rows and the map, shows them in the bar, and hands them to the trash dialog", async () => {
    const { container } = await open();
    expect(screen.queryByRole("region", { name: "Cleanup" })).toBeNull();
    await fireEvent.click(screen.getByRole("button", { name: "Music, 1.95 KB" }), { shiftKey: true });
    const bar = screen.getByRole("region", { name: "Cleanup" });
    expect(bar.classList.contains("glass")).toBe(true);
    expect(bar.textContent).toContain("1 item · 1.95 KB to free");
    expect(container.querySelectorAll(".tray-ring")).toHaveLength(1);

    await fireEvent.click(screen.getByRole("tab", { name: /^Breakdown/ }));
    await vi.advanceTimersByTimeAsync(0);
    const toggle = screen.getByRole("checkbox", { name: "Add song.flac to the cleanup" }) as HTMLInputElement;
    await fireEvent.click(toggle);
    expect(bar.textContent).toContain("2 items · 2.93 KB to free");
    await fireEvent.click(screen.getByRole("checkbox", { name: "Remove Music from the cleanup" }));
    expect(spaceTray.items.map((i) => i.name)).toEqual(["song.flac"]);

    await fireEvent.click(screen.getByRole("button", { name: "Review…" }));
    screen.getByRole("dialog", { name: "Move this item to the Trash?" });
    expect(screen.queryByRole("region", { name: "Cleanup" })).toBeNull();
    await fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(screen.queryByRole("region", { name: "Cleanup" })).toBeNull();
  });

  it("offers the detail panel's cleanup buttons only for items that may go", async () => {
    await open();
    const panel = () => screen.getByRole("complementary", { name: "Details" });
    expect(panel().textContent).not.toContain("Move to Trash");
    await fireEvent.mouseEnter(screen.getByRole("button", { name: "Music, 1.95 KB" }));
    await fireEvent.click(screen.getByRole("button", { name: "Add to Cleanup" }));
    expect(screen.getByRole("button", { name: "Remove from Cleanup" }).classList.contains("btn-danger")).toBe(true);
    await fireEvent.click(screen.getByRole("button", { name: "Move to Trash" }));
    screen.getByRole("dialog", { name: "Move this item to the Trash?" });
  });

  it("empties the tray after a scan", async () => {
    await open();
    spaceTray.toggle(song);
    native.start_space_scan = () => ({ status: "completed", overview });
    await fireEvent.click(button("Scan Home Folder"));
    await vi.advanceTimersByTimeAsync(0);
    expect(spaceTray.count).toBe(0);
  });

  it("lets go of every id of the former results when a scan's results install", async () => {
    native.space_trash = () => ({ deleted: 1, freed_bytes: 1, skipped_changed: 0, failed_count: 0, failed: [] });
    native.space_scan_progress = () => ({ phase: 1, files_found: 1 });
    const later = { ...overview, generated_at: overview.generated_at + 1000 };
    const scans: ((v: unknown) => void)[] = [];
    native.start_space_scan = () => new Promise((r) => scans.push(r));
    await open();

    // The single-item dialog, opened while the scan runs.
    await fireEvent.click(button("Scan Home Folder"));
    await fireEvent.mouseEnter(screen.getByRole("button", { name: "song.flac, 1000 B" }));
    await fireEvent.click(button("Move to Trash"));
    screen.getByRole("dialog", { name: "Move this item to the Trash?" });
    scans[0]({ status: "completed", overview: later });
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(spaceState.value.selected).toBeNull();

    // The "more" list and a selection made on the map.
    await fireEvent.click(button("Scan Home Folder"));
    await fireEvent.click(screen.getByRole("button", { name: "song.flac, 1000 B" }));
    await fireEvent.click(screen.getByRole("button", { name: "30 more, 500 B, click to list them" }));
    await vi.advanceTimersByTimeAsync(0);
    screen.getByRole("dialog", { name: "30 more in the scan" });
    scans[1]({ status: "completed", overview: { ...later, generated_at: later.generated_at + 1000 } });
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(spaceState.value.selected).toBeNull();
    expect(channel.sent("space_trash")).toEqual([]);
  });

  it("closes the trash dialog when other results are restored, and keeps it for the same ones", async () => {
    await open();
    await fireEvent.mouseEnter(screen.getByRole("button", { name: "song.flac, 1000 B" }));
    await fireEvent.click(button("Move to Trash"));
    cleanup();
    await open();
    screen.getByRole("dialog", { name: "Move this item to the Trash?" });
    cleanup();
    native.restore_last_space_scan = () => ({ ...overview, scan_time_ns: 5 });
    await open();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("shows the suggestions of the first kind that has some, and opens the skipped items on the map", async () => {
    const cache = file("blob", 700, "other", "/home/u/.cache");
    native.space_suggest = () => ({
      kinds: [
        { key: "build_output", count: 0, bytes: 0, items: [] },
        { key: "caches", count: 1, bytes: 700, items: [cache] },
      ],
    });
    native.restore_last_space_scan = () => ({ ...overview, skipped: { recorded: true, excluded: 1 } });
    native.space_skipped = () => ({ items: [{ path: "/home/u/Music/private", name: "private", dir: true, reason: "excluded", node: music.id }], total: 1 });
    await open();
    await fireEvent.click(screen.getByRole("tab", { name: /^Suggestions/ }));
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.getByRole("tab", { name: /^Caches/ }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByRole("region", { name: "Suggestions" }).textContent).toContain("blob");

    await fireEvent.click(screen.getByRole("button", { name: "1 item excluded" }));
    await vi.advanceTimersByTimeAsync(0);
    await fireEvent.click(screen.getByRole("button", { name: "Show" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(spaceState.value).toMatchObject({ section: "map", by: "folder", current: music });
  });
});

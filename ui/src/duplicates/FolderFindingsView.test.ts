// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/svelte";
import { settingsStore, storageKey, toastStore } from "$lib/settingsStores";
import { deferred } from "../test/deferred";
import { installFakeChannel, type NativeTable } from "../test/fakeChannel";
import FolderFindingsView from "./FolderFindingsView.svelte";

// The whole view renders in the test DOM, which is slow on a loaded machine.
vi.setConfig({ testTimeout: 20000 });

const settings = settingsStore();
const toasts = toastStore();
let native: NativeTable;
let channel: ReturnType<typeof installFakeChannel>;
const flush = () => vi.advanceTimersByTimeAsync(0);

interface Member {
  path: string;
  locked?: boolean;
  rank?: number;
}
const member = (m: string | Member) => ({
  newest_mtime: 0,
  skipped_entries: 0,
  locked: false,
  ...(typeof m === "string" ? { path: m } : m),
});
function set(index: number, members: (string | Member)[], over: Record<string, unknown> = {}) {
  return {
    index,
    digest: "ab",
    count: members.length,
    dirs: members.map(member),
    bytes: 1000,
    file_count: 2,
    reclaimable: 1000 * (members.length - 1),
    common_parent: "/",
    ...over,
  };
}
const sidePart = (path: string, over: Record<string, unknown> = {}) => ({
  path,
  locked: false,
  files: 2,
  bytes: 200,
  newest_mtime: 0,
  skipped_entries: 0,
  complete: true,
  identical_copies: 0,
  shared_files: 2,
  shared_bytes: 200,
  only_count: 0,
  only: [],
  ...over,
});
const page = (rows: unknown[], total = rows.length) => ({ rows, total, offset: 0 });

let sets: unknown[];
let pairs: unknown[];

beforeEach(() => {
  vi.useFakeTimers();
  settings.reset();
  toasts.clear();
  sets = [];
  pairs = [];
  native = {
    get_identical_sets: () => page(sets),
    get_overlaps: () => page(pairs),
    get_facets: () => ({ base: null, facets: [], total: 0 }),
    delete_progress: () => ({ running: false, done: 0, total: 0 }),
  };
  channel = installFakeChannel(native);
});

afterEach(() => {
  vi.useRealTimers();
});

const summary = { generated_at: 5, bytes_scanned: 10000, reclaimable: 3000, identical_sets: 2, overlaps: 1, redundant_pairs: 1, dirs_analyzed: 9, dirs_incomplete: 0 };

async function mount(props: Record<string, unknown> = {}) {
  const onDeleted = vi.fn();
  const bar = { view: "folders" as const, restored: false, removedCount: 0, onview: () => {}, onrescan: () => {}, onnewscan: () => {} };
  const view = render(FolderFindingsView, { summary, home: "/home/u", bar, version: 0, afterDelete: onDeleted, ...props });
  await flush();
  return { ...view, onDeleted, bar };
}

const toastList = () => toasts.toasts.map((t) => [t.type, t.message]);
const box = (name: string | RegExp) => screen.getByRole("checkbox", { name }) as HTMLInputElement;
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const showRow = (text: string) => fireEvent.click(screen.getByText(text, { selector: ".row .name" }));
const footer = () => document.querySelector("footer")!.textContent!.replace(/\s+/g, " ").trim();

describe("selecting identical folders", () => {
  it("refuses a tick that would leave a set without an untouched copy, as a warning", async () => {
    sets = [set(0, ["/x/a", "/x/b"]), set(1, ["/x", "/y"])];
    await mount();
    await fireEvent.click(box("Delete /x/a"));
    await showRow("x");
    await fireEvent.click(box("Delete /x"));
    expect(toastList()).toEqual([["warning", expect.stringMatching(/^Every other copy of "\/x\/a" is selected too/)]]);
    expect(box("Delete /x").checked).toBe(false);
    expect(footer()).toMatch(/^1 folder · 1000 B selected/);
  });

  it("selects every unlocked folder of a set whose locked copy stays", async () => {
    sets = [set(0, ["/s/a", "/s/b", { path: "/s/c", locked: true }])];
    await mount();
    await fireEvent.click(box("Select every copy of a except one"));
    expect(box("Delete /s/a").checked && box("Delete /s/b").checked).toBe(true);
    expect(footer()).toMatch(/^2 folders · 1.95 KB selected/);
    expect(screen.getByText("protected")).toBeTruthy();
    // The lock's own margin is the whole gap before the name: no space beside it.
    const name = document.querySelector(".rows .row .name")!;
    expect(name.querySelector("svg[aria-label=Protected]")).not.toBeNull();
    expect(name.textContent).toBe("a");
  });

  it("fetches the members of a set that lists fewer than it has before selecting, and offers Keep once complete", async () => {
    // Fewer than the thousand a real set may hold: every member is a row in the test DOM.
    const listed = Array.from({ length: 20 }, (_, i) => `/big/m${i}`);
    const all = Array.from({ length: 120 }, (_, i) => `/big/m${i}`);
    sets = [set(0, listed, { count: 120 })];
    const members = deferred<unknown>();
    native.get_set_members = () => members.promise;
    await mount();
    expect(channel.sent("get_set_members")).toEqual([{ index: 0 }]);
    expect([...document.querySelectorAll(".detail button")].some((b) => b.textContent === "Keep")).toBe(false);
    expect(screen.getByText("Loading the other 100 copies…")).toBeTruthy();

    await fireEvent.click(box("Select every copy of m0 except one"));
    expect(footer()).toMatch(/^Tick copies/);
    members.resolve(all.map((path) => member(path)));
    await flush();
    expect(channel.sent("get_set_members")).toHaveLength(1);
    expect(footer()).toMatch(/^119 folders · /);
    const keeps = [...document.querySelectorAll(".detail button")].filter((b) => b.textContent === "Keep");
    expect(keeps).toHaveLength(119);
    expect(document.querySelector(".detail .keep-label")!.textContent).toBe("KEEP");
  });

  it.each<[string, (bar: Record<string, unknown>) => Record<string, unknown>]>([
    ["the page's version", () => ({ version: 1 })],
    ["the count of removed paths", (bar) => ({ bar: { ...bar, removedCount: 40 } })],
  ])("forgets the fetched members when %s changes, never keeping a folder that left its set", async (_, change) => {
    sets = [set(0, ["/m/a", "/m/b"], { count: 3 })];
    native.get_set_members = () => ["/m/a", "/m/b", "/m/c"].map((path) => member(path));
    native.trash_folders = () => ({ deleted: 1, freed_bytes: 1000 });
    const { rerender, bar } = await mount();
    expect(box("Delete /m/c")).toBeTruthy();
    // Files under /m/a went since: the set is the two folders left.
    sets = [set(0, ["/m/b", "/m/c"])];
    native.get_set_members = () => ["/m/b", "/m/c"].map((path) => member(path));
    await rerender(change(bar));
    await flush();
    expect(screen.queryByRole("checkbox", { name: "Delete /m/a" })).toBeNull();
    await fireEvent.click(box("Select every copy of b except one"));
    await fireEvent.click(button("Review and Delete…"));
    await flush();
    await fireEvent.click(button("Move 1 to Trash"));
    await flush();
    expect(channel.sent("trash_folders")).toEqual([{ items: [{ path: "/m/c", keepers: ["/m/b"], bytes: 1000 }] }]);
  });

  it("keeps the listed folders when the members cannot be fetched, refusing more, never less", async () => {
    sets = [set(0, ["/f/a", "/f/b"], { count: 3 })];
    native.get_set_members = () => Promise.reject("scan results file is corrupted");
    await mount();
    await fireEvent.click(box("Select every copy of a except one"));
    await flush();
    expect(footer()).toMatch(/^1 folder · /);
    expect(screen.getByText("Loading the other 1 copies…")).toBeTruthy();
  });

  it.each<[string, () => Promise<unknown>]>([
    ["the set's check box", () => fireEvent.click(box("Select every copy of sdk except one"))],
    ["the page's button", () => fireEvent.click(button("Select Duplicates on This Page"))],
  ])("keeps the copy outside the cache through %s", async (_, select) => {
    // Sorted by path, the cache's copy comes first; the engine's rank says it is the poorer keeper.
    sets = [set(0, [{ path: "/home/u/.cache/app/sdk", rank: 2 }, { path: "/home/u/Downloads/sdk", rank: 0 }])];
    await mount();
    await select();
    await flush();
    expect(box("Delete /home/u/.cache/app/sdk").checked).toBe(true);
    expect(footer()).toMatch(/^1 folder · /);
    expect(document.querySelector(".detail li.keep .label")!.getAttribute("title")).toBe("/home/u/Downloads/sdk");
  });

  it("selects a page, counting the sets it refuses", async () => {
    sets = [set(0, ["/p/a", "/p/b"]), set(1, ["/p/b/x", "/q/x"]), set(2, ["/p/b/y", "/r/y"]), set(3, ["/s/1", "/s/2"])];
    await mount();
    await fireEvent.click(box("Delete /p/b"));
    await fireEvent.click(button("Select Duplicates on This Page"));
    await flush();
    expect(toastList()).toEqual([["info", "2 sets were not selected because they overlap folders already selected."]]);
    expect(footer()).toMatch(/^2 folders · /);
    expect(box("Select every copy except one, in every set on this page").checked).toBe(false);
  });

  it("unticks the header to clear the selection of every page", async () => {
    native.get_identical_sets = ({ query }) =>
      (query as { offset: number }).offset === 0 ? page([set(0, ["/one/a", "/one/b"])], 101) : page([set(1, ["/two/a", "/two/b"])], 101);
    await mount();
    await fireEvent.click(box("Delete /one/b"));
    await fireEvent.click(button("Next page"));
    await flush();
    const header = box("Select every copy except one, in every set on this page");
    expect(header.checked).toBe(false);
    await fireEvent.click(header);
    await flush();
    expect(header.checked).toBe(true);
    expect(footer()).toMatch(/^2 folders · /);
    await fireEvent.click(header);
    await flush();
    expect(footer()).toMatch(/^Tick copies on the right/);
    await fireEvent.click(button("Previous page"));
    await flush();
    expect(box("Delete /one/b").checked).toBe(false);
  });

  it("sends the first 5 untouched members as keepers, never one holding or inside a selected folder", async () => {
    sets = [
      set(0, ["/k/a", "/k/b", "/k/c", "/k/d", "/k/e", "/k/f", "/k/g", "/k/h"]),
      set(1, ["/k/b/sub", "/z/sub"]),
      set(2, ["/k/c", "/z/c"].map((p) => p)),
    ];
    native.trash_folders = () => ({ deleted: 2, freed_bytes: 2000, failed_count: 0, failed: [], skipped_changed: 0, cancelled: false, needs_rescan: false });
    const { onDeleted } = await mount();
    await fireEvent.click(box("Delete /k/a"));
    await showRow("sub");
    await fireEvent.click(box("Delete /k/b/sub"));
    await button("Review and Delete…").click();
    await flush();
    await fireEvent.click(button("Move 2 to Trash"));
    await flush();
    expect(channel.sent("trash_folders")).toEqual([
      {
        items: [
          { path: "/k/a", keepers: ["/k/c", "/k/d", "/k/e", "/k/f", "/k/g"], bytes: 1000 },
          { path: "/k/b/sub", keepers: ["/z/sub"], bytes: 1000 },
        ],
      },
    ]);
    expect(toastList()).toEqual([["success", "Moved 2 folders to the Trash, freeing 1.95 KB."]]);
    expect(onDeleted).toHaveBeenCalledWith(false);
    expect(footer()).toMatch(/^Tick copies/);
  });
});

describe("overlapping folders", () => {
  it("offers a check box on the redundant side only and shows the shares", async () => {
    pairs = [{ relation: "a_in_b", a: sidePart("/f/q"), b: sidePart("/f/r", { files: 3, bytes: 300, only_count: 1, only: ["/f/r/extra"] }) }];
    await mount();
    await fireEvent.click(screen.getByRole("tab", { name: "Overlapping 1" }));
    await flush();
    expect(document.querySelector(".rows .row")!.textContent!.replace(/\s+/g, " ").trim()).toBe("q · r 67% 200 B A ⊂ B");
    expect(screen.getByText("A HAS NOTHING UNIQUE")).toBeTruthy();
    expect(screen.getAllByRole("checkbox", { name: "Select to move to Trash" })).toHaveLength(1);
    expect(within("Folder A").querySelector("input")).not.toBeNull();
    expect(within("Folder B").querySelector("input")).toBeNull();
    expect(within("Folder B").textContent).toContain("2 of 3 files (67%) also in A");
    expect(within("Folder B").textContent).toContain("1 file exists only here");
    expect(within("Folder B").textContent).toContain("extra");
    expect(screen.getByRole("link", { name: "Compare" }).getAttribute("href")).toBe("/compare?a=%2Ff%2Fq&b=%2Ff%2Fr");
    await fireEvent.click(box("Select to move to Trash"));
    expect(screen.getByText("Will be moved to Trash")).toBeTruthy();
    const name = document.querySelector(".rows .row .name")!;
    expect(name.querySelector(".dot")).not.toBeNull();
    expect(name.textContent).toBe("q · r");
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["a side that could not be read", { complete: false }, "One side could not be read completely, so it is not treated as redundant."],
    ["sides that each hold files of their own", { only_count: 2, only: ["/b/1", "/b/2"] }, "Each folder has files the other lacks. Compare them before deleting either."],
  ])("explains a partial overlap with %s", async (_, b, line) => {
    pairs = [{ relation: "overlap", a: sidePart("/a", { only_count: 1 }), b: sidePart("/b", b) }, { relation: "strange", a: sidePart("/c"), b: sidePart("/d") }];
    await mount();
    await fireEvent.click(screen.getByRole("tab", { name: "Overlapping 2" }));
    await flush();
    expect(screen.getByText("PARTIAL OVERLAP")).toBeTruthy();
    expect(screen.getByText(line)).toBeTruthy();
    expect(screen.getAllByText("PARTIAL")).toHaveLength(2);
    expect(screen.queryByRole("checkbox", { name: /Trash/ })).toBeNull();
  });
});

function within(name: string) {
  return screen.getByRole("region", { name });
}

describe("review and deletion", () => {
  beforeEach(() => {
    sets = [set(0, ["/d/a", "/d/b"])];
  });

  async function reviewOne() {
    await fireEvent.click(box("Select every copy of a except one"));
    await fireEvent.click(button("Review and Delete…"));
    await flush();
  }

  it("shows the permanent line only while permanent deletion is ticked, and groups locations by parent", async () => {
    await mount();
    await reviewOne();
    const note = /holds links, special files, a mount point/;
    expect(screen.getByRole("dialog", { name: "Move 1 folder to the Trash" })).toBeTruthy();
    expect(screen.queryByText(note)).toBeNull();
    expect(screen.getByText("LOCATIONS · IN /D")).toBeTruthy();
    await fireEvent.click(screen.getByRole("checkbox", { name: "Delete permanently instead" }));
    expect(screen.getByText(note)).toBeTruthy();
    await fireEvent.click(screen.getByRole("checkbox", { name: "Delete permanently instead" }));
    expect(screen.queryByText(note)).toBeNull();
  });

  it("polls progress every 300 ms, reports, stops, and words a failure without a message", async () => {
    const answer = deferred<unknown>();
    native.delete_folders_permanently = () => answer.promise;
    native.delete_progress = () => ({ running: true, done: 1, total: 1 });
    native.cancel_delete = () => true;
    const { onDeleted } = await mount();
    await reviewOne();
    await fireEvent.click(screen.getByRole("checkbox", { name: "Delete permanently instead" }));
    await fireEvent.click(button("Delete 1 Permanently"));
    expect(footer()).toMatch(/^Verifying and deleting… 0 of 1/);
    await vi.advanceTimersByTimeAsync(300);
    expect(footer()).toMatch(/^Verifying and deleting… 1 of 1/);
    await fireEvent.click(button("Stop"));
    expect(channel.commands()).toContain("cancel_delete");
    answer.reject("");
    await flush();
    expect(toastList()).toEqual([["error", "Could not delete the folders."]]);
    // A failed call keeps the selection, so the user can try again.
    expect(footer()).toMatch(/^1 folder · /);
    const polls = channel.sent("delete_progress").length;
    await vi.advanceTimersByTimeAsync(900);
    expect(channel.sent("delete_progress").length).toBe(polls);
    expect(onDeleted).not.toHaveBeenCalled();
  });

  it("shows every toast of a report and empties the selection", async () => {
    native.delete_folders_permanently = () => ({
      deleted: 0,
      freed_bytes: 0,
      cancelled: true,
      skipped_changed: 1,
      failed_count: 1,
      failed: [["/d/b", "no longer identical to a surviving copy"]],
      needs_rescan: false,
    });
    const { onDeleted } = await mount();
    await reviewOne();
    await fireEvent.click(screen.getByRole("checkbox", { name: "Delete permanently instead" }));
    await fireEvent.click(button("Delete 1 Permanently"));
    await flush();
    expect(toastList()).toEqual([
      ["success", "Deleted 0 folders, freeing 0 B. Stopped before the end."],
      ["warning", "Skipped 1: changed since the scan, or no copy would have been left."],
      ["error", "Could not delete 1 folder. /d/b: no longer identical to a surviving copy"],
    ]);
    expect(footer()).toMatch(/^Tick copies/);
    expect(onDeleted).not.toHaveBeenCalled();
  });
});

describe("filters", () => {
  it("reads and writes the smallest folder and reloads both lists from the first page", async () => {
    settings.setFolderMinBytes(0);
    await mount();
    const before = channel.sent("get_identical_sets").length;
    const size = screen.getByRole("combobox", { name: "Smallest folder" }) as HTMLSelectElement;
    expect(size.value).toBe("0");
    await fireEvent.change(size, { target: { value: "10485760" } });
    await flush();
    expect(JSON.parse(localStorage.getItem(storageKey)!).folderMinBytes).toBe(10485760);
    const last = channel.sent("get_identical_sets").slice(before);
    expect(last).toEqual([
      { query: { offset: 0, limit: 100, filters: { text: "", min_bytes: 10485760, redundant_only: false, under: null, name: null }, sort: "reclaim" } },
    ]);
    expect(channel.sent("get_overlaps").at(-1)).toEqual({
      query: { offset: 0, limit: 100, filters: { text: "", min_bytes: 10485760, redundant_only: false, under: null, name: null } },
    });
    expect(screen.getByText("No identical folders match the filters. Folders smaller than the size filter are hidden.")).toBeTruthy();
  });
});

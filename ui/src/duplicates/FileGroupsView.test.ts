// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/svelte";
import { flushSync } from "svelte";
import { setProtectedLocations } from "$lib/api";
import { loadSharedSettings, settingsStore, toastStore } from "$lib/settingsStores";
import { protectedFolderSync, setFrameProtectedSync } from "../frame/protectedFolders";
import { deferred } from "../test/deferred";
import { installFakeChannel, type NativeTable } from "../test/fakeChannel";
import { flushTimers } from "../test/pageRoutes";
import FileGroupsView from "./FileGroupsView.svelte";
import { duplicateScan, type ScanSummary } from "./scanStores";

// The view mounts the facet browser, the keep-rules panel and the review dialog; on a loaded
// machine the first mount alone can pass the default five seconds.
vi.setConfig({ testTimeout: 20_000 });

const settings = settingsStore();
const toasts = toastStore();

let native: NativeTable;
let channel: ReturnType<typeof installFakeChannel>;
const flush = flushTimers;

// Two groups: g1 with a keeper and two rule targets, g2 whose only other copy is protected.
function group1(over: Record<string, unknown> = {}) {
  return {
    hash: "g1",
    files: ["/h/F/a/x.bin", "/h/F/b/x.bin", "/h/F/c/x.bin"],
    keeper: "/h/F/a/x.bin",
    count: 3,
    size: 100,
    savings: 200,
    bulk: true,
    targets: [false, true, true],
    locked: [false, false, false],
    mtimes: [1_600_000_000_000, 1_650_000_000_000, 0],
    clones: [0, 0, 0],
    ...over,
  };
}
const group2 = {
  hash: "g2",
  files: ["/h/F/a/y.bin", "/srv/y.bin"],
  keeper: "/h/F/a/y.bin",
  size: 50,
  savings: 0,
  bulk: true,
  targets: [false, false],
  locked: [false, true],
};

const summary: ScanSummary = {
  roots: ["/h/F"],
  generated_at: 1_700_000_000_000,
  duplicate_groups: 2,
  duplicate_files: 3,
  bytes_scanned: 1000,
  space_savings: 200,
};

function plan(files: number, over: Record<string, unknown> = {}) {
  return {
    files,
    bytes: files * 100,
    groups: 1,
    locked: 0,
    untouched: 0,
    from: { base: "/h/F", facets: [{ key: "/h/F/b", count: files, bytes: files * 100 }], total: 1 },
    ...over,
  };
}

const afterDelete = vi.fn();

beforeEach(() => {
  vi.useFakeTimers();
  settings.reset();
  toasts.clear();
  duplicateScan.reset();
  afterDelete.mockReset();
  native = {
    get_groups: () => ({ rows: [group1(), group2], total: 2 }),
    get_facets: () => ({ base: null, facets: [], total: 0 }),
    bulk_plan: () => plan(2),
  };
  channel = installFakeChannel(native);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function view(version = 0) {
  const bar = { view: "files" as const, restored: false, removedCount: 0, onview() {}, onrescan() {}, onnewscan() {} };
  const v = render(FileGroupsView, { props: { summary, home: "/h", bar, version, afterDelete } });
  await flush();
  return v;
}

const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const box = (name: string | RegExp) => screen.getByRole("checkbox", { name }) as HTMLInputElement;
const footer = () => document.querySelector(".footer-bar")!.textContent!.replace(/\s+/g, " ").trim();
const toastTexts = () => toasts.toasts.map((t) => `${t.type}: ${t.message}`);
const lastQuery = (command: string) => channel.sent(command).at(-1)!.query as Record<string, unknown>;

async function selectAll() {
  await fireEvent.click(button("Select All Duplicates"));
  await vi.advanceTimersByTimeAsync(150);
  flushSync();
}

describe("selection", () => {
  it("counts a bulk rule by its plan and sends an unticked rule copy as excluded", async () => {
    await view();
    await selectAll();
    expect(lastQuery("bulk_plan")).toMatchObject({ excluded: [], limit: 20 });
    expect(footer()).toContain("2 copies · 200 B selected.");
    native.bulk_plan = () => plan(1);
    await fireEvent.click(box("Delete /h/F/b/x.bin"));
    await vi.advanceTimersByTimeAsync(150);
    flushSync();
    expect(lastQuery("bulk_plan").excluded).toEqual(["/h/F/b/x.bin"]);
    expect(footer()).toContain("1 copy · 100 B selected.");
  });

  it("counts a copy ticked by hand once: excluded from the plan, not from the delete request", async () => {
    native.delete_duplicates = () => ({ deleted: 2, freed_bytes: 200, needs_rescan: false });
    await view();
    await fireEvent.click(box("Delete /h/F/c/x.bin"));
    native.bulk_plan = () => plan(1);
    await selectAll();
    expect(lastQuery("bulk_plan").excluded).toEqual(["/h/F/c/x.bin"]);
    expect(footer()).toContain("2 copies · 200 B selected.");
    await fireEvent.click(button("Review and Delete…"));
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("Plus 1 copy ticked by hand.")).toBeTruthy();
    await fireEvent.click(within(dialog).getByRole("button", { name: "Move 2 to Trash" }));
    await flush();
    const sent = channel.sent("delete_duplicates")[0] as { selection: { excluded: string[] }; extra: string[]; useTrash: boolean };
    expect([sent.selection.excluded, sent.extra, sent.useTrash]).toEqual([[], ["/h/F/c/x.bin"], true]);
  });

  it("the header box makes a bulk rule and, unticked, clears the hand selection too", async () => {
    await view();
    await fireEvent.click(box("Delete /h/F/b/x.bin"));
    const header = box("Select every duplicate matching the filters");
    await fireEvent.click(header);
    expect(header.checked).toBe(true);
    await fireEvent.click(header);
    await flush();
    expect(duplicateScan.selected.size).toBe(0);
    expect(footer()).toContain("Tick copies on the right, or whole groups in the list.");
  });

  it("shows a group's box in three states, with a dash, and disabled without candidates", async () => {
    await view();
    const g1 = box("Select the copies of x.bin that would be deleted");
    const g2 = box("Select the copies of y.bin that would be deleted");
    expect(g2.disabled).toBe(true);
    expect([g1.checked, g1.indeterminate]).toEqual([false, false]);
    await fireEvent.click(box("Delete /h/F/b/x.bin"));
    expect([g1.checked, g1.indeterminate]).toEqual([false, true]);
    await fireEvent.click(g1);
    expect([g1.checked, g1.indeterminate]).toEqual([true, false]);
    await fireEvent.click(g1);
    expect(duplicateScan.selected.size).toBe(0);
  });

  it("Keep pins a copy and unticks it, and the keep spec carries the pin and an empty avoid list", async () => {
    await view();
    expect((lastQuery("get_groups").keep as Record<string, unknown>).avoid_under).toEqual([]);
    await fireEvent.click(box("Delete /h/F/b/x.bin"));
    native.get_groups = () => ({ rows: [group1({ keeper: "/h/F/b/x.bin", targets: [true, false, true] }), group2], total: 2 });
    const row = box("Delete /h/F/b/x.bin").closest("li")!;
    await fireEvent.click(within(row as HTMLElement).getByRole("button", { name: "Keep" }));
    await flush();
    expect(duplicateScan.selected.size).toBe(0);
    expect((lastQuery("get_groups").keep as Record<string, unknown>).pins).toEqual([{ hash: "g1", path: "/h/F/b/x.bin" }]);
    expect(screen.getByText("KEEP · CHOSEN")).toBeTruthy();
    await fireEvent.click(button("Use Keep Rules"));
    await flush();
    expect((lastQuery("get_groups").keep as Record<string, unknown>).pins).toEqual([]);
  });

  it("Select Duplicates in a chosen folder limits deletion to it", async () => {
    native.get_facets = () => ({ base: null, facets: [{ key: "/h/F/b", count: 1, bytes: 100 }], total: 1 });
    await view();
    await fireEvent.click(screen.getByRole("button", { name: /^b/ }));
    await flush();
    expect(screen.getByText(/in ~\/F\/b/)).toBeTruthy();
    await fireEvent.click(button("Select Duplicates in b"));
    await vi.advanceTimersByTimeAsync(150);
    const q = lastQuery("bulk_plan") as { filters: { under: string }; keep: { delete_only_under: string[] } };
    expect([q.filters.under, q.keep.delete_only_under]).toEqual(["/h/F/b", ["/h/F/b"]]);
  });
});

describe("hand ticks on copies that become the kept one", () => {
  // g1 with b pinned as its keeper, so that a can be ticked by hand.
  const pinnedB = () => group1({ keeper: "/h/F/b/x.bin", targets: [true, false, true] });

  it("Use Keep Rules makes a ticked copy KEEP again: no longer counted, listed or sent", async () => {
    native.delete_duplicates = () => ({ deleted: 1, freed_bytes: 100, needs_rescan: false });
    await view();
    native.get_groups = () => ({ rows: [pinnedB(), group2], total: 2 });
    await fireEvent.click(within(box("Delete /h/F/b/x.bin").closest("li")!).getByRole("button", { name: "Keep" }));
    await flush();
    await fireEvent.click(box("Delete /h/F/a/x.bin"));
    await fireEvent.click(box("Delete /h/F/c/x.bin"));
    expect(footer()).toContain("2 copies · 200 B selected.");
    native.get_groups = () => ({ rows: [group1(), group2], total: 2 });
    await fireEvent.click(button("Use Keep Rules"));
    await flush();
    const a = document.querySelector('.copies .label[title="/h/F/a/x.bin"]')!.closest("li")!;
    expect(a.textContent).toContain("KEEP");
    expect(footer()).toContain("1 copy · 100 B selected.");
    await fireEvent.click(button("Review and Delete…"));
    await flush();
    expect(within(screen.getByRole("dialog")).getByText("Plus 1 copy ticked by hand.")).toBeTruthy();
    await fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Move 1 to Trash" }));
    await flush();
    expect(channel.sent("delete_duplicates")[0]).toEqual({ selection: null, extra: ["/h/F/c/x.bin"], useTrash: true });
  });

  it("a ticked copy that is protected since is dropped when its row lands", async () => {
    await view();
    await fireEvent.click(box("Delete /h/F/b/x.bin"));
    native.get_groups = () => ({ rows: [group1({ locked: [false, true, false] }), group2], total: 2 });
    settings.setProtectedFolders(["/h/F/b"]);
    await fireEvent.click(button("Next page"));
    await flush();
    expect(duplicateScan.selected.size).toBe(0);
  });

  it("a tick in a group off the page is checked with the engine when the view opens again", async () => {
    // The pin that let b be ticked went with the view; the rules keep b again.
    duplicateScan.setSelected(new Map([["/h/F/b/x.bin", { hash: "g9", size: 100 }], ["/h/F/c/x.bin", { hash: "g1", size: 100 }]]));
    native.get_groups = (a) => {
      const text = (a.query as { filters: { text: string } }).filters.text;
      if (text === "") return { rows: [group1(), group2], total: 2 };
      return { rows: [group1({ hash: "g9", files: ["/h/F/a/z.bin", "/h/F/b/x.bin"], keeper: text })], total: 1 };
    };
    await view();
    await flush();
    expect(channel.sent("get_groups").map((q) => (q.query as { filters: { text: string } }).filters.text)).toEqual([
      "",
      "/h/F/b/x.bin",
    ]);
    expect([...duplicateScan.selected]).toEqual(["/h/F/c/x.bin"]);
    expect(footer()).toContain("1 copy · 100 B selected.");
  });

  // g1 on the first page, its keeper a unless b is pinned; g3 on the second. A path lookup waits
  // for `gate` and answers what `lookup` says, g1 under the query's own keep rules by default.
  function twoPages() {
    let gate = Promise.resolve();
    let lookup: (query: { keep: { pins: { hash: string }[] } }) => unknown[] = (q) => [g1Under(q.keep)];
    const g1Under = (keep: { pins: { hash: string }[] }) => (keep.pins.some((p) => p.hash === "g1") ? pinnedB() : group1());
    const g3 = group1({ hash: "g3", files: ["/h/G/a/w.bin", "/h/G/b/w.bin", "/h/G/c/w.bin"], keeper: "/h/G/a/w.bin" });
    native.delete_duplicates = () => ({ deleted: 1, freed_bytes: 100, needs_rescan: false });
    native.get_groups = (a) => {
      const q = a.query as { offset: number; filters: { text: string }; keep: { pins: { hash: string }[] } };
      if (q.filters.text !== "") return gate.then(() => ({ rows: lookup(q), total: 1 }));
      return { rows: q.offset === 0 ? [g1Under(q.keep)] : [g3], total: 101 };
    };
    return {
      hold() {
        const d = deferred<void>();
        gate = d.promise;
        return () => d.resolve();
      },
      answer(f: typeof lookup) {
        lookup = f;
      },
    };
  }

  async function pinBAndTick(...paths: string[]) {
    await fireEvent.click(within(box("Delete /h/F/b/x.bin").closest("li")!).getByRole("button", { name: "Keep" }));
    await flush();
    for (const p of paths) await fireEvent.click(box(`Delete ${p}`));
  }

  async function reviewAndMove(count: number) {
    await fireEvent.click(button("Review and Delete…"));
    await flush();
    await fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: `Move ${count} to Trash` }));
  }

  it("a review waits for the check of ticks off the page: a copy kept again since is neither counted nor sent", async () => {
    const engine = twoPages();
    await view();
    await pinBAndTick("/h/F/a/x.bin", "/h/F/c/x.bin");
    await fireEvent.click(button("Next page"));
    await flush();
    const open = engine.hold();
    await fireEvent.click(button("Clear"));
    await flush();
    await fireEvent.click(button("Review and Delete…"));
    await flush();
    const confirm = () => within(screen.getByRole("dialog")).getByRole("button", { name: /to Trash$/ }) as HTMLButtonElement;
    expect(confirm().disabled).toBe(true);
    await fireEvent.click(confirm());
    open();
    await flush();
    expect(confirm().disabled).toBe(false);
    await fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Move 1 to Trash" }));
    await flush();
    expect(channel.sent("delete_duplicates")).toEqual([{ selection: null, extra: ["/h/F/c/x.bin"], useTrash: true }]);
  });

  it.each<[string, () => unknown[]]>([
    ["is not among the first rows matching its path", () => Array.from({ length: 100 }, (_, i) => group1({ hash: `o${i}` }))],
    [
      "cannot be looked up",
      () => {
        throw "The results could not be read.";
      },
    ],
  ])("a tick whose group %s is not sent", async (_, answer) => {
    const engine = twoPages();
    await view();
    await pinBAndTick("/h/F/c/x.bin");
    await fireEvent.click(button("Next page"));
    await flush();
    await fireEvent.click(box("Delete /h/G/b/w.bin"));
    engine.answer(answer);
    await reviewAndMove(2);
    await flush();
    expect(channel.sent("delete_duplicates")).toEqual([{ selection: null, extra: ["/h/G/b/w.bin"], useTrash: true }]);
  });

  it("a check made under former keep rules leaves a tick made under newer ones", async () => {
    const engine = twoPages();
    await view();
    await pinBAndTick("/h/F/a/x.bin");
    await fireEvent.click(button("Next page"));
    await flush();
    const open = engine.hold();
    await fireEvent.click(button("Clear")); // a is kept again, off the page: its check waits
    await flush();
    await fireEvent.click(button("Previous page"));
    await flush();
    expect(duplicateScan.selected.size).toBe(0);
    await pinBAndTick("/h/F/a/x.bin"); // nothing off the page now
    open();
    await flush();
    expect([...duplicateScan.selected]).toEqual(["/h/F/a/x.bin"]);
  });

  it("keeps the byte total of hand ticks when the view opens again", async () => {
    await view();
    await fireEvent.click(box("Delete /h/F/b/x.bin"));
    cleanup();
    await view();
    expect(footer()).toContain("1 copy · 100 B selected.");
  });
});

describe("the list", () => {
  it("describes the filters, pages by 100 and tells the range", async () => {
    native.get_groups = (a) => {
      const offset = (a.query as { offset: number }).offset;
      return { rows: [group1({ hash: `g${offset}` })], total: 250 };
    };
    await view();
    expect(screen.getByText("sorted by space to reclaim")).toBeTruthy();
    await fireEvent.click(button("Next page"));
    await flush();
    expect(screen.getByText("101–101 of 250")).toBeTruthy();
    native.get_groups = () => ({ rows: [], total: 0 });
    const size = screen.getByRole("combobox", { name: "Smallest file" }) as HTMLSelectElement;
    size.selectedIndex = 1;
    await fireEvent.change(size);
    await fireEvent.input(screen.getByRole("searchbox", { name: "Filter by path" }), { target: { value: " raw " } });
    await vi.advanceTimersByTimeAsync(200);
    flushSync();
    expect(screen.getByText("sorted by space to reclaim · path contains “raw” · 1 MB or more")).toBeTruthy();
    expect(screen.getByText("none")).toBeTruthy();
    expect(screen.getByText("No duplicate groups match the filters.")).toBeTruthy();
  });

  it("waits 200 ms after typing, a newer keystroke restarting the wait, and reloads at once without text", async () => {
    await view();
    const asked = () => channel.sent("get_groups").length;
    const field = screen.getByRole("searchbox", { name: "Filter by path" });
    const before = asked();
    await fireEvent.input(field, { target: { value: "a" } });
    await vi.advanceTimersByTimeAsync(150);
    await fireEvent.input(field, { target: { value: "ab" } });
    await vi.advanceTimersByTimeAsync(150);
    expect(asked()).toBe(before);
    await vi.advanceTimersByTimeAsync(50);
    expect(asked()).toBe(before + 1);
    expect((lastQuery("get_groups").filters as { text: string }).text).toBe("ab");
    await fireEvent.input(field, { target: { value: "" } });
    expect(asked()).toBe(before + 2);
  });

  it("keeps only the newest plan, and the old one when a plan fails", async () => {
    await view();
    const older = deferred<unknown>();
    const newer = deferred<unknown>();
    const answers = [older, newer];
    native.bulk_plan = () => answers.shift()!.promise;
    await selectAll();
    await fireEvent.click(box("Delete /h/F/b/x.bin"));
    await vi.advanceTimersByTimeAsync(150);
    newer.resolve(plan(1));
    older.resolve(plan(2));
    await flush();
    expect(footer()).toContain("1 copy · 100 B selected.");
    native.bulk_plan = () => Promise.reject("The results could not be read.");
    await fireEvent.click(box("Delete /h/F/b/x.bin"));
    await vi.advanceTimersByTimeAsync(150);
    await flush();
    expect(toastTexts()).toEqual(["error: The results could not be read."]);
    expect(footer()).toContain("1 copy · 100 B selected.");
  });

  it("tells the copies that are not listed, and a failed reveal", async () => {
    native.get_groups = () => ({ rows: [group1({ count: 12 })], total: 1 });
    native["opener.reveal_items"] = () => {
      throw "";
    };
    await view();
    expect(screen.getByText("9 more copies are not listed. The selection rule applies to them too.", { exact: false })).toBeTruthy();
    await fireEvent.click(screen.getAllByRole("button", { name: "Show" })[0]);
    await flush();
    expect(toastTexts()).toEqual(["error: Could not show /h/F/a/x.bin."]);
    native["opener.reveal_items"] = () => {
      throw "Failed to execute child process “dbus-launch”";
    };
    await fireEvent.click(screen.getAllByRole("button", { name: "Show" })[0]);
    await flush();
    expect(toastTexts().at(-1)).toBe("error: Could not show the item in the file manager: Failed to execute child process “dbus-launch”");
  });
});

describe("deleting", () => {
  it.each<[string, boolean, unknown, string[], number]>([
    ["nothing removed", false, { deleted: 0, freed_bytes: 0 }, ["success: Moved 0 files to the Trash, freeing 0 B."], 0],
    [
      "stopped, skipping one",
      true,
      { deleted: 1, freed_bytes: 1024, cancelled: true, skipped_changed: 1 },
      ["success: Deleted 1 file, freeing 1.00 KB. Stopped before the end. Skipped 1: changed since the scan, or no copy would have been left."],
      1,
    ],
    [
      "failures",
      false,
      { deleted: 1, freed_bytes: 1, failed_count: 2, failed: [["/h/F/b/x.bin", "Permission denied"]] },
      ["success: Moved 1 file to the Trash, freeing 1 B.", "error: Could not move 2 files to the Trash. /h/F/b/x.bin: Permission denied"],
      1,
    ],
    [
      "failures without a listed pair",
      true,
      { deleted: 0, failed_count: 1, failed: [] },
      ["success: Deleted 0 files, freeing 0 B.", "error: Could not delete 1 file."],
      0,
    ],
  ])("%s: the toasts, the cleared selection and the after-deletion action", async (_, perm, report, texts, calls) => {
    native.delete_duplicates = () => report;
    await view();
    await fireEvent.click(box("Delete /h/F/b/x.bin"));
    await fireEvent.click(button("Review and Delete…"));
    const dialog = screen.getByRole("dialog");
    if (perm) await fireEvent.click(within(dialog).getByRole("checkbox", { name: "Delete permanently instead" }));
    await fireEvent.click(within(dialog).getByRole("button", { name: perm ? "Delete 1 Permanently" : "Move 1 to Trash" }));
    await flush();
    expect(toastTexts()).toEqual(texts);
    expect(duplicateScan.selected.size).toBe(0);
    expect(afterDelete).toHaveBeenCalledTimes(calls);
  });

  it("polls progress every 300 ms, offers Stop, and keeps the selection when the call fails", async () => {
    const answer = deferred<unknown>();
    native.delete_duplicates = () => answer.promise;
    native.delete_progress = () => ({ running: true, done: 1, total: 4 });
    native.cancel_delete = () => true;
    await view();
    await fireEvent.click(box("Delete /h/F/b/x.bin"));
    await fireEvent.click(button("Review and Delete…"));
    await fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Move 1 to Trash" }));
    await vi.advanceTimersByTimeAsync(600);
    flushSync();
    expect(channel.sent("delete_progress")).toHaveLength(2);
    expect(footer()).toContain("Moving to the Trash… 1 of 4");
    await fireEvent.click(button("Stop"));
    expect(channel.sent("cancel_delete")).toHaveLength(1);
    answer.reject("");
    await flush();
    await vi.advanceTimersByTimeAsync(900);
    expect(channel.sent("delete_progress")).toHaveLength(2);
    expect(toastTexts()).toEqual(["error: Could not delete the files."]);
    expect(duplicateScan.selected.size).toBe(1);
  });
});

describe("protecting from the review", () => {
  function frameSync() {
    const sends: ReturnType<typeof deferred<unknown>>[] = [];
    native.set_protected_locations = () => {
      const d = deferred<unknown>();
      sends.push(d);
      return d.promise;
    };
    const frameFailures: unknown[] = [];
    const sync = protectedFolderSync(setProtectedLocations, (e) => frameFailures.push(e));
    setFrameProtectedSync(sync);
    const stop = settings.subscribe((s) => sync.offer(s.protectedFolders));
    return { sends, frameFailures, stop };
  }

  // The frame's first send accepted, then the review of a bulk rule, open.
  async function reviewing() {
    const f = frameSync();
    await flush();
    f.sends[0].resolve(null);
    await view();
    await selectAll();
    await fireEvent.click(button("Review and Delete…"));
    await flush();
    return f;
  }

  it("appends the folder, sends it once through the frame's sync, and confirms only after the new plan", async () => {
    const f = await reviewing();
    const dialog = screen.getByRole("dialog");
    const newPlan = deferred<unknown>();
    native.bulk_plan = () => newPlan.promise;
    await fireEvent.click(within(dialog).getByRole("button", { name: /Protect/ }));
    const confirm = () => within(screen.getByRole("dialog")).getByRole("button", { name: /to Trash$/ }) as HTMLButtonElement;
    expect(settings.protectedFolders).toEqual(["/h/F/b"]);
    expect(channel.sent("set_protected_locations")).toEqual([{ paths: [] }, { paths: ["/h/F/b"] }]);
    expect(confirm().disabled).toBe(true);
    f.sends[1].resolve(null);
    await flush();
    expect(toastTexts()).toEqual(["success: Protected ~/F/b. Nothing in it will be deleted."]);
    expect(confirm().disabled).toBe(true);
    newPlan.resolve(plan(1, { from: { base: "/h/F", facets: [], total: 0 } }));
    await flush();
    expect(confirm().disabled).toBe(false);
    expect(confirm().textContent).toContain("Move 1 to Trash");
    expect(channel.sent("set_protected_locations")).toHaveLength(2);
    f.stop();
    setFrameProtectedSync(null);
  });

  it("shows a refused list once and ends the waiting at once", async () => {
    const f = await reviewing();
    await fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: /Protect/ }));
    f.sends[1].reject("Could not use /h/F/b.");
    await flush();
    expect(toastTexts()).toEqual(["error: Could not use /h/F/b."]);
    expect(f.frameFailures).toEqual([]);
    const confirm = within(screen.getByRole("dialog")).getByRole("button", { name: /to Trash$/ }) as HTMLButtonElement;
    expect(confirm.disabled).toBe(false);
    f.stop();
    setFrameProtectedSync(null);
  });
});

describe("a review after another window changed the settings", () => {
  // The engine's side of g1: the copies that a plan counts and a delete removes, under the keep
  // rules sent, the page's protected folders it holds and those of the settings file when asked.
  let held: string[] = [];
  let file: Record<string, unknown> = {};
  const removed = (keep: { prefer_under: string[] }) => {
    const keeper = keep.prefer_under.includes("/h/F/c") ? "/h/F/c" : "/h/F/a";
    const filed = (file.protectedFolders as string[] | undefined) ?? [];
    return ["/h/F/a", "/h/F/b", "/h/F/c"].filter((f) => f !== keeper && !held.includes(f) && !filed.includes(f));
  };
  function gatedEngine() {
    const engine = { go: deferred<void>() };
    native.bulk_plan = (a) => {
      const folders = removed((a.query as { keep: { prefer_under: string[] } }).keep);
      const facets = folders.map((key) => ({ key, count: 1, bytes: 100 }));
      return engine.go.promise.then(() => plan(folders.length, { from: { base: "/h/F", facets, total: facets.length } }));
    };
    native.delete_duplicates = (a) => {
      const n = removed((a.selection as { keep: { prefer_under: string[] } }).keep).length;
      return { deleted: n, freed_bytes: n * 100 };
    };
    return engine;
  }
  const labels = () => [...screen.getByRole("dialog").querySelectorAll(".locations .label")].map((l) => l.textContent);
  const confirm = () => within(screen.getByRole("dialog")).getByRole("button", { name: /to Trash$/ }) as HTMLButtonElement;
  let stopFrame = () => {};
  afterEach(() => {
    stopFrame();
    setFrameProtectedSync(null);
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>, string[], string[]]>([
    ["removed a protection", { protectedFolders: ["/h/F/b"] }, {}, ["c"], ["b", "c"]],
    ["changed a keep rule", {}, { keepPrefer: ["/h/F/c"] }, ["b", "c"], ["a", "b"]],
  ])("%s: the review counts and lists what its confirm deletes, and waits until then", async (_, mine, theirs, before, after) => {
    held = [];
    file = {};
    const theirLoad = deferred<unknown>();
    const loads: Promise<unknown>[] = [Promise.resolve({ record: mine, notice: null }), theirLoad.promise];
    native.settings_load = () => loads.shift()!.then((a) => ((file = (a as { record: typeof file }).record), a));
    const sends: ReturnType<typeof deferred<unknown>>[] = [];
    native.set_protected_locations = (a) => {
      const d = deferred<unknown>();
      sends.push(d);
      return d.promise.then(() => void (held = a.paths as string[]));
    };
    const plans = gatedEngine();
    const answerSends = async () => {
      for (const d of sends) d.resolve(null);
      await flush();
    };

    await loadSharedSettings();
    const sync = protectedFolderSync(setProtectedLocations, () => {});
    setFrameProtectedSync(sync);
    stopFrame = settings.subscribe((s) => sync.offer(s.protectedFolders));
    await answerSends();
    await view();
    plans.go.resolve();
    await selectAll();
    await flush();

    await fireEvent.click(button("Review and Delete…"));
    await flush();
    expect(labels()).toEqual(before);
    expect(confirm().disabled).toBe(true);
    plans.go = deferred<void>();
    theirLoad.resolve({ record: theirs, notice: null });
    await flush();
    expect(confirm().disabled).toBe(true);
    // The plans answer before the native side holds the new list: a plan asked that early counts
    // the old one.
    plans.go.resolve();
    await flush();
    await answerSends();
    expect(confirm().disabled).toBe(false);
    expect(screen.getByRole("dialog", { name: `Move ${after.length} files to the Trash` })).toBeTruthy();
    expect(labels()).toEqual(after);

    await fireEvent.click(confirm());
    await flush();
    expect(toastTexts()).toEqual([`success: Moved ${after.length} files to the Trash, freeing ${after.length * 100} B.`]);
  });

  // The settings file on a disk that fills and frees, merging each change as the native side does.
  function settingsFile(start: Record<string, unknown>) {
    file = start;
    const disk = { full: false };
    native.settings_load = () => ({ record: file, notice: null });
    native.settings_change = (a) => {
      if (disk.full) throw "Could not save the settings in /d/settings.json: No space left on device (os error 28)";
      const gone = (a.remove as { protectedFolders?: string[] }).protectedFolders ?? [];
      const list = [...((file.protectedFolders as string[]) ?? []), ...((a.add as { protectedFolders?: string[] }).protectedFolders ?? [])];
      file = { ...file, ...(a.set as object), protectedFolders: list.filter((p) => !gone.includes(p)) };
      return { record: file };
    };
    return disk;
  }

  async function frameHolding() {
    native.set_protected_locations = (a) => void (held = a.paths as string[]);
    const sync = protectedFolderSync(setProtectedLocations, () => {});
    setFrameProtectedSync(sync);
    stopFrame = settings.subscribe((s) => sync.offer(s.protectedFolders));
    await flush();
  }

  it("resent a removal it could not save: the review counts what its confirm deletes, and waits until then", async () => {
    held = [];
    const disk = settingsFile({ protectedFolders: ["/h/F/b"], settingsVersion: 2 });
    const plans = gatedEngine();
    await loadSharedSettings();
    await frameHolding();
    disk.full = true;
    settings.setProtectedFolders([]);
    await flush();
    disk.full = false;
    await view();
    plans.go.resolve();
    await selectAll();
    await flush();
    expect(footer()).toContain("1 copy · 100 B selected.");
    toasts.clear();

    plans.go = deferred<void>();
    await fireEvent.click(button("Review and Delete…"));
    await flush();
    expect(file.protectedFolders).toEqual([]);
    expect(confirm().disabled).toBe(true);
    plans.go.resolve();
    await flush();
    expect(screen.getByRole("dialog", { name: "Move 2 files to the Trash" })).toBeTruthy();
    expect(labels()).toEqual(["b", "c"]);
    await fireEvent.click(confirm());
    await flush();
    expect(toastTexts()).toEqual(["success: Moved 2 files to the Trash, freeing 200 B."]);
  });

  it("a load while the confirm looks up ticks off the page sends nothing, and shows the review again", async () => {
    held = [];
    settingsFile({ settingsVersion: 2 });
    const plans = gatedEngine();
    plans.go.resolve();
    let gate = Promise.resolve();
    const g3 = group1({ hash: "g3", files: ["/h/G/a/w.bin", "/h/G/b/w.bin"], keeper: "/h/G/a/w.bin", targets: [false, true] });
    native.get_groups = (a) => {
      const text = (a.query as { filters: { text: string } }).filters.text;
      return text === "" ? { rows: [group1()], total: 1 } : gate.then(() => ({ rows: [g3], total: 1 }));
    };
    duplicateScan.setSelected(new Map([["/h/G/b/w.bin", { hash: "g3", size: 100 }]]));
    await loadSharedSettings();
    await frameHolding();
    await view();
    await selectAll();
    await fireEvent.click(button("Review and Delete…"));
    await flush();
    expect([labels(), confirm().disabled]).toEqual([["b", "c"], false]);

    const lookup = deferred<void>();
    gate = lookup.promise;
    const permanently = () => within(screen.getByRole("dialog")).getByRole("button", { name: "Delete 3 Permanently" }) as HTMLButtonElement;
    await fireEvent.click(within(screen.getByRole("dialog")).getByRole("checkbox", { name: "Delete permanently instead" }));
    await fireEvent.click(permanently());
    file = { ...file, keepPrefer: ["/h/F/c"] }; // another window's keep rule, read at a focus
    await loadSharedSettings();
    plans.go = deferred<void>();
    lookup.resolve();
    await flush();
    expect(channel.sent("delete_duplicates")).toEqual([]);
    expect(permanently().disabled).toBe(true);
    plans.go.resolve();
    await flush();
    expect([labels(), permanently().disabled]).toEqual([["a", "b"], false]);
    await fireEvent.click(permanently());
    await flush();
    expect(channel.sent("delete_duplicates")).toEqual([
      {
        selection: expect.objectContaining({ keep: expect.objectContaining({ prefer_under: ["/h/F/c"] }) }),
        extra: ["/h/G/b/w.bin"],
        useTrash: false,
      },
    ]);
  });
});

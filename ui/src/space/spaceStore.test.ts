// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toastStore } from "$lib/settingsStores";
import { deferred } from "../test/deferred";
import { installFakeChannel, type NativeTable } from "../test/fakeChannel";
import { answer, file, folder, group } from "./spaceFixtures";
import { startSpaceTest } from "./spaceTestSetup";
import {
  changeGrouping,
  loadViews,
  openMoreList,
  openSpacePage,
  resetSpaceState,
  scanFolders,
  setSpace,
  showInFolder,
  spaceState,
} from "./spaceStore";
import type { SpaceOverview } from "./spaceTypes";

const toasts = toastStore();
const overview: SpaceOverview = { roots: ["/home/u"], generated_at: 1, bytes: 10, files: 1, volume: { mount: "/", total: 100, free: 50 } };
const music = folder("Music", 500);
const topView = answer("folder", [group("all", [music, file("a.txt", 100)])]);
const shown = file("a.txt", 1, "documents", "/home/u/docs");
let native: NativeTable;
let channel: ReturnType<typeof installFakeChannel>;

beforeEach(() => {
  startSpaceTest();
  native = {
    space_children: () => topView,
    space_largest: (a) => ({ kind: (a.query as { kind: string }).kind, items: [] }),
    space_suggest: () => ({ kinds: [] }),
    space_history: () => ({ entries: [] }),
  };
  channel = installFakeChannel(native);
});
afterEach(() => {
  resetSpaceState();
  vi.useRealTimers();
});

const messages = () => toasts.toasts.map((t) => `${t.type}: ${t.message}`);

describe("scanning", () => {
  it("warns without a folder and sends nothing", async () => {
    await scanFolders([]);
    expect(messages()).toEqual(["warning: Select a folder to scan."]);
    expect(channel.calls).toEqual([]);
  });

  it("polls every 250 ms, keeps the last snapshot over a failed poll, and stops on completion", async () => {
    const scan = deferred<unknown>();
    let poll = 0;
    native.start_space_scan = () => scan.promise;
    native.space_scan_progress = () => {
      poll++;
      if (poll === 2) throw new Error("busy");
      return { phase: 1, files_found: poll * 10 };
    };
    const done = scanFolders(["/home/u"]);
    expect(spaceState.value.scanning).toBe(true);
    await vi.advanceTimersByTimeAsync(249);
    expect(poll).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(spaceState.value.progress).toEqual({ phase: 1, files_found: 10 });
    await vi.advanceTimersByTimeAsync(250);
    expect(poll).toBe(2);
    expect(spaceState.value.progress).toEqual({ phase: 1, files_found: 10 });
    scan.resolve({ status: "completed", overview });
    await done;
    await vi.advanceTimersByTimeAsync(1000);
    expect(poll).toBe(2);
    expect(spaceState.value).toMatchObject({ scanning: false, overview, loadedOnce: true, view: topView, selected: null });
    expect(channel.sent("start_space_scan")[0].options).toMatchObject({ paths: ["/home/u"], skip_credentials: true, excludes: [] });
  });

  it("reads the shared settings first, so rules another window added go with the scan", async () => {
    native.settings_load = () => ({ record: { neverScan: [{ kind: "name", value: "cache" }], skipCredentials: false } });
    native.start_space_scan = () => ({ status: "cancelled" });
    // A copy of its own: the page's record stays the web view's for the other tests.
    vi.resetModules();
    await (await import("./spaceStore")).scanFolders(["/home/u"]);
    expect(channel.commands().slice(0, 2)).toEqual(["settings_load", "start_space_scan"]);
    expect(channel.sent("start_space_scan")[0].options).toMatchObject({ skip_credentials: false, excludes: ["cache"] });
  });

  it.each<[string, () => unknown, string[]]>([
    ["cancelled", () => ({ status: "cancelled" }), ["info: Scan cancelled."]],
    [
      "failed",
      () => {
        throw new Error("disk gone");
      },
      ["error: Could not complete the scan: disk gone"],
    ],
  ])("stops polling when the scan is %s and keeps the previous results", async (_, result, said) => {
    setSpace({ roots: ["/old"] });
    spaceState.set({ ...spaceState.value, overview, view: topView });
    native.start_space_scan = result;
    native.space_scan_progress = () => ({ phase: 1, files_found: 1 });
    await scanFolders(["/home/u"]);
    const polls = channel.sent("space_scan_progress").length;
    await vi.advanceTimersByTimeAsync(1000);
    expect(channel.sent("space_scan_progress").length).toBe(polls);
    expect(messages()).toEqual(said);
    expect(spaceState.value).toMatchObject({ scanning: false, overview, view: topView });
  });
});

describe("loading the views", () => {
  it.each([
    ["folder", { node: music.id, by: "folder", limit: 150, depth: 3, nested_limit: 12 }],
    ["type", { node: music.id, by: "type", limit: 150, per_group: 40 }],
  ] as const)("asks its three queries at once, grouped by %s", async (by, query) => {
    setSpace({});
    spaceState.set({ ...spaceState.value, by });
    const answers = [deferred<unknown>(), deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    native.space_children = () => answers[n++].promise;
    native.space_largest = () => answers[n++].promise;
    const load = loadViews(music);
    await vi.advanceTimersByTimeAsync(0);
    expect(channel.calls.map((c) => [c.command, c.args.query])).toEqual([
      ["space_children", query],
      ["space_largest", { node: music.id, kind: "folders", limit: 50 }],
      ["space_largest", { node: music.id, kind: "files", limit: 100 }],
    ]);
    const inside = answer(by, [group("all", [])], music);
    answers[0].resolve(inside);
    answers[1].resolve({ items: [folder("x", 1)] });
    answers[2].resolve({ items: [] });
    await load;
    expect(spaceState.value).toMatchObject({ view: inside, current: music, loading: false });
    expect(spaceState.value.largestFolders.map((f) => f.name)).toEqual(["x"]);
  });

  it("keeps the old view when a load or a regrouping fails", async () => {
    await loadViews(null);
    native.space_children = () => {
      throw new Error("No scan results are open.");
    };
    await loadViews(music);
    await changeGrouping("type");
    expect(messages()).toEqual(["error: No scan results are open.", "error: No scan results are open."]);
    expect(spaceState.value).toMatchObject({ view: topView, current: null, by: "folder", loading: false });
  });

  it("opens on the home folder, then the last results, loading the views, suggestions and history", async () => {
    native.get_home_dir = () => "/home/u";
    native.restore_last_space_scan = () => overview;
    await openSpacePage();
    expect(channel.commands()).toEqual([
      "get_home_dir",
      "restore_last_space_scan",
      "space_children",
      "space_largest",
      "space_largest",
      "space_suggest",
      "space_history",
    ]);
    expect(channel.sent("space_suggest")[0]).toEqual({ query: { limit: 50 } });
    expect(spaceState.value).toMatchObject({ home: "/home/u", roots: ["/home/u"], overview, loadedOnce: true });
  });
});

describe("the more list and Show in Folder", () => {
  it("fetches a tile of 250 after 12 shown from offsets 12, 112 and 212, then stops", async () => {
    native.space_children = (a) => {
      const q = a.query as { limit: number };
      return answer("folder", [group("all", Array.from({ length: q.limit }, (_, i) => file(`f${i}`, 1)))]);
    };
    await loadViews(null);
    channel.calls.length = 0;
    openMoreList({ item: null, tile: { count: 250, bytes: 9 }, folder: music, group: "all", shown: 12, depth: 1, opened: false });
    const { list, title } = spaceState.value.more!;
    expect(title).toBe("250 more in Music");
    await vi.advanceTimersByTimeAsync(0);
    await list.more();
    await list.more();
    await list.more();
    expect(channel.sent("space_children").map((a) => a.query)).toEqual([
      { node: music.id, by: "folder", limit: 100, depth: 1, offset: 12 },
      { node: music.id, by: "folder", limit: 100, depth: 1, offset: 112 },
      { node: music.id, by: "folder", limit: 50, depth: 1, offset: 212 },
    ]);
    expect([list.rows.length, list.remaining]).toEqual([250, 0]);
  });

  it("shows a file in its folder: the folder by path first, then its largest lists by the answered id", async () => {
    const docs = { ...folder("docs", 10), id: 42 };
    const f = file("a.txt", 1, "documents", "/home/u/docs");
    native.space_children = () => answer("folder", [group("all", [f])], docs);
    spaceState.set({ ...spaceState.value, by: "type" });
    await showInFolder(f);
    expect(channel.calls.map((c) => [c.command, c.args.query])).toEqual([
      ["space_children", { node: null, path: "/home/u/docs", by: "folder", limit: 150, depth: 3, nested_limit: 12 }],
      ["space_largest", { node: 42, kind: "folders", limit: 50 }],
      ["space_largest", { node: 42, kind: "files", limit: 100 }],
    ]);
    expect(spaceState.value).toMatchObject({ by: "folder", current: docs, selected: f, more: null, loading: false });
  });

  // A view asked for before a scan's results install names items of the former results.
  it.each<[string, () => Promise<void>, string]>([
    ["Show in Folder, its folder answered after", () => showInFolder(shown), "space_children"],
    ["Show in Folder, its lists answered after", () => showInFolder(shown), "space_largest"],
    ["a folder's views", () => loadViews(music), "space_children"],
    ["a regrouping", () => changeGrouping("type"), "space_children"],
  ])("shows and sends nothing of %s once other results install", async (_, act, held) => {
    const docs = { ...folder("docs", 10), id: 42 };
    const formerView = answer("folder", [group("all", [shown])], docs);
    native.space_children = (a) => ((a.query as { path?: string }).path ? formerView : topView);
    const plain = native[held];
    const release = deferred<void>();
    let holding = true;
    native[held] = async (a) => {
      if (!holding) return plain(a);
      holding = false;
      await release.promise;
      return held === "space_children" ? formerView : { items: [docs] };
    };
    const scan = deferred<unknown>();
    native.start_space_scan = () => scan.promise;
    const scanning = scanFolders(["/home/u"]);
    const acting = act();
    await vi.advanceTimersByTimeAsync(0);
    const mark = channel.calls.length;
    scan.resolve({ status: "completed", overview });
    await scanning;
    release.resolve();
    await acting;
    const later = channel.calls.slice(mark).filter((c) => c.command === "space_largest");
    expect(later.map((c) => (c.args.query as { node: unknown }).node)).toEqual([null, null]);
    expect(spaceState.value).toMatchObject({ overview, by: "folder", view: topView, current: null, selected: null, loading: false });
    expect(spaceState.value.largestFolders).toEqual([]);
    expect(messages()).toEqual([]);
  });
});

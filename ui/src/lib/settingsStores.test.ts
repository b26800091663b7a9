import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { get } from "svelte/store";
import { protectedFolderSync } from "../frame/protectedFolders";
import { deferred } from "../test/deferred";
import { installFakeChannel, type NativeTable } from "../test/fakeChannel";

const key = "morvast-settings";

// Local storage as the web view offers it, counting writes and able to refuse them.
const localStorage = {
  items: new Map<string, string>(),
  writes: 0,
  full: false,
  getItem(k: string) {
    return this.items.get(k) ?? null;
  },
  setItem(k: string, v: string) {
    if (this.full) throw new Error("QuotaExceededError");
    this.writes++;
    this.items.set(k, v);
  },
  removeItem(k: string) {
    this.items.delete(k);
  },
};

// The record is read once, when the module loads: every test loads a fresh copy over what it
// put in storage.
async function load(stored?: string | object) {
  localStorage.items.clear();
  if (stored !== undefined) {
    localStorage.items.set(key, typeof stored === "string" ? stored : JSON.stringify(stored));
  }
  localStorage.writes = 0;
  localStorage.full = false;
  vi.stubGlobal("localStorage", localStorage);
  vi.resetModules();
  return import("./settingsStores");
}

const storedRecord = () => JSON.parse(localStorage.getItem(key)!);

describe("loading", () => {
  it("gives the defaults for empty storage and writes nothing until the first setter", async () => {
    const m = await load();
    const s = m.settingsStore();
    expect(get(s)).toEqual(m.defaultSettings());
    expect(Object.keys(m.defaultSettings())).toHaveLength(23);
    expect(localStorage.getItem(key)).toBeNull();
    s.setMinSize(5);
    expect(storedRecord()).toEqual({ ...m.defaultSettings(), minSize: 5 });
  });

  it("lays stored members over the defaults and keeps members it does not know", async () => {
    const m = await load({ minSize: 1024, accent: "rose", later: { x: [1] } });
    const s = m.settingsStore();
    expect(get(s)).toEqual({ ...m.defaultSettings(), minSize: 1024, accent: "rose", later: { x: [1] } });
    s.setUseTrash(false);
    expect(storedRecord().later).toEqual({ x: [1] });
  });

  it.each([
    ["no version", {}, false, 2],
    ["version 1", { settingsVersion: 1 }, false, 2],
    ["version as text", { settingsVersion: "3" }, false, 2],
    ["version null", { settingsVersion: null }, false, 2],
    ["version 2", { settingsVersion: 2 }, true, 2],
    ["version 3", { settingsVersion: 3 }, true, 3],
  ])("migrates analyzeDirs with %s", async (_, version, analyzeDirs, settingsVersion) => {
    const s = (await load({ analyzeDirs: true, ...version })).settingsStore();
    expect([s.analyzeDirs, get(s).settingsVersion]).toEqual([analyzeDirs, settingsVersion]);
  });

  it.each<[string, unknown, unknown]>([
    ["neverScan", [{ kind: "path", value: "/x" }, { kind: "name", value: "" }], []],
    ["neverScan", [{ kind: "name", value: "x", note: 1 }, { kind: "file", value: 5 }, null], [{ kind: "name", value: "x", note: 1 }]],
    ["neverScan", "x", []],
    ["protectedFolders", ["/a", "", 7, "/b"], ["/a", "/b"]],
    ["protectedFolders", { 0: "/a" }, []],
    ["protectedFolders", ["rel/x", "/a", "~/b", "/c\0d", "/e"], ["/a", "/e"]],
    // A lone surrogate has no UTF-8 form, so the engine would refuse the whole list; a pair is text.
    ["protectedFolders", ["/a", "/b\ud800", "/c\udc00x", "/d\udc00\ud800", "/e\ud83d\udcf7", "/f\ud800"], ["/a", "/e\ud83d\udcf7"]],
    ["keepPrefer", ["/p\udfff", "/q"], ["/q"]],
    ["keepAvoid", ["/a", "/\ud83d"], ["/a"]],
    [
      "keepByType",
      [{ ext: "jpg", prefer_under: ["/p\ud800", "/p"], avoid_under: ["/a", "/a\udc00"], fallback: "newest" }],
      [{ ext: "jpg", prefer_under: ["/p"], avoid_under: ["/a"], fallback: "newest" }],
    ],
    ["keepAvoid", ["./a", "/b"], ["/b"]],
    ["keepPrefer", ["/a", null, "/b"], ["/a", "/b"]],
    ["keepAvoid", null, null],
    ["keepAvoid", ["/a", false], ["/a"]],
    ["keepAvoid", "x", null],
    ["keepFallback", "newest", "newest"],
    ["keepFallback", "shortest_path", "shortest_path"],
    ["keepFallback", "largest", "oldest"],
    [
      "keepByType",
      [{ ext: "jpg", prefer_under: ["/p", ""], avoid_under: "x", fallback: "big", extra: 1 }, { ext: 5 }, "jpg"],
      [{ ext: "jpg", prefer_under: ["/p"], avoid_under: [], fallback: "oldest" }],
    ],
    ["keepByType", {}, []],
    ["glassBackdrop", "blur", "ambient"],
    ["glassBackdrop", "desktop", "desktop"],
    ["glassBackdrop", "auto", "auto"],
    ["glassLens", false, false],
    ["glassLens", 0, true],
    ["glassLens", null, true],
    ["checkUpdatesAtLaunch", false, false],
    ["checkUpdatesAtLaunch", "no", true],
    // A value its setter could not have written takes the default.
    ["minSize", "big", 0],
    ["windowStyle", 3, "glass"],
  ])("repairs stored %s %j as %j", async (name, stored, read) => {
    const s = (await load({ [name]: stored, settingsVersion: 2 })).settingsStore();
    expect(get(s)[name]).toEqual(read);
  });

  // The engine refuses each damaged rule, and with it every scan or every group query.
  const neverScan = [
    { kind: "name", value: "node_modules" },
    { kind: "name", value: ".. \ud83d\udcf7" },
    { kind: "folder", value: "/mnt/" },
    { kind: "file", value: "//x/y.iso" },
  ];
  const keepByType = [
    { ext: "jpg", prefer_under: ["/p"], avoid_under: [], fallback: "newest" },
    { ext: "", prefer_under: [], avoid_under: [], fallback: "oldest" },
  ];
  it.each<[string, "neverScan" | "keepByType", object]>([
    ["a name with a lone surrogate", "neverScan", { kind: "name", value: "a\ud800" }],
    ["a name holding a NUL", "neverScan", { kind: "name", value: "a\0" }],
    ["a name holding '/'", "neverScan", { kind: "name", value: "a/b" }],
    ["a folder with a lone surrogate", "neverScan", { kind: "folder", value: "/a\udc00" }],
    ["a file holding a NUL", "neverScan", { kind: "file", value: "/a\0b" }],
    ["a relative folder", "neverScan", { kind: "folder", value: "mnt" }],
    ["a file under ~", "neverScan", { kind: "file", value: "~/x" }],
    ["the folder /", "neverScan", { kind: "folder", value: "/" }],
    ["a file of only '/'", "neverScan", { kind: "file", value: "///" }],
    ["an extension with a lone surrogate", "keepByType", { ext: "jp\ud800g", prefer_under: [], avoid_under: [], fallback: "oldest" }],
  ])("drops %s and keeps the other rules in force", async (_, member, damaged) => {
    const lists = { neverScan, keepByType };
    const stored = { ...lists, [member]: [lists[member][0], damaged, ...lists[member].slice(1)] };
    const s = (await load({ ...stored, settingsVersion: 2 })).settingsStore();
    expect([s.neverScan, s.keepByType]).toEqual([neverScan, keepByType]);
  });

  it.each(["{not json", "[1, 2]", "null", "42"])(
    "gives the defaults for stored %s without writing",
    async (text) => {
      const m = await load(text);
      expect(get(m.settingsStore())).toEqual(m.defaultSettings());
      expect(localStorage.getItem(key)).toBe(text);
    },
  );

  it("gives the defaults when storage refuses to be read", async () => {
    localStorage.items.clear();
    vi.stubGlobal("localStorage", { getItem: () => { throw new Error("SecurityError"); } });
    vi.resetModules();
    const m = await import("./settingsStores");
    expect(get(m.settingsStore())).toEqual(m.defaultSettings());
  });
});

describe("writing", () => {
  let m: typeof import("./settingsStores");
  beforeEach(async () => {
    m = await load();
  });

  it("stores each plain setter's value unchanged under its own key", () => {
    const s = m.settingsStore();
    const table: [(v: never) => void, string, unknown][] = [
      [s.setMinSize, "minSize", 10.5],
      [s.setIncludeHidden, "includeHidden", false],
      [s.setThreadCount, "threadCount", 3],
      [s.setUseTrash, "useTrash", false],
      [s.setAnalyzeDirs, "analyzeDirs", true],
      [s.setIgnoreBuildOutput, "ignoreBuildOutput", false],
      [s.setFolderMinBytes, "folderMinBytes", 0],
      [s.setCheckUpdatesAtLaunch, "checkUpdatesAtLaunch", false],
      [s.setSkipCredentials, "skipCredentials", false],
      [s.setWindowStyle, "windowStyle", "solid"],
      [s.setGlassBackdrop, "glassBackdrop", "desktop"],
      [s.setGlassLens, "glassLens", false],
      [s.setKeepFallback, "keepFallback", "newest"],
      [s.setKeepByType, "keepByType", [{ ext: "png", prefer_under: [], avoid_under: [], fallback: "oldest" }]],
    ];
    for (const [set, name, value] of table) {
      set(value as never);
      expect((s as unknown as Record<string, unknown>)[name], name).toEqual(value);
      expect(storedRecord()[name], name).toEqual(value);
    }
    expect(storedRecord()).toEqual(get(s));
  });

  it("rounds and clamps the glass opacity and blur", () => {
    const s = m.settingsStore();
    const table: [(v: number) => void, string, number, number][] = [
      [s.setGlassOpacity, "glassOpacity", 96.4, 95],
      [s.setGlassOpacity, "glassOpacity", 19.5, 20],
      [s.setGlassOpacity, "glassOpacity", 42.5, 43],
      // Not a number: no write, the last value stays.
      [s.setGlassOpacity, "glassOpacity", Number.NaN, 43],
      [s.setGlassBlur, "glassBlur", -3, 0],
      [s.setGlassBlur, "glassBlur", 60.6, 60],
      [s.setGlassBlur, "glassBlur", 12.4, 12],
    ];
    for (const [set, name, given, kept] of table) {
      set(given);
      expect(storedRecord()[name], `${name} ${given}`).toBe(kept);
    }
  });

  it("stores lists without repeats, first occurrence first; keepAvoid always as a list", () => {
    const s = m.settingsStore();
    s.setProtectedFolders(["/a", "/b", "/a"]);
    s.setKeepPrefer(["/k", "/k"]);
    s.setKeepAvoid(null);
    expect([s.protectedFolders, s.keepPrefer, s.keepAvoid]).toEqual([["/a", "/b"], ["/k"], []]);
    s.setKeepAvoid(["/z", "/y", "/z"]);
    expect(storedRecord().keepAvoid).toEqual(["/z", "/y"]);
  });

  it("adds a never-scan rule once and removes every copy of it", () => {
    const s = m.settingsStore();
    expect(s.addNeverScan({ kind: "name", value: "node_modules" })).toBe(true);
    expect(s.addNeverScan({ kind: "folder", value: "/mnt" })).toBe(true);
    expect(s.addNeverScan({ kind: "file", value: "/mnt/x.iso" })).toBe(true);
    expect(localStorage.writes).toBe(3);
    expect(s.addNeverScan({ kind: "name", value: "node_modules", note: "again" })).toBe(false);
    expect(localStorage.writes).toBe(3);
    expect(s.neverScanOptions).toEqual({ excludes: ["node_modules"], exclude_paths: ["/mnt", "/mnt/x.iso"] });
    s.removeNeverScan({ kind: "folder", value: "/mnt" });
    expect(storedRecord().neverScan).toEqual([
      { kind: "name", value: "node_modules" },
      { kind: "file", value: "/mnt/x.iso" },
    ]);
  });

  it("copies a theme unchecked and resets to the defaults, dropping unknown members", async () => {
    m = await load({ later: true, minSize: 9 });
    const s = m.settingsStore();
    s.setTheme({ background: "ocean", accent: "teal" });
    expect([s.background, s.accent, storedRecord().later]).toEqual(["ocean", "teal", true]);
    s.reset();
    expect(storedRecord()).toEqual(m.defaultSettings());
    expect(storedRecord().settingsVersion).toBe(2);
  });

  it("notifies every reader after every write, whichever key changed", () => {
    const s = m.settingsStore();
    const seen: [number, number] = [0, 0];
    const stops = [0, 1].map((i) => s.subscribe(() => seen[i]++));
    s.setMinSize(1);
    s.setTheme({ accent: "blue" });
    s.setProtectedFolders([]);
    s.removeNeverScan({ kind: "name", value: "absent" });
    stops.forEach((stop) => stop());
    // One call on subscribing, then one per write.
    expect(seen).toEqual([5, 5]);
    expect(m.settingsStore()).toBe(s);
  });

  it("passes a storage failure to the caller and keeps the new value in memory", () => {
    const s = m.settingsStore();
    localStorage.full = true;
    let notified = 0;
    const stop = s.subscribe(() => notified++);
    expect(() => s.setMinSize(99)).toThrow("QuotaExceededError");
    stop();
    expect([s.minSize, notified]).toEqual([99, 2]);
  });
});

describe("toasts and workspace", () => {
  let m: typeof import("./settingsStores");
  beforeEach(async () => {
    vi.useFakeTimers();
    m = await load();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("numbers toasts from 0 and removes each after its type's duration", () => {
    const t = m.toastStore();
    expect([t.info("i"), t.success("s"), t.warning("w"), t.error("e"), t.add("info", "y", 0)]).toEqual([0, 1, 2, 3, 4]);
    expect(t.toasts.map((x) => x.type)).toEqual(["info", "success", "warning", "error", "info"]);
    vi.advanceTimersByTime(4999);
    expect(t.toasts).toHaveLength(5);
    vi.advanceTimersByTime(1);
    expect(t.toasts.map((x) => x.message)).toEqual(["e", "y"]);
    vi.advanceTimersByTime(2999);
    expect(t.toasts).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(t.toasts).toEqual([{ id: 4, type: "info", message: "y" }]);
    vi.advanceTimersByTime(60_000);
    expect(t.toasts).toHaveLength(1);
    t.remove(4);
    expect(t.toasts).toEqual([]);
  });

  it("leaves newer toasts alone when the timers of cleared ones fire", () => {
    const t = m.toastStore();
    t.info("old");
    t.clear();
    const id = t.add("warning", "new", 10_000);
    vi.advanceTimersByTime(5000);
    expect(t.toasts).toEqual([{ id, type: "warning", message: "new" }]);
    expect(id).toBe(1);
  });

  it("starts with the workspace flag off and does not store it", () => {
    const w = m.workspaceStore();
    expect(w.workspace).toBe(false);
    w.setWorkspace(true);
    expect([w.workspace, get(w)]).toEqual([true, true]);
    expect(localStorage.getItem(key)).toBeNull();
  });
});

// --- the record every window shares -----------------------------------------------------------

// The native side's file as its commands merge into it: a key set is replaced, a list entry is
// added unless an equal one is there and removed with every equal one.
function fakeFile(start: Record<string, unknown> | null = null) {
  const canon = (v: unknown): string =>
    JSON.stringify(v, (_, x) =>
      x && typeof x === "object" && !Array.isArray(x) ? Object.fromEntries(Object.entries(x).sort()) : x,
    );
  const same = (a: unknown, b: unknown) => canon(a) === canon(b);
  const file: { record: Record<string, unknown> | null; notice: string | null; table: NativeTable } = {
    record: start,
    notice: null,
    table: {
      settings_load: (a: Record<string, unknown>) => {
        file.record ??= a.fallback as Record<string, unknown> | null;
        const notice = file.notice;
        file.notice = null;
        return { record: file.record, notice };
      },
      settings_change: (a: Record<string, unknown>) => {
        const base = file.record ?? (a.fallback as Record<string, unknown> | undefined) ?? {};
        const r: Record<string, unknown> = { ...base, ...(a.set as object) };
        for (const [k, entries] of Object.entries(a.add as Record<string, unknown[]>)) {
          const list = Array.isArray(r[k]) ? [...(r[k] as unknown[])] : [];
          for (const e of entries) if (!list.some((x) => same(x, e))) list.push(e);
          r[k] = list;
        }
        for (const [k, entries] of Object.entries(a.remove as Record<string, unknown[]>)) {
          if (Array.isArray(r[k])) r[k] = (r[k] as unknown[]).filter((x) => !entries.some((e) => same(x, e)));
        }
        file.record = r;
        return { record: r };
      },
      settings_replace: (a: Record<string, unknown>) => {
        file.record = a.record as Record<string, unknown>;
        return { record: file.record };
      },
    },
  };
  return file;
}

// A window: a fresh copy of the module over the file, which has read the shared record.
async function openWindow(file: ReturnType<typeof fakeFile>, stored?: object) {
  const channel = installFakeChannel(file.table);
  const m = await load(stored);
  await m.loadSharedSettings();
  return { m, s: m.settingsStore(), channel };
}

const drain = () => new Promise((r) => setTimeout(r, 0));

describe("the shared record", () => {
  it("starts a missing file from the web view's record, and takes the file's record over it", async () => {
    const file = fakeFile();
    const { m, s, channel } = await openWindow(file, { minSize: 1048576, later: 1 });
    expect(channel.sent("settings_load")).toEqual([{ fallback: { ...m.defaultSettings(), minSize: 1048576, later: 1 } }]);
    expect(file.record).toMatchObject({ minSize: 1048576, later: 1, settingsVersion: 2 });

    // Another window's record, repaired as stored text is.
    file.record = { minSize: 1024, protectedFolders: ["/p", "rel"], glassBackdrop: "blur", settingsVersion: 2 };
    await m.loadSharedSettings();
    expect([s.minSize, s.protectedFolders, s.glassBackdrop]).toEqual([1024, ["/p"], "ambient"]);
    expect(storedRecord().minSize).toBe(1024);
  });

  it("with no stored record makes the file from the defaults, so a later change keeps its version", async () => {
    const file = fakeFile();
    const { m, s } = await openWindow(file);
    s.setAnalyzeDirs(true);
    await m.settingsSaved();
    expect(file.record).toMatchObject({ analyzeDirs: true, settingsVersion: 2 });
    // A restart reads the file as it is.
    const again = await openWindow(file);
    expect(again.s.analyzeDirs).toBe(true);
  });

  it("keeps two windows' changes: each sends only its keys and its list entries", async () => {
    const file = fakeFile();
    const a = await openWindow(file);
    const b = await openWindow(file);
    installFakeChannel(file.table);
    a.s.setProtectedFolders([...a.s.protectedFolders, "/F/b"]);
    a.s.addNeverScan({ kind: "name", value: "cache" });
    await a.m.settingsSaved();
    // B still holds the record from before A's changes.
    expect(b.s.protectedFolders).toEqual([]);
    b.s.setMinSize(4096);
    b.s.addNeverScan({ kind: "folder", value: "/mnt" });
    b.s.setProtectedFolders([...b.s.protectedFolders, "/G"]);
    await b.m.settingsSaved();
    expect(file.record).toMatchObject({
      minSize: 4096,
      protectedFolders: ["/F/b", "/G"],
      neverScan: [{ kind: "name", value: "cache" }, { kind: "folder", value: "/mnt" }],
    });
    // B took the merged record as its own.
    expect(b.s.protectedFolders).toEqual(["/F/b", "/G"]);
    b.s.removeNeverScan({ kind: "name", value: "cache" });
    b.s.setProtectedFolders(b.s.protectedFolders.filter((p) => p !== "/G"));
    await b.m.settingsSaved();
    expect([file.record!.protectedFolders, file.record!.neverScan]).toEqual([["/F/b"], [{ kind: "folder", value: "/mnt" }]]);
  });

  it.each<[string, object, object, object | null]>([
    ["nothing changed", { minSize: 1 }, { minSize: 1 }, null],
    ["a key", { minSize: 1, accent: "mint" }, { minSize: 2, accent: "mint" }, { set: { minSize: 2 }, add: {}, remove: {} }],
    [
      "entries added and removed",
      { protectedFolders: ["/a", "/b"] },
      { protectedFolders: ["/b", "/c"] },
      { set: {}, add: { protectedFolders: ["/c"] }, remove: { protectedFolders: ["/a"] } },
    ],
    // The rule as the file holds it, extra member and all, so that the native side finds it.
    [
      "a rule with a member of its own",
      { neverScan: [{ kind: "name", value: "x", note: 1 }] },
      { neverScan: [] },
      { set: {}, add: {}, remove: { neverScan: [{ kind: "name", value: "x", note: 1 }] } },
    ],
    [
      "a keep-by-type rule replaced",
      { keepByType: [{ ext: "jpg", prefer_under: ["/p"], avoid_under: [], fallback: "oldest" }] },
      { keepByType: [{ ext: "jpg", prefer_under: ["/q"], avoid_under: [], fallback: "oldest" }] },
      {
        set: {},
        add: { keepByType: [{ ext: "jpg", prefer_under: ["/q"], avoid_under: [], fallback: "oldest" }] },
        remove: { keepByType: [{ ext: "jpg", prefer_under: ["/p"], avoid_under: [], fallback: "oldest" }] },
      },
    ],
    // Order that adding and removing cannot give is the list itself.
    ["preferred folders moved up", { keepPrefer: ["/a", "/b"] }, { keepPrefer: ["/b", "/a"] }, { set: { keepPrefer: ["/b", "/a"] }, add: {}, remove: {} }],
    ["avoid folders first set", { keepAvoid: null }, { keepAvoid: ["/t"] }, { set: { keepAvoid: ["/t"] }, add: {}, remove: {} }],
    ["a theme object in another member order", { later: { a: 1, b: 2 } }, { later: { b: 2, a: 1 } }, null],
  ])("sends for %s what turns the held record into the new one", async (_, held, next, change) => {
    const m = await load();
    const d = m.defaultSettings();
    expect(m.changeBetween({ ...d, ...held }, { ...d, ...next })).toEqual(change);
  });

  it("sends the changes made while one is on its way as one, and shows no answer that lacks them", async () => {
    const file = fakeFile();
    const { m, s, channel } = await openWindow(file);
    const first = deferred<unknown>();
    const merge = file.table.settings_change;
    file.table.settings_change = (a) => first.promise.then(() => merge(a));
    const seen: number[] = [];
    const stop = s.subscribe((r) => seen.push(r.glassOpacity));
    s.setGlassOpacity(30);
    await drain();
    for (const v of [40, 50, 60]) s.setGlassOpacity(v);
    first.resolve(null);
    await m.settingsSaved();
    stop();
    expect(channel.sent("settings_change").map((c) => (c.set as { glassOpacity: number }).glassOpacity)).toEqual([30, 60]);
    expect(seen).toEqual([55, 30, 40, 50, 60]);
    expect(file.record!.glassOpacity).toBe(60);
  });

  it("sends its whole record with a change, which a file gone since the load starts from", async () => {
    const file = fakeFile();
    const { m, s } = await openWindow(file, { protectedFolders: ["/F/a"], useTrash: false });
    file.record = null; // set aside, say, by another window that found it damaged
    s.setMinSize(1024);
    await m.settingsSaved();
    expect(file.record).toMatchObject({ minSize: 1024, protectedFolders: ["/F/a"], useTrash: false });
  });

  it("reads the file after the changes made before, and answers one read for several asked at once", async () => {
    const file = fakeFile();
    const { m, s, channel } = await openWindow(file);
    channel.calls.length = 0;
    s.setMinSize(10485760);
    await Promise.all([m.loadSharedSettings(), m.loadSharedSettings()]);
    expect(channel.commands()).toEqual(["settings_change", "settings_load"]);
    expect(s.minSize).toBe(10485760);
  });

  it("resets by writing every key, dropping a change that had not gone yet", async () => {
    const file = fakeFile();
    const { m, s, channel } = await openWindow(file, { later: true, minSize: 9 });
    channel.calls.length = 0;
    s.setMinSize(10);
    s.reset();
    await m.settingsSaved();
    expect(channel.commands()).toEqual(["settings_replace"]);
    expect(file.record).toEqual(m.defaultSettings());
    expect(get(s)).toEqual(m.defaultSettings());
  });

  it("sends a change again at the next start when the window closed before it was answered", async () => {
    const file = fakeFile();
    const { s } = await openWindow(file, { minSize: 1024 });
    const merge = file.table.settings_change;
    file.table.settings_change = () => new Promise(() => {}); // the program ends before it writes
    s.setUseTrash(false);
    s.addNeverScan({ kind: "name", value: "cache" });
    await drain();
    expect(file.record).toMatchObject({ useTrash: true, neverScan: [] });

    // The next start, over the same web view storage.
    file.table.settings_change = merge;
    installFakeChannel(file.table);
    vi.resetModules();
    const m = await import("./settingsStores");
    await m.loadSharedSettings();
    expect(file.record).toMatchObject({ minSize: 1024, useTrash: false, neverScan: [{ kind: "name", value: "cache" }] });
    expect([m.settingsStore().useTrash, localStorage.getItem("morvast-settings-unsaved")]).toEqual([false, null]);
  });

  it("shows the notice of a file set aside once", async () => {
    const file = fakeFile();
    file.notice = "The settings file was set aside.";
    const { m } = await openWindow(file);
    file.notice = "The settings file was set aside.";
    await m.loadSharedSettings();
    expect(m.toastStore().toasts.map((t) => [t.type, t.message])).toEqual([["warning", "The settings file was set aside."]]);
  });

  it("keeps the web view's record when the native side has no such commands", async () => {
    const channel = installFakeChannel((command) => {
      if (command.startsWith("settings_")) throw `Command ${command} not found`;
      return null;
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const m = await load({ minSize: 3 });
    await m.loadSharedSettings();
    const s = m.settingsStore();
    s.setMinSize(4);
    s.reset();
    await m.settingsSaved();
    expect(channel.commands()).toEqual(["settings_load"]);
    expect(storedRecord()).toEqual(m.defaultSettings());
    expect(m.toastStore().toasts).toEqual([]);
  });

  it("tells a change the file did not take, and keeps it in the window", async () => {
    const file = fakeFile();
    const { m, s } = await openWindow(file);
    file.table.settings_change = () => {
      throw "Could not save the settings: No space left on device";
    };
    vi.spyOn(console, "error").mockImplementation(() => {});
    s.setUseTrash(false);
    expect(await m.settingsSaved()).toBe(false);
    expect([s.useTrash, storedRecord().useTrash]).toEqual([false, false]);
    expect(m.toastStore().toasts.map((t) => t.message)).toEqual([
      "Could not save the settings: No space left on device",
      "These settings are not saved; they stay in force in this window.",
    ]);
  });
});

// --- what the file did not take -----------------------------------------------------------------

const fullDisk = "Could not save the settings in /d/settings.json: No space left on device (os error 28)";

// The file's data folder on a disk that fills and frees: while full, every write is refused.
function onDisk(file: ReturnType<typeof fakeFile>) {
  const merge = file.table.settings_change;
  const disk = { full: false };
  file.table.settings_change = (a) => {
    if (disk.full) throw fullDisk;
    return merge(a);
  };
  return disk;
}

// The lists the frame would hand to the native side, as it does after every settings write.
function offered(s: ReturnType<typeof import("./settingsStores").settingsStore>) {
  const lists: string[][] = [];
  const sync = protectedFolderSync(async (paths) => void lists.push(paths), () => {});
  const stop = s.subscribe((r) => sync.offer(r.protectedFolders));
  return { lists, stop };
}

const messages = (m: typeof import("./settingsStores")) => m.toastStore().toasts.map((t) => t.message);

// The next start over the same web view storage.
async function restart(file: ReturnType<typeof fakeFile>) {
  const channel = installFakeChannel(file.table);
  vi.resetModules();
  const m = await import("./settingsStores");
  return { m, s: m.settingsStore(), channel };
}

describe("a change the file did not take", () => {
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });

  it("keeps a refused protection in force through every later load, and offers no list without it", async () => {
    const file = fakeFile();
    const disk = onDisk(file);
    const { m, s } = await openWindow(file, { protectedFolders: ["/F/a"] });
    disk.full = true;
    const { lists, stop } = offered(s);
    s.setProtectedFolders([...s.protectedFolders, "/F/b"]);
    expect(await m.settingsSaved()).toBe(false);
    // Focus, review and scan each read the file again.
    for (let i = 0; i < 3; i++) await m.loadSharedSettings();
    expect(s.protectedFolders).toEqual(["/F/a", "/F/b"]);
    expect(file.record!.protectedFolders).toEqual(["/F/a"]);
    expect(messages(m)).toEqual([fullDisk, "These settings are not saved; they stay in force in this window."]);

    disk.full = false;
    await m.loadSharedSettings();
    stop();
    expect(file.record!.protectedFolders).toEqual(["/F/a", "/F/b"]);
    expect(lists).toEqual([["/F/a"], ["/F/a", "/F/b"]]);
    expect(localStorage.getItem("morvast-settings-unsaved-protections")).toBeNull();
  });

  it("keeps a protection made while the file could not be read, and tells why once", async () => {
    const theirs = "/d/settings.json belongs to another user: remove it, or start the program as that user";
    const file = fakeFile({ protectedFolders: ["/F/a"], settingsVersion: 2 });
    const { settings_load: read, settings_change: merge } = file.table;
    const owned = { byOther: true };
    file.table.settings_load = (a) => (owned.byOther ? Promise.reject(theirs) : read(a));
    file.table.settings_change = (a) => (owned.byOther ? Promise.reject(theirs) : merge(a));
    const { m, s } = await openWindow(file);
    s.setProtectedFolders([...s.protectedFolders, "/F/b"]);
    const { lists, stop } = offered(s);
    expect(await m.settingsSaved()).toBe(false);
    await m.loadSharedSettings();
    expect(messages(m)).toEqual([theirs, theirs, "These settings are not saved; they stay in force in this window."]);

    owned.byOther = false;
    await m.loadSharedSettings();
    stop();
    expect([s.protectedFolders, file.record!.protectedFolders]).toEqual([["/F/a", "/F/b"], ["/F/a", "/F/b"]]);
    expect(lists.every((l) => l.includes("/F/b"))).toBe(true);
  });

  it("never replays a refused removal once the folder is protected again", async () => {
    const file = fakeFile({ protectedFolders: ["/F/b"], settingsVersion: 2 });
    const disk = onDisk(file);
    const { m, s } = await openWindow(file);
    disk.full = true;
    s.setProtectedFolders([]);
    expect(await m.settingsSaved()).toBe(false);
    disk.full = false;
    s.setProtectedFolders(["/F/b"]);
    expect(await m.settingsSaved()).toBe(true);
    await m.loadSharedSettings();
    expect([s.protectedFolders, file.record!.protectedFolders]).toEqual([["/F/b"], ["/F/b"]]);
    const again = await restart(file);
    await again.m.loadSharedSettings();
    expect([again.s.protectedFolders, file.record!.protectedFolders]).toEqual([["/F/b"], ["/F/b"]]);
  });

  it("keeps a refused protection across a restart, said once to be unsaved, and nothing else refused", async () => {
    const file = fakeFile();
    const disk = onDisk(file);
    const { m, s } = await openWindow(file);
    disk.full = true;
    s.setUseTrash(false);
    s.setProtectedFolders(["/F/b"]);
    await m.settingsSaved();

    const next = await restart(file);
    expect(next.s.protectedFolders).toEqual(["/F/b"]);
    await next.m.loadSharedSettings();
    await next.m.loadSharedSettings();
    expect([next.s.protectedFolders, next.s.useTrash]).toEqual([["/F/b"], true]);
    expect(messages(next.m)).toEqual(["Some protected folders are still not saved; they stay in force in this window."]);

    disk.full = false;
    await next.m.loadSharedSettings();
    expect([file.record!.protectedFolders, file.record!.useTrash]).toEqual([["/F/b"], true]);
    const last = await restart(file);
    await last.m.loadSharedSettings();
    expect([last.s.protectedFolders, messages(last.m)]).toEqual([["/F/b"], []]);
  });

  it("leaves out what a damaged kept change holds that the record's repair would not keep", async () => {
    const file = fakeFile({ minSize: 1024, settingsVersion: 2 });
    localStorage.items.clear();
    vi.stubGlobal("localStorage", localStorage);
    localStorage.items.set(
      "morvast-settings-unsaved",
      JSON.stringify([{ set: { minSize: "big", useTrash: false }, add: { protectedFolders: ["rel", "/ok"], neverScan: "x" }, remove: 7 }]),
    );
    const { m, s } = await restart(file);
    expect([s.minSize, s.useTrash, s.protectedFolders]).toEqual([0, false, ["/ok"]]);
    await m.loadSharedSettings();
    expect(file.record).toMatchObject({ minSize: 1024, useTrash: false, protectedFolders: ["/ok"] });
  });

  it("sends what was refused again as one change with the next, over the file as it is now", async () => {
    const file = fakeFile({ keepPrefer: ["/k"], settingsVersion: 2 });
    const disk = onDisk(file);
    const { m, s } = await openWindow(file);
    disk.full = true;
    s.setUseTrash(false);
    s.addNeverScan({ kind: "name", value: "cache" });
    s.setProtectedFolders(["/F/b"]);
    s.setKeepPrefer([]);
    await m.settingsSaved();
    disk.full = false;
    const channel = installFakeChannel(file.table);
    s.setMinSize(1024);
    expect(await m.settingsSaved()).toBe(true);
    expect(channel.commands()).toEqual(["settings_load", "settings_change"]);
    const { fallback: _, ...sent } = channel.sent("settings_change")[0];
    expect(sent).toEqual({
      set: { useTrash: false, minSize: 1024 },
      add: { neverScan: [{ kind: "name", value: "cache" }], protectedFolders: ["/F/b"] },
      remove: { keepPrefer: ["/k"] },
    });
    expect(file.record).toMatchObject({ useTrash: false, minSize: 1024, protectedFolders: ["/F/b"], keepPrefer: [] });
  });

  it("gives way where another window changed the same setting since, and keeps every protection", async () => {
    const file = fakeFile({ protectedFolders: ["/P"], settingsVersion: 2 });
    const disk = onDisk(file);
    const a = await openWindow(file);
    const b = await openWindow(file);
    disk.full = true;
    a.s.setMinSize(1024);
    a.s.setTheme({ accent: "rose" });
    a.s.setProtectedFolders(["/P", "/A"]);
    await a.m.settingsSaved();
    disk.full = false;
    installFakeChannel(file.table);
    b.s.setMinSize(10485760);
    b.s.setProtectedFolders(["/P", "/B"]);
    await b.m.settingsSaved();

    const channel = installFakeChannel(file.table);
    await a.m.loadSharedSettings();
    expect(file.record).toMatchObject({ minSize: 10485760, accent: "rose", protectedFolders: ["/P", "/B", "/A"] });
    expect([a.s.minSize, a.s.accent, a.s.protectedFolders]).toEqual([10485760, "rose", ["/P", "/B", "/A"]]);
    expect(channel.sent("settings_change")).toHaveLength(1);
    expect(messages(a.m).at(-1)).toBe(`This window's unsaved change to "Minimum file size" gave way to another window's change.`);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { get } from "svelte/store";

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

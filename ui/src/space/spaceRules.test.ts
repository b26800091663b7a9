import { describe, expect, it } from "vitest";
import type { MapEntry } from "./mapLayout";
import { answer, file, folder, group } from "./spaceFixtures";
import {
  browserUrl,
  duplicatesUrl,
  moreFetch,
  moreQuery,
  moreTitle,
  phaseInfo,
  sectionTabs,
  shownSection,
  showInFolderOffered,
  skipSummary,
  spaceScanOptions,
  summarySentence,
  tabForKey,
  type Section,
  type TabInputs,
} from "./spaceRules";
import type { SpaceOverview } from "./spaceTypes";

describe("scanning", () => {
  it("sends the options a disk-space scan takes", () => {
    const options = spaceScanOptions(["/home/u"], {
      skipCredentials: false,
      neverScanOptions: { excludes: ["node_modules"], exclude_paths: ["/home/u/vm"] },
    });
    expect(options).toEqual({
      paths: ["/home/u"],
      min_size: 0,
      max_size: 0,
      include_hidden: true,
      threads: 0,
      skip_credentials: false,
      excludes: ["node_modules"],
      exclude_paths: ["/home/u/vm"],
    });
  });

  it.each<[number | undefined, string, number, string]>([
    [0, "Starting…", 0.04, "Starting…"],
    [1, "Finding files", 0.35, "Finding files"],
    [5, "Adding up folder sizes", 0.75, "Adding up folder sizes"],
    [6, "Saving results", 0.92, "Saving results"],
    [7, "Done", 1, "Done"],
    [3, "Working…", 0.1, "Working"],
    [undefined, "Working…", 0.1, "Working"],
  ])("phase %s", (phase, label, fraction, spoken) => {
    expect(phaseInfo(phase)).toEqual({ label, fraction, spoken });
  });
});

describe("the summary sentence", () => {
  const GB = 1024 ** 3;
  const base = (over: Partial<SpaceOverview> = {}): SpaceOverview => ({
    roots: ["/home/u", "/srv/data"],
    generated_at: Date.UTC(2026, 0, 2, 3, 4),
    bytes: 40 * GB,
    files: 1234,
    volume: { mount: "/", total: 100 * GB, free: 50 * GB },
    skipped: { recorded: false },
    ...over,
  });
  const text = (o: SpaceOverview) => summarySentence(o, "/home/u").map((p) => p.text).join("");
  const start = "Scanned 40.00 GB in 1,234 files under ~, /srv/data.";
  const when = " Scanned Jan 2, 2026, 03:04 AM. ";

  it.each<[string, Partial<SpaceOverview>, string]>([
    [
      "used above the scanned bytes",
      {},
      `${start} 10.00 GB of the used space is outside the scan (other folders, other users, the system, snapshots and excluded items).${when}`,
    ],
    [
      "used below the scanned bytes",
      { volume: { mount: "/", total: 100 * GB, free: 70 * GB } },
      `${start} Scanned size is larger than used space because cloned files and shared blocks are counted once per file.${when}`,
    ],
    [
      "free above the total",
      { volume: { total: 10, free: 20 } },
      `${start} Scanned size is larger than used space because cloned files and shared blocks are counted once per file.${when}`,
    ],
    [
      "unrecorded skips with incomplete folders",
      { incomplete_dirs: 2 },
      `${start} 10.00 GB of the used space is outside the scan (other folders, other users, the system, snapshots and excluded items). 2 folders could not be read in full. Scan again to see which.${when}`,
    ],
    [
      "one cloud-only file and a removal",
      { dataless_files: 1, dataless_logical: 2048, removed_count: 3, removed_bytes: GB },
      `${start} 10.00 GB of the used space is outside the scan (other folders, other users, the system, snapshots and excluded items). 1 file (2.00 KB) is in the cloud only.${when}1.00 GB moved to the Trash since.`,
    ],
  ])("%s", (_, over, want) => {
    expect(text(base(over))).toBe(want);
  });

  it("links the unread and excluded items when the skips are recorded, and says 'are' for several cloud files", () => {
    const o = base({
      skipped: { recorded: true, denied: 2, privacy: 0, unreadable: 1, partial: 0, other_volume: 1, excluded: 4 },
      incomplete_dirs: 5,
      dataless_files: 2,
      dataless_logical: 1024,
    });
    const parts = summarySentence(o, "/home/u");
    expect(parts.filter((p) => p.kind !== "text")).toEqual([
      { text: "3 items could not be read", kind: "warning-link" },
      { text: "5 items excluded", kind: "link" },
    ]);
    expect(parts.map((p) => p.text).join("")).toContain("excluded items). 3 items could not be read. 5 items excluded. 2 files (1.00 KB) are in the cloud only.");
    expect(skipSummary(o.skipped)).toEqual({
      recorded: true,
      unread: 3,
      leftOut: 5,
      reasons: [
        { reason: "denied", count: 2 },
        { reason: "unreadable", count: 1 },
        { reason: "other_volume", count: 1 },
        { reason: "excluded", count: 4 },
      ],
    });
    expect(skipSummary(undefined)).toEqual({ recorded: false, unread: 0, leftOut: 0, reasons: [] });
  });
});

describe("section tabs", () => {
  const inputs = (over: Partial<TabInputs> = {}): TabInputs => ({
    current: folder("Music", 10),
    suggestionsTotal: 2048,
    historyScans: 3,
    ...over,
  });

  it("badges and disables by the loaded data", () => {
    expect(sectionTabs(inputs()).map((t) => [t.id, t.badge, t.disabled])).toEqual([
      ["map", "Music", false],
      ["suggestions", "2.00 KB", false],
      ["breakdown", "types · largest", false],
      ["history", "3 scans", false],
    ]);
    const bare = sectionTabs(inputs({ current: { ...folder("/home/u", 1), root: true }, suggestionsTotal: 0, historyScans: null }));
    expect(bare.map((t) => [t.badge, t.disabled])).toEqual([
      ["", false],
      ["", true],
      ["types · largest", false],
      ["", true],
    ]);
  });

  it.each<[Section, string, Section | null]>([
    ["map", "ArrowRight", "breakdown"], // skips the disabled Suggestions
    ["breakdown", "ArrowRight", "map"], // wraps past the disabled History
    ["map", "ArrowLeft", "breakdown"],
    ["breakdown", "Home", "map"],
    ["map", "End", "breakdown"],
    ["map", "Enter", null],
  ])("from %s, %s goes to %s", (from, key, to) => {
    expect(tabForKey(sectionTabs(inputs({ suggestionsTotal: 0, historyScans: null })), from, key)).toBe(to);
  });

  it("falls back to Map for suggestions totalling nothing, and for a missing history once loaded", () => {
    expect(shownSection("suggestions", inputs({ suggestionsTotal: 0 }), true)).toBe("map");
    expect(shownSection("suggestions", inputs(), true)).toBe("suggestions");
    expect(shownSection("history", inputs({ historyScans: null }), false)).toBe("history");
    expect(shownSection("history", inputs({ historyScans: null }), true)).toBe("map");
  });
});

describe("where the buttons lead", () => {
  it.each<[string, ReturnType<typeof file>, string]>([
    ["a folder", folder("My Music", 1, undefined, undefined, "/home/u"), "%2Fhome%2Fu%2FMy%20Music"],
    ["a file", file("a&b.txt", 1, "documents", "/home/u/docs"), "%2Fhome%2Fu%2Fdocs"],
    ["a file under the root", file("vmlinuz", 1, "system", ""), "%2F"],
  ])("%s", (_, item, encoded) => {
    expect(browserUrl(item)).toBe(`/browser?path=${encoded}`);
    expect(duplicatesUrl(item)).toBe(`/duplicates?path=${encoded}`);
  });

  it("offers Show in Folder for a file not already shown in its own folder", () => {
    const docs = folder("docs", 10);
    const f = file("a.txt", 1, "documents", "/home/u/docs");
    expect(showInFolderOffered(f, "folder", docs)).toBe(false);
    expect(showInFolderOffered(f, "type", docs)).toBe(true);
    expect(showInFolderOffered(f, "folder", null)).toBe(true);
    expect(showInFolderOffered(docs, "type", null)).toBe(false);
  });
});

describe("the more list", () => {
  const base = { item: null, depth: 0, opened: false };
  const music = folder("Music", 10);
  const tile = (over: Partial<MapEntry>): MapEntry => ({ ...base, folder: null, group: "all", shown: 12, tile: { count: 250, bytes: 4096 }, ...over });
  const top = answer("folder", [group("all", [])], { id: 7, kind: "dir", name: "Videos", path: "/home/u/Videos" });
  const whole = answer("folder", [group("all", [])]);
  const byType = answer("type", [group("media", [])], { id: 7, kind: "dir", name: "Videos" });

  it.each<[string, MapEntry, ReturnType<typeof answer>, Record<string, unknown>, string]>([
    ["a folder of a nested map", tile({ folder: music }), top, { node: music.id, by: "folder", limit: 100, depth: 1, offset: 12 }, "250 more in Music"],
    ["the top of a folder", tile({}), top, { node: 7, by: "folder", limit: 100, depth: 1, offset: 12 }, "250 more in Videos"],
    ["the top of the scan", tile({}), whole, { node: null, by: "folder", limit: 100, depth: 1, offset: 12 }, "250 more in the scan"],
    ["a type group", tile({ group: "media" }), byType, { node: 7, by: "type", per_group: 100, group: "media", offset: 12 }, "250 more · Media"],
  ])("%s", (_, t, view, query, title) => {
    expect(moreQuery(t, view, 0, 100)).toEqual(query);
    expect(moreTitle(t, view)).toBe(title);
  });

  it("asks for no more than the tile holds and ends the list on a short answer", async () => {
    const asked: Record<string, unknown>[] = [];
    const fetch = moreFetch(tile({ group: "media" }), byType, async (q) => {
      asked.push(q);
      const n = q.offset === 112 ? 30 : (q.per_group as number);
      return answer("type", [group("code", [file("x", 1)]), group("media", Array.from({ length: n }, (_, i) => file(`m${i}`, 1)))]);
    });
    expect((await fetch(0, 100)).total).toBe(250);
    const short = await fetch(100, 100);
    expect([short.rows.length, short.total]).toEqual([30, 130]);
    expect(asked.map((q) => [q.offset, q.per_group])).toEqual([
      [12, 100],
      [112, 100],
    ]);
  });
});

import { describe, expect, it } from "vitest";
import {
  clickRow,
  destinationFor,
  drawnRange,
  emptyPane,
  leftOf,
  moveCursor,
  opened,
  refreshed,
  scrollToShow,
  selectAll,
  toggleCursor,
  withExpanded,
  withTree,
  type BrowserEntry,
  type Pane,
} from "./panes";

const entry = (path: string, is_dir = false): BrowserEntry => ({
  name: path.split("/").pop()!,
  path,
  is_dir,
  size: 1,
  modified: 0,
  is_hidden: false,
  is_symlink: false,
});

// /r holds folder a (a/b with b/x, and a/y) and files c, d.
const tree = () =>
  withTree(emptyPane(), {
    entries: [entry("/r/a", true), entry("/r/c"), entry("/r/d")],
    expanded: new Set(["/r/a", "/r/a/b"]),
    children: new Map([
      ["/r/a", [entry("/r/a/b", true), entry("/r/a/y")]],
      ["/r/a/b", [entry("/r/a/b/x")]],
    ]),
  });

const paths = (pane: Pane) => pane.rows.map((r) => `${r.depth}:${r.entry.path}`);
const sel = (pane: Pane) => [...pane.selected].sort();

describe("visible list", () => {
  it("follows each loaded expanded folder with its own list one level deeper", () => {
    expect(paths(tree())).toEqual(["0:/r/a", "1:/r/a/b", "2:/r/a/b/x", "1:/r/a/y", "0:/r/c", "0:/r/d"]);
    const closed = withTree(tree(), { expanded: new Set(["/r/a/b"]) });
    expect(paths(closed)).toEqual(["0:/r/a", "0:/r/c", "0:/r/d"]);
  });
});

describe("drawn rows and scrolling", () => {
  it("draws the rows in view with 12 more on either side", () => {
    expect(drawnRange(0, 640, 10000)).toEqual({ start: 0, end: 32 });
    expect(drawnRange(3200, 640, 10000)).toEqual({ start: 88, end: 132 });
    expect(drawnRange(32000 - 640, 640, 1000)).toEqual({ start: 968, end: 1000 });
  });

  it("scrolls the least that shows the cursor's row", () => {
    expect(scrollToShow(5, 640, 320)).toBe(160); // from above
    expect(scrollToShow(40, 0, 320)).toBe(40 * 32 + 32 - 320); // from below
    expect(scrollToShow(3, 0, 320)).toBe(0); // already shown
  });
});

describe("mouse and key rules", () => {
  const cases: { name: string; act: (p: Pane) => Pane; selected: string[]; cursor?: string; anchor?: string }[] = [
    { name: "Shift+Down with no cursor selects from the first row", act: (p) => moveCursor(p, 1, true), selected: ["/r/a"], cursor: "/r/a", anchor: "/r/a" },
    { name: "Shift+Down twice from the first row selects the range", act: (p) => moveCursor(moveCursor(p, 1, true), 2, true), selected: ["/r/a", "/r/a/b", "/r/a/b/x"], cursor: "/r/a/b/x", anchor: "/r/a" },
    { name: "Down without Shift moves the anchor and keeps the selection", act: (p) => moveCursor(clickRow(p, "/r/c"), 1), selected: ["/r/c"], cursor: "/r/d", anchor: "/r/d" },
    { name: "moves clamp to the list", act: (p) => moveCursor(p, -20), selected: [], cursor: "/r/a" },
    { name: "a plain click selects only the row", act: (p) => clickRow(clickRow(p, "/r/c"), "/r/d"), selected: ["/r/d"], cursor: "/r/d", anchor: "/r/d" },
    { name: "Ctrl toggles a row", act: (p) => clickRow(clickRow(clickRow(p, "/r/c"), "/r/d", { ctrl: true }), "/r/c", { ctrl: true }), selected: ["/r/d"], cursor: "/r/c" },
    { name: "Shift-click selects the range and keeps the anchor", act: (p) => clickRow(clickRow(p, "/r/a/y"), "/r/d", { shift: true }), selected: ["/r/a/y", "/r/c", "/r/d"], cursor: "/r/d", anchor: "/r/a/y" },
    { name: "Shift-click with Ctrl adds the range", act: (p) => clickRow(clickRow(clickRow(p, "/r/a"), "/r/c", { ctrl: true }), "/r/d", { shift: true, ctrl: true }), selected: ["/r/a", "/r/c", "/r/d"], cursor: "/r/d" },
    { name: "Space toggles the cursor's row and sets the anchor", act: (p) => toggleCursor({ ...moveCursor(p, 5), anchor: null }), selected: ["/r/c"], cursor: "/r/c", anchor: "/r/c" },
    { name: "Ctrl+A selects every visible row", act: selectAll, selected: ["/r/a", "/r/a/b", "/r/a/b/x", "/r/a/y", "/r/c", "/r/d"] },
  ];
  it.each(cases)("$name", ({ act, selected, cursor, anchor }) => {
    const after = act(tree());
    expect(sel(after)).toEqual(selected);
    if (cursor !== undefined) expect(after.cursor).toBe(cursor);
    if (anchor !== undefined) expect(after.anchor).toBe(anchor);
  });

  it("Left collapses an open folder, and on a row inside it goes to the folder", () => {
    expect(leftOf({ ...tree(), cursor: "/r/a/b" })).toEqual({ collapse: "/r/a/b" });
    expect(leftOf({ ...tree(), cursor: "/r/a/y" })).toEqual({ cursor: "/r/a" });
    expect(leftOf({ ...tree(), cursor: "/r/c" })).toBeNull();
  });
});

describe("opening and refreshing", () => {
  it("puts the cursor on the path kept, else on the first entry", () => {
    const listing = { path: "/r", entries: [entry("/r/a", true), entry("/r/c")], error: null };
    expect(opened(emptyPane(), listing, "/r/c").cursor).toBe("/r/c");
    expect(opened(emptyPane(), listing, "/r/gone").anchor).toBe("/r/a");
    expect(opened(emptyPane(), { ...listing, entries: [] }).cursor).toBeNull();
  });

  it("puts the cursor on the first row when its own file went", () => {
    const before = { ...clickRow(tree(), "/r/c"), selected: new Set(["/r/c", "/r/d"]) };
    const after = refreshed(before, [entry("/r/a", true), entry("/r/d")], new Map());
    expect([after.cursor, after.anchor, sel(after)]).toEqual(["/r/a", "/r/a", []]);
    expect(refreshed(before, [entry("/r/c")], new Map()).cursor).toBe("/r/c");
  });
});

describe("destinations", () => {
  it.each([
    ["/tmp", "/tmp/f.txt"],
    ["/tmp/", "/tmp/f.txt"],
    ["/", "/f.txt"],
  ])("into %s", (folder, expected) => {
    expect(destinationFor(folder, "/home/u/f.txt")).toBe(expected);
  });

  it("gives two entries with one path a row each", () => {
    const p = withTree(emptyPane(), { entries: [entry("/r/n\uFFFD"), entry("/r/n\uFFFD"), entry("/r/c")] });
    expect(p.rows.map((r) => r.key)).toEqual(["/r/n\uFFFD", "/r/n\uFFFD\u00001", "/r/c"]);
    const second = clickRow(p, p.rows[1].key);
    expect([...second.selected]).toEqual([p.rows[1].key]);
    expect(moveCursor(second, 1).cursor).toBe("/r/c");
  });

  it("drops the selection of rows a collapse hides", () => {
    const p = selectAll(tree());
    const closed = withExpanded(p, new Set(["/r/a/b"]));
    expect(sel(closed)).toEqual(["/r/a", "/r/c", "/r/d"]);
    expect(withExpanded(p, new Set(["/r/a"])).selected.has("/r/a/y")).toBe(true);
  });
});

import { beforeEach, describe, expect, it } from "vitest";
import { toastStore } from "$lib/settingsStores";
import { spaceTray, toggleLook } from "./spaceTray";
import type { SpaceNode } from "./spaceTypes";

const toasts = toastStore();
let id = 1;
const dir = (path: string, bytes = 10, extra: Partial<SpaceNode> = {}): SpaceNode => ({
  id: id++,
  kind: "dir",
  path,
  name: path.split("/").pop() || "/",
  bytes,
  ...extra,
});
const file = (path: string, bytes = 1, extra: Partial<SpaceNode> = {}): SpaceNode => ({ ...dir(path, bytes, extra), kind: "file" });
const paths = () => spaceTray.entries.map((e) => e.path);
const said = () => toasts.toasts.map((t) => [t.type, t.message]);

beforeEach(() => {
  spaceTray.attach(null);
  spaceTray.clear();
  toasts.clear();
});

describe("spaceTray", () => {
  it.each<[string, SpaceNode[], SpaceNode, string[], [string, string][]]>([
    // case, already in the tray, toggled, entries after, toasts
    ["a folder drops the files inside it", [file("/a/b/x"), file("/a/b/y"), file("/c")], dir("/a/b"), ["/c", "/a/b"], []],
    ["a file inside a tray folder", [dir("/a/b")], file("/a/b/x"), ["/a/b"], [["info", "Already in the cleanup with b."]]],
    ["a name that only starts like a tray folder", [dir("/a/b")], file("/a/bc"), ["/a/b", "/a/bc"], []],
    ["the root covers every path", [dir("/")], file("/x"), ["/"], [["info", "Already in the cleanup with /."]]],
    ["an item in the tray comes out", [file("/a"), file("/b")], file("/a"), ["/b"], []],
    [
      "the whole scan",
      [],
      { id: null, kind: "all", path: "", name: "", bytes: 5 },
      [],
      [["warning", "The whole scan cannot be moved to the Trash."]],
    ],
    [
      "a scanned folder",
      [],
      dir("/home/u", 5, { root: true }),
      [],
      [["warning", "A scanned folder is never moved to the Trash as a whole. Select what is inside it."]],
    ],
    [
      "a protected item",
      [],
      file("/home/u/.ssh", 5, { protected: true }),
      [],
      [["warning", "This is a protected location and cannot be moved to the Trash."]],
    ],
  ])("%s", (_, start, item, after, told) => {
    for (const s of start) spaceTray.toggle(s);
    spaceTray.toggle(item);
    expect(paths()).toEqual(after);
    expect(said()).toEqual(told);
  });

  it("shows a covered item ticked and disabled, and names the toggle by what it does", () => {
    const b = dir("/a/b");
    const x = file("/a/b/x");
    spaceTray.toggle(b);
    expect(toggleLook(spaceTray.entries, x)).toMatchObject({
      ticked: true,
      disabled: true,
      name: "Add x to the cleanup",
      tip: "In the cleanup with b",
    });
    expect(toggleLook(spaceTray.entries, b)).toMatchObject({
      ticked: true,
      disabled: false,
      name: "Remove b from the cleanup",
      tip: "Remove from the cleanup",
    });
    expect(toggleLook(spaceTray.entries, dir("/r", 1, { root: true }))).toMatchObject({
      ticked: false,
      disabled: true,
      tip: "Cannot be moved to the Trash",
    });
  });

  it("lists items largest first, then by path, with their count and bytes", () => {
    for (const f of [file("/b", 5), file("/c", 9), file("/a", 5)]) spaceTray.toggle(f);
    expect(spaceTray.items.map((i) => i.path)).toEqual(["/c", "/a", "/b"]);
    expect([spaceTray.count, spaceTray.bytes]).toEqual([3, 19]);
  });

  it("empties itself for other results and keeps its items for the same ones", () => {
    spaceTray.attach(1000);
    spaceTray.toggle(file("/a"));
    spaceTray.attach(1000);
    expect(spaceTray.count).toBe(1);
    spaceTray.attach(2000);
    expect([spaceTray.count, spaceTray.generation]).toEqual([0, 2000]);
  });

  it("adds all of a kind that may go, and says so when nothing new was added", () => {
    const cache = dir("/c");
    const listed = [cache, file("/c/x"), file("/p", 1, { protected: true }), file("/y")];
    spaceTray.addAll(listed);
    expect(paths()).toEqual(["/c", "/y"]);
    expect(said()).toEqual([]);
    spaceTray.addAll(listed);
    expect(paths()).toEqual(["/c", "/y"]);
    expect(said()).toEqual([["info", "All of these are already in the cleanup."]]);
  });
});

import { describe, expect, it } from "vitest";
import {
  FolderSelection,
  defaultKeeper,
  deletableCount,
  deleteItems,
  isInside,
  redundantSides,
  selectOne,
  selectSetExcept,
  setTickState,
  type FolderEntry,
  type SetMember,
} from "./folderSafety";

const identical = (path: string, members: string[], bytes = 10): FolderEntry => ({
  path,
  bytes,
  why: { kind: "identical", members },
});
const contained = (path: string, keeper: string, bytes = 10): FolderEntry => ({
  path,
  bytes,
  why: { kind: "contained", keeper },
});
const dirs = (...paths: string[]): SetMember[] => paths.map((path) => ({ path, locked: false }));

describe("inside and related", () => {
  it.each<[string, string, boolean]>([
    ["/x/a", "/x", true],
    ["/x", "/x/", true],
    ["/x/", "/x", true],
    ["/xa", "/x", false],
    ["/x", "/x/a", false],
    ["/anything", "/", true],
    ["/", "/", true],
    ["relative", "/", false],
  ])("%s inside %s is %s", (path, folder, inside) => {
    expect(isInside(path, folder)).toBe(inside);
  });
});

describe("the safety rule", () => {
  it("refuses a folder that holds the last untouched copy of a selected one, naming that one", () => {
    const s = FolderSelection.of([identical("/x/a", ["/x/a", "/x/b"])]);
    const refusal = selectOne(s, identical("/x", ["/x", "/y"]));
    expect(refusal).toBe(
      'Every other copy of "/x/a" is selected too, or has something selected inside it. Keep at least one copy completely untouched.',
    );
    expect([...s.values()].map((e) => e.path)).toEqual(["/x/a"]);
  });

  it.each<[string, FolderEntry[], FolderEntry, string | null]>([
    ["inside the last witness of a selected folder", [identical("/m/1", ["/m/1", "/m/2"])], identical("/m/2/in", ["/m/2/in", "/n/in"]), "/m/1"],
    ["holding the last witness", [identical("/m/1", ["/m/1", "/m/2"])], identical("/m", ["/m", "/n"]), "/m/1"],
    ["inside the keeper of a contained folder", [contained("/c", "/k")], identical("/k/in", ["/k/in", "/n/in"]), "/c"],
    ["beside every witness", [identical("/m/1", ["/m/1", "/m/2"])], identical("/m/3", ["/m/3", "/n/3"]), null],
  ])("checks the folders already selected when a new one lands %s", (_, selected, added, named) => {
    const s = FolderSelection.of(selected);
    const refusal = selectOne(s, added);
    if (named === null) expect(refusal).toBeNull();
    else expect(refusal).toContain(`"${named}"`);
  });

  it("refuses a contained folder whose keeper is touched, quoting both", () => {
    const s = FolderSelection.of([identical("/k/sub", ["/k/sub", "/z"])]);
    expect(selectOne(s, contained("/a", "/k"))).toBe(
      '"/a" is only safe to delete while "/k" stays untouched, but that folder (or something inside it) is selected as well.',
    );
    expect(s.size).toBe(1);
  });

  it("counts a folder and its subfolder once, in the top level, the bytes and the items", () => {
    const s = FolderSelection.of([identical("/p/sub", ["/p/sub", "/r"], 5), identical("/p", ["/p", "/q"], 50)]);
    expect(s.refusal()).toBeNull();
    expect(s.topLevel().map((e) => e.path)).toEqual(["/p"]);
    expect(s.selectedBytes()).toBe(50);
    expect(deleteItems(s)).toEqual([{ path: "/p", keepers: ["/q"], bytes: 50 }]);
  });

  it("orders the top level in plain text order", () => {
    const s = FolderSelection.of(
      ["/b", "/a b", "/a", "/B"].map((p) => identical(p, [p, `/keep${p}`])),
    );
    expect(s.topLevel().map((e) => e.path)).toEqual(["/B", "/a", "/a b", "/b"]);
  });

  it("treats trailing slashes as the same folder, and '/' as holding every path", () => {
    const s = FolderSelection.of([identical("/x/a/", ["/x/a/", "/x/b/"])]);
    expect(s.has("/x/a")).toBe(true);
    expect(s.untouched("/x/b/")).toBe(true);
    expect(s.untouched("/")).toBe(false);
    expect(s.untouched("/x/a/deep")).toBe(false);
    expect(selectOne(s, identical("/x/b", ["/x/a", "/x/b"]))).not.toBeNull();
    expect(selectOne(s, identical("/", ["/", "/elsewhere"]))).not.toBeNull();
    expect(s.size).toBe(1);
  });

  it("blocks an unselected folder whose every witness is touched", () => {
    const members = ["/m/1", "/m/2", "/m/3"];
    const s = FolderSelection.of([identical("/m/1", members), identical("/m/2", members)]);
    expect(s.blocked(identical("/m/3", members))).toBe(true);
    expect(s.blocked(identical("/m/1", members))).toBe(false);
    expect(s.blocked(identical("/other", ["/other", "/m/3"]))).toBe(false);
  });
});

describe("sets", () => {
  it.each<[string, number, SetMember[], number]>([
    ["two folders", 2, dirs("/a", "/b"), 1],
    ["three with one locked", 3, [...dirs("/a", "/b"), { path: "/c", locked: true }], 2],
    ["1000 with 20 listed", 1000, dirs(...Array.from({ length: 20 }, (_, i) => `/d${i}`)), 999],
    ["count 1", 1, dirs("/a"), 0],
    ["count 0", 0, [], 0],
    ["empty dirs of 3", 3, [], 2],
    ["all locked", 2, [{ path: "/a", locked: true }, { path: "/b", locked: true }], 0],
  ])("%s: the deletable count", (_, count, members, deletable) => {
    expect(deletableCount(count, members)).toBe(deletable);
  });

  const cacheSdk = "/home/u/.cache/app/sdk";
  const downloadsSdk = "/home/u/Downloads/sdk";
  it.each<[string, SetMember[], string | undefined]>([
    ["a cache copy listed first", [{ path: cacheSdk, rank: 2 }, { path: downloadsSdk, rank: 0 }], downloadsSdk],
    ["a locked cache copy", [{ path: cacheSdk, rank: 2, locked: true }, { path: downloadsSdk, rank: 0 }], cacheSdk],
    ["an answer without ranks", [{ path: cacheSdk, rank: 2 }, { path: downloadsSdk }], downloadsSdk],
    ["no ranks at all", dirs("/a", "/b"), "/a"],
    ["the first of the lowest rank", [{ path: "/tmp/a", rank: 6 }, { path: "/b", rank: 2 }, { path: "/c", rank: 2 }], "/b"],
    ["no members", [], undefined],
  ])("%s: the default keeper", (_, members, keeper) => {
    expect(defaultKeeper(members)).toBe(keeper);
  });

  it("selects both unlocked folders of three when the locked one stays", () => {
    const members: SetMember[] = [...dirs("/a", "/b"), { path: "/c", locked: true }];
    const s = new FolderSelection();
    expect(defaultKeeper(members)).toBe("/c");
    expect(selectSetExcept(s, members, 7, defaultKeeper(members)!)).toBeNull();
    expect(s.topLevel().map((e) => e.path)).toEqual(["/a", "/b"]);
    expect(setTickState(s, members, deletableCount(3, members))).toBe("all");
  });

  it("never leaves a locked member selected, and keeps the old selection on a refusal", () => {
    const members: SetMember[] = [{ path: "/a", locked: true }, ...dirs("/b", "/c")];
    const s = new FolderSelection();
    expect(selectSetExcept(s, members, 7, "/c")).toBeNull();
    expect([...s.values()].map((e) => e.path)).toEqual(["/b"]);
    expect(setTickState(s, members, deletableCount(3, members))).toBe("some");

    const other = dirs("/b/inner", "/c/inner");
    expect(selectSetExcept(s, other, 1, "/b/inner")).toMatch(/^Every other copy of "\/c\/inner"/);
    expect([...s.values()].map((e) => e.path)).toEqual(["/b"]);
  });

  it("sends at most the first 5 untouched members as keepers", () => {
    const untouched = Array.from({ length: 9 }, (_, i) => `/n/u${i}`);
    const nine = FolderSelection.of([identical("/n/x", ["/n/x", ...untouched])]);
    expect(deleteItems(nine)[0].keepers).toEqual(untouched.slice(0, 5));
  });

  it("never sends a member that holds a selected folder or lies inside one, but the next untouched one", () => {
    const members = ["/p1/a", "/p2/b", "/p3/c", "/p4/d", "/p5/e", "/p6/f", "/p7/g", "/p8/h"];
    const s = FolderSelection.of([
      identical("/p1/a", members),
      identical("/p2/b/sub", ["/p2/b/sub", "/q2"]),
      identical("/p3", ["/p3", "/q3"]),
    ]);
    expect(s.refusal()).toBeNull();
    const item = deleteItems(s).find((i) => i.path === "/p1/a")!;
    expect(item.keepers).toEqual(["/p4/d", "/p5/e", "/p6/f", "/p7/g", "/p8/h"]);
  });

  it("names its keeper for a contained folder", () => {
    expect(deleteItems(FolderSelection.of([contained("/a", "/b", 4)]))).toEqual([{ path: "/a", keepers: ["/b"], bytes: 4 }]);
  });
});

describe("pairs", () => {
  it.each<[unknown, boolean, boolean]>([
    ["same_content", true, true],
    ["a_in_b", true, false],
    ["b_in_a", false, true],
    ["overlap", false, false],
    ["something_new", false, false],
  ])("%s may tick A %s and B %s", (relation, a, b) => {
    expect(redundantSides(relation)).toEqual({ a, b });
  });
});

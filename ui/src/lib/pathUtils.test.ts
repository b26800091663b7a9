import { describe, expect, it } from "vitest";
import {
  homeRelative,
  isRoot,
  isUnder,
  parentOf,
  pickedPaths,
  rootLength,
  toNative,
  toSlashes,
  windowsMode,
} from "./pathUtils";

describe("Linux mode", () => {
  it("is the mode outside Windows", () => {
    expect(windowsMode).toBe(false);
  });

  it("leaves path forms alone", () => {
    expect(toSlashes("c:\\a\\b", false)).toBe("c:\\a\\b");
    expect(toNative("/a/b", false)).toBe("/a/b");
  });

  it.each<[string, number, boolean, string | null]>([
    // path, rootLength, isRoot, parentOf
    ["/", 1, true, null],
    ["/a", 1, false, "/"],
    ["/a/b", 1, false, "/a"],
    ["/a/b\\c", 1, false, "/a"],
    ["//srv/share/x", 1, false, "//srv/share"],
    ["rel/x", 0, false, "rel"],
    ["rel", 0, false, null],
    ["", 0, false, null],
  ])("%j: root %i, isRoot %s, parent %j", (path, root, rootOnly, parent) => {
    expect(rootLength(path, false)).toBe(root);
    expect(isRoot(path, false)).toBe(rootOnly);
    expect(parentOf(path, false)).toBe(parent);
  });

  it.each<[string, string, boolean]>([
    ["/a/b", "/a", true],
    ["/a/b", "/a/", true],
    ["/a/b", "/a//", true],
    ["/a", "/a", false],
    ["/a/", "/a", false],
    ["/ab", "/a", false],
    ["/x", "/", true],
    ["/", "/", false],
    ["/A/b", "/a", false],
    ["/a/b", "", false],
  ])("isUnder(%j, %j) is %s", (path, folder, under) => {
    expect(isUnder(path, folder, false)).toBe(under);
  });

  it.each<[string, string | null, string]>([
    ["/home/u", "/home/u/", "~"],
    ["/home/u/docs/a", "/home/u", "~/docs/a"],
    ["/home/uu", "/home/u", "/home/uu"],
    ["/home/u", null, "/home/u"],
    ["/etc", "/", "/etc"],
  ])("homeRelative(%j, %j) is %j", (path, home, shown) => {
    expect(homeRelative(path, home, false)).toBe(shown);
  });

  it("keeps only the absolute paths a picker answered", () => {
    expect(pickedPaths(null, false)).toEqual([]);
    expect(pickedPaths("/a", false)).toEqual(["/a"]);
    expect(pickedPaths(["/a", "rel", "", "/b\\c", 4], false)).toEqual(["/a", "/b\\c"]);
  });
});

describe("Windows mode", () => {
  it("uses slashes inside, upper-case drive letters, and backslashes outside", () => {
    expect(toSlashes("c:\\Data\\x", true)).toBe("C:/Data/x");
    expect(toNative("C:/Data/x", true)).toBe("C:\\Data\\x");
    expect(pickedPaths(["c:\\Data", "Data\\x"], true)).toEqual(["C:/Data"]);
  });

  it.each<[string, number, string | null]>([
    ["C:/", 3, null],
    ["C:/a", 3, "C:/"],
    ["C:/a/b", 3, "C:/a"],
    ["C:", 0, null],
    ["//srv/share/x/y", 12, "//srv/share/x"],
    ["//srv/share/x", 12, "//srv/share/"],
    ["//srv/share", 11, null],
    ["//srv", 5, null],
    ["/a", 1, "/"],
  ])("%j: root %i, parent %j", (path, root, parent) => {
    expect(rootLength(path, true)).toBe(root);
    expect(parentOf(path, true)).toBe(parent);
  });

  it("compares without regard to case", () => {
    expect(isUnder("c:/data/x", "C:/Data", true)).toBe(true);
    expect(isUnder("C:/x", "C:/", true)).toBe(true);
    expect(homeRelative("c:/users/u/docs", "C:\\Users\\U", true)).toBe("~\\docs");
  });
});

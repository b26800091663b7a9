import { describe, expect, it } from "vitest";
import {
  baseName,
  commonFolder,
  displayPath,
  distinctLabels,
  formatBytes,
  formatCount,
  formatDateTime,
  formatDay,
  formatNumber,
  parentPath,
  plural,
  shortLabels,
} from "./format";

describe("formatBytes", () => {
  it.each<[unknown, string]>([
    [0, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.00 KB"],
    [1536, "1.50 KB"],
    [1048575, "1024.00 KB"],
    [1048576, "1.00 MB"],
    [5.5 * 1024 ** 3, "5.50 GB"],
    [1024 ** 4, "1.00 TB"],
    [1024 ** 5, "1.00 PB"],
    // Past the last unit the count grows in petabytes.
    [1024 ** 6, "1024.00 PB"],
    [0.5, "0 B"],
    [-2048, "0 B"],
    [Number.NaN, "0 B"],
    [Number.POSITIVE_INFINITY, "0 B"],
    ["2048", "0 B"],
    [undefined, "0 B"],
  ])("%s gives %s", (n, text) => {
    expect(formatBytes(n as number)).toBe(text);
  });
});

describe("numbers and counts", () => {
  it.each<[number, string | undefined, string | undefined, string]>([
    [1, "item", undefined, "1 item"],
    [2, "item", undefined, "2 items"],
    [0, "set", undefined, "0 sets"],
    [1, "entry", "entries", "1 entry"],
    [12345, "entry", "entries", "12,345 entries"],
    [1234567, undefined, undefined, "1,234,567"],
  ])("formatCount(%s, %s, %s) is %s", (n, word, pluralWord, text) => {
    expect(formatCount(n, word, pluralWord)).toBe(text);
    expect(plural(n, word, pluralWord)).toBe(text);
  });

  it("groups digits the locale's way", () => {
    expect(formatNumber(9876543.5)).toBe("9,876,543.5");
  });
});

describe("dates", () => {
  const t = Date.UTC(2024, 0, 5, 14, 3, 59);

  it.each<[number | string, string, string]>([
    [t, "Jan 5, 2024, 02:03 PM", "Jan 5, 2024"],
    ["2024-01-05T14:03:59Z", "Jan 5, 2024, 02:03 PM", "Jan 5, 2024"],
    [0, "Jan 1, 1970, 12:00 AM", ""],
    ["not a date", "", ""],
    [Number.NaN, "", ""],
  ])("%s reads as %s and as the day %s", (time, dateTime, day) => {
    expect(formatDateTime(time)).toBe(dateTime);
    expect(formatDay(time)).toBe(day);
  });
});

describe("path names", () => {
  it.each<[string, boolean, string, string]>([
    // path, Windows mode, baseName, parentPath
    ["/a/b/c.txt", false, "c.txt", "/a/b"],
    ["/a/b/", false, "/a/b/", "/a/b"],
    ["/a", false, "a", "/"],
    ["/", false, "/", "/"],
    ["", false, "", "/"],
    ["name", false, "name", "/"],
    // On Linux a backslash belongs to the name.
    ["/a/b\\c", false, "b\\c", "/a"],
    ["/a/b\\c", true, "c", "/a/b"],
    ["C:\\Users\\u\\x.txt", true, "x.txt", "C:/Users/u"],
  ])("%s (windows %s): base name %s, parent %s", (path, windows, base, parent) => {
    expect(baseName(path, windows)).toBe(base);
    expect(parentPath(path, windows)).toBe(parent);
  });

  it.each<[string[], boolean, string]>([
    [["/a/b/c.txt", "/a/b/d/e.txt"], false, "/a/b"],
    [["/a/x", "/b/y"], false, ""],
    [["/a/b/c", "/a/bc/d"], false, "/a"],
    [["/a/b/c"], false, "/a/b"],
    [["/a/b", "/a/b/c/d"], false, "/a"],
    [["/x/a\\b/1", "/x/a\\b/2"], false, "/x/a\\b"],
    [["C:\\d\\a\\1", "C:\\d\\a\\2", "C:/d/b"], true, "C:/d"],
    [[], false, ""],
  ])("commonFolder of %j (windows %s) is %j", (paths, windows, folder) => {
    expect(commonFolder(paths, windows)).toBe(folder);
  });

  it("shows paths under the home folder with ~", () => {
    expect(displayPath("/home/u/docs", "/home/u", false)).toBe("~/docs");
    expect(displayPath("/srv/x", "/home/u", false)).toBe("/srv/x");
  });
});

describe("shortLabels", () => {
  it.each<[string[], string, string | null, string[]]>([
    [["/p/a/x/1", "/p/b/x/1"], "/p", null, ["a/…", "b/…"]],
    [["/p/x/a", "/p/x/b"], "/p", null, ["x/a", "x/b"]],
    [["/p/x/y/a/z", "/p/x/y/b/z"], "/p", null, ["x/…/a/…", "x/…/b/…"]],
    [["/p", "/p/a"], "/p", null, ["(this folder)", "a"]],
    // The same path twice shares every component: both are written whole.
    [["/p/q/r", "/p/q/r"], "/p", null, ["q/r", "q/r"]],
    [["/p/q/r/s", "/p/q/r/s", "/p/t"], "/p", null, ["q/…/s", "q/…/s", "t"]],
    // Outside the base a path is shown home-relative, "~" being its first component.
    [["/home/u/m/a", "/home/u/m/b", "/p/k"], "/p", "/home/u", ["~/…/a", "~/…/b", "k"]],
    [["/pa/b"], "/p", null, ["pa/…"]],
  ])("%j under %s (home %s) gives %j", (paths, base, home, labels) => {
    expect(shortLabels(paths, base, home, false)).toEqual(labels);
    expect(distinctLabels(paths, base, home, false)).toEqual(labels);
  });
});

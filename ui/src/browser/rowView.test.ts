import { describe, expect, it } from "vitest";
import type { BrowserEntry } from "./panes";
import {
  duplicateCounts,
  duplicateMap,
  duplicatesLink,
  entryIcon,
  formatModified,
  leftAloneToasts,
  reportToasts,
} from "./rowView";

const file = (name: string, extra: Partial<BrowserEntry> = {}): BrowserEntry => ({
  name,
  path: "/r/" + name,
  is_dir: false,
  size: 0,
  modified: 0,
  is_hidden: false,
  is_symlink: false,
  ...extra,
});

describe("row view", () => {
  it.each([
    [file("A.JPG"), false, "image"],
    [file("clip.webm"), false, "film"],
    [file("song.FLAC"), false, "music"],
    [file("a.pdf"), false, "book"],
    [file("b.tar.gz"), false, "archive"],
    [file("notes"), false, "file"],
    [file(".jpg"), false, "file"],
    [file("l.png", { is_symlink: true }), false, "link"],
    [file("d", { is_dir: true }), true, "folder-open"],
  ])("draws %o with its symbol", (entry, expanded, icon) => {
    expect(entryIcon(entry, expanded)).toBe(icon);
  });

  it("writes the day of a time in seconds, nothing for 0", () => {
    expect(formatModified(86400)).toBe("Jan 2, 70");
    expect(formatModified(0)).toBe("");
  });

  it("counts the files of the group that holds a path", () => {
    const map = duplicateMap([
      { hash: "h1", files: ["/a/x", "/b/x"] },
      { hash: "h2", files: ["/a/y", "/b/y", "/b/z"] },
    ]);
    const counts = duplicateCounts(map);
    expect([counts.get("/b/x"), counts.get("/b/z"), counts.get("/a/q")]).toEqual([2, 3, undefined]);
  });

  it("counts a file read below a link's target also under the folder the pane opened", () => {
    const map = duplicateMap([
      { hash: "h1", files: ["/data/real/x", "/data/real/sub/y", "/data/realx/z", "/home/u/x"] },
    ]);
    const counts = duplicateCounts(map, [
      ["/home/link", "/data/real"],
      ["/l/", "/data/real"],
      ["/home/u", "/home/u"],
      ["/top", "/"],
    ]);
    const cases: [string, number | undefined][] = [
      ["/home/link/x", 4],
      ["/home/link/sub/y", 4],
      ["/l/x", 4],
      ["/data/real/x", 4],
      ["/home/u/x", 4],
      ["/top/data/real/x", 4],
      // A folder whose name only begins like the target's is not below it.
      ["/home/linkx/z", undefined],
      ["/home/link", undefined],
    ];
    for (const [path, n] of cases) expect(counts.get(path), path).toBe(n);
  });

  it("links the Duplicates page to each open folder once", () => {
    expect(duplicatesLink(["/a b", "/a b"])).toBe("/duplicates?path=%2Fa%20b");
    expect(duplicatesLink(["/l", ""])).toBe("/duplicates?path=%2Fl");
    expect(duplicatesLink(["/l", "/r&s"])).toBe("/duplicates?path=%2Fl&path=%2Fr%26s");
  });

  it("shows three failures and counts the rest", () => {
    const failed = ["a", "b", "c", "d", "e"].map((n) => [`/src/${n}`, "No space"] as [string, string]);
    expect(reportToasts(["/src/ok"], failed, (n) => `Copied ${n}.`)).toEqual([
      { type: "success", message: "Copied 1 item." },
      { type: "error", message: "a: No space" },
      { type: "error", message: "b: No space" },
      { type: "error", message: "c: No space" },
      { type: "error", message: "2 more failures are not shown." },
    ]);
    expect(reportToasts([], failed.slice(0, 4), (n) => n).at(-1)!.message).toBe("1 more failure is not shown.");
  });

  it("names the first items left alone and counts the rest", () => {
    const texts = leftAloneToasts(["a", "b", "c", "d"], "copied");
    expect(texts[0]).toBe("a was not copied: its name could not be read exactly, so it could name another item.");
    expect(texts.slice(1)).toEqual([expect.stringMatching(/^b /), expect.stringMatching(/^c /), "1 more item was not copied for the same reason."]);
  });
});

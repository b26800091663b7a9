import { describe, expect, it } from "vitest";
import { emptyPane, withTree, type BrowserEntry } from "./panes";
import {
  duplicateCounts,
  duplicateMap,
  duplicatesLink,
  entryIcon,
  formatModified,
  leftAloneToasts,
  reportToasts,
  resolvedFolder,
  rowCount,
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

  // The scan reports resolved paths: a pane opened through a link is marked by its target's.
  describe("marks the rows of a folder by where the scan found its files", () => {
    const pane = (path: string, names: string[]) =>
      withTree({ ...emptyPane(), path }, { entries: names.map((n) => ({ ...file(n), path: `${path}/${n}` })) });
    const link = pane("/home/u/link", ["x", "y", "sub"]);
    const direct = (path: string, names: string[]) => pane(path, names);
    const marks = (p: ReturnType<typeof pane>, files: string[][], other: ReturnType<typeof pane> | null) => {
      const counts = duplicateCounts(duplicateMap(files.map((f, i) => ({ hash: `h${i}`, files: f }))));
      const root = resolvedFolder(p.path, p.rows, counts, other, p.entries);
      return p.rows.map((r) => rowCount(r.entry.path, p.path, root, counts));
    };
    it.each<[string, string[][], ReturnType<typeof pane> | null, number[]]>([
      ["under the link's target", [["/data/real/x", "/data/real/y"]], null, [2, 2, 0]],
      ["as named when the map holds it so", [["/home/u/link/x", "/data/real/y"]], null, [2, 0, 0]],
      ["not by the other pane's folder with other entries", [["/tmp/o/x", "/tmp/o/q"], ["/data/real/y", "/data/real/sub/k"]], direct("/tmp/o", ["x", "q"]), [0, 2, 0]],
      ["by the other pane's folder when it is the same one", [["/tmp/o/x", "/tmp/o/y"]], direct("/tmp/o", ["x", "y", "sub"]), [2, 2, 0]],
      ["not by a folder that holds names the pane does not list", [["/data/real/x", "/data/b/x", "/data/b/q"]], null, [3, 0, 0]],
      ["by the folder itself, not one inside it", [["/data/real/x", "/data/real/sub/x"]], null, [2, 0, 0]],
      ["by none on a tie", [["/a/x", "/b/x"]], null, [0, 0, 0]],
    ])("%s", (_, files, other, expected) => {
      expect(marks(link, files, other)).toEqual(expected);
    });
  });
});

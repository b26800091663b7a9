import { describe, expect, it } from "vitest";
import { bubbleLabels, entryName, fitText, treemapLabels } from "./mapLabels";
import type { BubbleLayout, MapCircle, MapRect, TreemapLayout } from "./mapLayout";
import { file, folder } from "./spaceFixtures";

describe("fitText", () => {
  it.each<[string, number, number, string]>([
    ["abcdefghij", 40, 10, "abcde…"], // six characters fit
    ["abcdefghij", 15, 10, ""], // fewer than three fit
    ["abcdef", 36, 10, "abcdef"],
    ["abc", 18, 10, "abc"],
    ["😀😀😀😀😀", 24, 10, "😀😀😀…"], // characters, not UTF-16 units
  ])("%s in %d at %d", (text, width, size, fitted) => {
    expect(fitText(text, width, size)).toBe(fitted);
  });
});

const base = { folder: null, group: "all", shown: 0, depth: 0, opened: false };
const circle = (over: Partial<MapCircle>): MapCircle => ({ ...base, item: null, tile: null, x: 380, y: 260, r: 30, ...over });
const rect = (over: Partial<MapRect>): MapRect => ({ ...base, item: null, tile: null, x: 0, y: 0, w: 100, h: 100, ...over });
const bubbles = (circles: MapCircle[], groups: BubbleLayout["groups"] = []): BubbleLayout => ({ kind: "bubbles", circles, groups });
const cells = (rects: MapRect[], groups: TreemapLayout["groups"] = []): TreemapLayout => ({ kind: "treemap", rects, groups });
const texts = (ls: { text: string; size: number }[]) => ls.map((l) => `${l.text}@${l.size}`);

describe("bubble labels", () => {
  const song = file("song.flac", 5 * 1024 * 1024, "media");

  it.each<[string, MapCircle, string[]]>([
    ["a small bubble", circle({ item: song, r: 22 }), []],
    ["a middling one", circle({ item: song, r: 39 }), ["song.flac@11", "5.00 MB@10"]],
    ["a large one", circle({ item: song, r: 41 }), ["song.fl…@14", "5.00 MB@12"]],
    ["a tile", circle({ tile: { count: 1234, bytes: 2048 }, r: 60 }), ["1,234 more@14", "2.00 KB@12"]],
    ["a narrow bubble cuts the name", circle({ item: file("a-rather-long-name.txt", 10), r: 23 }), ["a-rat…@11", "10 B@10"]],
    ["a small opened shell", circle({ item: folder("Music", 1024), opened: true, r: 44 }), []],
    ["an opened shell", circle({ item: folder("Music", 1024), opened: true, r: 100 }), ["Music · 1.00 KB@12"]],
    ["a nested opened shell", circle({ item: folder("Music", 1024), opened: true, r: 60, depth: 1 }), ["Music · 1.00…@10"]],
  ])("%s", (_, c, want) => {
    expect(texts(bubbleLabels(bubbles([c])))).toEqual(want);
  });

  it("titles group outlines above radius 45 and leaves out a shell title that would overlap an earlier label", () => {
    const groups = [
      { key: "media", bytes: 1024, x: 200, y: 200, r: 100 },
      { key: "10m_100m", bytes: 1024, x: 500, y: 200, r: 45 },
    ];
    const a = circle({ item: folder("First", 1), opened: true, x: 300, y: 300, r: 100 });
    const b = circle({ item: folder("Second", 1), opened: true, x: 310, y: 302, r: 100 });
    const c = circle({ item: folder("Third", 1), opened: true, x: 600, y: 400, r: 100 });
    expect(texts(bubbleLabels(bubbles([a, b, c], groups)))).toEqual(["Media · 1.00 KB@12", "First · 1 B@12", "Third · 1 B@12"]);
  });

  it("names items and tiles for assistive technology", () => {
    expect(entryName({ item: song, tile: null })).toBe("song.flac, 5.00 MB");
    expect(entryName({ item: null, tile: { count: 2500, bytes: 1536 } })).toBe("2,500 more, 1.50 KB, click to list them");
  });
});

describe("treemap labels", () => {
  it.each<[string, TreemapLayout, string[]]>([
    ["a closed cell", cells([rect({ item: file("report.pdf", 2048), w: 41, h: 29 })]), ["rep…@11", "2.0…@10"]],
    ["a cell too low", cells([rect({ item: file("report.pdf", 2048), w: 200, h: 28 })]), []],
    ["a cell too narrow", cells([rect({ item: file("report.pdf", 2048), w: 40, h: 200 })]), []],
    ["an opened cell", cells([rect({ item: folder("src", 4096), opened: true, w: 110 })]), ["src · 4.00 KB@10"]],
    [
      "group frames taller than 40",
      cells([], [
        { key: "code", bytes: 1024, x: 0, y: 0, w: 200, h: 41 },
        { key: "other", bytes: 1024, x: 0, y: 41, w: 200, h: 40 },
      ]),
      ["Code · 1.00 KB@12"],
    ],
  ])("%s", (_, layout, want) => {
    expect(texts(treemapLabels(layout))).toEqual(want);
  });
});

import { describe, expect, it } from "vitest";
import {
  bubbleLayout,
  cellOpens,
  mapHeight,
  mapWidth,
  squarify,
  treemapLayout,
  type Box,
  type MapCircle,
  type MapEntry,
  type MapRect,
} from "./mapLayout";
import { answer, file, folder, group, noRest } from "./spaceFixtures";
import type { SpaceNode } from "./spaceTypes";

const close = (a: number, b: number, tol = 1e-9) => Math.abs(a - b) <= tol * Math.max(1, Math.abs(a), Math.abs(b));
const names = (es: MapEntry[]) => es.map((e) => e.item?.name ?? `+${e.tile?.count}`);

describe("squarify", () => {
  const round = (bs: Box[]) => bs.map((b) => [b.x, b.y, b.w, b.h].map((v) => Math.round(v * 1e9) / 1e9));

  it("lays out the known examples", () => {
    expect(round(squarify([6, 6, 4], { x: 0, y: 0, w: 6, h: 4 }))).toEqual([
      [0, 0, 2.25, 4],
      [2.25, 0, 3.75, 2.4],
      [2.25, 2.4, 3.75, 1.6],
    ]);
    // The left column first, top to bottom.
    expect(round(squarify([1, 1, 1, 1], { x: 0, y: 0, w: 4, h: 4 }))).toEqual([
      [0, 0, 2, 2],
      [0, 2, 2, 2],
      [2, 0, 2, 2],
      [2, 2, 2, 2],
    ]);
  });

  it("answers the boxes in the order of the weights given, building rows largest first", () => {
    expect(round(squarify([4, 6, 6], { x: 10, y: 20, w: 6, h: 4 }))).toEqual([
      [12.25, 22.4, 3.75, 1.6],
      [10, 20, 2.25, 4],
      [12.25, 20, 3.75, 2.4],
    ]);
  });
});

describe("cells and shells", () => {
  it.each<[Box, boolean]>([
    [{ x: 0, y: 0, w: 60, h: 50 }, false], // inner height 32
    [{ x: 0, y: 0, w: 40, h: 54 }, true], // inner 36 × 36
    [{ x: 0, y: 0, w: 39.9, h: 200 }, false],
  ])("a folder cell %o opens: %s", (box, opens) => {
    expect(cellOpens(box)).toBe(opens);
  });

  it("gives a nested folder 1.04 × its children's enclosing radius when that exceeds its own", () => {
    // One child of radius 100 encloses to 100; the folder's own weight is 90².
    const shell = folder("shell", 8100, [file("inner", 100 * 100)]);
    const twin = file("twin", 104 * 104);
    const { circles } = bubbleLayout(answer("folder", [group("all", [shell, twin])]));
    const by = (n: string) => circles.find((c) => c.item?.name === n)!;
    expect(by("shell").opened).toBe(true);
    expect(close(by("shell").r, by("twin").r)).toBe(true);
    expect(close(by("inner").r / by("shell").r, 100 / 104)).toBe(true);
  });
});

describe("what the map holds", () => {
  it.each<[string, { count: number; bytes: number }, boolean]>([
    ["no rest", { count: 0, bytes: 0 }, false],
    ["a count without bytes", { count: 3, bytes: 0 }, false],
    ["bytes without a count", { count: 0, bytes: 50 }, false],
    ["a count and bytes", { count: 3, bytes: 50 }, true],
  ])("a rest with %s gives a tile: %s", (_, rest, tile) => {
    const view = answer("type", [group("media", [file("a", 100), file("b", 60)], rest)]);
    for (const es of [bubbleLayout(view).circles, treemapLayout(view).rects]) {
      const tiles = es.filter((e) => e.tile);
      expect(tiles.length).toBe(tile ? 1 : 0);
      if (tile) expect(tiles[0]).toMatchObject({ tile: rest, shown: 2, group: "media", folder: null, item: null });
    }
  });

  it("leaves out items of weight 0, and draws siblings largest first", () => {
    const view = answer("folder", [group("all", [file("s", 10), file("z", 0), file("l", 90), file("m", 40)], { count: 4, bytes: 20 })]);
    expect(names(bubbleLayout(view).circles)).toEqual(["l", "m", "+4", "s"]);
    expect(names(treemapLayout(view).rects)).toEqual(["l", "m", "+4", "s"]);
  });

  it("nests only a folder view of one group, parents first, down to the depth the answer holds", () => {
    const deep = () =>
      folder("a", 1000, [folder("b", 600, [file("c", 400), file("d", 100)], { count: 2, bytes: 100 }), file("e", 300)]);
    const nested = bubbleLayout(answer("folder", [group("all", [deep(), file("f", 500)])]));
    expect(names(nested.circles)).toEqual(["a", "b", "c", "d", "+2", "e", "f"]);
    const at = (n: string) => nested.circles.find((c) => c.item?.name === n)!;
    expect([at("a"), at("b"), at("c")].map((c) => [c.depth, c.opened])).toEqual([
      [0, true],
      [1, true],
      [2, false],
    ]);
    const tile = nested.circles.find((c) => c.tile)!;
    expect(tile.folder?.name).toBe("b");
    expect(tile.shown).toBe(2);

    // The same items in a type view (or two folder groups) are flat.
    for (const view of [
      answer("type", [group("other", [deep(), file("f", 500)])]),
      answer("folder", [group("all", [deep()]), group("x", [file("f", 500)])]),
    ]) {
      expect(bubbleLayout(view).circles.every((c) => c.depth === 0 && !c.opened)).toBe(true);
      expect(treemapLayout(view).rects.every((r) => r.depth === 0 && !r.opened)).toBe(true);
    }
  });

  it("draws a folder closed when the answer lists no children, or only empty ones, and gives no tile without a rest", () => {
    const view = answer("folder", [
      group("all", [folder("listed", 500, [file("x", 300)]), folder("unlisted", 400), folder("empty", 300, [file("zero", 0)])]),
    ]);
    const bubbles = bubbleLayout(view).circles;
    const cells = treemapLayout(view).rects;
    for (const es of [bubbles, cells]) {
      expect(es.filter((e) => e.opened).map((e) => e.item?.name)).toEqual(["listed"]);
      expect(es.some((e) => e.tile)).toBe(false);
    }
    expect(names(bubbles)).toEqual(["listed", "x", "unlisted", "empty"]);
  });

  it("draws outlines and frames only for several groups", () => {
    const one = answer("type", [group("media", [file("a", 100), file("b", 50)])]);
    expect(bubbleLayout(one).groups).toEqual([]);
    expect(treemapLayout(one).groups).toEqual([]);
    const two = answer("type", [group("code", [file("c", 20)]), group("media", [file("a", 100)]), group("none", [file("z", 0)])]);
    expect(bubbleLayout(two).groups.map((g) => g.key)).toEqual(["media", "code"]);
    expect(treemapLayout(two).groups.map((g) => g.key)).toEqual(["media", "code"]);
    expect(bubbleLayout(answer("folder", [])).circles).toEqual([]);
  });
});

// Seeded, so a failure names a set that can be rerun.
function random(seed: number) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function randomItems(rnd: () => number, depth: number, prefix: string): SpaceNode[] {
  const n = 1 + Math.floor(rnd() * (depth > 1 ? 14 : 6));
  return Array.from({ length: n }, (_, i) => {
    // Spread over several orders of magnitude, as real folders are.
    const bytes = Math.round(10 ** (1 + rnd() * 6));
    const name = `${prefix}${i}`;
    if (depth > 0 && rnd() < 0.4) {
      const kids = randomItems(rnd, depth - 1, `${name}.`);
      const rest = rnd() < 0.5 ? { count: 1 + Math.floor(rnd() * 9), bytes: Math.round(bytes * rnd()) } : undefined;
      const sum = kids.reduce((s, k) => s + k.bytes, rest?.bytes ?? 0);
      return folder(name, rnd() < 0.3 ? Math.round(sum * rnd()) : sum, kids, rest);
    }
    return file(name, bytes);
  });
}

function randomView(seed: number, nested: boolean) {
  const rnd = random(seed);
  if (nested) return answer("folder", [group("all", randomItems(rnd, 3, ""), rnd() < 0.5 ? { count: 7, bytes: 5000 } : noRest)]);
  const keys = ["media", "documents", "code", "archives", "applications", "system", "other"];
  const groups = keys.slice(0, 1 + Math.floor(rnd() * keys.length)).map((k) => group(k, randomItems(rnd, 0, k), rnd() < 0.5 ? { count: 3, bytes: 900 } : noRest));
  return answer("type", groups);
}

const cases = Array.from({ length: 200 }, (_, i) => i + 1);
const sameList = (a: MapEntry, b: MapEntry) => a.folder === b.folder && a.group === b.group;

describe.each([false, true])("random answers, nested %s", (nested) => {
  it("packs bubbles without overlap, children inside their folders and groups, the whole fitted and centred", () => {
    for (const seed of cases) {
      const { circles, groups } = bubbleLayout(randomView(seed, nested));
      const leaf = circles.find((c) => c.item && !c.opened && c.depth === 0)!;
      const scale = leaf ? leaf.r / Math.sqrt(leaf.item!.bytes) : 1;
      const tol = 1e-6 * Math.max(1, scale);
      const top = groups.length > 0 ? groups : circles.filter((c) => c.depth === 0);

      const siblings: { x: number; y: number; r: number }[][] = [groups];
      for (const c of circles) {
        let list = siblings.find((l) => l.length > 0 && "item" in l[0] && sameList(l[0] as MapCircle, c));
        if (!list) siblings.push((list = []));
        list.push(c);
      }
      const faults: string[] = [];
      for (const list of siblings)
        for (let i = 0; i < list.length; i++)
          for (let j = i + 1; j < list.length; j++) {
            const a = list[i];
            const b = list[j];
            if (Math.hypot(a.x - b.x, a.y - b.y) < a.r + b.r - tol) faults.push(`overlap ${i} ${j}`);
          }
      for (const c of circles) {
        const parent = c.folder ? circles.find((p) => p.item === c.folder)! : groups.find((g) => g.key === c.group);
        if (parent && Math.hypot(c.x - parent.x, c.y - parent.y) + c.r > parent.r + tol) faults.push(`outside ${c.item?.name}`);
        if (c.x - c.r < 4 - tol || c.y - c.r < 4 - tol || c.x + c.r > mapWidth - 4 + tol || c.y + c.r > mapHeight - 4 + tol)
          faults.push(`off the map ${c.item?.name}`);
      }
      expect(faults, `seed ${seed}`).toEqual([]);

      const x0 = Math.min(...top.map((c) => c.x - c.r));
      const x1 = Math.max(...top.map((c) => c.x + c.r));
      const y0 = Math.min(...top.map((c) => c.y - c.r));
      const y1 = Math.max(...top.map((c) => c.y + c.r));
      expect(close((x0 + x1) / 2, mapWidth / 2, 1e-9), `seed ${seed}`).toBe(true);
      expect(close((y0 + y1) / 2, mapHeight / 2, 1e-9), `seed ${seed}`).toBe(true);
      // Fitted: one side meets the margin.
      expect(close(x0, 4, 1e-9) || close(y0, 4, 1e-9), `seed ${seed}`).toBe(true);
    }
  }, 30_000);

  it("tiles each treemap rectangle with cells proportional to their weights", () => {
    const weight = (r: MapRect) => (r.item ? r.item.bytes : r.tile!.bytes);
    for (const seed of cases) {
      const { rects, groups } = treemapLayout(randomView(seed, nested));
      const cellOf = new Map(rects.map((r) => [r.item, r]));
      const parentOf = (r: MapRect): Box => {
        if (r.folder) {
          const p = cellOf.get(r.folder)!;
          return { x: p.x + 2, y: p.y + 16, w: p.w - 4, h: p.h - 18 };
        }
        const f = groups.find((g) => g.key === r.group);
        if (!f) return { x: 0, y: 0, w: mapWidth, h: mapHeight };
        const header = f.h > 40 ? 18 : 0;
        // A sliver of a frame leaves its items no room at all.
        return { x: f.x + 1, y: f.y + 1 + header, w: Math.max(0, f.w - 2), h: Math.max(0, f.h - 2 - header) };
      };
      const byParent = new Map<unknown, { box: Box; kids: MapRect[] }>();
      for (const r of rects) {
        const key = r.folder ?? r.group;
        if (!byParent.has(key)) byParent.set(key, { box: parentOf(r), kids: [] });
        byParent.get(key)!.kids.push(r);
      }
      const parents = [...byParent.values()];
      if (groups.length > 0) parents.push({ box: { x: 0, y: 0, w: mapWidth, h: mapHeight }, kids: groups as unknown as MapRect[] });

      for (const { box, kids } of parents) {
        const area = box.w * box.h;
        const sum = kids.reduce((s, k) => s + k.w * k.h, 0);
        expect(close(sum, area, 1e-9), `seed ${seed} ${JSON.stringify(box)} ${sum}`).toBe(true);
        if (kids[0] && "item" in kids[0]) {
          const total = kids.reduce((s, k) => s + weight(k), 0);
          for (const k of kids) expect(close(k.w * k.h, (area * weight(k)) / total, 1e-9), `seed ${seed}`).toBe(true);
        }
        for (let i = 0; i < kids.length; i++) {
          const a = kids[i];
          expect(a.x).toBeGreaterThanOrEqual(box.x - 1e-9 * mapWidth);
          expect(a.y).toBeGreaterThanOrEqual(box.y - 1e-9 * mapWidth);
          expect(a.x + a.w).toBeLessThanOrEqual(box.x + box.w + 1e-9 * mapWidth);
          expect(a.y + a.h).toBeLessThanOrEqual(box.y + box.h + 1e-9 * mapWidth);
          for (let j = i + 1; j < kids.length; j++) {
            const b = kids[j];
            const ow = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x);
            const oh = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y);
            expect(ow <= 0 || oh <= 0 || ow * oh <= 1e-9 * area, `seed ${seed}`).toBe(true);
          }
        }
      }
    }
  }, 30_000);
});

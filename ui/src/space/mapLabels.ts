// Where the Disk Space map writes names and sizes, and how much of them fits.

import { formatBytes, formatCount } from "$lib/format";
import type { BubbleLayout, GroupCircle, GroupFrame, MapEntry, TreemapLayout } from "./mapLayout";
import { groupLabel } from "./spaceLabels";

/** The map's text is sized on an average glyph of this share of the font size. */
const glyphShare = 0.6;

export interface MapLabel {
  x: number;
  y: number;
  text: string;
  size: number;
  anchor: "start" | "middle";
  /** The entry's name line, drawn brighter than the size. */
  strong: boolean;
}

/** The text cut to what fits the width: the last kept character becomes "…"; nothing below 3. */
export function fitText(text: string, width: number, size: number): string {
  const fits = Math.floor(width / (glyphShare * size));
  if (!(fits >= 3)) return "";
  const chars = [...text];
  if (chars.length <= fits) return text;
  return chars.slice(0, fits - 1).join("") + "…";
}

export function entryTitle(e: Pick<MapEntry, "item" | "tile">): string {
  return e.item ? e.item.name : `${formatCount(e.tile?.count ?? 0)} more`;
}

export function entrySize(e: Pick<MapEntry, "item" | "tile">): string {
  return formatBytes(e.item ? e.item.bytes : (e.tile?.bytes ?? 0));
}

/** The name assistive technology reads for an item or a tile. */
export function entryName(e: Pick<MapEntry, "item" | "tile">): string {
  if (e.item) return `${e.item.name}, ${entrySize(e)}`;
  return `${formatCount(e.tile?.count ?? 0)} more, ${entrySize(e)}, click to list them`;
}

function groupTitle(g: GroupCircle | GroupFrame): string {
  const label = groupLabel(g.key);
  return label ? `${label} · ${formatBytes(g.bytes)}` : formatBytes(g.bytes);
}

interface Extent {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

function extent(l: MapLabel): Extent {
  const w = [...l.text].length * glyphShare * l.size;
  const x0 = l.anchor === "middle" ? l.x - w / 2 : l.x;
  // y is the baseline; the glyphs stand above it.
  return { x0, y0: l.y - l.size, x1: x0 + w, y1: l.y };
}

const overlaps = (a: Extent, b: Extent) => a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;

function label(x: number, y: number, text: string, size: number, anchor: MapLabel["anchor"], strong: boolean): MapLabel[] {
  return text ? [{ x, y, text, size, anchor, strong }] : [];
}

export function bubbleLabels(layout: BubbleLayout): MapLabel[] {
  const placed: MapLabel[] = [];
  const extents: Extent[] = [];
  const put = (ls: MapLabel[]) => {
    for (const l of ls) {
      placed.push(l);
      extents.push(extent(l));
    }
  };
  for (const g of layout.groups) {
    if (g.r > 45) put(label(g.x, g.y - g.r + 20, fitText(groupTitle(g), 1.6 * g.r, 12), 12, "middle", true));
  }
  for (const c of layout.circles) {
    if (c.opened) {
      if (c.r <= 44) continue;
      const size = c.depth === 0 ? 12 : 10;
      const ls = label(c.x, c.y - c.r + size + 6, fitText(`${entryTitle(c)} · ${entrySize(c)}`, 1.3 * c.r, size), size, "middle", true);
      // A shell's title may run into a neighbour's: the earlier label keeps its place.
      if (ls.length && extents.some((e) => overlaps(e, extent(ls[0])))) continue;
      put(ls);
    } else if (c.r > 22) {
      const big = c.r > 40;
      const nameSize = big ? 14 : 11;
      const sizeSize = big ? 12 : 10;
      const width = 1.8 * c.r;
      put(label(c.x, c.y - 2, fitText(entryTitle(c), width, nameSize), nameSize, "middle", true));
      put(label(c.x, c.y + sizeSize + 2, fitText(entrySize(c), width, sizeSize), sizeSize, "middle", false));
    }
  }
  return placed;
}

export function treemapLabels(layout: TreemapLayout): MapLabel[] {
  const out: MapLabel[] = [];
  for (const f of layout.groups) {
    if (f.h > 40) out.push(...label(f.x + 4, f.y + 14, fitText(groupTitle(f), f.w - 8, 12), 12, "start", true));
  }
  for (const r of layout.rects) {
    if (r.opened) {
      out.push(...label(r.x + 5, r.y + 12, fitText(`${entryTitle(r)} · ${entrySize(r)}`, r.w - 10, 10), 10, "start", true));
    } else if (r.w > 40 && r.h > 28) {
      const width = r.w - 12;
      out.push(...label(r.x + 6, r.y + 15, fitText(entryTitle(r), width, 11), 11, "start", true));
      out.push(...label(r.x + 6, r.y + 27, fitText(entrySize(r), width, 10), 10, "start", false));
    }
  }
  return out;
}

// The geometry of the Disk Space map: a space_children answer as circles (bubbles) or
// rectangles (treemap) on a 760 × 520 drawing, nested in their folders or side by side in groups.
// Pure computation; SpaceMap draws the result.

import { packSiblings } from "d3-hierarchy";
import type { Rest, SpaceChildren, SpaceNode } from "./spaceTypes";

export const mapWidth = 760;
export const mapHeight = 520;
const fitMargin = 4;
/** Siblings are packed with their radii enlarged by this share of the largest one. */
const padShare = 0.02;
const padEpsilon = 1e-9;
/** A nested folder's shell leaves this much room around its packed children. */
const shellGrowth = 1.04;
const groupHeader = 18;
const groupHeaderMinHeight = 40;
const cellSide = 2;
const cellHeader = 16;
const cellBottom = 2;
const cellMinInner = 36;

/** One drawn item or "more" tile, and where it came from. */
export interface MapEntry {
  /** The item; null for a "more" tile. */
  item: SpaceNode | null;
  /** The rest a "more" tile stands for; null for an item. */
  tile: Rest | null;
  /** The folder whose listing holds it; null at the top of the answer. */
  folder: SpaceNode | null;
  /** The key of the answer's group it belongs to. */
  group: string;
  /** How many items the listing held before its tile: the offset of the tile's first hidden item. */
  shown: number;
  depth: number;
  /** Drawn with its children inside. */
  opened: boolean;
}

export interface MapCircle extends MapEntry {
  x: number;
  y: number;
  r: number;
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export type MapRect = MapEntry & Box;

export interface GroupCircle {
  key: string;
  bytes: number;
  x: number;
  y: number;
  r: number;
}

export type GroupFrame = { key: string; bytes: number } & Box;

export interface BubbleLayout {
  kind: "bubbles";
  circles: MapCircle[];
  groups: GroupCircle[];
}

export interface TreemapLayout {
  kind: "treemap";
  rects: MapRect[];
  groups: GroupFrame[];
}

export type MapLayout = BubbleLayout | TreemapLayout;
export type MapStyle = "bubbles" | "treemap";

/** A listed entry with its weight and, in a nested map, its own drawable children. */
interface Node {
  entry: MapEntry;
  weight: number;
  kids: Node[];
}

export function entryWeight(e: Pick<MapEntry, "item" | "tile">): number {
  const w = e.item ? e.item.bytes : (e.tile?.bytes ?? 0);
  return Number.isFinite(w) && w > 0 ? w : 0;
}

/** Only a folder view of a single group is drawn folders-in-folders. */
export function isNested(view: SpaceChildren): boolean {
  return view.by === "folder" && view.groups.length === 1;
}

function listNodes(
  items: readonly SpaceNode[],
  rest: Rest | undefined,
  folder: SpaceNode | null,
  group: string,
  depth: number,
  nested: boolean,
): Node[] {
  const base = { folder, group, shown: items.length, depth, opened: false };
  const nodes: Node[] = [];
  for (const item of items) {
    const entry: MapEntry = { ...base, item, tile: null };
    const weight = entryWeight(entry);
    if (weight === 0) continue;
    // The engine lists children only while its nesting budget lasts: a folder without them is
    // simply drawn closed.
    const kids =
      nested && item.kind === "dir" && Array.isArray(item.children)
        ? listNodes(item.children, item.children_rest, item, group, depth + 1, true)
        : [];
    nodes.push({ entry, weight, kids });
  }
  if (rest && rest.count > 0 && rest.bytes > 0) {
    const entry: MapEntry = { ...base, item: null, tile: { count: rest.count, bytes: rest.bytes } };
    nodes.push({ entry, weight: rest.bytes, kids: [] });
  }
  // Stable, so equal weights keep the engine's order.
  return nodes.sort((a, b) => b.weight - a.weight);
}

function topNodes(view: SpaceChildren): { key: string; bytes: number; nodes: Node[] }[] {
  const nested = isNested(view);
  return view.groups
    .map((g) => ({ key: g.key, bytes: g.bytes, nodes: listNodes(g.items, g.rest, null, g.key, 0, nested) }))
    .filter((g) => g.nodes.length > 0);
}

// ---- Bubbles ----

interface Disc {
  r: number;
  x: number;
  y: number;
}

/**
 * Packs sibling discs (largest first) around the origin: front-chain packing with every radius
 * enlarged by the padding, then the centre of their bounding box moved to the origin. Answers
 * the enclosing radius and the padding used.
 */
export function packDiscs(discs: Disc[]): { radius: number; pad: number } {
  if (discs.length === 0) return { radius: 0, pad: 0 };
  const pad = padShare * Math.max(...discs.map((d) => d.r)) + padEpsilon;
  const packed = packSiblings(discs.map((d) => ({ r: d.r + pad })));
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  discs.forEach((d, i) => {
    const p = packed[i];
    x0 = Math.min(x0, p.x - d.r);
    x1 = Math.max(x1, p.x + d.r);
    y0 = Math.min(y0, p.y - d.r);
    y1 = Math.max(y1, p.y + d.r);
  });
  const cx = (x0 + x1) / 2;
  const cy = (y0 + y1) / 2;
  let radius = 0;
  discs.forEach((d, i) => {
    d.x = packed[i].x - cx;
    d.y = packed[i].y - cy;
    radius = Math.max(radius, Math.hypot(d.x, d.y) + d.r);
  });
  return { radius, pad };
}

/** The scale and offset that fit discs packed around the origin into the drawing, centred. */
function fitDiscs(discs: readonly Disc[]): (d: Disc) => Disc {
  let hw = 0;
  let hh = 0;
  for (const d of discs) {
    hw = Math.max(hw, Math.abs(d.x) + d.r);
    hh = Math.max(hh, Math.abs(d.y) + d.r);
  }
  const s = hw > 0 && hh > 0 ? Math.min((mapWidth - 2 * fitMargin) / (2 * hw), (mapHeight - 2 * fitMargin) / (2 * hh)) : 1;
  return (d) => ({ x: mapWidth / 2 + d.x * s, y: mapHeight / 2 + d.y * s, r: d.r * s });
}

interface BubbleNode extends Disc {
  node: Node;
  kids: BubbleNode[];
}

/** Radii bottom-up: a folder with drawable children becomes a shell around them. */
function sizeBubble(node: Node): BubbleNode {
  const leaf = Math.sqrt(node.weight);
  if (node.kids.length === 0) return { node, kids: [], r: leaf, x: 0, y: 0 };
  const kids = node.kids.map(sizeBubble).sort((a, b) => b.r - a.r);
  const { radius } = packDiscs(kids);
  return { node, kids, r: Math.max(shellGrowth * radius, leaf), x: 0, y: 0 };
}

export function bubbleLayout(view: SpaceChildren): BubbleLayout {
  const groups = topNodes(view);
  const circles: MapCircle[] = [];
  const outlines: GroupCircle[] = [];
  if (groups.length === 0) return { kind: "bubbles", circles, groups: outlines };

  // Parents first, siblings largest first: each child is drawn over its folder.
  const emit = (b: BubbleNode, place: (d: Disc) => Disc, ox: number, oy: number) => {
    const at = place({ x: ox + b.x, y: oy + b.y, r: b.r });
    circles.push({ ...b.node.entry, opened: b.kids.length > 0, ...at });
    for (const k of b.kids) emit(k, place, ox + b.x, oy + b.y);
  };

  if (groups.length === 1) {
    const top = groups[0].nodes.map(sizeBubble).sort((a, b) => b.r - a.r);
    packDiscs(top);
    const place = fitDiscs(top);
    for (const b of top) emit(b, place, 0, 0);
    return { kind: "bubbles", circles, groups: outlines };
  }

  const packedGroups = groups
    .map((g) => {
      const members = g.nodes.map(sizeBubble);
      const { radius, pad } = packDiscs(members);
      return { key: g.key, bytes: g.bytes, members, r: radius + 4 * pad, x: 0, y: 0 };
    })
    .sort((a, b) => b.r - a.r);
  packDiscs(packedGroups);
  const place = fitDiscs(packedGroups);
  for (const g of packedGroups) {
    outlines.push({ key: g.key, bytes: g.bytes, ...place(g) });
    for (const m of g.members) emit(m, place, g.x, g.y);
  }
  return { kind: "bubbles", circles, groups: outlines };
}

// ---- Treemap ----

/**
 * Squarified treemap of the weights over the box. Answers one box per weight, in the order given;
 * the rows are built largest first.
 */
export function squarify(weights: readonly number[], box: Box): Box[] {
  const n = weights.length;
  const out: Box[] = new Array(n);
  const order = weights.map((_, i) => i).sort((a, b) => weights[b] - weights[a]);
  const total = weights.reduce((s, w) => s + w, 0);
  const scale = total > 0 ? (box.w * box.h) / total : 0;
  const area = (k: number) => weights[order[k]] * scale;
  let { x, y, w, h } = box;
  let i = 0;
  while (i < n) {
    const s = Math.min(w, h);
    const worst = (sum: number, largest: number, smallest: number) =>
      Math.max((s * s * largest) / (sum * sum), (sum * sum) / (s * s * smallest));
    let sum = area(i);
    let largest = sum;
    let smallest = sum;
    let ratio = worst(sum, largest, smallest);
    let j = i + 1;
    for (; j < n; j++) {
      const a = area(j);
      const next = worst(sum + a, Math.max(largest, a), Math.min(smallest, a));
      if (next > ratio) break;
      ratio = next;
      sum += a;
      largest = Math.max(largest, a);
      smallest = Math.min(smallest, a);
    }
    if (w >= h) {
      // A column at the left, items top to bottom.
      const cw = h > 0 ? sum / h : 0;
      let yy = y;
      for (let k = i; k < j; k++) {
        const ch = cw > 0 ? area(k) / cw : 0;
        out[order[k]] = { x, y: yy, w: cw, h: ch };
        yy += ch;
      }
      x += cw;
      w = Math.max(0, w - cw);
    } else {
      // A row along the top, items left to right.
      const rh = w > 0 ? sum / w : 0;
      let xx = x;
      for (let k = i; k < j; k++) {
        const cw = rh > 0 ? area(k) / rh : 0;
        out[order[k]] = { x: xx, y, w: cw, h: rh };
        xx += cw;
      }
      y += rh;
      h = Math.max(0, h - rh);
    }
    i = j;
  }
  return out;
}

const inset = (b: Box, left: number, top: number, right: number, bottom: number): Box => ({
  x: b.x + left,
  y: b.y + top,
  w: Math.max(0, b.w - left - right),
  h: Math.max(0, b.h - top - bottom),
});

/** A folder cell's room for its children, below its header. */
export function cellInner(cell: Box): Box {
  return inset(cell, cellSide, cellHeader, cellSide, cellBottom);
}

export function cellOpens(cell: Box): boolean {
  const inner = cellInner(cell);
  return inner.w >= cellMinInner && inner.h >= cellMinInner;
}

/** A group frame's room for its items: inset by 1, below the header when the frame is tall enough. */
export function frameInner(frame: Box): Box {
  const header = frame.h > groupHeaderMinHeight ? groupHeader : 0;
  return inset(frame, 1, 1 + header, 1, 1);
}

export function treemapLayout(view: SpaceChildren): TreemapLayout {
  const groups = topNodes(view);
  const rects: MapRect[] = [];
  const frames: GroupFrame[] = [];
  const whole: Box = { x: 0, y: 0, w: mapWidth, h: mapHeight };

  const fill = (nodes: readonly Node[], box: Box) => {
    const boxes = squarify(
      nodes.map((n) => n.weight),
      box,
    );
    nodes.forEach((n, i) => {
      const cell = boxes[i];
      const opened = n.kids.length > 0 && cellOpens(cell);
      rects.push({ ...n.entry, opened, ...cell });
      if (opened) fill(n.kids, cellInner(cell));
    });
  };

  if (groups.length === 1) {
    fill(groups[0].nodes, whole);
  } else if (groups.length > 1) {
    const weighed = groups
      .map((g) => ({ ...g, weight: g.nodes.reduce((s, n) => s + n.weight, 0) }))
      .sort((a, b) => b.weight - a.weight);
    const boxes = squarify(
      weighed.map((g) => g.weight),
      whole,
    );
    weighed.forEach((g, i) => {
      frames.push({ key: g.key, bytes: g.bytes, ...boxes[i] });
      fill(g.nodes, frameInner(boxes[i]));
    });
  }
  return { kind: "treemap", rects, groups: frames };
}

export function mapLayout(view: SpaceChildren, style: MapStyle): MapLayout {
  return style === "treemap" ? treemapLayout(view) : bubbleLayout(view);
}

// One pane of the file browser as plain data, and every rule that changes it without asking the
// native side: the visible list, the cursor, the anchor and the selection. The visible list is
// built only when the entries, the expanded folders or their children change; a key press only
// moves the cursor and the selection over it.

import { parentOf } from "$lib/pathUtils";

/** One entry of a folder as list_directory answers it; "modified" in seconds. */
export interface BrowserEntry {
  name: string;
  path: string;
  is_dir: boolean;
  size: number;
  modified: number;
  is_hidden: boolean;
  is_symlink: boolean;
}

export interface DirectoryListing {
  path: string;
  entries: BrowserEntry[];
  error: string | null;
}

export type Side = "left" | "right";

export const otherSide = (side: Side): Side => (side === "left" ? "right" : "left");

export interface Row {
  entry: BrowserEntry;
  depth: number;
  /**
   * The row's own name in the pane: its path, or for a later entry with the same path (names
   * that are not valid text can be shown alike) the path and its place among them.
   */
  key: string;
}

export interface Pane {
  path: string;
  entries: BrowserEntry[];
  expanded: ReadonlySet<string>;
  children: ReadonlyMap<string, BrowserEntry[]>;
  /** Row keys, as are the cursor and the anchor. */
  selected: ReadonlySet<string>;
  cursor: string | null;
  anchor: string | null;
  loading: boolean;
  error: string | null;
  /** The visible list, and each visible row key's place in it. */
  rows: Row[];
  index: ReadonlyMap<string, number>;
}

export function emptyPane(): Pane {
  return {
    path: "",
    entries: [],
    expanded: new Set(),
    children: new Map(),
    selected: new Set(),
    cursor: null,
    anchor: null,
    loading: false,
    error: null,
    rows: [],
    index: new Map(),
  };
}

/** The entries in the order answered, each loaded expanded folder followed by its own list. */
export function visibleRows(
  entries: readonly BrowserEntry[],
  expanded: ReadonlySet<string>,
  children: ReadonlyMap<string, BrowserEntry[]>,
): Row[] {
  const rows: Row[] = [];
  const seen = new Map<string, number>();
  const walk = (list: readonly BrowserEntry[], depth: number) => {
    for (const entry of list) {
      const n = seen.get(entry.path) ?? 0;
      seen.set(entry.path, n + 1);
      rows.push({ entry, depth, key: n === 0 ? entry.path : `${entry.path}\u0000${n}` });
      const inside = entry.is_dir && expanded.has(entry.path) ? children.get(entry.path) : undefined;
      if (inside) walk(inside, depth + 1);
    }
  };
  walk(entries, 0);
  return rows;
}

/** The pane with new entries, expanded folders or children, and the visible list built anew. */
export function withTree(
  pane: Pane,
  tree: Partial<Pick<Pane, "entries" | "expanded" | "children">>,
): Pane {
  const next = { ...pane, ...tree };
  next.rows = visibleRows(next.entries, next.expanded, next.children);
  next.index = new Map(next.rows.map((r, i) => [r.key, i]));
  return next;
}

/** The selected rows' entries in the order shown; only visible rows are ever selected. */
export function selectedEntries(pane: Pane): BrowserEntry[] {
  return pane.rows.filter((r) => pane.selected.has(r.key)).map((r) => r.entry);
}

export function cursorRow(pane: Pane): Row | null {
  const i = pane.cursor === null ? undefined : pane.index.get(pane.cursor);
  return i === undefined ? null : pane.rows[i];
}

/** The keys of the visible rows from `a` to `b`, either way round. */
function range(pane: Pane, a: number, b: number): string[] {
  const [from, to] = a <= b ? [a, b] : [b, a];
  return pane.rows.slice(from, to + 1).map((r) => r.key);
}

export interface Modifiers {
  shift?: boolean;
  /** Ctrl, or Cmd on a Mac keyboard. */
  ctrl?: boolean;
}

/** A click on the row whose key is `path`. */
export function clickRow(pane: Pane, path: string, mods: Modifiers = {}): Pane {
  const at = pane.index.get(path);
  if (at === undefined) return pane;
  const anchorAt = pane.anchor === null ? undefined : pane.index.get(pane.anchor);
  if (mods.shift && anchorAt !== undefined) {
    const base = mods.ctrl ? pane.selected : new Set<string>();
    return { ...pane, selected: new Set([...base, ...range(pane, anchorAt, at)]), cursor: path };
  }
  let selected: Set<string>;
  if (mods.ctrl) {
    selected = new Set(pane.selected);
    if (!selected.delete(path)) selected.add(path);
  } else {
    selected = new Set([path]);
  }
  return { ...pane, selected, cursor: path, anchor: path };
}

/** Moves the cursor by `delta` rows, clamped; with `extend` the range from the anchor is selected. */
export function moveCursor(pane: Pane, delta: number, extend = false): Pane {
  if (pane.rows.length === 0) return pane;
  const current = pane.cursor === null ? undefined : pane.index.get(pane.cursor);
  const target = Math.min(pane.rows.length - 1, Math.max(0, (current ?? (delta > 0 ? -1 : 0)) + delta));
  const cursor = pane.rows[target].key;
  if (!extend) return { ...pane, cursor, anchor: cursor };
  let anchor = pane.anchor !== null && pane.index.has(pane.anchor) ? pane.anchor : null;
  anchor ??= current !== undefined ? pane.rows[current].key : pane.rows[0].key;
  const selected = new Set(range(pane, pane.index.get(anchor)!, target));
  return { ...pane, cursor, anchor, selected };
}

export function toggleCursor(pane: Pane): Pane {
  if (pane.cursor === null || !pane.index.has(pane.cursor)) return pane;
  const selected = new Set(pane.selected);
  if (!selected.delete(pane.cursor)) selected.add(pane.cursor);
  return { ...pane, selected, anchor: pane.cursor };
}

export const selectAll = (pane: Pane): Pane => ({
  ...pane,
  selected: new Set(pane.rows.map((r) => r.key)),
});

/**
 * The pane with other folders expanded. Rows that no longer show leave the selection: what
 * the user cannot see is never acted on.
 */
export function withExpanded(pane: Pane, expanded: ReadonlySet<string>): Pane {
  const next = withTree(pane, { expanded });
  if ([...pane.selected].every((k) => next.index.has(k))) return next;
  return { ...next, selected: new Set([...pane.selected].filter((k) => next.index.has(k))) };
}

export const clearSelection = (pane: Pane): Pane => ({ ...pane, selected: new Set() });

/** Left or h on the cursor's row: collapse it when it is open, else go to its visible parent. */
export function leftOf(pane: Pane): { collapse: string } | { cursor: string } | null {
  const row = cursorRow(pane);
  if (!row) return null;
  if (row.entry.is_dir && pane.expanded.has(row.entry.path)) return { collapse: row.entry.path };
  const parent = parentOf(row.entry.path);
  return parent !== null && pane.index.has(parent) ? { cursor: parent } : null;
}

/** The pane showing a fresh listing, the cursor and anchor on `keep` when it is there. */
export function opened(pane: Pane, listing: DirectoryListing, keep?: string | null): Pane {
  const next = withTree(pane, { entries: listing.entries, expanded: new Set(), children: new Map() });
  const cursor = keep != null && next.index.has(keep) ? keep : (next.rows[0]?.key ?? null);
  return {
    ...next,
    path: listing.path,
    selected: new Set(),
    cursor,
    anchor: cursor,
    loading: false,
    error: null,
  };
}

/** The pane after a refresh: the cursor kept while it is visible, else on the first row. */
export function refreshed(
  pane: Pane,
  entries: BrowserEntry[],
  children: Map<string, BrowserEntry[]>,
): Pane {
  const next = withTree(pane, { entries, children, expanded: new Set(children.keys()) });
  const cursor =
    pane.cursor !== null && next.index.has(pane.cursor)
      ? pane.cursor
      : (next.rows[0]?.key ?? null);
  return { ...next, selected: new Set(), cursor, anchor: cursor, error: null, loading: false };
}

/** Where a copy or move of `source` into the folder `folder` lands. */
export function destinationFor(folder: string, source: string): string {
  const base = folder === "/" ? "" : folder.replace(/\/+$/, "");
  const name = source.replace(/\/+$/, "").split("/").pop() ?? "";
  return `${base}/${name}`;
}

export const kRowHeight = 32;
const kOverscan = 12;

/** The rows to draw, [start, end), for a scroll offset and a pane height in pixels. */
export function drawnRange(scrollTop: number, height: number, length: number) {
  const start = Math.max(0, Math.floor(scrollTop / kRowHeight) - kOverscan);
  const end = Math.min(length, Math.ceil((scrollTop + height) / kRowHeight) + kOverscan);
  return { start, end: Math.max(start, end) };
}

/** The scroll offset nearest to `scrollTop` that shows the whole row `index`. */
export function scrollToShow(index: number, scrollTop: number, height: number): number {
  const top = index * kRowHeight;
  if (top < scrollTop) return top;
  if (top + kRowHeight > scrollTop + height) return Math.max(0, top + kRowHeight - height);
  return scrollTop;
}

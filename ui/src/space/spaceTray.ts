// The cleanup tray: the items collected on the Disk Space page to be moved to the Trash together,
// also counted on the Results page. It lives for the whole run of the interface and is never
// stored, since its ids name nodes of one set of results only.

import { observable, withFields } from "$lib/observable";
import { isUnder } from "$lib/pathUtils";
import { toastStore } from "$lib/settingsStores";
import type { SpaceNode } from "./spaceTypes";

export interface TrayState {
  /** Nodes as they were shown, in the order they were added. */
  entries: SpaceNode[];
  /** The entries largest first, then by path. */
  items: SpaceNode[];
  count: number;
  bytes: number;
  /** The "generated_at" of the results the entries belong to. */
  generation: number | null;
}

type Item = Pick<SpaceNode, "kind" | "id" | "path" | "name"> & Partial<SpaceNode>;

/** The entry with the item's path, if any. */
export function trayEntry(entries: readonly SpaceNode[], item: Pick<SpaceNode, "path">): SpaceNode | null {
  return entries.find((e) => e.path === item.path) ?? null;
}

/** The first folder entry the item lies strictly inside; "/" holds every other absolute path. */
export function coveringFolder(entries: readonly SpaceNode[], item: Pick<SpaceNode, "path">): SpaceNode | null {
  return entries.find((e) => e.kind === "dir" && isUnder(item.path, e.path)) ?? null;
}

/** Why an item can never go to the Trash, or null when it may. */
export function refusal(item: Item): string | null {
  if (item.kind === "all") return "The whole scan cannot be moved to the Trash.";
  if (item.root) return "A scanned folder is never moved to the Trash as a whole. Select what is inside it.";
  // Protected, or without an id the native side could name it by.
  return mayAdd(item) ? null : "This is a protected location and cannot be moved to the Trash.";
}

export function mayAdd(item: Item): boolean {
  return item.kind !== "all" && item.id !== null && item.id !== undefined && !item.protected && !item.root;
}

/** How the small tray box of a list row looks for an item. */
export function toggleLook(entries: readonly SpaceNode[], item: Item) {
  const held = trayEntry(entries, item) !== null;
  const cover = coveringFolder(entries, item);
  const addable = mayAdd(item);
  return {
    ticked: held || cover !== null,
    disabled: !addable || cover !== null,
    name: held ? `Remove ${item.name} from the cleanup` : `Add ${item.name} to the cleanup`,
    tip: cover
      ? `In the cleanup with ${cover.name}`
      : addable
        ? held
          ? "Remove from the cleanup"
          : "Add to the cleanup"
        : "Cannot be moved to the Trash",
    held,
    cover,
  };
}

// The fields a tray entry keeps: a folder's nested children belong to the map, not the tray.
function entryOf(node: Item): SpaceNode {
  const { children: _c, children_rest: _r, ...rest } = node as SpaceNode;
  return rest;
}

function derive(entries: SpaceNode[], generation: number | null): TrayState {
  const items = [...entries].sort((a, b) => b.bytes - a.bytes || a.path.localeCompare(b.path));
  return { entries, items, count: entries.length, bytes: entries.reduce((s, e) => s + (e.bytes ?? 0), 0), generation };
}

export type ToggleOutcome = "removed" | "refused" | "covered" | "added";

function createTray() {
  const state = observable<TrayState>(derive([], null));
  const toasts = toastStore();
  const set = (entries: SpaceNode[], generation = state.value.generation) => state.set(derive(entries, generation));

  // A folder takes the place of the entries inside it, so nothing is moved twice.
  function add(item: Item) {
    const kept = item.kind === "dir" ? state.value.entries.filter((e) => !isUnder(e.path, item.path)) : state.value.entries;
    set([...kept, entryOf(item)]);
  }

  return withFields(state, ["entries", "items", "count", "bytes", "generation"], {
    has: (item: Pick<SpaceNode, "path">) => trayEntry(state.value.entries, item) !== null,
    coveredBy: (item: Pick<SpaceNode, "path">) => coveringFolder(state.value.entries, item),
    mayAdd,

    /** The row buttons, the detail panel and Shift-click: take out, refuse, or add. */
    toggle(item: Item): ToggleOutcome {
      if (trayEntry(state.value.entries, item)) {
        set(state.value.entries.filter((e) => e.path !== item.path));
        return "removed";
      }
      const why = refusal(item);
      if (why) {
        toasts.warning(why);
        return "refused";
      }
      const cover = coveringFolder(state.value.entries, item);
      if (cover) {
        toasts.info(`Already in the cleanup with ${cover.name}.`);
        return "covered";
      }
      add(item);
      return "added";
    },

    /** Adds what of a list may go and is not in the tray yet, saying so when nothing was. */
    addAll(items: readonly Item[]) {
      const before = state.value.count;
      for (const item of items) {
        const entries = state.value.entries;
        if (mayAdd(item) && !trayEntry(entries, item) && !coveringFolder(entries, item)) add(item);
      }
      if (state.value.count <= before) toasts.info("All of these are already in the cleanup.");
    },

    remove(items: readonly Pick<SpaceNode, "path">[]) {
      const gone = new Set(items.map((i) => i.path));
      set(state.value.entries.filter((e) => !gone.has(e.path)));
    },

    clear() {
      set([]);
    },

    /** Ties the tray to a set of results; other results empty it. */
    attach(generation: number | null | undefined) {
      const g = generation ?? null;
      if (g !== state.value.generation) set([], g);
    },
  });
}

export const spaceTray = createTray();
export type SpaceTray = typeof spaceTray;

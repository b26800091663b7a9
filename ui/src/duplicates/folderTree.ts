// The folder tree's state: child lists loaded on demand, the expanded folders, and generations,
// so that a list asked for under older filters never lands in the tree of newer ones.

import { observable, withFields } from "$lib/observable";
import type { Facet } from "./facets";

/** Loads the children of a folder, or of the top level for null. */
export type LoadChildren = (under: string | null) => Promise<Facet[]>;

interface TreeState {
  /** Loaded child lists by folder; the top level under the empty key. */
  lists: ReadonlyMap<string, Facet[]>;
  expanded: ReadonlySet<string>;
}

export const topKey = "";

export function createFolderTree() {
  const state = observable<TreeState>({ lists: new Map(), expanded: new Set() });
  let generation = 0;
  let load: LoadChildren = async () => [];

  async function fetchList(folder: string): Promise<void> {
    const gen = generation;
    const list = await load(folder === topKey ? null : folder);
    if (gen !== generation) return;
    const lists = new Map(state.value.lists);
    lists.set(folder, list);
    state.set({ ...state.value, lists });
  }

  return withFields(state, ["lists", "expanded"], {
    /** Forgets every list and loads the top level and every expanded folder afresh. */
    restart(next: LoadChildren): Promise<void> {
      generation++;
      load = next;
      state.set({ ...state.value, lists: new Map() });
      return Promise.all([topKey, ...state.value.expanded].map(fetchList)).then(() => undefined);
    },
    toggle(folder: string): Promise<void> {
      const expanded = new Set(state.value.expanded);
      const opening = !expanded.delete(folder);
      if (opening) expanded.add(folder);
      state.set({ ...state.value, expanded });
      return opening && !state.value.lists.has(folder) ? fetchList(folder) : Promise.resolve();
    },
  });
}

export type FolderTree = ReturnType<typeof createFolderTree>;

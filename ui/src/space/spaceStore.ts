// The Disk Space page's state, kept for the whole run of the interface (returning to the page
// shows the last section and view), and the actions that talk to the native side.

import {
  cancelSpaceScan,
  invoke,
  restoreLastSpaceScan,
  spaceChildren,
  spaceHistory,
  spaceLargest,
  spaceScanProgress,
  spaceSuggest,
  startSpaceScan,
} from "$lib/api";
import { failureText, parentPath } from "$lib/format";
import { observable } from "$lib/observable";
import { createMoreLoader, revealItem, type MoreLoader } from "$lib/pagedList";
import { loadSharedSettings, settingsStore, toastStore } from "$lib/settingsStores";
import type { MapEntry, MapStyle } from "./mapLayout";
import { moreFetch, morePage, moreTitle, spaceScanOptions, type Section } from "./spaceRules";
import type { GroupBy, SpaceChildren, SpaceNode, SpaceOverview, SpaceProgress } from "./spaceTypes";

export interface MoreList {
  title: string;
  bytes: number;
  /** The items the tile stands for. */
  count: number;
  list: MoreLoader<SpaceNode>;
}

/** What Part of the page U11 draws: read here only for the tabs. */
export interface Suggestions {
  kinds: { key: string; count: number; bytes: number; items: SpaceNode[] }[];
}
export interface History {
  mount?: string | null;
  entries: unknown[];
  [key: string]: unknown;
}

export interface SpaceState {
  section: Section;
  home: string | null;
  roots: string[];
  scanning: boolean;
  progress: SpaceProgress | null;
  overview: SpaceOverview | null;
  view: SpaceChildren | null;
  current: SpaceNode | null;
  by: GroupBy;
  mapStyle: MapStyle;
  largestFolders: SpaceNode[];
  largestFiles: SpaceNode[];
  hovered: SpaceNode | null;
  selected: SpaceNode | null;
  loading: boolean;
  loadedOnce: boolean;
  more: MoreList | null;
  suggestions: Suggestions | null;
  history: History | null;
  /** Counts the results put on show, so that page dialogs know when theirs went. */
  installs: number;
}

export function initialSpaceState(): SpaceState {
  return {
    section: "map",
    home: null,
    roots: [],
    scanning: false,
    progress: null,
    overview: null,
    view: null,
    current: null,
    by: "folder",
    mapStyle: "bubbles",
    largestFolders: [],
    largestFiles: [],
    hovered: null,
    selected: null,
    loading: false,
    loadedOnce: false,
    more: null,
    suggestions: null,
    history: null,
    installs: 0,
  };
}

export const spaceState = observable<SpaceState>(initialSpaceState());
const toasts = toastStore();
const pollMs = 250;
let poll: ReturnType<typeof setInterval> | null = null;

function patch(p: Partial<SpaceState>) {
  spaceState.set({ ...spaceState.value, ...p });
}

/**
 * Called whenever other results take the place of those on show: whatever holds their ids (the
 * trash dialog, the tray) lets go of them here, so that no id of the former results is sent.
 */
export const installHooks: (() => void)[] = [];

/** The same results as on show: the same scan, whose ids still name the same items. */
function sameResults(a: SpaceOverview | null, b: SpaceOverview): boolean {
  return (
    !!a &&
    a.generated_at === b.generated_at &&
    a.scan_time_ns === b.scan_time_ns &&
    a.roots.length === b.roots.length &&
    a.roots.every((r, i) => r === b.roots[i])
  );
}

/**
 * Puts new results on show. Every view, list and selection of the former ones goes with them,
 * since their ids name other items (or nothing) in the new results.
 */
function installResults(overview: SpaceOverview, extra: Partial<SpaceState> = {}) {
  for (const hook of installHooks) hook();
  patch({
    ...extra,
    overview,
    view: null,
    current: null,
    largestFolders: [],
    largestFiles: [],
    hovered: null,
    selected: null,
    more: null,
    suggestions: null,
    history: null,
    installs: spaceState.value.installs + 1,
  });
}

/**
 * Whether other results went on show since `installs` was read: an answer asked for before then
 * names items of the former results, so it is neither shown nor followed up. The load that
 * follows every install sets `loading` itself.
 */
const replaced = (installs: number) => spaceState.value.installs !== installs;

/** Puts the state back as the interface starts it, for tests. */
export function resetSpaceState() {
  stopPolling();
  spaceState.set(initialSpaceState());
}

export function childrenQuery(node: number | null, by: GroupBy): Record<string, unknown> {
  return by === "folder"
    ? { node, by: "folder", limit: 150, depth: 3, nested_limit: 12 }
    : { node, by, limit: 150, per_group: 40 };
}

const largestQueries = (node: number | null) =>
  [
    { node, kind: "folders", limit: 50 },
    { node, kind: "files", limit: 100 },
  ] as const;

const itemsOf = (answer: unknown) => ((answer as { items?: SpaceNode[] } | null)?.items ?? []) as SpaceNode[];

/**
 * Loads the map and the two largest lists for a node (null = the whole scan), all at once; with
 * `extras`, the suggestions and the history too, after which the page counts as loaded once.
 */
export async function loadViews(node: SpaceNode | null, { extras = false } = {}): Promise<void> {
  const id = node?.id ?? null;
  const { by, installs } = spaceState.value;
  patch({ loading: true });
  const [folders, files] = largestQueries(id);
  const views = Promise.all([spaceChildren(childrenQuery(id, by)), spaceLargest(folders), spaceLargest(files)]);
  // A failed suggestion or history load only leaves its section without data.
  const more = extras
    ? Promise.all([spaceSuggest({ limit: 50 }).catch(() => null), spaceHistory().catch(() => null)])
    : null;
  try {
    const [view, largestFolders, largestFiles] = await views;
    if (replaced(installs)) return;
    // The figures script times the page's own share from here to the drawn map.
    performance.mark?.("space-views-answered");
    const v = view as SpaceChildren;
    patch({
      view: v,
      current: v.node.kind === "all" ? null : v.node,
      largestFolders: itemsOf(largestFolders),
      largestFiles: itemsOf(largestFiles),
      hovered: null,
    });
  } catch (e) {
    if (!replaced(installs)) toasts.error(failureText(e));
  } finally {
    if (more) {
      const [suggestions, history] = await more;
      if (!replaced(installs))
        patch({ suggestions: suggestions as Suggestions | null, history: history as History | null, loadedOnce: true });
    }
    if (!replaced(installs)) patch({ loading: false });
  }
}

/** On opening: the home folder, then the last results; failures leave the page without them. */
export async function openSpacePage(): Promise<void> {
  // Back on the page while a scan runs: its progress shows again.
  if (spaceState.value.scanning) startPolling();
  try {
    const home = await invoke<string | null>("get_home_dir");
    patch({ home: typeof home === "string" && home ? home : null });
  } catch {
    // Without a home folder the page only lacks its home button.
  }
  let overview: SpaceOverview | null = null;
  try {
    overview = (await restoreLastSpaceScan()) as SpaceOverview | null;
  } catch {
    // No results to restore is the page's normal start.
  }
  if (!overview) return;
  const roots = spaceState.value.roots.length ? spaceState.value.roots : [...overview.roots];
  if (sameResults(spaceState.value.overview, overview)) patch({ overview, roots });
  else installResults(overview, { roots });
  await loadViews(null, { extras: true });
}

function startPolling() {
  stopPolling();
  poll = setInterval(async () => {
    try {
      const progress = (await spaceScanProgress()) as SpaceProgress;
      if (spaceState.value.scanning) patch({ progress });
    } catch {
      // A missed snapshot keeps the last one on show.
    }
  }, pollMs);
}

function stopPolling() {
  if (poll !== null) clearInterval(poll);
  poll = null;
}

/** Stops the progress timer when the page is left; the scan itself runs on. */
export function leaveSpacePage() {
  stopPolling();
}

export async function scanFolders(paths: string[]): Promise<void> {
  if (paths.length === 0) {
    toasts.warning("Select a folder to scan.");
    return;
  }
  if (spaceState.value.scanning) return;
  patch({ roots: [...paths], scanning: true, progress: null });
  startPolling();
  try {
    // Another window may have changed the never-scan rules since this one read them.
    await loadSharedSettings();
    const answer = (await startSpaceScan(spaceScanOptions(paths, settingsStore()))) as {
      status: string;
      overview?: SpaceOverview;
    };
    stopPolling();
    if (answer?.status === "cancelled") {
      toasts.info("Scan cancelled.");
    } else if (answer?.overview) {
      installResults(answer.overview, { scanning: false });
      await loadViews(null, { extras: true });
    }
  } catch (e) {
    toasts.error(`Could not complete the scan: ${failureText(e)}`);
  } finally {
    stopPolling();
    patch({ scanning: false });
  }
}

export async function stopScan(): Promise<void> {
  try {
    await cancelSpaceScan();
  } catch (e) {
    toasts.error(failureText(e));
  }
}

/** Regroups the current node's map; a failure keeps the old view and grouping. */
export async function changeGrouping(by: GroupBy): Promise<void> {
  const s = spaceState.value;
  if (by === s.by) return;
  patch({ loading: true });
  try {
    const view = (await spaceChildren(childrenQuery(s.current?.id ?? null, by))) as SpaceChildren;
    if (!replaced(s.installs)) patch({ view, by });
  } catch (e) {
    if (!replaced(s.installs)) toasts.error(failureText(e));
  } finally {
    if (!replaced(s.installs)) patch({ loading: false });
  }
}

export function upOneFolder(): Promise<void> {
  const trail = spaceState.value.view?.trail ?? [];
  if (trail.length < 2) return Promise.resolve();
  return openTrail(trail.length - 2);
}

/** Opens the trail entry at `index`; the first stands for the top of the scan. */
export function openTrail(index: number): Promise<void> {
  const entry = spaceState.value.view?.trail[index];
  if (!entry) return Promise.resolve();
  const node = entry.id === null ? null : ({ id: entry.id, kind: "dir", name: entry.name, path: "", bytes: 0 } as SpaceNode);
  return loadViews(node);
}

/** Opens the folder a file lies in, grouped by folder, with the file selected. */
export async function showInFolder(file: SpaceNode): Promise<void> {
  const installs = spaceState.value.installs;
  patch({ more: null, loading: true });
  try {
    const view = (await spaceChildren({
      node: null,
      path: parentPath(file.path),
      by: "folder",
      limit: 150,
      depth: 3,
      nested_limit: 12,
    })) as SpaceChildren;
    if (replaced(installs)) return;
    const [folders, files] = largestQueries(view.node.id);
    const [largestFolders, largestFiles] = await Promise.all([spaceLargest(folders), spaceLargest(files)]);
    if (replaced(installs)) return;
    patch({
      by: "folder",
      view,
      current: view.node.kind === "all" ? null : view.node,
      largestFolders: itemsOf(largestFolders),
      largestFiles: itemsOf(largestFiles),
      selected: file,
      hovered: null,
    });
  } catch (e) {
    if (!replaced(installs)) toasts.error(failureText(e));
  } finally {
    if (!replaced(installs)) patch({ loading: false });
  }
}

export function openMoreList(tile: MapEntry): void {
  const view = spaceState.value.view;
  if (!view || !tile.tile) return;
  const list = createMoreLoader<SpaceNode>(moreFetch(tile, view, spaceChildren), morePage);
  patch({ more: { title: moreTitle(tile, view), bytes: tile.tile.bytes, count: tile.tile.count, list } });
  void list.reload();
}

export function closeMoreList(): void {
  patch({ more: null });
}

export function setSpace(p: Partial<Pick<SpaceState, "section" | "roots" | "mapStyle" | "hovered" | "selected">>) {
  patch(p);
}

/** Shows the item in the file manager; the opener's own reason goes into the toast. */
export async function revealInFileManager(item: SpaceNode): Promise<void> {
  try {
    await revealItem(item.path);
  } catch (e) {
    toasts.error(`Could not show the item in the file manager: ${failureText(e)}`);
  }
}

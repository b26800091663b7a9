// The file browser's state for the whole run of the interface, and its operations: folders
// listed, copies, moves and the Trash between the panes, and the duplicates of the two open
// folders. Listing errors stay in their pane; every other problem is a toast.

import { deleteFiles, invoke, scanDuplicates } from "$lib/api";
import { confirmDialog } from "$lib/dialogs";
import { failureText, formatBytes, plural } from "$lib/format";
import { observable } from "$lib/observable";
import { parentOf } from "$lib/pathUtils";
import { settingsStore, toastStore } from "$lib/settingsStores";
import {
  clearSelection,
  clickRow,
  cursorRow,
  destinationFor,
  leftOf,
  moveCursor,
  selectAll,
  toggleCursor,
  type Modifiers,
  emptyPane,
  opened,
  otherSide,
  refreshed,
  selectedEntries,
  withExpanded,
  withTree,
  type BrowserEntry,
  type DirectoryListing,
  type Pane,
  type Side,
} from "./panes";
import {
  duplicateCounts,
  duplicateMap,
  leftAloneToasts,
  reportToasts,
  type ScannedRoot,
} from "./rowView";

export interface BrowserState {
  panes: Record<Side, Pane>;
  active: Side;
  showHidden: boolean;
  duplicates: Map<string, string[]>;
  counts: Map<string, number>;
  /** Page state: a Find Duplicates or a transfer running, and the last duplicate summary. */
  finding: boolean;
  busy: boolean;
  summary: { groups: number; savings: string } | null;
}

function initialState(): BrowserState {
  return {
    panes: { left: emptyPane(), right: emptyPane() },
    active: "left",
    showHidden: true,
    duplicates: new Map(),
    counts: new Map(),
    finding: false,
    busy: false,
    summary: null,
  };
}

const state = observable<BrowserState>(initialState());

export const browserState = { subscribe: state.subscribe, get value() { return state.value; } };

const toasts = toastStore();

function update(change: Partial<BrowserState>) {
  state.set({ ...state.value, ...change });
}

export function setPane(side: Side, pane: Pane) {
  update({ panes: { ...state.value.panes, [side]: pane } });
}

const pane = (side: Side) => state.value.panes[side];

function listDirectory(path: string): Promise<DirectoryListing> {
  return invoke<DirectoryListing>("list_directory", { path, includeHidden: state.value.showHidden });
}

/** Lists `path` in the pane, the cursor on `keep` when it is among the entries. */
export async function openFolder(side: Side, path: string, keep?: string | null) {
  setPane(side, { ...pane(side), loading: true, error: null });
  try {
    const listing = await listDirectory(path);
    if (listing.error !== null) {
      setPane(side, { ...pane(side), loading: false, error: listing.error });
    } else {
      setPane(side, opened(pane(side), listing, keep));
    }
  } catch (e) {
    setPane(side, { ...pane(side), loading: false, error: failureText(e) || "Could not open the folder." });
  }
}

/** Lists the pane's folder and each expanded folder again, keeping those that answered. */
export async function refreshPane(side: Side) {
  const before = pane(side);
  if (before.path === "") return;
  try {
    const top = await listDirectory(before.path);
    if (top.error !== null) {
      setPane(side, { ...pane(side), error: top.error });
      return;
    }
    const children = new Map<string, BrowserEntry[]>();
    for (const folder of before.expanded) {
      const inside = await listDirectory(folder);
      if (inside.error === null) children.set(folder, inside.entries);
    }
    setPane(side, refreshed(pane(side), top.entries, children));
  } catch (e) {
    setPane(side, { ...pane(side), error: failureText(e) || "Could not refresh the folder." });
  }
}

/** Opens or closes a folder in place, listing its children the first time. */
export async function toggleFolder(side: Side, path: string) {
  const p = pane(side);
  const expanded = new Set(p.expanded);
  if (expanded.delete(path)) {
    setPane(side, withExpanded(p, expanded));
    return;
  }
  expanded.add(path);
  setPane(side, withTree(p, { expanded }));
  if (p.children.has(path)) return;
  try {
    const listing = await listDirectory(path);
    if (listing.error !== null) return;
    const now = pane(side);
    setPane(side, withTree(now, { children: new Map(now.children).set(path, listing.entries) }));
  } catch {
    // The folder stays open without children, as when it could not be listed.
  }
}

export async function goUp(side: Side) {
  const path = pane(side).path;
  const parent = path === "" ? null : parentOf(path);
  if (parent !== null) await openFolder(side, parent, path);
}

/** Opens the page: both panes at the home folder, then the left one at `path`. */
export async function openPage(path: string | null) {
  update({ finding: false, busy: false, summary: null });
  const home = await invoke<string | null>("get_home_dir").catch(() => null);
  if (home) await Promise.all([openFolder("left", home), openFolder("right", home)]);
  if (path) await openFolder("left", path);
}

export function setActive(side: Side) {
  if (state.value.active !== side) update({ active: side });
}

export async function setShowHidden(show: boolean) {
  update({ showHidden: show });
  await Promise.all([refreshPane("left"), refreshPane("right")]);
}

function showToasts(list: ReturnType<typeof reportToasts>) {
  for (const t of list) toasts[t.type](t.message);
}

// A name that is not valid text is listed with U+FFFD in its place, so its path may name
// nothing, or another item whose name holds that character itself.
const unreadable = (entry: BrowserEntry) => entry.path.includes("\uFFFD");

/**
 * The paths of the active pane's selection that may be sent, or nothing after the warnings a
 * transfer or Trash gives. An entry whose name could not be read is left out with a warning
 * naming it.
 */
function selection(needOther: boolean, done: string): string[] | null {
  const from = pane(state.value.active);
  if (from.selected.size === 0) {
    toasts.warning("Select one or more items first.");
    return null;
  }
  if (needOther && pane(otherSide(state.value.active)).path === "") {
    toasts.warning("The other pane has no folder open.");
    return null;
  }
  const entries = selectedEntries(from);
  for (const t of leftAloneToasts(entries.filter(unreadable).map((e) => e.name), done)) toasts.warning(t);
  const paths = entries.filter((e) => !unreadable(e)).map((e) => e.path);
  return paths.length > 0 ? paths : null;
}

interface TransferResult {
  succeeded?: string[];
  failed?: [string, string][];
}

async function transfer(kind: "copy" | "move") {
  if (state.value.busy) return;
  const sources = selection(true, kind === "copy" ? "copied" : "moved");
  if (!sources) return;
  const side = state.value.active;
  const target = otherSide(side);
  const folder = pane(target).path;
  update({ busy: true });
  try {
    const result = await invoke<TransferResult>(kind === "copy" ? "batch_copy" : "batch_move", {
      operations: sources.map((s) => [s, destinationFor(folder, s)]),
    });
    showToasts(
      reportToasts(result?.succeeded ?? [], result?.failed ?? [], (n) =>
        kind === "copy" ? `Copied ${n}.` : `Moved ${n}.`,
      ),
    );
    if (kind === "copy") {
      await refreshPane(target);
      setPane(side, { ...pane(side), selected: new Set() });
    } else {
      await Promise.all([refreshPane("left"), refreshPane("right")]);
    }
  } catch (e) {
    toasts.error(failureText(e) || (kind === "copy" ? "Could not copy the items." : "Could not move the items."));
  } finally {
    update({ busy: false });
  }
}

export const copySelection = () => transfer("copy");
export const moveSelection = () => transfer("move");

export async function trashSelection() {
  if (state.value.busy) return;
  const paths = selection(false, "moved to the Trash");
  if (!paths) return;
  let ok: boolean;
  try {
    ok = await confirmDialog(`Move ${plural(paths.length, "item")} to the Trash?`, {
      title: "Move to Trash",
      kind: "warning",
    });
  } catch (e) {
    toasts.error(failureText(e) || "Could not move the items to the Trash.");
    return;
  }
  if (!ok || state.value.busy) return;
  update({ busy: true });
  try {
    const result = (await deleteFiles(paths)) as { deleted?: string[]; failed?: [string, string][] };
    showToasts(reportToasts(result?.deleted ?? [], result?.failed ?? [], (n) => `Moved ${n} to the Trash.`));
    await Promise.all([refreshPane("left"), refreshPane("right")]);
  } catch (e) {
    toasts.error(failureText(e) || "Could not move the items to the Trash.");
  } finally {
    update({ busy: false });
  }
}

interface ReportAnswer {
  success?: boolean;
  error?: string | null;
  data?: {
    groups?: unknown;
    summary?: { duplicate_groups?: number; space_savings?: number };
    resolved_roots?: unknown;
  };
}

export async function findDuplicates() {
  if (state.value.finding) return;
  const folders = [...new Set([pane("left").path, pane("right").path].filter((p) => p !== ""))];
  if (folders.length === 0) {
    toasts.warning("Open a folder in either pane first.");
    return;
  }
  const settings = settingsStore();
  update({ finding: true });
  try {
    const answer = (await scanDuplicates({
      paths: folders,
      min_size: 0,
      max_size: 0,
      include_hidden: state.value.showHidden,
      threads: 0,
      skip_credentials: settings.skipCredentials,
      ...settings.neverScanOptions,
    })) as ReportAnswer | null;
    if (answer?.success !== true) {
      toasts.error(answer?.error || "Could not complete the scan.");
      return;
    }
    const duplicates = duplicateMap(answer.data?.groups);
    const summary = answer.data?.summary;
    const groups = summary?.duplicate_groups || duplicates.size;
    const savings = formatBytes(summary?.space_savings ?? 0);
    const read = answer.data?.resolved_roots;
    const roots = folders.map((f, i): ScannedRoot => {
      const r = Array.isArray(read) ? read[i] : undefined;
      return [f, typeof r === "string" ? r : f];
    });
    update({ duplicates, counts: duplicateCounts(duplicates, roots), summary: { groups, savings } });
    toasts.success(`Found ${plural(groups, "duplicate group")}. ${savings} can be reclaimed.`);
  } catch (e) {
    toasts.error(failureText(e) || "Could not complete the scan.");
  } finally {
    update({ finding: false });
  }
}

/** A click on a row of a pane, which becomes the active one. */
export function clickPath(side: Side, path: string, mods: Modifiers) {
  setActive(side);
  setPane(side, clickRow(pane(side), path, mods));
}

/** Opens the row's folder in its pane; a file is not opened. */
export function openRow(side: Side, entry: BrowserEntry) {
  if (entry.is_dir) void openFolder(side, entry.path);
}

export interface KeyPress {
  key: string;
  shiftKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
}

const kPageRows = 20;
const moves: Record<string, number> = {
  ArrowDown: 1, j: 1, ArrowUp: -1, k: -1, PageDown: kPageRows, PageUp: -kPageRows,
};

/**
 * Acts on a key for the active pane. True when the key is the browser's, which the web view
 * must then not handle itself.
 */
export function pressKey(press: KeyPress): boolean {
  const side = state.value.active;
  const p = pane(side);
  const key = press.key.length === 1 ? press.key.toLowerCase() : press.key;
  const ctrl = press.ctrlKey || press.metaKey;
  if (key in moves && !ctrl) {
    setPane(side, moveCursor(p, moves[key], press.shiftKey));
    return true;
  }
  switch (key) {
    case "Tab":
      update({ active: otherSide(side) });
      return true;
    case "ArrowRight":
    case "l": {
      const row = cursorRow(p);
      if (row?.entry.is_dir && !p.expanded.has(row.entry.path)) void toggleFolder(side, row.entry.path);
      else setPane(side, moveCursor(p, 1, false));
      return true;
    }
    case "ArrowLeft":
    case "h": {
      const to = leftOf(p);
      if (to && "collapse" in to) void toggleFolder(side, to.collapse);
      else if (to) setPane(side, { ...p, cursor: to.cursor, anchor: to.cursor });
      return true;
    }
    case "Enter": {
      const row = cursorRow(p);
      if (row) openRow(side, row.entry);
      return true;
    }
    case " ":
      setPane(side, toggleCursor(p));
      return true;
    case "a":
      if (!ctrl) return false;
      setPane(side, selectAll(p));
      return true;
    case "Escape":
      setPane(side, clearSelection(p));
      return false;
    case "F5":
      void copySelection();
      return true;
    case "F6":
      void moveSelection();
      return true;
    case "Delete":
      void trashSelection();
      return true;
    case "Backspace":
      void goUp(side);
      return true;
  }
  return false;
}

/** For tests: the state as a fresh start of the interface has it. */
export function resetBrowserState() {
  state.set(initialState());
}

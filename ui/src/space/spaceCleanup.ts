// Moving the cleanup to the Trash: the trash dialog's state, the move with its progress polling,
// and what the page shows afterwards. Also ties the tray to the page's results.

import { cancelDelete, deleteProgress, spaceOverview, spaceTrash } from "$lib/api";
import { failureText, parentPath } from "$lib/format";
import { observable } from "$lib/observable";
import { isUnder } from "$lib/pathUtils";
import { toastStore } from "$lib/settingsStores";
import { readReport, type DeleteReport } from "../duplicates/fileGroups";
import { installHooks, loadViews, spaceState, type SpaceState } from "./spaceStore";
import { spaceTray } from "./spaceTray";
import type { SpaceChildren, SpaceNode, SpaceOverview } from "./spaceTypes";

export type { DeleteReport };

export interface DeleteProgress {
  running: boolean;
  done: number;
  total: number;
}

export interface TrashState {
  open: boolean;
  /** Opened for the tray, else for `item` alone. */
  fromTray: boolean;
  item: SpaceNode | null;
  moving: boolean;
  progress: DeleteProgress | null;
  report: DeleteReport | null;
}

const closed: TrashState = { open: false, fromTray: false, item: null, moving: false, progress: null, report: null };
export const trashState = observable<TrashState>(closed);
const toasts = toastStore();
const pollMs = 200;
let poll: ReturnType<typeof setInterval> | null = null;

function patch(p: Partial<TrashState>) {
  trashState.set({ ...trashState.value, ...p });
}

function patchSpace(p: Partial<SpaceState>) {
  spaceState.set({ ...spaceState.value, ...p });
}

// A scan or other results leave ids behind that name nothing in the new results, and a dialog
// opened on the former results holds them: it closes before it could send one.
// A move under way holds the results on the native side, so none install before it ends, and
// its report names no ids.
installHooks.push(() => {
  if (!trashState.value.moving && !trashState.value.report) closeTrashDialog();
  spaceTray.clear();
});
let attached: SpaceOverview | null = null;
spaceState.subscribe((s) => {
  if (s.overview && s.overview !== attached) spaceTray.attach(s.overview.generated_at);
  attached = s.overview;
});

/** What the native side can move: items it can name, never the whole scan. */
export function movable(items: readonly SpaceNode[]): SpaceNode[] {
  return items.filter((i) => i.id !== null && i.id !== undefined && i.kind !== "all");
}

/** The items the dialog stands for at this moment. */
export function dialogItems(s: TrashState = trashState.value): SpaceNode[] {
  if (!s.open) return [];
  return s.fromTray ? spaceTray.items : s.item ? [s.item] : [];
}

export function openTrashDialog(item: SpaceNode | null = null) {
  stopPolling();
  trashState.set({ ...closed, open: true, fromTray: item === null, item });
}

/** Done, Cancel or Escape: the report and the progress go with the dialog. */
export function closeTrashDialog() {
  if (trashState.value.moving) return;
  trashState.set(closed);
}

/**
 * The folder to show once `moved` are gone: from the current folder up the trail, the first one
 * that was neither moved nor inside a moved folder; null (the whole scan) when none is left.
 */
export function survivingFolder(view: SpaceChildren | null, moved: readonly SpaceNode[]): SpaceNode | null {
  const trail = view?.trail ?? [];
  let path = view?.node.path ?? "";
  for (let i = trail.length - 1; i >= 0; i--, path = parentPath(path)) {
    const gone = moved.some((m) => m.path === path || (m.kind === "dir" && isUnder(path, m.path)));
    const entry = trail[i];
    if (!gone && entry.id !== null) return { id: entry.id, kind: "dir", name: entry.name, path, bytes: 0 };
  }
  return null;
}

function startPolling() {
  stopPolling();
  poll = setInterval(async () => {
    try {
      const progress = (await deleteProgress()) as DeleteProgress;
      if (trashState.value.moving) patch({ progress });
    } catch {
      // A missed answer keeps the last progress on show.
    }
  }, pollMs);
}

function stopPolling() {
  if (poll !== null) clearInterval(poll);
  poll = null;
}

/** "Move to Trash": the tray as it stands now, or the one item the dialog was opened for. */
export async function moveToTrash(): Promise<void> {
  const s = trashState.value;
  if (s.moving) return;
  const items = movable(dialogItems(s));
  if (items.length === 0) return;
  patch({ moving: true, progress: null });
  startPolling();
  let report: DeleteReport;
  try {
    // The engine writes each failure as a [path, reason] pair.
    report = readReport(await spaceTrash(items.map((i) => ({ kind: i.kind, id: i.id }))));
  } catch (e) {
    stopPolling();
    toasts.error(failureText(e));
    trashState.set(closed);
    return;
  }
  stopPolling();
  if (s.fromTray) spaceTray.clear();
  else spaceTray.remove(items);
  patch({ moving: false, report });
  if (report.deleted > 0) await showWhatRemains(items);
}

async function showWhatRemains(moved: SpaceNode[]) {
  const selected = spaceState.value.selected;
  if (selected && moved.some((m) => m.path === selected.path)) patchSpace({ selected: null });
  try {
    patchSpace({ overview: (await spaceOverview()) as SpaceOverview });
  } catch (e) {
    toasts.error(failureText(e));
  }
  await loadViews(survivingFolder(spaceState.value.view, moved), { extras: true });
}

/** "Stop" while several items move: the job ends after the item in hand and still reports. */
export async function stopMove(): Promise<void> {
  try {
    await cancelDelete();
  } catch (e) {
    toasts.error(failureText(e));
  }
}

/** Puts the dialog back as the interface starts it, for tests. */
export function resetTrash() {
  stopPolling();
  trashState.set(closed);
}

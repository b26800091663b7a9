// One function per command the interface sends, each building the argument object under the
// names the dispatcher reads. Nothing here catches: a failed command rejects with its own text
// and the caller decides how to show it.

import { invoke } from "./bridge";

export { invoke, registerCallback, type InvokeOptions } from "./bridge";

/** Scan options as the scan commands read them. */
export interface ScanOptions {
  paths: string[];
  min_size: number;
  max_size: number;
  include_hidden: boolean;
  threads: number;
  analyze_dirs?: boolean;
  use_default_excludes?: boolean;
  skip_credentials?: boolean;
  excludes?: string[];
  exclude_paths?: string[];
}

type Query = Record<string, unknown>;

// Duplicates and folder compare.
export const startScan = (options: ScanOptions) => invoke("start_scan", { options });
export const restoreLastScan = () => invoke("restore_last_scan");
export const scanProgress = () => invoke("scan_progress");
export const cancelScan = () => invoke("cancel_scan");
export const getGroups = (query: Query) => invoke("get_groups", { query });
export const getFacets = (query: Query) => invoke("get_facets", { query });
export const getIdenticalSets = (query: Query) => invoke("get_identical_sets", { query });
export const getSetMembers = (index: number) => invoke("get_set_members", { index });
export const getOverlaps = (query: Query) => invoke("get_overlaps", { query });
export const bulkPlan = (query: Query) => invoke("bulk_plan", { query });
export const protectedLocations = () => invoke("protected_locations");
export const setProtectedLocations = (paths: string[]) =>
  invoke("set_protected_locations", { paths });
export const deleteDuplicates = (selection: unknown, extra: unknown, useTrash: boolean) =>
  invoke("delete_duplicates", { selection, extra, useTrash });
export const deleteFoldersPermanently = (items: unknown) =>
  invoke("delete_folders_permanently", { items });
export const trashFolders = (items: unknown) => invoke("trash_folders", { items });
export const removedStatus = () => invoke("removed_status");
export const credentialExcludes = () => invoke("credential_excludes");
export const deleteProgress = () => invoke("delete_progress");
export const cancelDelete = () => invoke("cancel_delete");
export const compareFolders = (folderA: string, folderB: string, includeHidden: boolean) =>
  invoke("compare_folders", { folderA, folderB, includeHidden });
export const deleteFiles = (paths: string[], useTrash = true) =>
  invoke("delete_files", { paths, useTrash });

// Disk space.
export const startSpaceScan = (options: ScanOptions) => invoke("start_space_scan", { options });
export const restoreLastSpaceScan = () => invoke("restore_last_space_scan");
export const spaceScanProgress = () => invoke("space_scan_progress");
export const cancelSpaceScan = () => invoke("cancel_space_scan");
export const spaceOverview = () => invoke("space_overview");
export const spaceChildren = (query: Query) => invoke("space_children", { query });
export const spaceLargest = (query: Query) => invoke("space_largest", { query });
export const spaceSuggest = (query: Query = {}) => invoke("space_suggest", { query });
export const spaceSkipped = (query: Query = {}) => invoke("space_skipped", { query });
export const spaceHistory = () => invoke("space_history");
export const spaceTrash = (items: unknown) => invoke("space_trash", { items });

// The settings record every window shares, kept by the native side.
export interface SettingsChange {
  set: Record<string, unknown>;
  add: Record<string, unknown[]>;
  remove: Record<string, unknown[]>;
}
export const settingsLoad = (fallback: object | null) => invoke("settings_load", { fallback });
// `fallback`, the page's whole record, is what the change starts from when no readable file is
// there, so that a change never leaves a record of that change alone.
export const settingsChange = (change: SettingsChange, fallback?: object) =>
  invoke("settings_change", fallback === undefined ? { ...change } : { ...change, fallback });
export const settingsReplace = (record: object) => invoke("settings_replace", { record });

// Desktop and self-update.
export const desktopBlurStatus = () => invoke("desktop_blur_status");
export const watchDesktopBlur = () => invoke("watch_desktop_blur");
export const updateCheck = () => invoke("update_check");
export const updateInstall = () => invoke("update_install");

/** A duplicate group after normalising: paths oldest first, with their times beside them. */
export interface NormalisedGroup {
  files: string[];
  mtimes: number[];
  [member: string]: unknown;
}

// One collator for every comparison: constructing one per pair dominates the sort on answers
// with thousands of groups.
let collator: Intl.Collator | undefined;

function fileTime(mtime: unknown): number {
  if (typeof mtime !== "string" && typeof mtime !== "number") return 0;
  const t = new Date(mtime).getTime();
  return Number.isNaN(t) ? 0 : t;
}

/** Orders a group's files by modification time, oldest first, then by path. */
export function normaliseGroup(group: Record<string, unknown>): NormalisedGroup {
  collator ??= new Intl.Collator();
  const compare = collator.compare;
  const entries = Array.isArray(group.files) ? group.files : [];
  const pairs = entries.map((entry: unknown): [string, number] => {
    if (entry !== null && typeof entry === "object") {
      const { path, mtime } = entry as { path?: unknown; mtime?: unknown };
      return [String(path ?? ""), fileTime(mtime)];
    }
    return [String(entry), 0];
  });
  pairs.sort((a, b) => a[1] - b[1] || compare(a[0], b[0]));
  return { ...group, files: pairs.map((p) => p[0]), mtimes: pairs.map((p) => p[1]) };
}

/** Runs a duplicate scan and answers its report with every group normalised. */
export async function scanDuplicates(options: ScanOptions): Promise<unknown> {
  const answer = await invoke("scan_duplicates", { options });
  if (answer === null || typeof answer !== "object") return answer;
  const { success, data } = answer as { success?: unknown; data?: unknown };
  if (success !== true || data === null || typeof data !== "object") return answer;
  const groups = (data as { groups?: unknown }).groups;
  if (!Array.isArray(groups)) return answer;
  return { ...answer, data: { ...data, groups: groups.map(normaliseGroup) } };
}

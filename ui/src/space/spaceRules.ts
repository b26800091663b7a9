// The Disk Space page's rules that need no DOM: scan options, the progress row, the summary
// sentence, the section tabs, where the buttons lead and what a "more" tile lists.

import { formatBytes, formatCount, formatDateTime, parentPath, plural } from "$lib/format";
import type { ScanOptions } from "$lib/api";
import { homeRelative } from "$lib/pathUtils";
import type { MapEntry } from "./mapLayout";
import { groupLabel } from "./spaceLabels";
import type { GroupBy, SpaceChildren, SpaceNode, SpaceOverview } from "./spaceTypes";

export function spaceScanOptions(
  paths: string[],
  settings: { skipCredentials: boolean; neverScanOptions: { excludes: string[]; exclude_paths: string[] } },
): ScanOptions {
  return {
    paths,
    min_size: 0,
    max_size: 0,
    include_hidden: true,
    threads: 0,
    skip_credentials: settings.skipCredentials,
    excludes: settings.neverScanOptions.excludes,
    exclude_paths: settings.neverScanOptions.exclude_paths,
  };
}

const phaseTable: Record<number, [string, number]> = {
  0: ["Starting…", 0.04],
  1: ["Finding files", 0.35],
  5: ["Adding up folder sizes", 0.75],
  6: ["Saving results", 0.92],
  7: ["Done", 1],
};

/** The progress row's label, meter fraction and spoken value for a scan phase. */
export function phaseInfo(phase: number | undefined): { label: string; fraction: number; spoken: string } {
  const known = phase !== undefined ? phaseTable[phase] : undefined;
  if (!known) return { label: "Working…", fraction: 0.1, spoken: "Working" };
  return { label: known[0], fraction: known[1], spoken: known[0] };
}

// ---- Summary ----

export function diskFigures(overview: SpaceOverview) {
  const total = overview.volume?.total ?? 0;
  const free = overview.volume?.free ?? 0;
  const used = Math.max(0, total - free);
  return {
    total,
    free,
    // What the user can still write: the root's reserve is free but not available.
    available: overview.volume?.available ?? free,
    used,
    usedShare: total > 0 ? used / total : 0,
    scanShare: used > 0 ? (used / total) * Math.min(1, overview.bytes / used) : 0,
  };
}

/** Skip reasons in their order: the first four were not read, the rest were left out on purpose. */
export const skipReasons = [
  "denied",
  "privacy",
  "unreadable",
  "partial",
  "other_volume",
  "app_library",
  "credentials",
  "excluded",
] as const;
const unreadReasons = 4;

export interface SkipSummary {
  recorded: boolean;
  unread: number;
  leftOut: number;
  /** The reasons with a count above 0, in order. */
  reasons: { reason: (typeof skipReasons)[number]; count: number }[];
}

export function skipSummary(skipped: SpaceOverview["skipped"]): SkipSummary {
  const count = (r: string) => {
    const v = skipped?.[r];
    return typeof v === "number" && v > 0 ? v : 0;
  };
  const reasons = skipReasons.map((reason) => ({ reason, count: count(reason) })).filter((r) => r.count > 0);
  return {
    recorded: skipped?.recorded === true,
    unread: skipReasons.slice(0, unreadReasons).reduce((s, r) => s + count(r), 0),
    leftOut: skipReasons.slice(unreadReasons).reduce((s, r) => s + count(r), 0),
    reasons,
  };
}

/** A piece of the summary sentence: plain text, a warning, or a link to the skipped items. */
export interface SentencePart {
  text: string;
  kind: "text" | "warning" | "link" | "warning-link";
}

export function summarySentence(overview: SpaceOverview, home: string | null): SentencePart[] {
  const parts: SentencePart[] = [];
  const text = (t: string, kind: SentencePart["kind"] = "text") => parts.push({ text: t, kind });
  const { used } = diskFigures(overview);
  const roots = overview.roots.map((r) => homeRelative(r, home)).join(", ");
  text(`Scanned ${formatBytes(overview.bytes)} in ${plural(overview.files, "file")} under ${roots}.`);
  if (used > overview.bytes) {
    text(
      ` ${formatBytes(used - overview.bytes)} of the used space is outside the scan (other folders, other users, the system, snapshots and excluded items).`,
    );
  } else {
    text(" Scanned size is larger than used space because cloned files and shared blocks are counted once per file.");
  }
  const skips = skipSummary(overview.skipped);
  const incomplete = overview.incomplete_dirs ?? 0;
  if (skips.recorded) {
    if (skips.unread > 0) {
      text(" ");
      text(`${plural(skips.unread, "item")} could not be read`, "warning-link");
      text(".");
    }
    if (skips.leftOut > 0) {
      text(" ");
      text(`${plural(skips.leftOut, "item")} excluded`, "link");
      text(".");
    }
  } else if (incomplete > 0) {
    text(" ");
    text(`${plural(incomplete, "folder")} could not be read in full. Scan again to see which.`, "warning");
  }
  const dataless = overview.dataless_files ?? 0;
  if (dataless > 0) {
    text(
      ` ${plural(dataless, "file")} (${formatBytes(overview.dataless_logical ?? 0)}) ${dataless === 1 ? "is" : "are"} in the cloud only.`,
    );
  }
  text(` Scanned ${formatDateTime(overview.generated_at)}. `);
  if ((overview.removed_count ?? 0) > 0) text(`${formatBytes(overview.removed_bytes ?? 0)} moved to the Trash since.`);
  return parts;
}

// ---- Section tabs ----

export type Section = "map" | "suggestions" | "breakdown" | "history";

export interface SectionTab {
  id: Section;
  label: string;
  badge: string;
  disabled: boolean;
}

export interface TabInputs {
  current: SpaceNode | null;
  suggestionsTotal: number | null;
  historyScans: number | null;
}

/** A folder that is neither the whole scan nor a scanned root gets named in badges. */
export function namedFolder(node: SpaceNode | null): string | null {
  return node && node.kind === "dir" && !node.root ? node.name : null;
}

export function sectionTabs({ current, suggestionsTotal, historyScans }: TabInputs): SectionTab[] {
  return [
    { id: "map", label: "Map", badge: namedFolder(current) ?? "", disabled: false },
    {
      id: "suggestions",
      label: "Suggestions",
      badge: suggestionsTotal ? formatBytes(suggestionsTotal) : "",
      disabled: !suggestionsTotal,
    },
    { id: "breakdown", label: "Breakdown", badge: "types · largest", disabled: false },
    {
      id: "history",
      label: "History",
      badge: historyScans !== null ? plural(historyScans, "scan") : "",
      disabled: historyScans === null,
    },
  ];
}

/** The section shown: Suggestions totalling nothing, or History missing after a load, fall back to Map. */
export function shownSection(chosen: Section, inputs: TabInputs, loadedOnce: boolean): Section {
  if (chosen === "suggestions" && !inputs.suggestionsTotal) return "map";
  if (chosen === "history" && loadedOnce && inputs.historyScans === null) return "map";
  return chosen;
}

/** The tab a key moves to from the current one, or null for a key the tabs do not take. */
export function tabForKey(tabs: readonly SectionTab[], current: Section, key: string): Section | null {
  const enabled = tabs.filter((t) => !t.disabled);
  if (enabled.length === 0) return null;
  if (key === "Home") return enabled[0].id;
  if (key === "End") return enabled[enabled.length - 1].id;
  if (key !== "ArrowLeft" && key !== "ArrowRight") return null;
  const step = key === "ArrowRight" ? 1 : -1;
  const at = tabs.findIndex((t) => t.id === current);
  for (let i = 1; i <= tabs.length; i++) {
    const t = tabs[(at + step * i + tabs.length * i) % tabs.length];
    if (!t.disabled) return t.id;
  }
  return null;
}

// ---- Where the buttons lead ----

/** A folder item's own path, a file's parent folder. */
export function itemFolder(item: SpaceNode): string {
  return item.kind === "file" ? parentPath(item.path) : item.path;
}

export const browserUrl = (item: SpaceNode) => `/browser?path=${encodeURIComponent(itemFolder(item))}`;
export const duplicatesUrl = (item: SpaceNode) => `/duplicates?path=${encodeURIComponent(itemFolder(item))}`;

/** A file not already on show in its own folder can be shown there. */
export function showInFolderOffered(item: SpaceNode, by: GroupBy, current: SpaceNode | null): boolean {
  if (item.kind !== "file") return false;
  return by !== "folder" || parentPath(item.path) !== (current?.path ?? null);
}

// ---- The "more" list ----

export const morePage = 100;

export function moreTitle(tile: MapEntry, view: SpaceChildren): string {
  const count = formatCount(tile.tile?.count ?? 0);
  if (tile.folder) return `${count} more in ${tile.folder.name}`;
  if (view.by === "folder") return view.node.kind === "all" ? `${count} more in the scan` : `${count} more in ${view.node.name}`;
  return `${count} more · ${groupLabel(tile.group)}`;
}

/** The space_children query for rows of a tile, `offset` rows past what the map shows. */
export function moreQuery(tile: MapEntry, view: SpaceChildren, offset: number, rows: number): Record<string, unknown> {
  const at = tile.shown + offset;
  if (tile.folder) return { node: tile.folder.id, by: "folder", limit: rows, depth: 1, offset: at };
  if (view.by === "folder") return { node: view.node.id, by: "folder", limit: rows, depth: 1, offset: at };
  return { node: view.node.id, by: view.by, per_group: rows, group: tile.group, offset: at };
}

/**
 * The AppendLoader's fetch for a tile: asks at most the rows the tile still stands for, and ends
 * the list at the rows then held when the answer comes short.
 */
export function moreFetch(
  tile: MapEntry,
  view: SpaceChildren,
  children: (query: Record<string, unknown>) => Promise<unknown>,
) {
  const count = tile.tile?.count ?? 0;
  return async (offset: number, limit: number) => {
    const rows = Math.max(0, Math.min(limit, count - offset));
    if (rows === 0) return { rows: [] as SpaceNode[], total: offset };
    const answer = (await children(moreQuery(tile, view, offset, rows))) as SpaceChildren;
    const key = view.by === "folder" || tile.folder ? "all" : tile.group;
    const items = answer?.groups?.find((g) => g.key === key)?.items ?? [];
    return { rows: items, total: items.length < rows ? offset + items.length : count };
  };
}

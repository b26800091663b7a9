// The Results page's rules that need no DOM: what counts as a running scan, the texts of the two
// cards, where their buttons lead and the history as the chart draws it.

import { formatBytes, formatCount, plural } from "$lib/format";
import { series } from "$lib/instrument";
import { homeRelative } from "$lib/pathUtils";
import { seriesRange } from "../space/traceChart";

/** A command's answer as a record, or null when it is anything but an object. */
export function record<T extends object>(answer: unknown): T | null {
  return answer !== null && typeof answer === "object" && !Array.isArray(answer) ? (answer as T) : null;
}

const count = (n: unknown) => (typeof n === "number" && Number.isFinite(n) ? n : 0);

const texts = (list: unknown): string[] =>
  Array.isArray(list) ? list.filter((r): r is string => typeof r === "string") : [];

export interface ProgressSnapshot {
  phase?: number;
  files_found?: number;
}

/** A scan runs from the moment it has a phase or has found a file. */
export function scanRuns(progress: ProgressSnapshot | null): boolean {
  return !!progress && (count(progress.phase) > 0 || count(progress.files_found) > 0);
}

export interface DuplicateSummary {
  generated_at?: number;
  space_savings?: number;
  duplicate_groups?: number;
  duplicate_files?: number;
  files_scanned?: number;
  bytes_scanned?: number;
  roots?: unknown;
  has_directories?: boolean;
  identical_sets?: number;
  reclaimable?: number;
}

export function rootsText(roots: unknown, home: string | null): string {
  return texts(roots)
    .map((r) => homeRelative(r, home))
    .join(", ");
}

/** The Duplicates page set up to scan the summary's folders again; plain without folders. */
export function rescanUrl(roots: unknown): string {
  const list = texts(roots);
  if (list.length === 0) return "/duplicates";
  return "/duplicates?" + list.map((r) => "path=" + encodeURIComponent(r)).join("&");
}

export function duplicateLines(summary: DuplicateSummary, home: string | null, removed: number) {
  const scanned =
    `${formatCount(count(summary.duplicate_files))} duplicate files among ${formatCount(count(summary.files_scanned))}` +
    ` scanned (${formatBytes(count(summary.bytes_scanned))}) in ${rootsText(summary.roots, home)}.`;
  const sets = count(summary.identical_sets);
  const reclaimable = count(summary.reclaimable);
  const folders =
    summary.has_directories === true && sets > 0
      ? `${plural(sets, "set")} of identical folders` +
        (reclaimable > 0 ? `, ${formatBytes(reclaimable)} reclaimable as whole folders` : "") +
        "."
      : null;
  const deleted = removed > 0 ? `${plural(removed, "file")} deleted since the scan. The figures above are from the scan.` : null;
  return { scanned, folders, deleted };
}

export interface SpaceSummary {
  generated_at?: number;
  volume?: { total?: number; free?: number; mount?: string | null } | null;
  bytes?: number;
  files?: number;
  roots?: unknown;
  removed_count?: number;
  removed_bytes?: number;
}

/** The scan line, and its muted part when items went to the Trash since. */
export function spaceLine(overview: SpaceSummary, home: string | null) {
  const mount = overview.volume?.mount || "this disk";
  const scanned =
    `${formatBytes(count(overview.bytes))} in ${plural(count(overview.files), "file")} under` +
    ` ${rootsText(overview.roots, home)}, on ${mount}. `;
  const removed =
    count(overview.removed_count) > 0 ? `${formatBytes(count(overview.removed_bytes))} moved to the Trash since.` : null;
  return { scanned, removed };
}

/** The suggestion kinds the card lists, in their order, with label and bar colour. */
export const suggestionKinds: readonly { key: string; label: string; colour: string }[] = [
  { key: "build_output", label: "Build output", colour: series.amber },
  { key: "caches", label: "Caches", colour: series.cyan },
  { key: "partial_downloads", label: "Unfinished downloads", colour: series.magenta },
  { key: "stale_large_files", label: "Large and untouched", colour: series.orange },
];

export interface SuggestionRow {
  key: string;
  label: string;
  colour: string;
  bytes: number;
  /** The bar's level against the largest kind. */
  share: number;
}

/** The suggested total and one row per known kind with something in it; other kinds are ignored. */
export function suggestionRows(answer: unknown): { total: number; rows: SuggestionRow[] } {
  const listed = record<{ kinds?: unknown }>(answer)?.kinds;
  const kinds = Array.isArray(listed)
    ? listed.map((k) => record<{ key?: unknown; count?: unknown; bytes?: unknown }>(k))
    : [];
  const known = suggestionKinds.flatMap((kind) => {
    const found = kinds.find((k) => k?.key === kind.key);
    return found ? [{ ...kind, count: count(found.count), bytes: count(found.bytes) }] : [];
  });
  const total = known.reduce((sum, k) => sum + k.bytes, 0);
  const largest = Math.max(1, ...known.map((k) => k.bytes));
  const rows = known
    .filter((k) => k.count > 0)
    .map(({ key, label, colour, bytes }) => ({ key, label, colour, bytes, share: bytes / largest }));
  return { total, rows };
}

export interface HistoryView {
  mount: string | null;
  times: number[];
  used: number[];
  range: [number, number];
  /** The time of the previous scan of the same folders, when known. */
  previous: number | null;
  growth: { path: string; delta: number }[];
}

/** The history as the card draws it, or null when it holds fewer than two scans. */
export function historyView(answer: unknown): HistoryView | null {
  const history = record<{ mount?: unknown; entries?: unknown; previous?: unknown; growth?: unknown }>(answer);
  if (!history || !Array.isArray(history.entries) || history.entries.length < 2) return null;
  const entries = history.entries.map((e) => record<{ generated_at?: unknown; used?: unknown }>(e) ?? {});
  const used = entries.map((e) => count(e.used));
  const growth = (Array.isArray(history.growth) ? history.growth : []).flatMap((g) => {
    const row = record<{ path?: unknown; delta?: unknown }>(g);
    return row && typeof row.path === "string" ? [{ path: row.path, delta: count(row.delta) }] : [];
  });
  return {
    mount: typeof history.mount === "string" && history.mount !== "" ? history.mount : null,
    times: entries.map((e) => count(e.generated_at)),
    used,
    range: seriesRange(used),
    previous: typeof history.previous === "number" ? history.previous : null,
    growth,
  };
}

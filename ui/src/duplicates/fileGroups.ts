// The files view's model without a DOM: group rows as the view reads them, the keep spec, what
// is selected, and the texts of its list, footer and deletion toasts.

import { formatBytes, formatCount } from "$lib/format";
import { homeRelative } from "$lib/pathUtils";
import type { UiSettings } from "$lib/settingsStores";
import type { ReviewNote } from "./review";
import type { HandTick } from "./scanStores";

export type GroupSort = "savings" | "size" | "count";

export interface GroupFilters {
  text: string;
  min_bytes: number;
  under: string | null;
  name: string | null;
  ext: string | null;
  [member: string]: unknown;
}

export interface GroupRow {
  hash: string;
  files: string[];
  count: number;
  keeper: string;
  locked: boolean[];
  clones: number[];
  mtimes: number[];
  size: number;
  savings: number;
  bulk: boolean;
  targets: boolean[];
}

export interface BulkSelection {
  filters: GroupFilters;
  excluded: ReadonlySet<string>;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const list = (v: unknown) => (Array.isArray(v) ? v : []);

/** A row of `get_groups` with every per-file list as long as "files" (a missing entry is 0 or false). */
export function readGroup(raw: unknown): GroupRow {
  const g = (raw !== null && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const files = list(g.files).map(String);
  const perFile = <T>(v: unknown, read: (x: unknown) => T) => files.map((_, i) => read(list(v)[i]));
  return {
    hash: String(g.hash ?? ""),
    files,
    count: typeof g.count === "number" ? g.count : files.length,
    keeper: typeof g.keeper === "string" ? g.keeper : (files[0] ?? ""),
    locked: perFile(g.locked, (x) => x === true),
    clones: perFile(g.clones, num),
    mtimes: perFile(g.mtimes, num),
    size: num(g.size),
    savings: num(g.savings),
    bulk: g.bulk === true,
    targets: perFile(g.targets, (x) => x === true),
  };
}

export function keepSpec(
  settings: Pick<UiSettings, "keepPrefer" | "keepAvoid" | "keepFallback" | "keepByType">,
  pins: ReadonlyMap<string, string>,
  deleteOnly: readonly string[],
) {
  return {
    prefer_under: settings.keepPrefer,
    avoid_under: settings.keepAvoid ?? [],
    fallback: settings.keepFallback,
    by_type: settings.keepByType,
    pins: [...pins].map(([hash, path]) => ({ hash, path })),
    delete_only_under: [...deleteOnly],
  };
}

/** The copies the keep rules would delete: targets that are neither locked nor the keeper. */
export function candidates(g: GroupRow): number[] {
  return g.files.flatMap((f, i) => (g.targets[i] && !g.locked[i] && f !== g.keeper ? [i] : []));
}

export function isBulkTarget(g: GroupRow, i: number, bulk: BulkSelection | null): boolean {
  return bulk !== null && g.bulk && g.targets[i];
}

export function isSelected(g: GroupRow, i: number, hand: ReadonlySet<string>, bulk: BulkSelection | null): boolean {
  const f = g.files[i];
  if (g.locked[i] || f === g.keeper) return false;
  return hand.has(f) || (isBulkTarget(g, i, bulk) && !bulk!.excluded.has(f));
}

/**
 * The hand ticks without those whose copy the rows show as the kept one or as protected (a pin,
 * a keep rule or a protected folder changed since the tick); null when every tick stays.
 */
export function withoutKept(
  ticks: ReadonlyMap<string, HandTick>,
  rows: readonly GroupRow[],
): Map<string, HandTick> | null {
  let next: Map<string, HandTick> | null = null;
  for (const g of rows) {
    g.files.forEach((f, i) => {
      if ((f === g.keeper || g.locked[i]) && ticks.has(f)) (next ??= new Map(ticks)).delete(f);
    });
  }
  return next;
}

export type TickState = "none" | "some" | "all";

export function tickState(g: GroupRow, hand: ReadonlySet<string>, bulk: BulkSelection | null): TickState {
  const c = candidates(g);
  const ticked = c.filter((i) => isSelected(g, i, hand, bulk)).length;
  return ticked === 0 ? "none" : ticked === c.length ? "all" : "some";
}

export const sortChoices: readonly { value: GroupSort; label: string; words: string; header: string }[] = [
  { value: "savings", label: "Reclaim", words: "space to reclaim", header: "RECLAIM" },
  { value: "size", label: "Size", words: "file size", header: "SIZE" },
  { value: "count", label: "Copies", words: "copies", header: "COPIES" },
];

export const smallestChoices: readonly { value: number; label: string }[] = [
  { value: 0, label: "Any size" },
  { value: 1048576, label: "1 MB or more" },
  { value: 10485760, label: "10 MB or more" },
  { value: 104857600, label: "100 MB or more" },
  { value: 1073741824, label: "1 GB or more" },
];

export function description(sort: GroupSort, f: GroupFilters, home: string | null): string {
  const parts = [`sorted by ${sortChoices.find((c) => c.value === sort)?.words ?? "space to reclaim"}`];
  if (f.under) parts.push(`in ${homeRelative(f.under, home)}`);
  if (f.name) parts.push(`named ${f.name}`);
  if (f.ext !== null && f.ext !== undefined) parts.push(f.ext === "" ? "no extension" : f.ext);
  if (f.text.trim() !== "") parts.push(`path contains “${f.text.trim()}”`);
  if (f.min_bytes > 0) {
    parts.push(smallestChoices.find((c) => c.value === f.min_bytes)?.label ?? `${formatBytes(f.min_bytes)} or more`);
  }
  return parts.join(" · ");
}

export function position(total: number, first: number, last: number): string {
  return total === 0 ? "none" : `${formatCount(first)}–${formatCount(last)} of ${formatCount(total)}`;
}

export interface DeleteReport {
  deleted: number;
  freed_bytes: number;
  skipped_changed: number;
  failed_count: number;
  failed: [string, string][];
  cancelled: boolean;
  needs_rescan: boolean;
}

export function readReport(raw: unknown): DeleteReport {
  const r = (raw !== null && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  return {
    deleted: num(r.deleted),
    freed_bytes: num(r.freed_bytes),
    skipped_changed: num(r.skipped_changed),
    failed_count: num(r.failed_count),
    failed: list(r.failed)
      .filter((p): p is unknown[] => Array.isArray(p))
      .map((p) => [String(p[0] ?? ""), String(p[1] ?? "")]),
    cancelled: r.cancelled === true,
    needs_rescan: r.needs_rescan === true,
  };
}

/** The success toast, and the error toast when some files could not be removed. */
export function deletionToasts(r: DeleteReport, permanent: boolean): { success: string; error: string | null } {
  const files = formatCount(r.deleted, "file");
  const freed = formatBytes(r.freed_bytes);
  const parts = [permanent ? `Deleted ${files}, freeing ${freed}.` : `Moved ${files} to the Trash, freeing ${freed}.`];
  if (r.cancelled) parts.push("Stopped before the end.");
  if (r.skipped_changed > 0) {
    parts.push(`Skipped ${formatCount(r.skipped_changed)}: changed since the scan, or no copy would have been left.`);
  }
  let error: string | null = null;
  if (r.failed_count > 0) {
    const failed = formatCount(r.failed_count, "file");
    error = `Could not ${permanent ? `delete ${failed}` : `move ${failed} to the Trash`}.`;
    if (r.failed.length > 0) error += ` ${r.failed[0][0]}: ${r.failed[0][1]}`;
  }
  return { success: parts.join(" "), error };
}

export interface Plan {
  files: number;
  bytes: number;
  groups: number;
  locked: number;
  untouched: number;
  from: { base: string | null; facets: { key: string; count: number; bytes: number }[]; total: number };
}

export function readPlan(raw: unknown): Plan {
  const p = (raw !== null && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const from = (p.from !== null && typeof p.from === "object" ? p.from : {}) as Record<string, unknown>;
  return {
    files: num(p.files),
    bytes: num(p.bytes),
    groups: num(p.groups),
    locked: num(p.locked),
    untouched: num(p.untouched),
    from: {
      base: typeof from.base === "string" ? from.base : null,
      facets: list(from.facets).map((f) => {
        const o = (f ?? {}) as Record<string, unknown>;
        return { key: String(o.key ?? ""), count: num(o.count), bytes: num(o.bytes) };
      }),
      total: num(from.total),
    },
  };
}

/** The review dialog's notes, in order: the rule's groups, its protected copies, its untouched groups, the hand ticks. */
export function reviewNotes(plan: Plan | null, bulk: boolean, handCount: number): ReviewNote[] {
  const notes: ReviewNote[] = [];
  if (bulk && plan) {
    notes.push({
      text: `Copies are deleted from ${formatCount(plan.groups, "group")}. The copy marked KEEP in each group is kept.`,
    });
    if (plan.locked > 0) {
      notes.push({
        text: `${formatCount(plan.locked, "protected copy", "protected copies")} are kept regardless.`,
        tone: "warning",
      });
    }
    if (plan.untouched > 0) {
      notes.push({
        text: `${formatCount(plan.untouched, "matching group")} have no copies to delete under the keep rules.`,
        tone: "muted",
      });
    }
  }
  if (handCount > 0) notes.push({ text: `Plus ${formatCount(handCount, "copy", "copies")} ticked by hand.` });
  return notes;
}

// What the Duplicates page hands to each of its results views, and the texts of the findings bar.

import { formatCount, formatDateTime } from "$lib/format";
import { homeRelative } from "$lib/pathUtils";
import type { ScanSummary } from "./scanStores";

export type FindingsView = "folders" | "files";

/** The findings bar's inputs; each view renders the bar with its own controls in the middle. */
export interface FindingsBarSettings {
  view: FindingsView;
  restored: boolean;
  removedCount: number;
  /** The removal journal gave up: the results can no longer be corrected, only rescanned. */
  needsRescan?: boolean;
  onview: (view: FindingsView) => void;
  onrescan: () => void;
  onnewscan: () => void;
}

/** Said wherever results are shown that too many removals have left uncorrectable. */
export const staleResultsText = "Too much changed to correct these results. Rescan to see the current state.";

export interface ResultsViewProps {
  summary: ScanSummary;
  home: string | null;
  bar: FindingsBarSettings;
  /** Raised after every deletion; the view reloads its lists and facets when it changes. */
  version: number;
  /** Called by the view after a deletion that removed something, with its "needs_rescan". */
  afterDelete: (needsRescan: boolean) => void;
}

const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function folderFindings(summary: ScanSummary): number {
  return n(summary.identical_sets) + n(summary.overlaps);
}

/** The view a new result opens on. */
export function chooseView(summary: ScanSummary): FindingsView {
  return summary.has_directories === true && folderFindings(summary) > 0 ? "folders" : "files";
}

/** The summary line: the roots, when the results were made, and what was deleted since. */
export function summaryLine(
  summary: ScanSummary,
  home: string | null,
  restored: boolean,
  removedCount: number,
): string {
  const roots = Array.isArray(summary.roots) ? summary.roots : [];
  const when = `${restored ? "results from" : "scanned"} ${formatDateTime(n(summary.generated_at))}`;
  const deleted = removedCount > 0 ? ` · ${formatCount(removedCount)} deleted since` : "";
  return `${roots.map((r) => homeRelative(String(r), home)).join(", ")} · ${when}${deleted}`;
}

// Opening the Results page: what the last duplicate scan and the last disk-space scan left, asked
// of the native side without starting anything. Every call that fails, or answers anything but an
// object, counts as nothing to show, so the page never has an error to tell.

import {
  invoke,
  removedStatus,
  restoreLastScan,
  restoreLastSpaceScan,
  scanProgress,
  spaceHistory,
  spaceScanProgress,
  spaceSuggest,
} from "$lib/api";
import { record, scanRuns, type DuplicateSummary, type ProgressSnapshot, type SpaceSummary } from "./resultsRules";

export interface ResultsData {
  home: string | null;
  duplicateScanRuns: boolean;
  spaceScanRuns: boolean;
  summary: DuplicateSummary | null;
  /** Files deleted since the duplicate scan. */
  removed: number;
  /** Too much was removed since the duplicate scan for its results to be corrected. */
  needsRescan: boolean;
  overview: SpaceSummary | null;
  suggestions: unknown;
  history: unknown;
}

const ask = <T extends object>(call: () => Promise<unknown>): Promise<T | null> =>
  call().then(
    (answer) => record<T>(answer),
    () => null,
  );

async function duplicates(data: ResultsData) {
  data.summary = await ask<DuplicateSummary>(restoreLastScan);
  if (!data.summary) return;
  const status = await ask<{ count?: unknown; needs_rescan?: unknown }>(removedStatus);
  data.removed = typeof status?.count === "number" ? status.count : 0;
  data.needsRescan = status?.needs_rescan === true;
}

async function space(data: ResultsData, attach: (generatedAt: number | undefined) => void) {
  data.overview = await ask<SpaceSummary>(restoreLastSpaceScan);
  if (!data.overview) return;
  attach(data.overview.generated_at);
  [data.suggestions, data.history] = await Promise.all([
    ask(() => spaceSuggest({ limit: 1 })),
    ask(spaceHistory),
  ]);
}

/**
 * Reads the saved results. A scan that runs keeps its kind of results closed, since they are about
 * to be replaced. `attach` hands the disk-space results' generation to the cleanup tray.
 */
export async function loadResults(attach: (generatedAt: number | undefined) => void): Promise<ResultsData> {
  const home = await invoke("get_home_dir").catch(() => null);
  const [duplicateProgress, spaceProgress] = await Promise.all([
    ask<ProgressSnapshot>(scanProgress),
    ask<ProgressSnapshot>(spaceScanProgress),
  ]);
  const data: ResultsData = {
    home: typeof home === "string" && home !== "" ? home : null,
    duplicateScanRuns: scanRuns(duplicateProgress),
    spaceScanRuns: scanRuns(spaceProgress),
    summary: null,
    removed: 0,
    needsRescan: false,
    overview: null,
    suggestions: null,
    history: null,
  };
  await Promise.all([
    data.duplicateScanRuns ? null : duplicates(data),
    data.spaceScanRuns ? null : space(data, attach),
  ]);
  return data;
}

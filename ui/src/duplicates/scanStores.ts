// The duplicate-scan state and the compare state, kept for the whole run of the interface so that
// a scan or comparison survives leaving its page. The runs themselves live here too: a scan whose
// page was left still lands its outcome in the state.

import { compareFolders, startScan, type ScanOptions } from "$lib/api";
import { failureText, formatCount } from "$lib/format";
import { observable, withFields } from "$lib/observable";
import { loadSharedSettings, toastStore } from "$lib/settingsStores";

export type RunStatus = "idle" | "scanning" | "complete" | "error";

/** The store summary of the open duplicate results, as the engine answers it. */
export interface ScanSummary {
  roots?: string[];
  generated_at?: number;
  duplicate_groups?: number;
  duplicate_files?: number;
  bytes_scanned?: number;
  space_savings?: number;
  has_directories?: boolean;
  identical_sets?: number;
  overlaps?: number;
  redundant_pairs?: number;
  reclaimable?: number;
  dirs_analyzed?: number;
  dirs_incomplete?: number;
  failed_paths?: number;
  dataless_skipped?: number;
  dataless_bytes?: number;
  [member: string]: unknown;
}

interface DuplicateScanState {
  status: RunStatus;
  result: ScanSummary | null;
  error: string | null;
  /** Whether the result was reopened rather than produced by a scan of this run. */
  restored: boolean;
  /** Paths ticked by hand in the files view; every new result empties it. */
  selected: ReadonlySet<string>;
  /** Each hand-ticked path's group and file size, kept with the selection for the byte total. */
  ticks: ReadonlyMap<string, HandTick>;
}

export interface HandTick {
  hash: string;
  size: number;
}

const initialScan = (): DuplicateScanState => ({
  status: "idle",
  result: null,
  error: null,
  restored: false,
  ...noTicks(),
});

const noTicks = () => ({ selected: new Set<string>(), ticks: new Map<string, HandTick>() });

const scanState = observable<DuplicateScanState>(initialScan());
const patchScan = (p: Partial<DuplicateScanState>) => scanState.set({ ...scanState.value, ...p });

export type ScanOutcome = "completed" | "cancelled" | "failed";

let running: Promise<ScanOutcome> | null = null;

const toasts = toastStore();

function asObject(v: unknown): Record<string, unknown> | null {
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

/** A rejection's text, or `fallback` when it carries none. */
export function failureOr(e: unknown, fallback: string): string {
  return (e == null ? "" : failureText(e)) || fallback;
}

const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

async function runScan(options: ScanOptions | (() => ScanOptions)): Promise<ScanOutcome> {
  try {
    // Another window may have changed the never-scan rules since this one read them.
    await loadSharedSettings();
    const answer = asObject(await startScan(typeof options === "function" ? options() : options));
    if (answer?.status === "cancelled") {
      scanState.set(initialScan());
      toasts.info("Scan cancelled.");
      return "cancelled";
    }
    const overview = asObject(answer?.overview);
    if (answer?.status !== "completed" || !overview) throw "Could not complete the scan.";
    patchScan({ status: "complete", result: overview, error: null, restored: false, ...noTicks() });
    const failed = count(overview.failed_paths);
    if (failed > 0) {
      toasts.warning(
        `${formatCount(failed)} of the selected folders could not be read and ${failed === 1 ? "was" : "were"} skipped.`,
      );
    }
    return "completed";
  } catch (e) {
    const message = failureOr(e, "Could not complete the scan.");
    patchScan({ status: "error", error: message });
    toasts.error(message);
    return "failed";
  }
}

export const duplicateScan = withFields(scanState, ["status", "result", "error", "restored", "selected", "ticks"], {
  /**
   * Starts a scan: status "scanning" with the error and the hand selection cleared. The answer
   * lands in the state whether or not the page that started it is still shown. Options given as
   * a function are made once the shared settings are read.
   */
  start(options: ScanOptions | (() => ScanOptions)): Promise<ScanOutcome> {
    patchScan({ status: "scanning", error: null, restored: false, ...noTicks() });
    const run = runScan(options);
    running = run;
    void run.finally(() => {
      if (running === run) running = null;
    });
    return run;
  },
  /** The outcome of the scan that runs now, or null when none does. */
  get running(): Promise<ScanOutcome> | null {
    return running;
  },
  /** Shows reopened results. */
  restore(summary: ScanSummary): void {
    patchScan({ status: "complete", result: summary, error: null, restored: true, ...noTicks() });
  },
  setSelected(ticks: ReadonlyMap<string, HandTick>): void {
    patchScan({ selected: new Set(ticks.keys()), ticks });
  },
  reset(): void {
    scanState.set(initialScan());
  },
});

export type DuplicateScanStore = typeof duplicateScan;

// --- folder comparison ----------------------------------------------------------------------

export interface CompareSummary {
  identical_count: number;
  only_in_a_count: number;
  only_in_b_count: number;
  modified_count: number;
}

export interface CompareReport {
  folder_a: string;
  folder_b: string;
  is_identical: boolean;
  summary: CompareSummary;
  only_in_a: string[];
  only_in_b: string[];
  modified: string[];
}

interface CompareState {
  status: RunStatus;
  result: CompareReport | null;
  error: string | null;
}

const initialCompare = (): CompareState => ({ status: "idle", result: null, error: null });
const compareState = observable<CompareState>(initialCompare());

const texts = (v: unknown) => (Array.isArray(v) ? v.filter((p): p is string => typeof p === "string") : []);

/** A report as the page reads it: missing lists are empty and missing counts 0. */
export function compareReport(data: Record<string, unknown>, folderA: string, folderB: string): CompareReport {
  const s = asObject(data.summary) ?? {};
  return {
    folder_a: typeof data.folder_a === "string" ? data.folder_a : folderA,
    folder_b: typeof data.folder_b === "string" ? data.folder_b : folderB,
    is_identical: data.is_identical === true,
    summary: {
      identical_count: count(s.identical_count),
      only_in_a_count: count(s.only_in_a_count),
      only_in_b_count: count(s.only_in_b_count),
      modified_count: count(s.modified_count),
    },
    only_in_a: texts(data.only_in_a),
    only_in_b: texts(data.only_in_b),
    modified: texts(data.modified),
  };
}

const compareFailed = "Could not compare the folders.";

// Only the newest comparison may store its outcome; Start Over drops the one in flight.
let comparison = 0;

export const folderCompare = withFields(compareState, ["status", "result", "error"], {
  async compare(folderA: string, folderB: string, includeHidden: boolean): Promise<void> {
    const mine = ++comparison;
    compareState.set({ ...compareState.value, status: "scanning", error: null });
    let report: CompareReport | null = null;
    let error = compareFailed;
    try {
      const answer = asObject(await compareFolders(folderA, folderB, includeHidden));
      const data = answer?.success === true ? asObject(answer.data) : null;
      if (data) report = compareReport(data, folderA, folderB);
      else if (typeof answer?.error === "string" && answer.error !== "") error = answer.error;
    } catch (e) {
      error = failureOr(e, compareFailed);
    }
    if (mine !== comparison) return;
    if (report) {
      compareState.set({ status: "complete", result: report, error: null });
      if (report.is_identical) toasts.success("The folders are identical.");
      else toasts.info("The folders differ.");
    } else {
      compareState.set({ status: "error", result: null, error });
      toasts.error(error);
    }
  },
  reset(): void {
    comparison++;
    compareState.set(initialCompare());
  },
});

export type FolderCompareStore = typeof folderCompare;

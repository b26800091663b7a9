// What the progress card makes of one progress snapshot. Each value follows the last snapshot
// alone: the phases do not always arrive in order, so nothing is inferred from the sequence.

import type { StallProgress } from "$lib/pagedList";

export interface ProgressSnapshot extends StallProgress {
  phase?: number;
  files_found?: number;
  done?: number;
  total?: number;
  bytes_done?: number;
  bytes_total?: number;
  stalled_ms?: number;
  current_path?: string | null;
}

const phaseLabels = [
  "Starting…",
  "Finding files",
  "Grouping by size",
  "Comparing file beginnings",
  "Comparing full contents",
  "Analysing folders",
  "Saving results",
  "Done",
];

const quickHash = 3;
const fullHash = 4;

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// No snapshot yet counts as phase 0.
const phaseOf = (p: ProgressSnapshot | null | undefined) => (p ? num(p.phase) : 0);

export function phaseLabel(p: ProgressSnapshot | null | undefined): string {
  return phaseLabels[phaseOf(p)] ?? "Working…";
}

/** The hashing phases' percent, from the bytes when they are known, else the files; else null. */
export function progressPercent(p: ProgressSnapshot | null | undefined): number | null {
  const phase = phaseOf(p);
  if (!p || (phase !== quickHash && phase !== fullHash)) return null;
  let percent: number;
  if (num(p.bytes_total) > 0) percent = Math.floor((num(p.bytes_done) * 100) / num(p.bytes_total));
  else if (num(p.total) > 0) percent = Math.round((num(p.done) * 100) / num(p.total));
  else return null;
  return Math.min(100, percent);
}

const fixedFractions: Record<number, number> = { 0: 0.03, 1: 0.15, 2: 0.25, 5: 0.96, 6: 0.98, 7: 1 };

/** How much of the whole scan the meter shows, from 0 to 1. */
export function progressFraction(p: ProgressSnapshot | null | undefined): number {
  const phase = phaseOf(p);
  const share = (progressPercent(p) ?? 0) / 100;
  if (phase === quickHash) return 0.3 + 0.3 * share;
  if (phase === fullHash) return 0.6 + 0.35 * share;
  return fixedFractions[phase] ?? 0.1;
}

// The History section's figures: the two charts' series and how a change in size is written.

import { formatBytes } from "$lib/format";
import { series } from "$lib/instrument";
import { seriesRange, type TraceSeries } from "./traceChart";

export interface HistoryEntry {
  generated_at: number;
  used: number;
  bytes: number;
  same_roots: boolean;
}

export interface HistoryChange {
  path: string;
  id?: number | null;
  delta: number;
  before?: number | null;
  now?: number;
}

export interface SpaceHistory {
  mount?: string | null;
  entries: HistoryEntry[];
  previous?: number | null;
  growth?: HistoryChange[];
  shrink?: HistoryChange[];
}

const traced = (name: string, colour: string, values: number[]): TraceSeries => ({
  name,
  colour,
  values,
  range: seriesRange(values),
});

/** The disk chart over every scan, and the folders chart over scans of the same folders when there are two. */
export function historySeries(history: SpaceHistory): { disk: TraceSeries; folders: TraceSeries | null } {
  const same = history.entries.filter((e) => e.same_roots);
  return {
    disk: traced("Disk used", series.orange, history.entries.map((e) => e.used)),
    folders: same.length >= 2 ? traced("These folders", series.green, same.map((e) => e.bytes)) : null,
  };
}

/** "+1.00 KB" or, with a true minus sign, "−1.00 KB". */
export function changeText(delta: number): string {
  return delta < 0 ? `\u2212${formatBytes(-delta)}` : `+${formatBytes(delta)}`;
}

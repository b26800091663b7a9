import { describe, expect, it } from "vitest";
import { phaseLabel, progressFraction, progressPercent, type ProgressSnapshot } from "./scanProgress";

describe("progress card values", () => {
  it.each<[string, ProgressSnapshot | null, number | null, number]>([
    ["no snapshot", null, null, 0.03],
    ["starting", { phase: 0 }, null, 0.03],
    ["walking", { phase: 1, files_found: 900 }, null, 0.15],
    ["size grouping", { phase: 2, total: 8, done: 3 }, null, 0.25],
    ["quick hash by files", { phase: 3, bytes_total: 0, total: 8, done: 3 }, 38, 0.3 + 0.3 * 0.38],
    ["quick hash by bytes first", { phase: 3, bytes_total: 1000, bytes_done: 999, total: 8, done: 1 }, 99, 0.3 + 0.3 * 0.99],
    ["quick hash with nothing counted", { phase: 3 }, null, 0.3],
    ["full hash, bytes above the total", { phase: 4, bytes_total: 10, bytes_done: 25 }, 100, 0.95],
    ["full hash, files above the total", { phase: 4, total: 4, done: 9 }, 100, 0.95],
    ["folder analysis", { phase: 5, total: 4, done: 2 }, null, 0.96],
    ["saving", { phase: 6 }, null, 0.98],
    ["done", { phase: 7 }, null, 1],
    ["unknown phase", { phase: 9, total: 10, done: 1 }, null, 0.1],
  ])("%s", (_, snapshot, percent, fraction) => {
    expect(progressPercent(snapshot)).toBe(percent);
    expect(progressFraction(snapshot)).toBeCloseTo(fraction, 10);
  });

  it("names every phase, and any other value as working", () => {
    const labels = [0, 1, 2, 3, 4, 5, 6, 7, 8, -1].map((phase) => phaseLabel({ phase }));
    expect(labels).toEqual([
      "Starting…",
      "Finding files",
      "Grouping by size",
      "Comparing file beginnings",
      "Comparing full contents",
      "Analysing folders",
      "Saving results",
      "Done",
      "Working…",
      "Working…",
    ]);
    expect(phaseLabel(null)).toBe("Starting…");
  });
});

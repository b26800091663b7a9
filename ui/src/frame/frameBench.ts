// The frame-time meter: scrolls the largest scroll area of the main area for a fixed time and
// reports how evenly the frames came, to compare the window styles' cost.

export const benchMs = 4000;
export const benchMaxPx = 8000;

export interface BenchResult {
  label: string;
  frames: number;
  avg: number;
  median: number;
  p95: number;
  max: number;
  slow: number;
  distance: number;
}

/** The element under `main` (itself included) with the most to scroll vertically, if any. */
export function findScrollArea(main: Element): Element | null {
  let best: Element | null = null;
  let most = 0;
  for (const el of [main, ...main.querySelectorAll("*")]) {
    const range = el.scrollHeight - el.clientHeight;
    if (range <= most) continue;
    const overflow = getComputedStyle(el).overflowY;
    if (overflow === "auto" || overflow === "scroll") {
      best = el;
      most = range;
    }
  }
  return best;
}

/** "glass · ambient · lens", from what the root element says about the window style. */
export function benchLabel(root: Element): string {
  const style = root.getAttribute("data-window") ?? "";
  const parts = [style];
  if (style === "glass") parts.push(root.getAttribute("data-glass-backdrop") ?? "");
  if (root.hasAttribute("data-lens")) parts.push("lens");
  return parts.join(" · ");
}

export function summarise(label: string, intervals: readonly number[], distance: number): BenchResult {
  const s = [...intervals].sort((a, b) => a - b);
  const n = s.length;
  const median = n ? s[Math.floor(n / 2)] : 0;
  return {
    label,
    frames: n,
    avg: s.reduce((a, b) => a + b, 0) / Math.max(1, n),
    median,
    p95: n ? s[Math.floor(n * 0.95)] : 0,
    max: n ? s[n - 1] : 0,
    slow: s.filter((t) => t > 1.5 * median).length,
    distance,
  };
}

/** The result box's lines after the label. */
export function benchLines(r: BenchResult): string[] {
  const fps = r.avg > 0 ? Math.round(1000 / r.avg) : 0;
  return [
    `${r.frames} frames over ${r.distance} px · ${fps} fps`,
    `avg ${r.avg.toFixed(1)} ms · p95 ${r.p95.toFixed(1)} ms · max ${r.max.toFixed(1)} ms`,
    `${r.slow} frames over 1.5× the median`,
  ];
}

/**
 * Scrolls `area` from the top by up to 8000 px over 4 s, one step per animation frame, and
 * resolves to the intervals between frames. The scroll position is left where it ends.
 */
export function runBench(
  area: Element,
  frame: (cb: (t: number) => void) => void = requestAnimationFrame,
): Promise<{ intervals: number[]; distance: number }> {
  const distance = Math.min(area.scrollHeight - area.clientHeight, benchMaxPx);
  area.scrollTop = 0;
  const intervals: number[] = [];
  let start = -1;
  let previous = 0;
  return new Promise((resolve) => {
    const step = (t: number) => {
      if (start < 0) start = t;
      else intervals.push(t - previous);
      previous = t;
      const progress = Math.min(1, (t - start) / benchMs);
      area.scrollTop = distance * progress;
      if (progress < 1) frame(step);
      else resolve({ intervals, distance });
    };
    frame(step);
  });
}

// The geometry of `TraceChart`: where a series' points fall in the chart's box and the smooth line
// through them, and the value range the history charts give their series.

export interface TraceSeries {
  name: string;
  colour: string;
  values: readonly number[];
  /** The values drawn at the bottom and the top of the box. */
  range: readonly [number, number];
}

export interface Point {
  x: number;
  y: number;
}

/**
 * A range with some air around the values: a quarter of their spread on each side, or 2 % of the
 * largest when they are all equal, or 1 when they are all 0; never below 0.
 */
export function seriesRange(values: readonly number[]): [number, number] {
  if (values.length === 0) return [0, 1];
  const low = Math.min(...values);
  const high = Math.max(...values);
  const pad = (high - low) * 0.25 || high * 0.02 || 1;
  return [Math.max(0, low - pad), high + pad];
}

/**
 * The points of a series in a w × h box, the newest at the right edge: spaced as if `capacity`
 * values were shown (so a short history grows in from the right), values clamped to the range.
 */
export function tracePoints(
  values: readonly number[],
  range: readonly [number, number],
  w: number,
  h: number,
  capacity?: number,
): Point[] {
  const n = values.length;
  const slots = Math.max(n, capacity ?? n);
  const spacing = slots > 1 ? w / (slots - 1) : 0;
  const [low, high] = range;
  const span = Math.max(high - low, Number.EPSILON);
  const first = w - (n - 1) * spacing;
  return values.map((v, i) => {
    const clamped = Math.min(high, Math.max(low, v));
    return { x: n === 1 ? w : first + i * spacing, y: h - ((clamped - low) / span) * h };
  });
}

const round = (v: number) => `${Math.round(v * 100) / 100 + 0}`;
const at = (p: Point) => `${round(p.x)} ${round(p.y)}`;

/** A Catmull-Rom spline through the points, as cubic Bézier segments of an SVG path. */
export function tracePath(points: readonly Point[]): string {
  if (points.length === 0) return "";
  if (points.length < 3) return points.map((p, i) => `${i === 0 ? "M" : "L"}${at(p)}`).join(" ");
  const parts = [`M${at(points[0])}`];
  for (let i = 0; i + 1 < points.length; i++) {
    const p0 = points[Math.max(0, i - 1)];
    const p1 = points[i];
    const p2 = points[i + 1];
    const p3 = points[Math.min(points.length - 1, i + 2)];
    const c1 = { x: p1.x + (p2.x - p0.x) / 6, y: p1.y + (p2.y - p0.y) / 6 };
    const c2 = { x: p2.x - (p3.x - p1.x) / 6, y: p2.y - (p3.y - p1.y) / 6 };
    parts.push(`C${at(c1)} ${at(c2)} ${at(p2)}`);
  }
  return parts.join(" ");
}

/** The chart's accessible value: the text given, else each series' name and last value. */
export function traceValueText(series: readonly TraceSeries[], valueText?: string): string {
  if (valueText !== undefined) return valueText;
  return series
    .filter((s) => s.values.length > 0)
    .map((s) => `${s.name} ${s.values[s.values.length - 1]}`)
    .join(", ");
}

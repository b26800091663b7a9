// Which segments of a SegmentMeter are lit, and in which colours.

import { rampColour } from "./instrument";

export interface MeterInput {
  value: number;
  peak?: number | null;
  segments?: number;
  fill?: string;
}

export interface MeterSegment {
  on: boolean;
  colour: string;
}

export interface MeterModel {
  /** The level after clamping; anything that is not a finite number counts as 0. */
  level: number;
  segments: MeterSegment[];
}

export function meterModel({ value, peak = null, segments = 24, fill = "ramp" }: MeterInput): MeterModel {
  const n = Math.max(1, Math.round(segments) || 1);
  const level = Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
  const lit = Math.round(level * n);
  const peakIndex =
    peak === null || peak === undefined ? -1 : Math.min(n - 1, Math.max(0, Math.round(peak * n) - 1));
  return {
    level,
    segments: Array.from({ length: n }, (_, i) => ({
      on: i < lit || i === peakIndex,
      colour: fill === "ramp" ? rampColour(n === 1 ? 1 : i / (n - 1)) : fill,
    })),
  };
}

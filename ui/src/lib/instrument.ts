// The design values every page and widget draws with. The global style sheet repeats the ones
// pages need as --inst-* and --type-* custom properties.

export const series = {
  green: "#4de659",
  orange: "#ff942e",
  red: "#ff3d33",
  magenta: "#e040fb",
  cyan: "#38d6f5",
  amber: "#ffc233",
} as const;

/** One colour per file type of the disk-space analysis. */
export const types = {
  media: "#e040fb",
  documents: "#4d8ef5",
  code: "#4de659",
  archives: "#ffc233",
  applications: "#38d6f5",
  system: "#9aa3b5",
  other: "#b08a5a",
} as const;

export interface RampStop {
  at: number;
  colour: string;
}

export interface GlassBlob {
  x: number;
  y: number;
  r: number;
  /** A hex colour, or "accent" for the live accent colour. */
  colour: string;
  alpha: number;
}

export const instrument = {
  ramp: [
    { at: 0, colour: "#4de659" },
    { at: 0.55, colour: "#fae640" },
    { at: 0.78, colour: "#ff942e" },
    { at: 1, colour: "#ff3d33" },
  ] as readonly RampStop[],
  series,
  types,
  surface: {
    backdrop: "#0a0f24",
    panel: "#10162b",
    lcd: "#050608",
    grid: "#ffffff0f",
    card_border_alpha: 0.45,
    card_wash_alpha: 0.06,
  },
  segment: { unlit_alpha: 0.14, gap_px: 2, glow_alpha: 0.55, glow_blur_px: 6 },
  glow: [
    { alpha: 0.9, radius: 1.5 },
    { alpha: 0.6, radius: 6 },
    { alpha: 0.35, radius: 16 },
  ],
  readout: { ghost_alpha: 0.12, ghost_char: "8", border_alpha: 0.25 },
  glass: {
    surface: {
      tint: "#fff",
      tint_alpha: 0.105,
      page_alpha: 0.18,
      blur: 12.5,
      saturate: 1.17,
      brightness: 0.514,
      radius: 18,
      rim_alpha: 0.06,
      rim_top_alpha: 0.07,
      inner_highlight_alpha: 0.04,
      specular_alpha: 0.03,
      shadow_alpha: 0.14,
      shadow_blur: 24,
      shadow_y: 8,
    },
    ambient: {
      base: "#26272a",
      blobs: [
        { x: 0.12, y: 0.1, r: 0.55, colour: "#ff942e", alpha: 0.16 },
        { x: 0.02, y: 0.62, r: 0.5, colour: "#4d8ef5", alpha: 0.16 },
        { x: 0.88, y: 0.86, r: 0.6, colour: "#4de659", alpha: 0.1 },
        { x: 0.78, y: 0.18, r: 0.45, colour: "#e040fb", alpha: 0.1 },
        { x: 0.5, y: 0.55, r: 0.4, colour: "accent", alpha: 0.08 },
      ] as readonly GlassBlob[],
      grid_alpha: 0.03,
      vignette_alpha: 0.25,
    },
    lens: { edge_px: 18, strength: 1.5, chroma: 0.3, glint_alpha: 0.05, max_panels: 24 },
    transfer: { floor: 0.092, range: 0.23, knee: 3, chroma: 0.54 },
  },
} as const;

/** The name the tool pages know the tokens by. */
export const instrumentColours = instrument;

export type Rgb = [number, number, number];

/** "#rrggbb" (the hash sign optional) to three channels 0..255. */
export function hexToRgb(hex: string): Rgb {
  const h = hex.startsWith("#") ? hex.slice(1) : hex;
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)) as Rgb;
}

function toHex(rgb: readonly number[]): string {
  return "#" + rgb.map((c) => Math.round(c).toString(16).padStart(2, "0")).join("");
}

/** Each channel a + (b − a) × t, rounded. */
export function mixHex(a: string, b: string, t: number): string {
  const ca = hexToRgb(a);
  const cb = hexToRgb(b);
  return toHex(ca.map((c, i) => c + (cb[i] - c) * t));
}

/** The colour of the level ramp at t (clamped to 0..1), interpolated per channel. */
export function rampColour(t: number): string {
  const stops = instrument.ramp;
  const v = Math.min(1, Math.max(0, t));
  for (let i = 1; i < stops.length; i++) {
    const hi = stops[i];
    if (hi.at >= v) {
      const lo = stops[i - 1];
      return mixHex(lo.colour, hi.colour, (v - lo.at) / (hi.at - lo.at));
    }
  }
  return stops[stops.length - 1].colour;
}

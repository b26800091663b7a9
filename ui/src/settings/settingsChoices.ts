// What the settings page offers and the rules its controls follow, kept apart from the markup so
// they can be tested without a page.

import type { DesktopBlurStatus } from "$lib/appStatus";
import type { NeverScanKind, NeverScanRule, UiSettings } from "$lib/settingsStores";
import {
  accentValues,
  backgroundValues,
  folderMinValues,
  glassBackdropValues,
  windowStyleValues,
  type Accent,
  type Background,
  type FolderMinBytes,
  type GlassBackdrop,
  type WindowStyle,
} from "$lib/settingsValues";

export interface Preset {
  label: string;
  background: string;
  accent: string;
  windowStyle: string;
}

export const presets: readonly Preset[] = [
  { label: "Instrument", background: "instrument", accent: "mint", windowStyle: "solid" },
  { label: "Liquid glass", background: "instrument", accent: "mint", windowStyle: "glass" },
  { label: "Blue glass", background: "midnight", accent: "indigo", windowStyle: "translucent" },
  { label: "Black glass, purple", background: "black", accent: "purple", windowStyle: "translucent" },
  { label: "Black, blue", background: "black", accent: "blue", windowStyle: "solid" },
  { label: "Ocean, teal", background: "ocean", accent: "teal", windowStyle: "translucent" },
  { label: "Graphite, amber", background: "graphite", accent: "amber", windowStyle: "solid" },
];

export interface Choice<V> {
  value: V;
  label: string;
}

export interface Swatch extends Choice<string> {
  colour: string;
}

// Keyed by value, so that every allowed value has its label and the lists keep the values' order.
const backgroundLooks: Record<Background, Omit<Swatch, "value">> = {
  instrument: { label: "Instrument", colour: "#0a0f24" },
  midnight: { label: "Midnight", colour: "#1a1a2e" },
  black: { label: "Black", colour: "#0a0a0a" },
  graphite: { label: "Graphite", colour: "#1c1c1e" },
  ocean: { label: "Ocean", colour: "#0c1a26" },
};

const accentLooks: Record<Accent, Omit<Swatch, "value">> = {
  mint: { label: "Mint", colour: "#22d3a7" },
  indigo: { label: "Indigo", colour: "#6366f1" },
  blue: { label: "Blue", colour: "#3b82f6" },
  purple: { label: "Purple", colour: "#a855f7" },
  teal: { label: "Teal", colour: "#14b8a6" },
  green: { label: "Green", colour: "#22c55e" },
  amber: { label: "Amber", colour: "#f59e0b" },
  rose: { label: "Rose", colour: "#f43f5e" },
};

const windowStyleLabels: Record<WindowStyle, string> = { solid: "Solid", translucent: "Translucent", glass: "Glass" };

const glassBackdropLabels: Record<GlassBackdrop, string> = {
  ambient: "In-app",
  auto: "Desktop when blurred",
  desktop: "Desktop",
};

const folderMinLabels: Record<FolderMinBytes, string> = {
  0: "Any size",
  1048576: "1 MB or more",
  10485760: "10 MB or more",
  104857600: "100 MB or more",
  1073741824: "1 GB or more",
};

export const backgrounds: readonly Swatch[] = backgroundValues.map((value) => ({ value, ...backgroundLooks[value] }));

export const accents: readonly Swatch[] = accentValues.map((value) => ({ value, ...accentLooks[value] }));

export const windowStyles: readonly Choice<string>[] = windowStyleValues.map((value) => ({
  value,
  label: windowStyleLabels[value],
}));

export const glassBackdrops: readonly Choice<GlassBackdrop>[] = glassBackdropValues.map((value) => ({
  value,
  label: glassBackdropLabels[value],
}));

export const kindLabels: Record<NeverScanKind, string> = { name: "Name", folder: "Folder", file: "File" };

export const folderMinChoices: readonly Choice<number>[] = folderMinValues.map((value) => ({
  value,
  label: folderMinLabels[value],
}));

/** The swatch colour of a background or accent value; the preset swatch pairs the two. */
export function swatchColour(list: readonly Swatch[], value: string): string | undefined {
  return list.find((s) => s.value === value)?.colour;
}

/** The preset's settings alone: a preset changes the theme, never the glass settings. */
export function presetTheme(p: Preset): Pick<UiSettings, "background" | "accent" | "windowStyle"> {
  return { background: p.background, accent: p.accent, windowStyle: p.windowStyle };
}

/** Which of the style-dependent blocks of Appearance the stored window style shows. */
export function appearanceBlocks(windowStyle: string): { glass: boolean; sliders: boolean } {
  return { glass: windowStyle === "glass", sliders: windowStyle === "translucent" };
}

export const blurText = (px: number): string => (px === 0 ? "Off" : `${px} px`);

export const nameError = `A name cannot contain "/". To skip a path, use Add Folder or Add File.`;

/** The name a submit would add, or null when the field holds nothing that can be added. */
export function submittableName(text: string): string | null {
  const name = text.trim();
  return name === "" || name.includes("/") ? null : name;
}

export const duplicateRuleMessage = (value: string) => `${value} is already in the list.`;

/**
 * Adds each rule in turn; every one the list already holds is named in an information toast
 * instead.
 */
export function addRules(
  rules: readonly NeverScanRule[],
  add: (rule: NeverScanRule) => boolean,
  inform: (message: string) => void,
): void {
  for (const rule of rules) {
    if (!add(rule)) inform(duplicateRuleMessage(rule.value));
  }
}

/**
 * The sentence under the glass backdrop choice, or null under the in-app backdrop. Before the
 * desktop's blur is known, "auto" draws over the in-app backdrop, and the sentence says so.
 */
export function desktopBlurText(backdrop: GlassBackdrop, desktop: DesktopBlurStatus | null): string | null {
  if (backdrop === "ambient") return null;
  let text = "Desktop blur: " + (desktop ? `${desktop.active ? "On" : "Off"}. ${desktop.detail}` : "Checking…");
  if (backdrop === "auto") {
    text += ` Glass is drawn over ${desktop?.active ? "the blurred desktop" : "morvast's own backdrop"}.`;
  }
  return text;
}

/** The names of `credential_excludes` as one line; an answer that is not a list shows nothing. */
export function credentialLine(answer: unknown): string {
  return Array.isArray(answer) ? answer.filter((n) => typeof n === "string").join(", ") : "";
}

/** The three lines of "Always protected", or null when the answer holds no object. */
export function alwaysProtectedLines(answer: unknown): string[] | null {
  if (answer === null || typeof answer !== "object" || Array.isArray(answer)) return null;
  const a = answer as Record<string, unknown>;
  const list = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x) => typeof x === "string") : []);
  return [
    [...list(a.system), ...list(a.home)].join(", "),
    "Anywhere in a path: " + list(a.stores).join(", "),
    "Inside packages: " + list(a.packages).join(", "),
  ];
}

// What the settings page offers and the rules its controls follow, kept apart from the markup so
// they can be tested without a page.

import type { DesktopBlurStatus } from "$lib/appStatus";
import type { GlassBackdrop, NeverScanKind, NeverScanRule, UiSettings } from "$lib/settingsStores";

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

export const backgrounds: readonly Swatch[] = [
  { value: "instrument", label: "Instrument", colour: "#0a0f24" },
  { value: "midnight", label: "Midnight", colour: "#1a1a2e" },
  { value: "black", label: "Black", colour: "#0a0a0a" },
  { value: "graphite", label: "Graphite", colour: "#1c1c1e" },
  { value: "ocean", label: "Ocean", colour: "#0c1a26" },
];

export const accents: readonly Swatch[] = [
  { value: "mint", label: "Mint", colour: "#22d3a7" },
  { value: "indigo", label: "Indigo", colour: "#6366f1" },
  { value: "blue", label: "Blue", colour: "#3b82f6" },
  { value: "purple", label: "Purple", colour: "#a855f7" },
  { value: "teal", label: "Teal", colour: "#14b8a6" },
  { value: "green", label: "Green", colour: "#22c55e" },
  { value: "amber", label: "Amber", colour: "#f59e0b" },
  { value: "rose", label: "Rose", colour: "#f43f5e" },
];

export const windowStyles: readonly Choice<string>[] = [
  { value: "solid", label: "Solid" },
  { value: "translucent", label: "Translucent" },
  { value: "glass", label: "Glass" },
];

export const glassBackdrops: readonly Choice<GlassBackdrop>[] = [
  { value: "ambient", label: "In-app" },
  { value: "auto", label: "Desktop when blurred" },
  { value: "desktop", label: "Desktop" },
];

export const kindLabels: Record<NeverScanKind, string> = { name: "Name", folder: "Folder", file: "File" };

export const folderMinChoices: readonly Choice<number>[] = [
  { value: 0, label: "Any size" },
  { value: 1048576, label: "1 MB or more" },
  { value: 10485760, label: "10 MB or more" },
  { value: 104857600, label: "100 MB or more" },
  { value: 1073741824, label: "1 GB or more" },
];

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

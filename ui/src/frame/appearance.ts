// What the frame writes on the root element for the theme: the effective window style and
// backdrop, the chosen background and accent, and the glass custom properties.

import type { UiSettings } from "$lib/settingsStores";
import type { DesktopBlurStatus } from "$lib/appStatus";

/** The two system requests that rule out see-through surfaces. */
export const reducedTransparencyQuery = "(prefers-reduced-transparency: reduce)";
export const moreContrastQuery = "(prefers-contrast: more)";

export interface SystemRequests {
  reducedTransparency: boolean;
  moreContrast: boolean;
}

export function effectiveWindowStyle(windowStyle: string, system: SystemRequests): string {
  return system.reducedTransparency || system.moreContrast ? "solid" : windowStyle;
}

/** "auto" trusts the desktop's blur only once it is known to be active. */
export function effectiveBackdrop(glassBackdrop: string, desktop: DesktopBlurStatus | null): string {
  if (glassBackdrop !== "auto") return glassBackdrop;
  return desktop?.active === true ? "desktop" : "ambient";
}

/** The glass backdrop is painted only under the glass style without the desktop's blur. */
export function backdropShown(windowStyle: string, backdrop: string): boolean {
  return windowStyle === "glass" && backdrop === "ambient";
}

export function glassProperties(glassOpacity: number, glassBlur: number): Record<string, string> {
  return {
    "--glass-surface": `${glassOpacity}%`,
    "--glass-page": `${Math.max(10, glassOpacity - 13)}%`,
    "--glass-blur": `${glassBlur}px`,
  };
}

export interface RootAppearance {
  attributes: Record<string, string>;
  properties: Record<string, string>;
}

export function rootAppearance(
  s: Pick<UiSettings, "windowStyle" | "glassBackdrop" | "background" | "accent" | "glassOpacity" | "glassBlur">,
  system: SystemRequests,
  desktop: DesktopBlurStatus | null,
): RootAppearance {
  return {
    attributes: {
      "data-window": effectiveWindowStyle(s.windowStyle, system),
      "data-glass-backdrop": effectiveBackdrop(s.glassBackdrop, desktop),
      "data-bg": s.background,
      "data-accent": s.accent,
    },
    properties: glassProperties(s.glassOpacity, s.glassBlur),
  };
}

export function applyAppearance(root: HTMLElement, a: RootAppearance): void {
  for (const [name, value] of Object.entries(a.attributes)) root.setAttribute(name, value);
  for (const [name, value] of Object.entries(a.properties)) root.style.setProperty(name, value);
}

// The frame's page names and navigation entries.

import { trimPath } from "../router";

/** Titles of the route paths; any other path is titled "Home". */
export const pageTitles: Readonly<Record<string, string>> = {
  "/": "Home",
  "/browser": "Browser",
  "/duplicates": "Duplicates",
  "/compare": "Compare",
  "/space": "Disk Space",
  "/results": "Results",
  "/settings": "Settings",
};

export function pageTitle(path: string): string {
  const p = trimPath(path);
  return Object.hasOwn(pageTitles, p) ? pageTitles[p] : "Home";
}

export interface NavEntry {
  target: string;
  label: string;
  description?: string;
}

export const topLinks: readonly NavEntry[] = [
  { target: "/browser", label: "Browser" },
  { target: "/duplicates", label: "Duplicates" },
  { target: "/compare", label: "Compare" },
  { target: "/space", label: "Disk Space" },
  { target: "/results", label: "Results" },
];

export const drawerEntries: readonly NavEntry[] = [
  { target: "/", label: "Home" },
  { target: "/browser", label: "Browser", description: "Two-pane file manager" },
  { target: "/duplicates", label: "Duplicates", description: "Duplicate files and folders" },
  { target: "/compare", label: "Compare", description: "Differences between two folders" },
  { target: "/space", label: "Disk Space", description: "Disk usage by folder" },
  { target: "/results", label: "Results", description: "Scan results" },
  { target: "/settings", label: "Settings", description: "Scan options and appearance" },
];

/** An entry is active only when the location's path is its target exactly, slashes and all. */
export function isActive(pathname: string, target: string): boolean {
  return pathname === target;
}

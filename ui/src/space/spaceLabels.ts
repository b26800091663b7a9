// The names and colours the Disk Space page gives file types and size groups.

import { types } from "$lib/instrument";

export const typeLabels: Readonly<Record<string, string>> = {
  media: "Media",
  documents: "Documents",
  code: "Code",
  archives: "Archives",
  applications: "Applications",
  system: "System",
  other: "Other",
};

/** Folders, "more" tiles and anything without a type. */
export const folderGrey = "#4b5470";

export const sizeGroupLabels: Readonly<Record<string, string>> = {
  over_1g: "Over 1 GB",
  "100m_1g": "100 MB – 1 GB",
  "10m_100m": "10 – 100 MB",
  "1m_10m": "1 – 10 MB",
  under_1m: "Under 1 MB",
  all: "",
};

const has = (table: object, key: string) => Object.prototype.hasOwnProperty.call(table, key);

export function typeColour(type: string | null | undefined): string {
  return type && has(types, type) ? types[type as keyof typeof types] : folderGrey;
}

export function groupLabel(key: string): string {
  if (has(typeLabels, key)) return typeLabels[key];
  if (has(sizeGroupLabels, key)) return sizeGroupLabels[key];
  return key;
}

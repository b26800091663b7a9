// The review dialog's texts: what it says it will remove and where those items lie.

import { formatBytes, formatCount } from "$lib/format";
import { homeRelative, isUnder } from "$lib/pathUtils";

export type ReviewNoun = "file" | "folder";

export interface ReviewNote {
  text: string;
  tone?: "plain" | "warning" | "muted";
}

export function reviewTitle(noun: ReviewNoun, count: number, permanent: boolean): string {
  const items = formatCount(count, noun);
  return permanent ? `Delete ${items} permanently` : `Move ${items} to the Trash`;
}

export function reviewSubtitle(noun: ReviewNoun, bytes: number | null, loading: boolean): string {
  if (loading) return "Counting what would be deleted…";
  const size = bytes === null ? "" : `${formatBytes(bytes)}. `;
  return (
    size +
    (noun === "file" ? "One copy of each file is kept." : "Each folder has an untouched copy elsewhere, which is not modified.")
  );
}

export function confirmLabel(count: number, permanent: boolean): string {
  return permanent ? `Delete ${formatCount(count)} Permanently` : `Move ${formatCount(count)} to Trash`;
}

/** A location below the base is named by the part below it; others home-relative. */
export function locationLabel(folder: string, base: string | null, home: string | null): string {
  if (base !== null && base !== "") {
    if (folder === base) return "(this folder)";
    if (isUnder(folder, base)) return folder.slice(base.endsWith("/") ? base.length : base.length + 1);
  }
  return homeRelative(folder, home);
}

export function moreLocationsText(n: number): string {
  return `${formatCount(n, "more location")} ${n === 1 ? "is" : "are"} not listed.`;
}

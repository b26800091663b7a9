// The keep rules as the user reads and edits them: the one-line summary, the avoid defaults, and
// the rules by file type. The rules themselves live in the settings record.

import { baseName, formatCount } from "$lib/format";
import { homeRelative } from "$lib/pathUtils";
import type { KeepByTypeRule, KeepFallback, UiSettings } from "$lib/settingsStores";

export type KeepRules = Pick<UiSettings, "keepPrefer" | "keepAvoid" | "keepFallback" | "keepByType">;

export const fallbackWording: Record<KeepFallback, string> = {
  oldest: "the oldest copy",
  newest: "the newest copy",
  shortest_path: "the copy with the shortest path",
};

/** What the rules keep, as the panel and the review dialog say it. */
export function keepSummary(rules: KeepRules, home: string | null): string {
  const parts: string[] = [];
  if (rules.keepPrefer.length > 0) {
    parts.push(`the copy in ${rules.keepPrefer.map((f) => homeRelative(f, home)).join(", then ")}`);
  }
  if (rules.keepByType.length > 0) {
    parts.push(formatCount(rules.keepByType.length, "rule by type", "rules by type"));
  }
  const fallback = (parts.length > 0 ? "else " : "") + (fallbackWording[rules.keepFallback] ?? fallbackWording.oldest);
  parts.push(`${fallback} outside ${avoidedNames(rules.keepAvoid ?? [], home)}`);
  return parts.join("; ");
}

// The engine never keeps a copy in a cache or under /tmp while another can be kept, whatever the
// avoid list says, so the summary names both beside the user's own avoided folders.
function avoidedNames(avoid: readonly string[], home: string | null): string {
  const names = ["caches", ...avoid.map((f) => baseName(homeRelative(f, home)))];
  if (!avoid.some((f) => f.replace(/\/+$/, "") === "/tmp")) names.push("tmp");
  return names.length === 2 ? names.join(" and ") : names.join(", ");
}

/** The folders a fresh user would rather not keep copies in. */
export function defaultAvoid(home: string | null): string[] {
  const h = home ? home.replace(/\/+$/, "") : "";
  return h !== "" ? [`${h}/Downloads`, `${h}/Desktop`, "/tmp"] : ["/tmp"];
}

/** A typed extension as rules store it (".jpg"), or null when nothing was typed. */
export function normaliseExt(typed: string): string | null {
  const ext = typed.trim().toLowerCase();
  if (ext === "") return null;
  return ext.startsWith(".") ? ext : "." + ext;
}

/** The rules with any rule for `ext` replaced by a new one at the end. */
export function withTypeRule(
  rules: readonly KeepByTypeRule[],
  ext: string,
  folder: string,
  fallback: KeepFallback,
): KeepByTypeRule[] {
  return [
    ...rules.filter((r) => r.ext !== ext),
    { ext, prefer_under: [folder], avoid_under: [], fallback },
  ];
}

/** The list with entry `i` swapped with the one above it. */
export function movedUp<T>(list: readonly T[], i: number): T[] {
  const next = [...list];
  if (i > 0 && i < next.length) [next[i - 1], next[i]] = [next[i], next[i - 1]];
  return next;
}

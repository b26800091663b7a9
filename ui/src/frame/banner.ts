// Which row the update banner shows for a given update state.

import type { UpdateState } from "$lib/appStatus";

export type BannerRow =
  | { kind: "installing"; text: string; percent: string | null }
  | { kind: "failed"; error: string }
  | { kind: "restart"; text: string }
  | { kind: "available"; text: string };

/** The banner's row, or null when there is nothing to show. An install in progress comes first. */
export function bannerRow(s: UpdateState): BannerRow | null {
  const version = s.info?.version ?? "";
  if (s.phase === "installing") {
    // A fraction exists only once the download's total size is known and not zero.
    const f = s.fraction;
    const percent = typeof f === "number" && Number.isFinite(f) ? `${Math.round(f * 100)}%` : null;
    return { kind: "installing", text: `Installing morvast ${version}…`, percent };
  }
  if (s.installFailed && s.restart) return { kind: "restart", text: s.error ?? "" };
  if (s.installFailed) return { kind: "failed", error: s.error ?? "" };
  if (s.banner) return { kind: "available", text: `morvast ${version} is available.` };
  return null;
}

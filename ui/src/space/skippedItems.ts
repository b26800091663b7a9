// The items a scan left out: why, in words, and the list of them a reason at a time.

import { spaceSkipped } from "$lib/api";
import { formatCount, plural } from "$lib/format";
import { AppendLoader, type MoreLoader } from "$lib/pagedList";
import { skipReasons, type SkipSummary } from "./spaceRules";

export type SkipReason = (typeof skipReasons)[number];

export const skipTexts: Readonly<Record<SkipReason, { label: string; explanation: string }>> = {
  denied: {
    label: "No permission",
    explanation:
      "Your account does not have permission to open these, because they belong to another user or to the system. Their contents are not counted.",
  },
  privacy: {
    label: "Blocked by privacy settings",
    explanation:
      "macOS privacy protection refused access. Allow morvast under System Settings › Privacy & Security, then scan again.",
  },
  unreadable: {
    label: "Could not be read",
    explanation: "These could not be opened or checked, or their path is too long. Their contents are not counted.",
  },
  partial: {
    label: "Listed in part",
    explanation: "Reading these folders stopped partway. What was read before then is counted.",
  },
  other_volume: {
    label: "Another disk",
    explanation: "Disks and shares mounted inside the scanned folder. Scan one on its own to see it.",
  },
  app_library: {
    label: "App library",
    explanation:
      "Another app’s library, such as Photos or Music. Opening one asks for access to it, so it is left closed and not counted.",
  },
  credentials: {
    label: "Credentials and keys",
    explanation:
      "SSH keys, cloud logins and other credential stores are never read while Settings › Skip credentials and keys is on.",
  },
  excluded: { label: "Never Scan", explanation: "Folders and files listed under Settings › Never Scan." },
};

/** The first four reasons are things the scan could not read; the others it left out on purpose. */
export function isUnread(reason: string): boolean {
  const at = skipReasons.indexOf(reason as SkipReason);
  return at >= 0 && at < 4;
}

export interface SkippedRow {
  path: string;
  name: string;
  dir: boolean;
  reason: string;
  node: number | null;
}

export const skippedPage = 200;

export function skippedSubtitle(s: SkipSummary): string {
  const parts = [
    s.unread > 0 ? `${plural(s.unread, "item")} could not be read` : "",
    s.leftOut > 0 ? `${plural(s.leftOut, "item")} excluded` : "",
  ].filter(Boolean);
  return `${parts.join(", ")}. Their size is not in the totals.`;
}

/** The tabs: all reasons, then each reason that has items. */
export function skippedTabs(s: SkipSummary): { reason: SkipReason | null; label: string; count: string }[] {
  return [
    { reason: null, label: "All", count: formatCount(s.unread + s.leftOut) },
    ...s.reasons.map((r) => ({ reason: r.reason, label: skipTexts[r.reason].label, count: formatCount(r.count) })),
  ];
}

/** A row's name: its own, else the last component of its path. */
export function rowName(row: SkippedRow): string {
  if (row.name) return row.name;
  const trimmed = row.path.replace(/\/+$/, "");
  return trimmed.slice(trimmed.lastIndexOf("/") + 1) || row.path;
}

/**
 * The list of one reason (null for all). Each reason gets a list of its own: a reload of one list
 * would keep the former reason's rows, and its total, on show after a failed first fetch.
 */
export function skippedList(reason: SkipReason | null): MoreLoader<SkippedRow> {
  return AppendLoader<SkippedRow>(async (offset, limit) => {
    const answer = (await spaceSkipped({ reason, offset, limit })) as { items?: SkippedRow[]; total?: number } | null;
    return { rows: answer?.items ?? [], total: answer?.total ?? 0 };
  }, skippedPage);
}

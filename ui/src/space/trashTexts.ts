// The trash dialog's sentences, before the move and from its report.

import { formatBytes, plural } from "$lib/format";
import { homeRelative } from "$lib/pathUtils";
import type { DeleteReport } from "./spaceCleanup";
import type { SpaceNode } from "./spaceTypes";

export function askHeading(count: number): string {
  return count === 1 ? "Move this item to the Trash?" : `Move ${plural(count, "item")} to the Trash?`;
}

/** The size line under a single item; a folder also says what it holds. */
export function oneItemSize(item: SpaceNode): string {
  const holds = item.kind === "dir" ? ` · ${plural(item.files ?? 0, "file")} in ${plural(item.dirs ?? 0, "folder")}` : "";
  return `${formatBytes(item.bytes)}${holds}.`;
}

export const checkNote =
  "Each item is checked against the scan first: a file that changed since, or a folder that is now a link, is skipped, and nothing protected is moved. Nothing is deleted until the Trash is emptied.";
export const hardLinkNote = " Hard-linked files keep their space in use while another link remains.";

export function reportHeading(report: DeleteReport): string {
  return report.deleted > 0
    ? `Moved ${plural(report.deleted, "item")} to the Trash, freeing ${formatBytes(report.freed_bytes)}`
    : "Nothing was moved";
}

/** The lines below the heading; a failure line carries its reason apart, to be shown in red. */
export function reportLines(report: DeleteReport, home: string | null): { text: string; reason?: string }[] {
  const lines: { text: string; reason?: string }[] = [];
  if (report.cancelled) lines.push({ text: "Stopped. Items moved before then remain in the Trash." });
  if (report.skipped_changed > 0) {
    lines.push({
      text: `Skipped ${plural(report.skipped_changed, "item")}: changed since the scan. Rescan to see them as they are now.`,
    });
  }
  for (const [path, reason] of report.failed) lines.push({ text: `${homeRelative(path, home)}: `, reason });
  const unlisted = report.failed_count - report.failed.length;
  if (unlisted > 0) {
    lines.push({ text: `${plural(unlisted, "more failure")} ${unlisted === 1 ? "is" : "are"} not listed.` });
  }
  if (report.needs_rescan) lines.push({ text: "Too much changed to correct these results. Rescan to see the current state." });
  if (report.deleted > 0) lines.push({ text: "The space is freed when the Trash is emptied." });
  return lines;
}

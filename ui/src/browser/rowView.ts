// How a row, a transfer's report and the duplicate marks are drawn and worded.

import { baseName, plural } from "$lib/format";
import { isUnder } from "$lib/pathUtils";
import type { BrowserEntry } from "./panes";

const kinds: [string, string[]][] = [
  ["image", ["jpg", "jpeg", "png", "gif", "webp", "svg"]],
  ["film", ["mp4", "mov", "avi", "mkv", "webm"]],
  ["music", ["mp3", "wav", "flac", "aac", "ogg"]],
  ["book", ["pdf"]],
  ["archive", ["zip", "tar", "gz", "rar", "7z"]],
];
const iconByExtension = new Map(kinds.flatMap(([icon, exts]) => exts.map((e) => [e, icon])));

/** The symbol of an entry: by kind, and for a file by its extension whatever its case. */
export function entryIcon(entry: BrowserEntry, expanded: boolean): string {
  if (entry.is_dir) return expanded ? "folder-open" : "folder";
  if (entry.is_symlink) return "link";
  const dot = entry.name.lastIndexOf(".");
  const ext = dot > 0 ? entry.name.slice(dot + 1).toLowerCase() : "";
  return iconByExtension.get(ext) ?? "file";
}

let day: Intl.DateTimeFormat | undefined;

/** The day of a time in seconds as the locale's short month, day and 2-digit year; "" for 0. */
export function formatModified(seconds: number): string {
  if (!seconds) return "";
  day ??= new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", year: "2-digit" });
  return day.format(new Date(seconds * 1000));
}

/** Each group's hash with its file paths, from the normalised report's groups. */
export function duplicateMap(groups: unknown): Map<string, string[]> {
  const map = new Map<string, string[]>();
  if (!Array.isArray(groups)) return map;
  for (const g of groups) {
    if (g && typeof g.hash === "string" && Array.isArray(g.files)) map.set(g.hash, g.files.map(String));
  }
  return map;
}

/** A folder a pane opened, and the folder the scan read for it (a link's target, say). */
export type ScannedRoot = readonly [opened: string, read: string];

/** The part of `path` below `folder`, or null when it lies elsewhere. */
function below(path: string, folder: string): string | null {
  return isUnder(path, folder) ? path.slice(folder.endsWith("/") ? folder.length : folder.length + 1) : null;
}

/**
 * Each path of the map with the number of files of its group. The scan names files by the
 * folders it read, so a file below a root read elsewhere than the pane opened it counts also
 * under the opened path, the one its row has.
 */
export function duplicateCounts(
  map: ReadonlyMap<string, string[]>,
  roots: readonly ScannedRoot[] = [],
): Map<string, number> {
  const moved = roots.filter(([opened, read]) => opened !== read);
  const counts = new Map<string, number>();
  for (const files of map.values()) {
    for (const f of files) {
      counts.set(f, files.length);
      for (const [opened, read] of moved) {
        const rest = below(f, read);
        if (rest !== null) counts.set(opened.endsWith("/") ? opened + rest : `${opened}/${rest}`, files.length);
      }
    }
  }
  return counts;
}

export interface ToastText {
  type: "success" | "error";
  message: string;
}

const kShownFailures = 3;

/** The toasts of a transfer: its successes counted, the first failures each, then the rest counted. */
export function reportToasts(
  done: readonly string[],
  failed: readonly (readonly [string, string])[],
  successText: (count: string) => string,
): ToastText[] {
  const toasts: ToastText[] = [];
  if (done.length > 0) toasts.push({ type: "success", message: successText(plural(done.length, "item")) });
  for (const [path, message] of failed.slice(0, kShownFailures)) {
    toasts.push({ type: "error", message: `${baseName(path)}: ${message}` });
  }
  const rest = failed.length - kShownFailures;
  if (rest > 0) {
    toasts.push({
      type: "error",
      message: `${plural(rest, "more failure")} ${rest === 1 ? "is" : "are"} not shown.`,
    });
  }
  return toasts;
}

/** The warnings for entries left out of a transfer or Trash: the first ones named, the rest counted. */
export function leftAloneToasts(names: readonly string[], done: string): string[] {
  const texts = names
    .slice(0, kShownFailures)
    .map((name) => `${name} was not ${done}: its name could not be read exactly, so it could name another item.`);
  const rest = names.length - kShownFailures;
  if (rest > 0) texts.push(`${plural(rest, "more item")} ${rest === 1 ? "was" : "were"} not ${done} for the same reason.`);
  return texts;
}

/** The Duplicates page on the open folders, each once. */
export function duplicatesLink(folders: readonly string[]): string {
  const query = [...new Set(folders.filter((f) => f !== ""))]
    .map((f) => `path=${encodeURIComponent(f)}`)
    .join("&");
  return `/duplicates?${query}`;
}

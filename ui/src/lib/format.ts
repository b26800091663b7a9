// Texts the pages show for sizes, numbers, counts, dates and paths.

import { homeRelative, windowsMode } from "./pathUtils";

const units = ["B", "KB", "MB", "GB", "TB", "PB"] as const;

/** Bytes in base 1024: "0 B", "1023 B", "1.50 KB"; anything below 1 or not a number is "0 B". */
export function formatBytes(n: number): string {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 1) return "0 B";
  // Step through the units rather than taking a logarithm, which lands a hair below the exact
  // powers of 1024 and would name them in the smaller unit.
  let i = 0;
  let scaled = n;
  while (scaled >= 1024 && i < units.length - 1) {
    scaled /= 1024;
    i++;
  }
  return `${scaled.toFixed(i === 0 ? 0 : 2)} ${units[i]}`;
}

let dateTime: Intl.DateTimeFormat | undefined;
let day: Intl.DateTimeFormat | undefined;

function toDate(t: number | string): Date | null {
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** A time (milliseconds since 1970 or a date text) with its date and its hour and minute. */
export function formatDateTime(t: number | string): string {
  const d = toDate(t);
  if (!d) return "";
  dateTime ??= new Intl.DateTimeFormat(undefined, {
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
  return dateTime.format(d);
}

/** The date alone; the empty text for time 0 or a time that is not one. */
export function formatDay(t: number | string): string {
  const d = toDate(t);
  if (!d || d.getTime() === 0) return "";
  day ??= new Intl.DateTimeFormat(undefined, { year: "numeric", month: "short", day: "numeric" });
  return day.format(d);
}

let grouping: Intl.NumberFormat | undefined;

export function formatNumber(n: number): string {
  grouping ??= new Intl.NumberFormat();
  return grouping.format(n);
}

/**
 * Without a word, the number with digit grouping; with one, the number and the word, singular
 * for exactly 1, else the plural (the word with "s" unless given).
 */
export function formatCount(n: number, word?: string, pluralWord?: string): string {
  if (word === undefined) return formatNumber(n);
  return `${formatNumber(n)} ${n === 1 ? word : (pluralWord ?? word + "s")}`;
}

export const plural = formatCount;

/** A failure as a sentence: an Error's message, or what the native side rejected with. */
export function failureText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** A failure's own words: an Error's message or a thrown text; "" for anything else. */
export function reasonText(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === "string" ? e : "";
}

function separators(windows: boolean): RegExp {
  return windows ? /[\\/]/ : /\//;
}

/** The last component of a path; the whole path when it ends in a separator. */
export function baseName(path: string, windows = windowsMode): string {
  const last = path.split(separators(windows)).pop() ?? "";
  return last === "" ? path : last;
}

/** The path without its last component, joined with "/"; "/" when nothing is left. */
export function parentPath(path: string, windows = windowsMode): string {
  const pieces = path.split(separators(windows));
  pieces.pop();
  const parent = pieces.join("/");
  return parent === "" ? "/" : parent;
}

/** The deepest folder that holds every path, or the empty text when they share only the root. */
export function commonFolder(paths: readonly string[], windows = windowsMode): string {
  if (paths.length === 0) return "";
  let candidate = parentPath(paths[0], windows);
  for (const raw of paths.slice(1)) {
    const p = windows ? raw.replaceAll("\\", "/") : raw;
    while (candidate !== "" && p !== candidate && !p.startsWith(candidate + "/")) {
      const cut = candidate.lastIndexOf("/");
      candidate = cut <= 0 ? "" : candidate.slice(0, cut);
    }
  }
  return candidate;
}

export function displayPath(path: string, home?: string | null, windows = windowsMode): string {
  return homeRelative(path, home, windows);
}

/**
 * One short label per path that tells it apart from the others: the path below `base` (or shown
 * home-relative when outside it), cut to the fewest leading components no other path shares.
 */
export function shortLabels(
  paths: readonly string[],
  base?: string | null,
  home?: string | null,
  windows = windowsMode,
): string[] {
  const split = separators(windows);
  const pieces = paths.map((path) => {
    let rel: string;
    if (base && path.startsWith(base + "/")) rel = path.slice(base.length + 1);
    else if (base && path === base) rel = "";
    else rel = displayPath(path, home, windows);
    return rel.split(split).filter((s) => s !== "");
  });
  // How many paths share each leading run; components hold no separator, so a run's joined text
  // also tells its length and runs of different lengths never collide.
  const shared = new Map<string, number>();
  for (const ps of pieces) {
    for (let k = 1; k <= ps.length; k++) {
      const run = ps.slice(0, k).join("/");
      shared.set(run, (shared.get(run) ?? 0) + 1);
    }
  }
  return pieces.map((ps) => {
    if (ps.length === 0) return "(this folder)";
    let n = ps.length - 1;
    for (let k = 1; k <= ps.length; k++) {
      if (shared.get(ps.slice(0, k).join("/")) === 1) {
        n = k - 1;
        break;
      }
    }
    const head = n <= 1 ? ps.slice(0, n + 1).join("/") : `${ps[0]}/…/${ps[n]}`;
    return n < ps.length - 1 ? `${head}/…` : head;
  });
}

export const distinctLabels = shortLabels;

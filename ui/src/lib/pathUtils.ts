// Path forms for display and comparison. Every function takes the Windows mode as an optional
// last argument; on Linux it is off, paths are bytes whose only separator is "/", and "\" is an
// ordinary character of a name.

/** On when the web view runs on Windows, where paths are handled with "/" and compared caselessly. */
export const windowsMode: boolean =
  typeof navigator !== "undefined" && /windows/i.test(navigator.userAgent ?? "");

export function toSlashes(path: string, windows = windowsMode): string {
  if (!windows) return path;
  const p = path.replaceAll("\\", "/");
  return /^[a-z]:/.test(p) ? p[0].toUpperCase() + p.slice(1) : p;
}

export function toNative(path: string, windows = windowsMode): string {
  return windows ? path.replaceAll("/", "\\") : path;
}

/** A picker's answer (nothing, one path or a list) as the list of absolute paths it holds. */
export function pickedPaths(answer: unknown, windows = windowsMode): string[] {
  const list = Array.isArray(answer) ? answer : answer == null ? [] : [answer];
  return list
    .filter((p): p is string => typeof p === "string")
    .map((p) => toSlashes(p, windows))
    .filter((p) => rootLength(p, windows) > 0);
}

/** Length of the path's root: "/", "C:/" or "//server/share/"; 0 for a relative path. */
export function rootLength(path: string, windows = windowsMode): number {
  if (windows) {
    const p = toSlashes(path, true);
    if (/^[A-Za-z]:\//.test(p)) return 3;
    if (p.startsWith("//")) {
      const server = p.indexOf("/", 2);
      if (server < 0) return p.length;
      const share = p.indexOf("/", server + 1);
      return share < 0 ? p.length : share + 1;
    }
  }
  return path.startsWith("/") ? 1 : 0;
}

export function isRoot(path: string, windows = windowsMode): boolean {
  const n = rootLength(path, windows);
  return n > 0 && n === path.length;
}

/** True when the path lies strictly below the folder; a folder is not under itself. */
export function isUnder(path: string, folder: string, windows = windowsMode): boolean {
  let p = toSlashes(path, windows);
  let f = toSlashes(folder, windows);
  if (f === "") return false;
  if (!isRoot(f, windows)) f = f.replace(/\/+$/, "") + "/";
  if (windows) {
    p = p.toLowerCase();
    f = f.toLowerCase();
  }
  return p.length > f.length && p.startsWith(f);
}

/** The folder holding the path, or null for a root or a path with no folder part. */
export function parentOf(path: string, windows = windowsMode): string | null {
  const p = toSlashes(path, windows);
  const root = rootLength(p, windows);
  if (p.length <= root) return null;
  const cut = p.lastIndexOf("/");
  if (cut >= root) return p.slice(0, cut);
  return root > 0 ? p.slice(0, root) : null;
}

/** The path with the home folder written "~", in native form. */
export function homeRelative(path: string, home?: string | null, windows = windowsMode): string {
  const h = home ? toSlashes(home, windows).replace(/\/+$/, "") : "";
  if (h !== "") {
    const p = toSlashes(path, windows);
    const cmp = windows ? (s: string) => s.toLowerCase() : (s: string) => s;
    if (cmp(p) === cmp(h)) return "~";
    if (cmp(p).startsWith(cmp(h) + "/")) return "~" + toNative(p.slice(h.length), windows);
  }
  return toNative(path, windows);
}

// What this window changed that the shared record has not taken, held as a difference from the
// file: each key the window set and each list entry it added or removed, nothing else. A load
// lays it over the file's record, so that a setting still in force here (a protection above all)
// is never dropped for want of a write, and a resend carries only what still differs.

import type { SettingsChange } from "./api";

type Fields = Record<string, unknown>;

function isObject(v: unknown): v is Fields {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

/** Equal as JSON values: members in any order, absent and undefined alike. */
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((v, i) => sameValue(v, b[i]));
  }
  if (!isObject(a) || !isObject(b)) return false;
  const keys = (o: Fields) => Object.keys(o).filter((k) => o[k] !== undefined);
  const ka = keys(a);
  return ka.length === keys(b).length && ka.every((k) => sameValue(a[k], b[k]));
}

const holds = (list: readonly unknown[], entry: unknown) => list.some((e) => sameValue(e, entry));
const listOf = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const without = (list: readonly unknown[], gone: readonly unknown[]) => list.filter((e) => !holds(gone, e));

interface KeyWanted {
  to: unknown;
  /**
   * The file's value the window's change was made over. A change not yet refused has none: like
   * any fresh change, it stands whatever the file holds.
   */
  over?: { value: unknown };
}

interface EntryWanted {
  entry: unknown;
  present: boolean;
}

export interface Difference {
  keys: Record<string, KeyWanted>;
  entries: Record<string, EntryWanted[]>;
}

export const noDifference = (): Difference => ({ keys: {}, entries: {} });

export const isEmpty = (d: Difference): boolean =>
  Object.keys(d.keys).length === 0 && Object.values(d.entries).every((wanted) => wanted.length === 0);

const noChange = (): SettingsChange => ({ set: {}, add: {}, remove: {} });

/** `d` with a change the user has just made folded in; what it touches stands as fresh. */
export function withChange(d: Difference, change: SettingsChange): Difference {
  const keys = { ...d.keys };
  const entries = { ...d.entries };
  for (const [key, to] of Object.entries(change.set)) {
    delete entries[key];
    keys[key] = { to };
  }
  const want = (key: string, list: readonly unknown[], present: boolean) => {
    const whole = keys[key];
    if (whole) {
      const held = listOf(whole.to);
      keys[key] = { to: present ? [...held, ...without(list, held)] : without(held, list) };
      return;
    }
    const others = (entries[key] ?? []).filter((w) => !holds(list, w.entry));
    entries[key] = [...others, ...list.map((entry) => ({ entry, present }))];
  };
  for (const [key, list] of Object.entries(change.add)) want(key, list, true);
  for (const [key, list] of Object.entries(change.remove)) want(key, list, false);
  return { keys, entries };
}

/** `d` after a refusal: each key it sets is now held against the file's value in `over`. */
export function refusedOver(d: Difference, over: Fields): Difference {
  const keys: Record<string, KeyWanted> = {};
  for (const [key, w] of Object.entries(d.keys)) keys[key] = w.over ? w : { to: w.to, over: { value: over[key] } };
  return { keys, entries: d.entries };
}

/** The file's record with the difference laid over it, as the native side would merge it. */
export function layOver<T extends Fields>(file: T, d: Difference): T {
  const out: Fields = { ...file };
  for (const [key, w] of Object.entries(d.keys)) out[key] = w.to;
  for (const [key, wanted] of Object.entries(d.entries)) {
    const added = wanted.filter((w) => w.present).map((w) => w.entry);
    const removed = wanted.filter((w) => !w.present).map((w) => w.entry);
    if (!Array.isArray(out[key]) && added.length === 0) continue;
    const list = without(listOf(out[key]), removed);
    out[key] = [...list, ...without(added, list)];
  }
  return out as T;
}

export interface Resolved {
  /** What still differs from the file and stays this window's. */
  kept: Difference;
  /** The one change that carries all of `kept`, or null when the file holds it all. */
  change: SettingsChange | null;
  /** The keys where another window's later change was taken over this window's. */
  gaveWay: string[];
}

/**
 * Takes the difference over the file as it is now. A key that another window changed since this
 * window's change was made over it takes the file's value, except that no protected folder either
 * side holds is dropped. An entry needs no such care: adding or removing it again gives what both
 * windows asked for.
 */
export function resolve(d: Difference, file: Fields): Resolved {
  const kept = noDifference();
  const change = noChange();
  const gaveWay: string[] = [];
  let any = false;
  for (const [key, w] of Object.entries(d.keys)) {
    const now = file[key];
    if (sameValue(now, w.to)) continue;
    if (!w.over || sameValue(now, w.over.value)) {
      kept.keys[key] = w;
      change.set[key] = w.to;
      any = true;
      continue;
    }
    if (key === "protectedFolders" && Array.isArray(now)) {
      const mine = without(listOf(w.to), now);
      if (mine.length > 0) {
        kept.entries[key] = mine.map((entry) => ({ entry, present: true }));
        change.add[key] = mine;
        any = true;
      }
      // Only this window's removals can give way here.
      if (!without(listOf(w.over.value), listOf(w.to)).some((e) => holds(now, e))) continue;
    }
    gaveWay.push(key);
  }
  for (const [key, wanted] of Object.entries(d.entries)) {
    const list = listOf(file[key]);
    const left = wanted.filter((w) => holds(list, w.entry) !== w.present);
    if (left.length === 0) continue;
    kept.entries[key] = [...(kept.entries[key] ?? []), ...left];
    for (const w of left) {
      const ops = w.present ? change.add : change.remove;
      (ops[key] ??= []).push(w.entry);
    }
    any = true;
  }
  return { kept, change: any ? change : null, gaveWay };
}

/** The protections the difference adds, as the change that would carry them; null for none. */
export function protectionsAdded(d: Difference): SettingsChange | null {
  const key = "protectedFolders";
  const whole = d.keys[key];
  const added = whole
    ? without(listOf(whole.to), listOf(whole.over?.value))
    : (d.entries[key] ?? []).filter((w) => w.present).map((w) => w.entry);
  return added.length > 0 ? { ...noChange(), add: { [key]: added } } : null;
}

// What the facet browser and its folder tree do with `get_facets` answers: reading them, adding
// up the kinds' answers, and the labels and trail they show. No DOM here.

import { getFacets } from "$lib/api";
import { homeRelative, isUnder } from "$lib/pathUtils";

export interface Facet {
  key: string;
  count: number;
  bytes: number;
}

export interface FacetAnswer {
  base: string | null;
  facets: Facet[];
  total: number;
}

/** The filters a view sends; the browser only reads and replaces these members. */
export interface FacetFilters {
  text?: string;
  under?: string | null;
  name?: string | null;
  ext?: string | null;
  [member: string]: unknown;
}

export type FacetTab = "location" | "name" | "type";

/** The page's wait before a typed filter is sent, so each keystroke does not cost a pass. */
export const typedFilterDelayMs = 200;
export const facetLimit = 100;

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** An answer as the browser uses it, or null for one that is not an object with a facet list. */
export function readFacetAnswer(answer: unknown): FacetAnswer | null {
  if (answer === null || typeof answer !== "object" || Array.isArray(answer)) return null;
  const a = answer as Record<string, unknown>;
  if (!Array.isArray(a.facets)) return null;
  const facets = a.facets
    .filter((f): f is Record<string, unknown> => f !== null && typeof f === "object")
    .map((f) => ({ key: String(f.key ?? ""), count: num(f.count), bytes: num(f.bytes) }));
  return { base: typeof a.base === "string" ? a.base : null, facets, total: num(a.total) };
}

// One collator for every sort: building one per comparison dominates on long lists.
let collator: Intl.Collator | undefined;

/** Adds up equal keys across the answers; largest bytes first, then the keys in locale order. */
export function mergeFacets(answers: readonly FacetAnswer[], leaveOut: (key: string) => boolean = () => false): Facet[] {
  const byKey = new Map<string, Facet>();
  for (const answer of answers) {
    for (const f of answer.facets) {
      if (leaveOut(f.key)) continue;
      const seen = byKey.get(f.key);
      if (seen) {
        seen.count += f.count;
        seen.bytes += f.bytes;
      } else {
        byKey.set(f.key, { ...f });
      }
    }
  }
  collator ??= new Intl.Collator();
  const compare = collator.compare;
  return [...byKey.values()].sort((a, b) => b.bytes - a.bytes || compare(a.key, b.key));
}

/** Asks every kind at once; rejects when any call fails or answers something unreadable. */
async function askKinds(kinds: readonly string[], by: FacetTab, filters: FacetFilters): Promise<FacetAnswer[]> {
  const answers = await Promise.all(
    kinds.map((kind) => getFacets({ kind, by, filters, limit: facetLimit })),
  );
  return answers.map((a) => {
    const read = readFacetAnswer(a);
    if (!read) throw new Error("unreadable facet answer");
    return read;
  });
}

export interface FacetRows {
  rows: Facet[];
  total: number;
  base: string | null;
}

/** The rows of the Name or Type tab; a failure of any kind gives no rows. */
export async function loadFacetRows(kinds: readonly string[], by: FacetTab, filters: FacetFilters): Promise<FacetRows> {
  try {
    const answers = await askKinds(kinds, by, filters);
    const rows = mergeFacets(answers);
    // The engine counts keys per kind; merged keys can only be fewer, never more, than listed.
    const total = Math.max(rows.length, ...answers.map((a) => a.total));
    return { rows, total, base: answers[0]?.base ?? null };
  } catch {
    return { rows: [], total: 0, base: null };
  }
}

/** The child folders of `under` (null for the top level); a failure gives an empty list. */
export async function loadChildren(kinds: readonly string[], filters: FacetFilters, under: string | null): Promise<Facet[]> {
  try {
    const answers = await askKinds(kinds, "location", { ...filters, under });
    // An answer names its own base and the folder asked about; neither is a child.
    const skip = new Set(answers.map((a) => a.base).filter((b): b is string => b !== null));
    if (under !== null) skip.add(under);
    return mergeFacets(answers, (key) => skip.has(key));
  } catch {
    return [];
  }
}

/** "/a/b" below "/a" gives "b"; a folder not below its parent is shown home-relative. */
export function childLabel(key: string, parent: string, home: string | null): string {
  if (!isUnder(key, parent)) return homeRelative(key, home);
  return key.slice(parent.endsWith("/") ? parent.length : parent.length + 1);
}

/** Top-level labels: below the first key's parent when all lie there, else home-relative. */
export function topLevelLabels(keys: readonly string[], home: string | null): string[] {
  if (keys.length === 0) return [];
  const cut = keys[0].lastIndexOf("/");
  const parent = cut <= 0 ? "/" : keys[0].slice(0, cut);
  if (keys.every((k) => isUnder(k, parent))) return keys.map((k) => childLabel(k, parent, home));
  return keys.map((k) => homeRelative(k, home));
}

export interface TrailStep {
  name: string;
  path: string;
}

/** One step per component of a folder's path, each naming the folder up to it; "/" has none. */
export function locationTrail(folder: string): TrailStep[] {
  const steps: TrailStep[] = [];
  let path = "";
  for (const name of folder.split("/")) {
    if (name === "") continue;
    path += "/" + name;
    steps.push({ name, path });
  }
  return steps;
}

/** A bar's width in percent of the largest: at least 2 so it shows, 0 when all are empty. */
export function barPercent(bytes: number, largest: number): number {
  return largest > 0 ? Math.max(2, (bytes / largest) * 100) : 0;
}

/** The label of a Type row. */
export const extLabel = (ext: string) => (ext === "" ? "(no extension)" : ext);

/** A typed filter text waits before it is sent; an empty one goes at once. */
export const loadDelay = (filters: FacetFilters) =>
  typeof filters.text === "string" && filters.text !== "" ? typedFilterDelayMs : 0;

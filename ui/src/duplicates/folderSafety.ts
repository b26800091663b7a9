// The one rule that keeps folder deletion safe: every folder chosen for deletion keeps at least
// one witness (an identical copy, or the folder that holds all its files) that is completely
// untouched, meaning neither selected, nor inside a selected folder, nor holding one. No DOM here.

export type Why = { kind: "identical"; members: string[] } | { kind: "contained"; keeper: string };

export interface FolderEntry {
  path: string;
  bytes: number;
  why: Why;
}

/** One trailing "/" is dropped, except from "/" itself, before any comparison. */
export function normalisePath(path: string): string {
  return path.length > 1 && path.endsWith("/") ? path.slice(0, -1) : path;
}

/** True when `path` equals `folder` or lies below it; every absolute path lies inside "/". */
export function isInside(path: string, folder: string): boolean {
  const p = normalisePath(path);
  const f = normalisePath(folder);
  if (p === f) return true;
  if (f === "/") return p.startsWith("/");
  return p.startsWith(f + "/");
}

export const related = (a: string, b: string) => isInside(a, b) || isInside(b, a);

/** Every folder strictly above a normalised absolute path, nearest first, "/" last. */
function* ancestors(path: string): Generator<string> {
  if (!path.startsWith("/") || path === "/") return;
  for (let cut = path.lastIndexOf("/"); cut > 0; cut = path.lastIndexOf("/", cut - 1)) yield path.slice(0, cut);
  yield "/";
}

export function identicalRefusal(path: string): string {
  return `Every other copy of "${path}" is selected too, or has something selected inside it. Keep at least one copy completely untouched.`;
}

export function containedRefusal(path: string, keeper: string): string {
  return `"${path}" is only safe to delete while "${keeper}" stays untouched, but that folder (or something inside it) is selected as well.`;
}

const byCodeUnits = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/**
 * The folders selected for deletion, with an index of every selected path and of all their
 * ancestors, so that asking whether a folder is related to the selection costs one look-up per
 * component of its path, never a pass over the selection.
 */
export class FolderSelection {
  private readonly entries = new Map<string, FolderEntry>();
  /** For each selected path and each of its ancestors, how many selected paths lie at or below it. */
  private readonly holding = new Map<string, number>();

  static of(entries: Iterable<FolderEntry>): FolderSelection {
    const s = new FolderSelection();
    for (const e of entries) s.add(e);
    return s;
  }

  clone(): FolderSelection {
    const s = new FolderSelection();
    for (const [k, e] of this.entries) s.entries.set(k, e);
    for (const [k, n] of this.holding) s.holding.set(k, n);
    return s;
  }

  get size(): number {
    return this.entries.size;
  }

  has(path: string): boolean {
    return this.entries.has(normalisePath(path));
  }

  get(path: string): FolderEntry | undefined {
    return this.entries.get(normalisePath(path));
  }

  values(): IterableIterator<FolderEntry> {
    return this.entries.values();
  }

  private count(path: string, delta: number): void {
    for (const p of [path, ...ancestors(path)]) {
      const n = (this.holding.get(p) ?? 0) + delta;
      if (n > 0) this.holding.set(p, n);
      else this.holding.delete(p);
    }
  }

  /** Adds or replaces the entry of its path. */
  add(entry: FolderEntry): void {
    const key = normalisePath(entry.path);
    if (!this.entries.has(key)) this.count(key, 1);
    this.entries.set(key, { ...entry, path: key });
  }

  remove(path: string): void {
    const key = normalisePath(path);
    if (this.entries.delete(key)) this.count(key, -1);
  }

  /** Neither selected, nor holding a selected path, nor inside one. */
  untouched(path: string): boolean {
    const p = normalisePath(path);
    if (this.holding.has(p)) return false;
    for (const a of ancestors(p)) if (this.entries.has(a)) return false;
    return true;
  }

  /** The untouched witnesses of an entry, in their order. */
  untouchedWitnesses(entry: Pick<FolderEntry, "path" | "why">, limit = Infinity): string[] {
    const out: string[] = [];
    for (const w of witnesses(entry)) {
      if (out.length >= limit) break;
      if (this.untouched(w)) out.push(w);
    }
    return out;
  }

  private hasUntouchedWitness(entry: Pick<FolderEntry, "path" | "why">): boolean {
    return this.untouchedWitnesses(entry, 1).length > 0;
  }

  /** Null when every entry keeps an untouched witness; else the refusal for the first that does not. */
  refusal(): string | null {
    for (const e of this.entries.values()) {
      if (this.hasUntouchedWitness(e)) continue;
      return e.why.kind === "identical" ? identicalRefusal(e.path) : containedRefusal(e.path, e.why.keeper);
    }
    return null;
  }

  /** A folder that is not selected and could not be, since none of its witnesses is untouched. */
  blocked(entry: Pick<FolderEntry, "path" | "why">): boolean {
    return !this.has(entry.path) && !this.hasUntouchedWitness(entry);
  }

  /** The selected paths not inside another selected path, in plain text order. */
  topLevel(): FolderEntry[] {
    const top: FolderEntry[] = [];
    for (const e of this.entries.values()) {
      let nested = false;
      for (const a of ancestors(e.path)) {
        if (this.entries.has(a)) {
          nested = true;
          break;
        }
      }
      if (!nested) top.push(e);
    }
    return top.sort((a, b) => byCodeUnits(a.path, b.path));
  }

  selectedBytes(): number {
    return this.topLevel().reduce((sum, e) => sum + e.bytes, 0);
  }
}

/** The folders whose untouchedness keeps an entry safe, walked lazily: most checks stop at the first. */
export function* witnesses(entry: Pick<FolderEntry, "path" | "why">): Generator<string> {
  if (entry.why.kind === "contained") {
    yield normalisePath(entry.why.keeper);
    return;
  }
  const self = normalisePath(entry.path);
  for (const m of entry.why.members) {
    const w = normalisePath(m);
    if (w !== self) yield w;
  }
}

export interface SetMember {
  path: string;
  locked?: boolean;
}

export interface SetRow {
  index: number;
  count: number;
  bytes: number;
  dirs: SetMember[];
}

/** How many members of a set can go: all unlocked ones when a locked copy stays, else all but one. */
export function deletableCount(count: number, members: readonly SetMember[]): number {
  const complete = members.length >= count;
  const locked = members.filter((m) => m.locked === true).length;
  const n = (complete ? members.length : count) - locked;
  return Math.max(0, locked > 0 ? n : n - 1);
}

export type TickState = "none" | "some" | "all";

export function setTickState(selection: FolderSelection, members: readonly SetMember[], deletable: number): TickState {
  const selected = members.filter((m) => selection.has(m.path)).length;
  if (selected === 0) return "none";
  return selected >= deletable ? "all" : "some";
}

/** The member kept when a whole set is selected: its first locked one, else its first. */
export function defaultKeeper(members: readonly SetMember[]): string | undefined {
  return (members.find((m) => m.locked === true) ?? members[0])?.path;
}

/**
 * Selects every member of a set except `keeper`, in place. Answers the refusal and leaves the
 * selection as it was when the result would not be safe; locked members never stay selected.
 */
export function selectSetExcept(
  selection: FolderSelection,
  members: readonly SetMember[],
  bytes: number,
  keeper: string,
): string | null {
  const paths = members.map((m) => m.path);
  const before = members.map((m) => selection.get(m.path)).filter((e): e is FolderEntry => e !== undefined);
  for (const p of paths) selection.remove(p);
  const keep = normalisePath(keeper);
  const added = members.filter((m) => normalisePath(m.path) !== keep);
  for (const m of added) selection.add({ path: m.path, bytes, why: { kind: "identical", members: paths } });
  const refusal = selection.refusal();
  if (refusal !== null) {
    for (const m of added) selection.remove(m.path);
    for (const e of before) selection.add(e);
    return refusal;
  }
  for (const m of added) if (m.locked === true) selection.remove(m.path);
  return null;
}

/** Adds one entry in place unless that makes the selection unsafe; answers the refusal. */
export function selectOne(selection: FolderSelection, entry: FolderEntry): string | null {
  const before = selection.get(entry.path);
  selection.add(entry);
  const refusal = selection.refusal();
  if (refusal !== null) {
    if (before) selection.add(before);
    else selection.remove(entry.path);
  }
  return refusal;
}

export type Relation = "same_content" | "a_in_b" | "b_in_a" | "overlap";

/** Which sides of a pair hold nothing the other lacks, and so may be ticked. */
export function redundantSides(relation: unknown): { a: boolean; b: boolean } {
  return {
    a: relation === "same_content" || relation === "a_in_b",
    b: relation === "same_content" || relation === "b_in_a",
  };
}

export const maxKeepers = 5;

export interface FolderDelete {
  path: string;
  keepers: string[];
  bytes: number;
}

/**
 * One item per top-level folder. An identical folder names the untouched members of its set as
 * keepers: the engine refuses a keeper that is selected or related to a selected folder, so a
 * touched one would only crowd the untouched copy out of the list.
 */
export function deleteItems(selection: FolderSelection): FolderDelete[] {
  return selection.topLevel().map((e) => ({
    path: e.path,
    keepers: e.why.kind === "contained" ? [e.why.keeper] : selection.untouchedWitnesses(e, maxKeepers),
    bytes: e.bytes,
  }));
}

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
  private entries = new Map<string, FolderEntry>();
  /** For each selected path and each of its ancestors, how many selected paths lie at or below it. */
  private holding = new Map<string, number>();
  // Which entries each folder stands witness for, so that a new selection re-checks only the
  // entries whose witnesses it touches: identical entries by their set's member list, shared by
  // every entry of that set, and contained entries by their keeper.
  private listEntries = new Map<readonly string[], Set<string>>();
  private byWitness = new Map<string, Set<readonly string[]>>();
  private byKeeper = new Map<string, Set<string>>();
  /** For each strict ancestor of a witness, how many witnesses lie below it. */
  private witnessBelow = new Map<string, number>();

  static of(entries: Iterable<FolderEntry>): FolderSelection {
    const s = new FolderSelection();
    for (const e of entries) s.add(e);
    return s;
  }

  clone(): FolderSelection {
    const s = new FolderSelection();
    s.entries = new Map(this.entries);
    s.holding = new Map(this.holding);
    s.listEntries = new Map([...this.listEntries].map(([l, keys]) => [l, new Set(keys)]));
    s.byWitness = new Map([...this.byWitness].map(([w, lists]) => [w, new Set(lists)]));
    s.byKeeper = new Map([...this.byKeeper].map(([k, keys]) => [k, new Set(keys)]));
    s.witnessBelow = new Map(this.witnessBelow);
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

  private static bump(map: Map<string, number>, path: string, withSelf: boolean, delta: number): void {
    for (const p of withSelf ? [path, ...ancestors(path)] : ancestors(path)) {
      const n = (map.get(p) ?? 0) + delta;
      if (n > 0) map.set(p, n);
      else map.delete(p);
    }
  }

  private witnessed(w: string, delta: number): void {
    FolderSelection.bump(this.witnessBelow, w, false, delta);
  }

  private index(key: string, why: Why): void {
    if (why.kind === "contained") {
      const k = normalisePath(why.keeper);
      let keys = this.byKeeper.get(k);
      if (!keys) {
        this.byKeeper.set(k, (keys = new Set()));
        this.witnessed(k, 1);
      }
      keys.add(key);
      return;
    }
    let keys = this.listEntries.get(why.members);
    if (!keys) {
      this.listEntries.set(why.members, (keys = new Set()));
      for (const m of why.members) {
        const w = normalisePath(m);
        let lists = this.byWitness.get(w);
        if (!lists) this.byWitness.set(w, (lists = new Set()));
        lists.add(why.members);
        this.witnessed(w, 1);
      }
    }
    keys.add(key);
  }

  private unindex(key: string, why: Why): void {
    if (why.kind === "contained") {
      const k = normalisePath(why.keeper);
      const keys = this.byKeeper.get(k);
      if (keys?.delete(key) && keys.size === 0) {
        this.byKeeper.delete(k);
        this.witnessed(k, -1);
      }
      return;
    }
    const keys = this.listEntries.get(why.members);
    if (!keys?.delete(key) || keys.size > 0) return;
    this.listEntries.delete(why.members);
    for (const m of why.members) {
      const w = normalisePath(m);
      const lists = this.byWitness.get(w);
      if (lists?.delete(why.members) && lists.size === 0) this.byWitness.delete(w);
      this.witnessed(w, -1);
    }
  }

  /** Adds or replaces the entry of its path. */
  add(entry: FolderEntry): void {
    const key = normalisePath(entry.path);
    const old = this.entries.get(key);
    if (old) this.unindex(key, old.why);
    else FolderSelection.bump(this.holding, key, true, 1);
    this.entries.set(key, { ...entry, path: key });
    this.index(key, entry.why);
  }

  remove(path: string): void {
    const key = normalisePath(path);
    const old = this.entries.get(key);
    if (!old) return;
    this.entries.delete(key);
    FolderSelection.bump(this.holding, key, true, -1);
    this.unindex(key, old.why);
  }

  /**
   * The refusal after `added` paths joined a selection that was safe before: only the new
   * entries and those whose witnesses are related to a new path can have lost their last
   * untouched witness, so only they are checked.
   */
  refusalAfterAdding(added: readonly string[]): string | null {
    const suspects = new Set<string>();
    const lists = new Set<readonly string[]>();
    for (const raw of added) {
      const p = normalisePath(raw);
      if (this.entries.has(p)) suspects.add(p);
      // A witness inside a new path is rare; the whole selection is checked then.
      if (this.witnessBelow.has(p)) return this.refusal();
      for (const a of [p, ...ancestors(p)]) {
        for (const list of this.byWitness.get(a) ?? []) lists.add(list);
        for (const k of this.byKeeper.get(a) ?? []) suspects.add(k);
      }
    }
    for (const list of lists) for (const k of this.listEntries.get(list) ?? []) suspects.add(k);
    let unsafe = false;
    for (const k of suspects) {
      if (!this.hasUntouchedWitness(this.entries.get(k)!)) {
        unsafe = true;
        break;
      }
    }
    // The refusal names the first unsafe entry in selection order, as the full check would.
    return unsafe ? this.refusal() : null;
  }

  /** Neither selected, nor holding a selected path, nor inside one. */
  untouched(path: string): boolean {
    return this.untouchedNormalised(normalisePath(path));
  }

  // The hot path of every safety check: plain loops, no generators.
  private untouchedNormalised(p: string): boolean {
    if (this.holding.has(p)) return false;
    if (!p.startsWith("/") || p === "/") return true;
    if (this.entries.has("/")) return false;
    for (let cut = p.lastIndexOf("/"); cut > 0; cut = p.lastIndexOf("/", cut - 1)) {
      if (this.entries.has(p.slice(0, cut))) return false;
    }
    return true;
  }

  /** The untouched witnesses of an entry, in their order. */
  untouchedWitnesses(entry: Pick<FolderEntry, "path" | "why">, limit = Infinity): string[] {
    const out: string[] = [];
    for (const w of witnesses(entry)) {
      if (out.length >= limit) break;
      if (this.untouchedNormalised(w)) out.push(w);
    }
    return out;
  }

  private hasUntouchedWitness(entry: Pick<FolderEntry, "path" | "why">): boolean {
    if (entry.why.kind === "contained") return this.untouchedNormalised(normalisePath(entry.why.keeper));
    const self = normalisePath(entry.path);
    for (const m of entry.why.members) {
      const w = normalisePath(m);
      if (w !== self && this.untouchedNormalised(w)) return true;
    }
    return false;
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
  /** How poor a place the folder is to keep the only copy in (a cache, /tmp); 0 when absent. */
  rank?: number;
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

/**
 * The member kept when a whole set is selected: its first locked one, else its first of the
 * lowest rank, so that a copy in a cache or under /tmp is not the one left while another can be.
 */
export function defaultKeeper(members: readonly SetMember[]): string | undefined {
  const locked = members.find((m) => m.locked === true);
  if (locked !== undefined) return locked.path;
  let best: SetMember | undefined;
  for (const m of members) if (best === undefined || (m.rank ?? 0) < (best.rank ?? 0)) best = m;
  return best?.path;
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
  const refusal = selection.refusalAfterAdding(added.map((m) => m.path));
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
  const refusal = selection.refusalAfterAdding([entry.path]);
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

// The folders view's state: its filters and two paged lists, the member lists of identical sets,
// the folder selection under the safety rule, and the deletion with its progress.

import {
  cancelDelete,
  deleteFoldersPermanently,
  deleteProgress,
  getIdenticalSets,
  getOverlaps,
  getSetMembers,
  removedStatus,
  trashFolders,
} from "$lib/api";
import { formatBytes, formatCount, reasonText } from "$lib/format";
import { createPageLoader, type Page } from "$lib/pagedList";
import { settingsStore, toastStore } from "$lib/settingsStores";
import {
  FolderSelection,
  defaultKeeper,
  deletableCount,
  deleteItems,
  redundantSides,
  selectOne,
  selectSetExcept,
  setTickState,
  type FolderEntry,
  type TickState,
} from "./folderSafety";

export interface MemberRow {
  path: string;
  locked: boolean;
  newest_mtime: number;
  skipped_entries: number;
  /** 0 for an ordinary place; higher in a cache or under /tmp. Older answers have none. */
  rank: number;
}

export interface SetRow {
  index: number;
  digest: string;
  count: number;
  dirs: MemberRow[];
  bytes: number;
  file_count: number;
  reclaimable: number;
  common_parent: string;
}

export interface PairSide {
  path: string;
  locked: boolean;
  files: number;
  bytes: number;
  newest_mtime: number;
  skipped_entries: number;
  complete: boolean;
  identical_copies: number;
  shared_files: number;
  shared_bytes: number;
  only_count: number;
  only: string[];
}

export interface PairRow {
  relation: string;
  a: PairSide;
  b: PairSide;
}

export type FolderTab = "identical" | "overlapping";
export type SetSort = "reclaim" | "size" | "count";
export type Side = "a" | "b";

export interface DeleteReport {
  deleted?: number;
  freed_bytes?: number;
  cancelled?: boolean;
  skipped_changed?: number;
  failed_count?: number;
  failed?: [string, string][];
  needs_rescan?: boolean;
}

export interface ListPage<T> {
  rows: T[];
  total: number;
  page: number;
  loading: boolean;
  error: string | null;
}

const emptyPage = () => ({ rows: [], total: 0, page: 0, loading: false, error: null });

export const pageSize = 100;
export const pollMs = 300;

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const text = (v: unknown) => (typeof v === "string" ? v : "");
const obj = (v: unknown): Record<string, unknown> =>
  v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

// What a set's folder and a pair's side both say of their folder.
function readFolder(f: Record<string, unknown>) {
  return { path: text(f.path), locked: f.locked === true, newest_mtime: num(f.newest_mtime), skipped_entries: num(f.skipped_entries) };
}

function readMember(v: unknown): MemberRow {
  const m = obj(v);
  return { ...readFolder(m), rank: num(m.rank) };
}

function readSet(v: unknown): SetRow {
  const s = obj(v);
  return {
    index: num(s.index),
    digest: text(s.digest),
    count: num(s.count),
    dirs: Array.isArray(s.dirs) ? s.dirs.map(readMember) : [],
    bytes: num(s.bytes),
    file_count: num(s.file_count),
    reclaimable: num(s.reclaimable),
    common_parent: text(s.common_parent),
  };
}

function readSide(v: unknown): PairSide {
  const s = obj(v);
  return {
    ...readFolder(s),
    files: num(s.files),
    bytes: num(s.bytes),
    complete: s.complete === true,
    identical_copies: num(s.identical_copies),
    shared_files: num(s.shared_files),
    shared_bytes: num(s.shared_bytes),
    only_count: num(s.only_count),
    only: Array.isArray(s.only) ? s.only.filter((p): p is string => typeof p === "string") : [],
  };
}

function readPair(v: unknown): PairRow {
  const p = obj(v);
  return { relation: text(p.relation), a: readSide(p.a), b: readSide(p.b) };
}

function readPage<T>(answer: unknown, read: (v: unknown) => T): Page<T> {
  const a = obj(answer);
  return { rows: Array.isArray(a.rows) ? a.rows.map(read) : [], total: num(a.total) };
}

/** A pair is known by its two paths joined with a NUL, which no path holds. */
export const pairKey = (p: PairRow) => `${p.a.path}\0${p.b.path}`;

/** The list's shared percentage and size of a pair. */
export function pairShare(p: PairRow): { percent: number; bytes: number } {
  const files = Math.max(p.a.files, p.b.files);
  return {
    percent: files === 0 ? 0 : Math.round((Math.max(p.a.shared_files, p.b.shared_files) * 100) / files),
    bytes: Math.max(p.a.shared_bytes, p.b.shared_bytes),
  };
}

/** A side's own share: the part of its files that also lie on the other side. */
export const sidePercent = (s: PairSide) => (s.files === 0 ? 0 : Math.round((s.shared_files * 100) / s.files));

export function sideEntry(pair: PairRow, side: Side): FolderEntry {
  const self = pair[side];
  const other = pair[side === "a" ? "b" : "a"];
  return { path: self.path, bytes: self.bytes, why: { kind: "contained", keeper: other.path } };
}

function failureMessage(e: unknown): string {
  return reasonText(e) || "Could not delete the folders.";
}

/** The toasts a finished folder deletion shows, in order. */
export function reportToasts(report: DeleteReport, permanent: boolean): [type: "success" | "warning" | "error", text: string][] {
  const out: ["success" | "warning" | "error", string][] = [];
  const deleted = num(report.deleted);
  const folders = (n: number) => formatCount(n, "folder");
  if (deleted > 0 || report.cancelled === true) {
    const freed = formatBytes(num(report.freed_bytes));
    const done = permanent
      ? `Deleted ${folders(deleted)}, freeing ${freed}.`
      : `Moved ${folders(deleted)} to the Trash, freeing ${freed}.`;
    out.push(["success", done + (report.cancelled === true ? " Stopped before the end." : "")]);
  } else if (num(report.freed_bytes) > 0) {
    // Part of a folder went before a change in it stopped its deletion.
    out.push(["success", `Freed ${formatBytes(num(report.freed_bytes))} from folders deleted only in part.`]);
  }
  const skipped = num(report.skipped_changed);
  if (skipped > 0) {
    out.push(["warning", `Skipped ${formatCount(skipped)}: changed since the scan, or no copy would have been left.`]);
  }
  const failed = num(report.failed_count);
  if (failed > 0) {
    const what = permanent ? `delete ${folders(failed)}` : `move ${folders(failed)} to the Trash`;
    const first = Array.isArray(report.failed) ? report.failed[0] : undefined;
    out.push(["error", `Could not ${what}.` + (first ? ` ${first[0]}: ${first[1]}` : "")]);
  }
  return out;
}

export interface FolderFindingsOptions {
  /** The page's after-deletion action, given the report's "needs_rescan". */
  onDeleted: (needsRescan: boolean) => void;
  /** The count of removed paths the page last had from removed_status. */
  removedCount?: () => number;
}

export class FolderFindings {
  tab = $state<FolderTab>("identical");
  sort = $state<SetSort>("reclaim");
  hidePartial = $state(false);
  text = $state("");
  minBytes = $state(settingsStore().folderMinBytes);
  under = $state<string | null>(null);
  name = $state<string | null>(null);
  /** Full member lists by set index. */
  members = $state.raw<Record<number, MemberRow[]>>({});
  selection = $state.raw(new FolderSelection());
  shownSet = $state<number | null>(null);
  shownPair = $state<string | null>(null);
  selecting = $state(false);
  reviewOpen = $state(false);
  progress = $state<{ done: number; total: number } | null>(null);
  permanent = $state(false);
  expandedOnly = $state({ a: false, b: false });

  filters = $derived({
    text: this.text,
    min_bytes: this.minBytes,
    redundant_only: this.hidePartial,
    under: this.under,
    name: this.name,
  });

  readonly sets = createPageLoader<SetRow>(
    async (offset, limit) =>
      readPage(await getIdenticalSets({ offset, limit, filters: this.filters, sort: this.sort }), readSet),
    pageSize,
  );
  readonly pairs = createPageLoader<PairRow>(
    async (offset, limit) => readPage(await getOverlaps({ offset, limit, filters: this.filters }), readPair),
    pageSize,
  );

  /** The loaders' pages, mirrored so that everything derived from them follows them. */
  setsPage = $state.raw<ListPage<SetRow>>(emptyPage());
  pairsPage = $state.raw<ListPage<PairRow>>(emptyPage());

  private readonly toasts = toastStore();
  private readonly unsubscribe: (() => void)[];
  private readonly onDeleted: (needsRescan: boolean) => void;
  private readonly removedCount: () => number;
  private readonly fetching = new Map<number, Promise<MemberRow[]>>();
  // Raised by every forgetting, so that a fetch sent before it never fills the cache after it.
  private membersGeneration = 0;
  private poll: ReturnType<typeof setInterval> | null = null;

  constructor(options: FolderFindingsOptions) {
    this.onDeleted = options.onDeleted;
    this.removedCount = options.removedCount ?? (() => 0);
    this.unsubscribe = [
      this.sets.subscribe((page) => (this.setsPage = page)),
      this.pairs.subscribe((page) => (this.pairsPage = page)),
    ];
  }

  setMinBytes(bytes: number): void {
    this.minBytes = bytes;
    settingsStore().setFolderMinBytes(bytes);
  }

  /** The members known for a set: the full list once fetched, else the listed folders. */
  membersOf(row: SetRow): MemberRow[] {
    return this.members[row.index] ?? row.dirs;
  }

  complete(row: SetRow): boolean {
    return this.membersOf(row).length >= row.count;
  }

  deletable(row: SetRow): number {
    return deletableCount(row.count, this.membersOf(row));
  }

  tickState(row: SetRow): TickState {
    return setTickState(this.selection, this.membersOf(row), this.deletable(row));
  }

  /** Fetches a set's members when its row lists fewer than it has; a failure keeps the listed ones. */
  ensureMembers(row: SetRow): Promise<MemberRow[]> {
    if (this.complete(row)) return Promise.resolve(this.membersOf(row));
    const pending = this.fetching.get(row.index);
    if (pending) return pending;
    const generation = this.membersGeneration;
    const fetch = getSetMembers(row.index)
      .then((answer) => {
        if (!Array.isArray(answer)) return row.dirs;
        const list = answer.map(readMember);
        if (generation === this.membersGeneration) this.members = { ...this.members, [row.index]: list };
        return list;
      })
      .catch(() => row.dirs)
      .finally(() => {
        if (this.fetching.get(row.index) === fetch) this.fetching.delete(row.index);
      });
    this.fetching.set(row.index, fetch);
    return fetch;
  }

  /**
   * Forgets the fetched member lists, which any change of the removed paths makes stale: a
   * folder with a removed path inside has left its set, and must never be sent as a keeper.
   */
  forgetMembers(): void {
    this.membersGeneration++;
    this.fetching.clear();
    this.members = {};
  }

  /**
   * Ticks or unticks one folder; a tick that would leave some folder without a safe copy is refused.
   * Answers whether the folder is selected now, which a check box must show rather than the click.
   */
  toggle(entry: FolderEntry): boolean {
    const next = this.selection.clone();
    if (next.has(entry.path)) {
      next.remove(entry.path);
      this.selection = next;
      return false;
    }
    const refusal = selectOne(next, entry);
    if (refusal !== null) this.toasts.warning(refusal);
    else this.selection = next;
    return refusal === null;
  }

  /** Selects every member of a set except `keeper`; answers whether it did. */
  keepOnly(row: SetRow, keeper: string, showRefusal = true): boolean {
    const next = this.selection.clone();
    const refusal = selectSetExcept(next, this.membersOf(row), row.bytes, keeper);
    if (refusal !== null) {
      if (showRefusal) this.toasts.warning(refusal);
      return false;
    }
    this.selection = next;
    return true;
  }

  /** The set's check box: clears a set with anything selected, else selects all but one. */
  async toggleSet(row: SetRow): Promise<void> {
    if (this.tickState(row) !== "none") {
      const next = this.selection.clone();
      for (const m of this.membersOf(row)) next.remove(m.path);
      this.selection = next;
      return;
    }
    const members = await this.ensureMembers(row);
    const keeper = defaultKeeper(members);
    if (keeper !== undefined) this.keepOnly(row, keeper);
  }

  /** Whether every set of the page is selected as far as it can be. */
  get pageSelected(): boolean {
    return this.setsPage.rows.every((row) => this.deletable(row) === 0 || this.tickState(row) === "all");
  }

  async selectPage(): Promise<void> {
    if (this.selecting) return;
    this.selecting = true;
    try {
      const rows = this.setsPage.rows.filter((row) => this.deletable(row) > 0);
      const lists = await Promise.all(rows.map((row) => this.ensureMembers(row)));
      // One copy for the whole page: each set is tried on it and undone there when refused.
      const next = this.selection.clone();
      let refused = 0;
      rows.forEach((row, i) => {
        const members = lists[i];
        if (setTickState(next, members, deletableCount(row.count, members)) === "all") return;
        const keeper = defaultKeeper(members);
        if (keeper !== undefined && selectSetExcept(next, members, row.bytes, keeper) !== null) refused++;
      });
      this.selection = next;
      if (refused > 0) {
        this.toasts.info(
          `${formatCount(refused)} ${refused === 1 ? "set was" : "sets were"} not selected because they overlap folders already selected.`,
        );
      }
    } finally {
      this.selecting = false;
    }
  }

  /** The list's header check box. */
  async togglePage(): Promise<void> {
    if (this.pageSelected && this.setsPage.rows.length > 0) this.clear();
    else await this.selectPage();
  }

  clear(): void {
    this.selection = new FolderSelection();
  }

  canTickSide(pair: PairRow, side: Side): boolean {
    return redundantSides(pair.relation)[side] && !pair[side].locked;
  }

  review(): void {
    const refusal = this.selection.refusal();
    if (refusal !== null) {
      this.toasts.error(refusal);
      return;
    }
    if (this.selection.topLevel().length > 0) this.reviewOpen = true;
  }

  cancelReview(): void {
    this.reviewOpen = false;
  }

  async confirm(permanent: boolean): Promise<void> {
    this.reviewOpen = false;
    const refusal = this.selection.refusal();
    if (refusal !== null) {
      this.toasts.error(refusal);
      return;
    }
    const items = deleteItems(this.selection);
    if (items.length === 0 || this.progress !== null) return;
    this.permanent = permanent;
    this.progress = { done: 0, total: items.length };
    this.startPolling();
    try {
      const report = obj(await (permanent ? deleteFoldersPermanently(items) : trashFolders(items))) as DeleteReport;
      for (const [type, message] of reportToasts(report, permanent)) this.toasts[type](message);
      this.clear();
      // Files went even when no folder went whole: the lists must show that too. A job also
      // takes in the removals of other windows before its first item, which can outdate the
      // lists when nothing went here.
      if (num(report.deleted) > 0 || num(report.freed_bytes) > 0 || (await this.removalsChanged())) {
        this.forgetMembers();
        this.onDeleted(report.needs_rescan === true);
      }
    } catch (e) {
      this.toasts.error(failureMessage(e));
    } finally {
      this.stopPolling();
      this.progress = null;
    }
  }

  /** Whether removed_status counts other removed paths than the page last had; no answer is no. */
  private async removalsChanged(): Promise<boolean> {
    try {
      const count = obj(await removedStatus()).count;
      return typeof count === "number" && count !== this.removedCount();
    } catch {
      return false;
    }
  }

  stop(): void {
    // A Stop that cannot be sent changes nothing; the job runs to its end and reports as usual.
    cancelDelete().catch(() => {});
  }

  private startPolling(): void {
    this.stopPolling();
    this.poll = setInterval(() => {
      deleteProgress()
        .then((answer) => {
          const p = obj(answer);
          if (this.progress !== null && p.running === true) this.progress = { done: num(p.done), total: num(p.total) };
        })
        // A failed poll is skipped; the next one tries again.
        .catch(() => {});
    }, pollMs);
  }

  private stopPolling(): void {
    if (this.poll !== null) clearInterval(this.poll);
    this.poll = null;
  }

  /** Stops the progress poll when the view goes away. */
  dispose(): void {
    this.stopPolling();
    for (const stop of this.unsubscribe) stop();
  }
}

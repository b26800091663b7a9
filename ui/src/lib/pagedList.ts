// Showing items in the file manager, the two list loaders the pages page through, and the text
// shown while a scan waits on one path.

import { invoke, service } from "./bridge";
import { failureText, reasonText } from "./format";
import { observable, withFields, type Observable } from "./observable";
import type { Readable } from "svelte/store";

/** Shows the items selected in the desktop's file manager. */
export function revealInFileManager(pathOrPaths: string | readonly string[]): Promise<unknown> {
  const paths = typeof pathOrPaths === "string" ? [pathOrPaths] : [...pathOrPaths];
  return invoke(service.revealItems, { paths });
}

export const revealItem = revealInFileManager;

/** The toast of a failed reveal: the opener answers only its reason, so the words come here. */
export function revealFailure(e: unknown, path: string): string {
  const reason = reasonText(e);
  return reason !== "" ? `Could not show the item in the file manager: ${reason}` : `Could not show ${path}.`;
}

export interface Page<T> {
  rows: T[];
  total: number;
}

export type FetchPage<T> = (offset: number, limit: number) => Promise<Page<T>>;

interface MoreState<T> {
  rows: T[];
  total: number;
  loading: boolean;
  error: string | null;
}

// One load of a loader: marks it loading, applies what the request answers or its failure text,
// and touches nothing once a newer load has started, so a late answer never overwrites a newer
// one and only the newest load clears `loading`.
async function loadInto<S extends MoreState<unknown>>(
  state: Observable<S>,
  current: () => boolean,
  request: () => Promise<Partial<S>>,
): Promise<void> {
  const patch = (p: Partial<S>) => state.set({ ...state.value, ...p });
  patch({ loading: true, error: null } as Partial<S>);
  try {
    const answer = await request();
    if (current()) patch(answer);
  } catch (e) {
    if (current()) patch({ error: failureText(e) } as Partial<S>);
  } finally {
    if (current()) patch({ loading: false } as Partial<S>);
  }
}

export interface MoreLoader<T> extends Readable<MoreState<T>>, Readonly<MoreState<T>> {
  readonly remaining: number;
  reload(): Promise<void>;
  more(): Promise<void>;
}

/** A list that grows a page at a time; a reload drops every answer of the loads before it. */
export function createMoreLoader<T>(fetch: FetchPage<T>, pageSize: number): MoreLoader<T> {
  const state = observable<MoreState<T>>({ rows: [], total: 0, loading: false, error: null });
  let generation = 0;

  function load(offset: number, gen: number): Promise<void> {
    return loadInto(state, () => gen === generation, async () => {
      const page = await fetch(offset, pageSize);
      const rows = offset === 0 ? [...page.rows] : [...state.value.rows, ...page.rows];
      return { rows, total: page.total };
    });
  }

  const loader = withFields(state, ["rows", "total", "loading", "error"], {
    get remaining() {
      return Math.max(0, state.value.total - state.value.rows.length);
    },
    reload() {
      return load(0, ++generation);
    },
    more() {
      const s = state.value;
      if (s.loading || s.rows.length >= s.total) return Promise.resolve();
      return load(s.rows.length, generation);
    },
  });
  return loader;
}

interface PageState<T> extends MoreState<T> {
  page: number;
}

export interface PageLoader<T> extends Readable<PageState<T>>, Readonly<PageState<T>> {
  readonly pages: number;
  readonly first: number;
  readonly last: number;
  reload(): Promise<void>;
  refresh(): Promise<void>;
  next(): Promise<void>;
  prev(): Promise<void>;
}

/** A list shown one numbered page at a time; only the latest request's answer is applied. */
export function createPageLoader<T>(fetch: FetchPage<T>, pageSize: number): PageLoader<T> {
  const state = observable<PageState<T>>({
    rows: [], total: 0, page: 0, loading: false, error: null,
  });
  let generation = 0;
  const pages = () => Math.max(1, Math.ceil(state.value.total / pageSize));

  function load(k: number, landInside = false): Promise<void> {
    const gen = ++generation;
    return loadInto(state, () => gen === generation, async () => {
      let answer = await fetch(k * pageSize, pageSize);
      // The list shrank since (rows were deleted) and this page now lies past its end: show the
      // last page instead of an empty one.
      if (landInside && k > 0 && k * pageSize >= answer.total) {
        k = Math.max(0, Math.ceil(answer.total / pageSize) - 1);
        answer = await fetch(k * pageSize, pageSize);
      }
      return { rows: [...answer.rows], total: answer.total, page: k };
    });
  }

  const loader = withFields(state, ["rows", "total", "page", "loading", "error"], {
    get pages() {
      return pages();
    },
    get first() {
      return state.value.total === 0 ? 0 : state.value.page * pageSize + 1;
    },
    get last() {
      return state.value.page * pageSize + state.value.rows.length;
    },
    reload: () => load(0),
    refresh: () => load(Math.min(state.value.page, pages() - 1), true),
    next: () => (state.value.page + 1 < pages() ? load(state.value.page + 1) : Promise.resolve()),
    prev: () => (state.value.page > 0 ? load(state.value.page - 1) : Promise.resolve()),
  });
  return loader;
}

/** The names the pages use for the two loaders; plain factories, called without `new`. */
export const PageLoader = createPageLoader;
export const AppendLoader = createMoreLoader;

export interface StallProgress {
  phase?: number;
  stalled_ms?: number;
  current_path?: string | null;
}

const walking = 1;
const stallMs = 5000;

/** What to tell the user while a scan has been stuck on one path for a while, or null. */
export function stallText(progress: StallProgress | null | undefined): string | null {
  if (!progress || !progress.current_path) return null;
  const ms = progress.stalled_ms;
  if (typeof ms !== "number" || !(ms >= stallMs)) return null;
  const s = Math.round(ms / 1000);
  const path = progress.current_path;
  return progress.phase === walking
    ? `Waiting ${s} s to open ${path}. If the system asks for permission to read it, answer the dialog, or click Cancel to stop the scan.`
    : `Still reading ${path} (${s} s)`;
}

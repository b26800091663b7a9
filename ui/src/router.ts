// Path routing inside the one page document: links and history moves change the shown page
// without reloading it. Each page's code is loaded on first use, or earlier when the pointer
// rests on a link to it and the body asks for that with data-preload="hover".

import { mount, tick, type Component } from "svelte";
import type { Readable } from "svelte/store";
import { observable } from "$lib/observable";

// Pages take whatever props their route gives them.
type AnyComponent = Component<any>;
type PageModule = () => Promise<{ default: AnyComponent }>;

export interface Route {
  path: string;
  title: string;
  load: PageModule;
}

export interface RouteTable {
  layout: AnyComponent;
  routes: readonly Route[];
  /** The page shown for a path no route holds, or when a page fails to load. */
  error: PageModule;
}

export interface CurrentPage {
  /** The path below the base, without trailing slashes. */
  path: string;
  /** The path below the base as the location has it, trailing slashes and all. */
  pathname: string;
  search: string;
  hash: string;
  component: AnyComponent | null;
  props: Record<string, unknown>;
}

const page = observable<CurrentPage>({
  path: "/",
  pathname: "/",
  search: "",
  hash: "",
  component: null,
  props: {},
});

/** The page being shown; the layout renders it. */
export const currentPage: Readable<CurrentPage> = { subscribe: page.subscribe };

export function trimPath(path: string): string {
  const p = path.replace(/\/+$/, "");
  return p === "" ? "/" : p;
}

export function matchRoute(routes: readonly Route[], path: string): Route | null {
  const p = trimPath(path);
  return routes.find((r) => r.path === p) ?? null;
}

let table: RouteTable | null = null;
let base = "";
let generation = 0;
const loaded = new Map<PageModule, ReturnType<PageModule>>();

function loadOnce(load: PageModule): ReturnType<PageModule> {
  let p = loaded.get(load);
  if (!p) {
    p = load();
    // A failed load may succeed later; do not keep the failure.
    p.catch(() => loaded.delete(load));
    loaded.set(load, p);
  }
  return p;
}

function pathBelowBase(pathname: string): string | null {
  if (base === "") return pathname;
  if (pathname === base) return "/";
  return pathname.startsWith(base + "/") ? pathname.slice(base.length) : null;
}

async function errorPage(status: number, message: string) {
  return { component: (await loadOnce(table!.error)).default, props: { status, message } };
}

async function show(href: string): Promise<void> {
  if (!table) return;
  const url = new URL(href, location.href);
  const pathname = pathBelowBase(url.pathname) ?? url.pathname;
  const path = trimPath(pathname);
  const gen = ++generation;
  const route = matchRoute(table.routes, path);
  let shown: Pick<CurrentPage, "component" | "props">;
  if (!route) {
    shown = await errorPage(404, "Not Found");
  } else {
    try {
      shown = { component: (await loadOnce(route.load)).default, props: { title: route.title } };
    } catch (e) {
      shown = await errorPage(500, String(e));
    }
  }
  // A later navigation started while this page loaded; it alone may show its page.
  if (gen !== generation) return;
  const changed = path !== page.value.path;
  page.set({ path, pathname, search: url.search, hash: url.hash, ...shown });
  await tick();
  scrollAfterRender(url.hash, changed);
}

function fragmentId(hash: string): string {
  const raw = hash.slice(1);
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw; // not valid percent-encoding: the id is taken as written
  }
}

/**
 * Brings the element the fragment names to the top of the main area, which alone scrolls; a new
 * page without a fragment starts at the top.
 */
function scrollAfterRender(hash: string, pageChanged: boolean): void {
  const main = document.querySelector("main");
  const target = hash ? document.getElementById(fragmentId(hash)) : null;
  if (target && main?.contains(target)) {
    main.scrollTop += target.getBoundingClientRect().top - main.getBoundingClientRect().top;
  } else if (target) {
    target.scrollIntoView();
  } else if (pageChanged && main) {
    main.scrollTop = 0;
  }
}

/** Shows the page at `to` (a path or URL of this document's origin) and records it in history. */
export function navigate(to: string, { replace = false } = {}): Promise<void> {
  const url = new URL(to, location.href);
  if (url.origin !== location.origin) {
    location.assign(url.href);
    return Promise.resolve();
  }
  if (replace) history.replaceState(null, "", url.href);
  else history.pushState(null, "", url.href);
  return show(url.href);
}

function linkOf(event: Event): HTMLAnchorElement | null {
  const a = (event.target as Element | null)?.closest?.("a");
  if (!a || !a.hasAttribute("href") || a.hasAttribute("download")) return null;
  if (a.target && a.target !== "_self") return null;
  if (a.relList.contains("external")) return null;
  const url = new URL(a.href, location.href);
  if (url.origin !== location.origin || pathBelowBase(url.pathname) === null) return null;
  return a;
}

function onClick(event: MouseEvent): void {
  if (event.defaultPrevented || event.button !== 0) return;
  if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  const a = linkOf(event);
  if (!a) return;
  event.preventDefault();
  void navigate(a.href);
}

function onHover(event: Event): void {
  if (!table || document.body.dataset.preload !== "hover") return;
  const a = linkOf(event);
  if (!a) return;
  const path = pathBelowBase(new URL(a.href).pathname);
  const route = path === null ? null : matchRoute(table.routes, path);
  if (route) loadOnce(route.load).catch(() => {});
}

/**
 * Starts routing: mounts the layout into `target` and shows the page of the current location.
 * `base` is the path prefix the interface is served under ("" at the root).
 */
export function start(routeTable: RouteTable, target: Element, options: { base?: string } = {}) {
  table = routeTable;
  base = (options.base ?? "").replace(/\/+$/, "");
  addEventListener("popstate", () => void show(location.href));
  document.addEventListener("click", onClick);
  document.addEventListener("mouseover", onHover);
  mount(routeTable.layout, { target });
  return show(location.href);
}

// Starts the router on a bare layout with an empty home page and one page under test, so a test
// opens that page by navigating to it, query and all, and leaves it by navigating home.

import { vi } from "vitest";
import { flushSync, type Component } from "svelte";
import { settingsStore, toastStore } from "$lib/settingsStores";
import { duplicateScan, folderCompare } from "../duplicates/scanStores";
import Placeholder from "../pages/Placeholder.svelte";
import { navigate, start } from "../router";
import BareLayout from "./BareLayout.svelte";

export async function startPageRoutes(path: string, title: string, page: Component<any>) {
  history.replaceState(null, "", "/");
  const target = document.createElement("div");
  document.body.append(target);
  const routes = [
    { path: "/", title: "Home", load: async () => ({ default: Placeholder }) },
    { path, title, load: async () => ({ default: page }) },
  ];
  await start({ layout: BareLayout, routes, error: async () => ({ default: Placeholder }) }, target);
}

/** Under fake timers: lets pending answers and zero-delay timers run, then renders. */
export async function flushTimers() {
  await vi.advanceTimersByTimeAsync(0);
  flushSync();
}

/**
 * Leaves the page under test, then starts every test alike: fake timers, the default settings,
 * no toasts, and both run states idle.
 */
export async function freshPageState() {
  await navigate("/");
  vi.useFakeTimers();
  settingsStore().reset();
  toastStore().clear();
  duplicateScan.reset();
  folderCompare.reset();
}

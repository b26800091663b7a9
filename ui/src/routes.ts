// The interface's routes, each page's code loaded on first use.

import AppLayout from "./frame/AppLayout.svelte";
import { pageTitles } from "./frame/navigation";
import type { Route } from "./router";

export const layout = AppLayout;

const page = (path: string, load: Route["load"]): Route => ({ path, title: pageTitles[path], load });

export const routes: readonly Route[] = [
  page("/", () => import("./home/HomePage.svelte")),
  page("/browser", () => import("./browser/BrowserPage.svelte")),
  page("/duplicates", () => import("./duplicates/DuplicatesPage.svelte")),
  page("/compare", () => import("./compare/ComparePage.svelte")),
  page("/space", () => import("./space/SpacePage.svelte")),
  page("/results", () => import("./results/ResultsPage.svelte")),
  page("/settings", () => import("./settings/SettingsPage.svelte")),
];

export const error = () => import("./home/ErrorPage.svelte");

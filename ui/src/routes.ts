// The interface's routes. Until the pages exist each route shows a placeholder with its title.

import AppLayout from "./frame/AppLayout.svelte";
import { pageTitles } from "./frame/navigation";
import type { Route } from "./router";

const placeholder = () => import("./pages/Placeholder.svelte");

export const layout = AppLayout;

const page = (path: string, load: Route["load"]): Route => ({ path, title: pageTitles[path], load });

export const routes: readonly Route[] = [
  page("/", placeholder),
  page("/browser", placeholder),
  page("/duplicates", placeholder),
  page("/compare", placeholder),
  page("/space", placeholder),
  page("/results", placeholder),
  page("/settings", placeholder),
];

export const error = () => import("./pages/ErrorPage.svelte");

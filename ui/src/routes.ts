// The interface's routes. Until the pages exist each route shows a placeholder with its title.

import AppLayout from "./AppLayout.svelte";
import type { Route } from "./router";

const placeholder = () => import("./pages/Placeholder.svelte");

export const layout = AppLayout;

export const routes: readonly Route[] = [
  { path: "/", title: "Home", load: placeholder },
  { path: "/browser", title: "Browser", load: placeholder },
  { path: "/duplicates", title: "Duplicates", load: placeholder },
  { path: "/compare", title: "Compare", load: placeholder },
  { path: "/space", title: "Disk Space", load: placeholder },
  { path: "/results", title: "Results", load: placeholder },
  { path: "/settings", title: "Settings", load: placeholder },
];

export const error = () => import("./pages/ErrorPage.svelte");

import "$lib/theme.css";
import { loadSharedSettings } from "$lib/settingsStores";
import { start } from "./router";
import * as routeTable from "./routes";

// The interface is served at the root of the program's own scheme.
const base = "";

// The pages read the settings when they are made, so the record every window shares is read
// first. A native side that does not answer in time leaves the web view's record on show; its
// answer still lands when it comes.
const settingsWaitMs = 5000;

// Another window may have changed the settings while this one was in the background.
addEventListener("focus", () => void loadSharedSettings());

void Promise.race([loadSharedSettings(), new Promise((r) => setTimeout(r, settingsWaitMs))]).then(() =>
  start(routeTable, document.getElementById("app")!, { base }),
);

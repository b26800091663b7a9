// The start every Disk Space page test shares.

import { vi } from "vitest";
import { settingsStore, toastStore } from "$lib/settingsStores";
import { resetSpaceState } from "./spaceStore";

/** A fresh page state, settings and toasts under fake timers, as each Disk Space test starts. */
export function startSpaceTest() {
  vi.useFakeTimers();
  resetSpaceState();
  settingsStore().reset();
  toastStore().clear();
}

// What the page knows about its surroundings: the desktop's blur behind the window, the glass
// lens renderer's state and the application's version; also the event subscriptions it and the
// update state use, and the update state itself.

import { desktopBlurStatus, watchDesktopBlur } from "./api";
import { invoke, registerCallback, service, unregisterCallback, type ListenTarget } from "./bridge";
import { observable, withFields } from "./observable";
import type { Readable } from "svelte/store";
import { version as buildVersion } from "../../package.json";

/** The desktop-blur answer; the interface reads `active` and `detail` and passes the rest on. */
export interface DesktopBlurStatus {
  active: boolean;
  detail: string;
  [member: string]: unknown;
}

export type LensState = "off" | "on" | "unavailable";

interface DesktopState {
  desktop: DesktopBlurStatus | null;
  lens: LensState;
}

const desktopState = observable<DesktopState>({ desktop: null, lens: "off" });

export const desktopStatus: Readable<DesktopState> & {
  readonly desktop: DesktopBlurStatus | null;
  lens: LensState;
} = {
  subscribe: desktopState.subscribe,
  get desktop() {
    return desktopState.value.desktop;
  },
  get lens() {
    return desktopState.value.lens;
  },
  /** Written by the glass backdrop as its renderer starts, stops or fails. */
  set lens(lens: LensState) {
    if (lens !== desktopState.value.lens) desktopState.set({ ...desktopState.value, lens });
  },
};

/** Reads the blur status anew; null (and a console line) when it cannot be read. Never rejects. */
export async function refreshDesktopBlur(): Promise<DesktopBlurStatus | null> {
  let desktop: DesktopBlurStatus | null;
  try {
    desktop = (await desktopBlurStatus()) as DesktopBlurStatus | null;
  } catch (e) {
    console.error("Could not read the desktop blur status", e);
    desktop = null;
  }
  // Answers are written as they arrive, so after several events the last answer stays.
  desktopState.set({ ...desktopState.value, desktop });
  return desktop;
}

/**
 * Follows the desktop's blur settings: subscribes first so no change is missed, then asks the
 * native watcher to start. Resolves to the function that ends the subscription.
 */
export async function startBlurWatch(): Promise<() => Promise<void>> {
  const stop = await listen("desktop-blur-changed", () => {
    void refreshDesktopBlur();
  });
  try {
    await watchDesktopBlur();
  } catch (e) {
    // The subscription stays; it simply receives nothing.
    console.error("Could not watch the desktop blur settings", e);
  }
  return stop;
}

const versionValue = observable<string>(buildVersion);
let versionAsked = false;

/** The application's version: the build's until the running program has said its own. */
export function appVersion(): Readable<string> & { readonly value: string } {
  if (!versionAsked) {
    versionAsked = true;
    invoke(service.appVersion).then(
      (v) => {
        if (typeof v === "string" && v !== "") versionValue.set(v);
      },
      () => {
        // Without an answer the build's version is the best there is; nothing to tell the user.
      },
    );
  }
  return { subscribe: versionValue.subscribe, get value() { return versionValue.value; } };
}

/** One delivery of a native event. */
export interface NativeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface ListenOptions {
  /** A window label, or a target object passed as it is; every target when absent. */
  target?: string | ListenTarget;
}

// Subscription id -> the handler's callback id, so that ending a subscription also frees the
// page-side registration.
const handlers = new Map<number, number>();

/** Subscribes a page function to a native event; resolves to the function that ends it. */
export async function listen<T = unknown>(
  event: string,
  handler: (e: NativeEvent<T>) => void,
  options: ListenOptions = {},
): Promise<() => Promise<void>> {
  const t = options.target;
  const target: ListenTarget =
    typeof t === "string" ? { kind: "window", label: t } : t && typeof t === "object" ? t : { kind: "any" };
  const callback = registerCallback((e) => handler(e as NativeEvent<T>));
  let eventId: number;
  try {
    eventId = (await invoke(service.listen, { event, target, handler: callback })) as number;
  } catch (e) {
    unregisterCallback(callback);
    throw e;
  }
  handlers.set(eventId, callback);
  return () => unlisten(event, eventId);
}

export const listenEvent = listen;

/** Ends a subscription: the page-side handler first, then the native one. */
export async function unlisten(event: string, eventId: number): Promise<void> {
  const callback = handlers.get(eventId);
  if (callback !== undefined) {
    handlers.delete(eventId);
    unregisterCallback(callback);
  }
  await invoke(service.unlisten, { event, eventId });
}

export type UpdatePhase = "idle" | "checking" | "available" | "latest" | "installing" | "failed";

export interface UpdateInfo {
  version: string;
  current: string;
  notes: string;
  date: string;
}

export interface UpdateState {
  phase: UpdatePhase;
  info: UpdateInfo | null;
  error: string | null;
  fraction: number | null;
  banner: boolean;
  installFailed: boolean;
}

const updateState = observable<UpdateState>({
  phase: "idle",
  info: null,
  error: null,
  fraction: null,
  banner: false,
  installFailed: false,
});

/**
 * The self-update state the banner and the settings page show. Checking and installing are not
 * wired yet: the state stays idle and nothing is ever offered.
 */
export const updateStore = withFields(
  updateState,
  ["phase", "info", "error", "fraction", "banner", "installFailed"],
  {
    async check(_options: { quiet?: boolean } = {}): Promise<void> {},
    async install(): Promise<void> {},
    dismiss(): void {},
  },
);

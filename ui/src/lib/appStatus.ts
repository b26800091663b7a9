// What the page knows about its surroundings: the desktop's blur behind the window, the glass
// lens renderer's state and the application's version; also the event subscriptions it and the
// update state use, and the update state itself.

import { desktopBlurStatus, updateCheck, updateInstall, watchDesktopBlur } from "./api";
import { failureText } from "./format";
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
  notes: string | null;
  date: string | null;
}

export interface UpdateState {
  phase: UpdatePhase;
  info: UpdateInfo | null;
  error: string | null;
  fraction: number | null;
  banner: boolean;
  installFailed: boolean;
  /** The failure is the installed release asking for a restart, not a failed install. */
  restart: boolean;
}

interface UpdateWork {
  phase: UpdatePhase;
  info: UpdateInfo | null;
  error: string | null;
  downloaded: number;
  total: number | null;
  dismissed: boolean;
  failed: boolean;
  // The version last offered, kept apart from `info` so that a failed check between two offers
  // of one version does not bring a dismissed banner back.
  offered: string | null;
  restart: boolean;
  // The release installed in this run that could not be started, and the answer that said so:
  // a check that finds it again asks for the restart instead of offering it.
  installed: { version: string; text: string } | null;
}

let work: UpdateWork = {
  phase: "idle",
  info: null,
  error: null,
  downloaded: 0,
  total: null,
  dismissed: false,
  failed: false,
  offered: null,
  restart: false,
  installed: null,
};

function shown(w: UpdateWork): UpdateState {
  // A total of 0 gives no fraction: "NaN%" or "Infinity%" would be shown otherwise.
  const fraction = w.total !== null && w.total > 0 ? Math.min(1, w.downloaded / w.total) : null;
  return {
    phase: w.phase,
    info: w.info,
    error: w.error,
    fraction,
    banner: w.phase === "available" && !w.dismissed,
    installFailed: w.phase === "failed" && w.failed && !w.dismissed,
    restart: w.phase === "failed" && w.restart,
  };
}

const updateState = observable<UpdateState>(shown(work));

function change(fields: Partial<UpdateWork>) {
  work = { ...work, ...fields };
  updateState.set(shown(work));
}

const text = (v: unknown) => (typeof v === "string" ? v : null);

/** An `update_check` answer as a release, or null for "no update" and anything unreadable. */
function readUpdate(answer: unknown): UpdateInfo | null {
  if (answer === null || typeof answer !== "object") return null;
  const a = answer as Record<string, unknown>;
  const version = text(a.version);
  if (version === null) return null;
  return { version, current: text(a.current) ?? "", notes: text(a.notes), date: text(a.date) };
}

const byteCount = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);

async function checkForUpdate({ quiet = false }: { quiet?: boolean } = {}): Promise<void> {
  if (work.phase === "checking" || work.phase === "installing") return;
  change({ phase: "checking", error: null, failed: false, restart: false });
  try {
    const info = readUpdate(await updateCheck());
    if (info === null) {
      change({ phase: "latest", info: null });
      return;
    }
    if (info.version === work.installed?.version) {
      change({ phase: "failed", info: null, error: work.installed.text, failed: true, restart: true });
      return;
    }
    // A different release shows its offer again, even after "Later".
    const dismissed = info.version === work.offered ? work.dismissed : false;
    change({ phase: "available", info, offered: info.version, dismissed });
  } catch (e) {
    if (quiet) change({ phase: "idle", info: null, error: null });
    else change({ phase: "failed", info: null, error: `Could not check for updates: ${failureText(e)}` });
  }
}

// How the native side begins its answer when the release was installed but the new version did
// not start: the update itself is done, only a restart is missing.
const installedNotStarted = "the update was installed, but the new version could not be started: ";

async function installUpdate(): Promise<void> {
  if (work.phase !== "available") return;
  change({ phase: "installing", error: null, downloaded: 0, total: null });
  let stop: (() => Promise<void>) | null = null;
  try {
    try {
      stop = await listen<{ downloaded?: unknown; total?: unknown }>("update-progress", (e) => {
        if (work.phase !== "installing") return; // a late event after the install ended
        const p = e.payload ?? {};
        const downloaded = byteCount(p.downloaded);
        if (downloaded === null) return;
        change({ downloaded, total: byteCount(p.total) });
      });
    } catch (e) {
      // Without progress the install still runs; the banner shows no percentage.
      console.error("Could not follow the update's download", e);
    }
    await updateInstall();
    // On success the program restarts into the new version.
  } catch (e) {
    const reason = failureText(e);
    if (reason.startsWith(installedNotStarted)) {
      const version = work.info?.version ?? "";
      const installed = { version, text: reason };
      change({ phase: "failed", error: reason, failed: true, dismissed: false, restart: true, installed });
    } else {
      change({ phase: "failed", error: `Could not install the update: ${reason}`, failed: true, dismissed: false });
    }
  } finally {
    if (stop) await stop().catch(() => {});
  }
}

/** The self-update state the banner and the settings page show, and its three operations. */
export const updateStore = withFields(
  updateState,
  ["phase", "info", "error", "fraction", "banner", "installFailed"],
  {
    check: checkForUpdate,
    install: installUpdate,
    dismiss(): void {
      change({ dismissed: true });
    },
  },
);

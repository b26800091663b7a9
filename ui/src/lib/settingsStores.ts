// The user's preferences, the toast list and the workspace flag. Preferences are read from local
// storage once, when this module loads, and every write stores the whole record at once. Nothing
// here talks to native code: pages pass settings on as command arguments themselves.

import type { Readable } from "svelte/store";
import { minSizeChoices, threadChoices } from "../duplicates/scanChoices";
import { accents, backgrounds, folderMinChoices, glassBackdrops, windowStyles } from "../settings/settingsChoices";
import { observable, withFields } from "./observable";

export const storageKey = "morvast-settings";

export type NeverScanKind = "name" | "folder" | "file";
export type KeepFallback = "oldest" | "newest" | "shortest_path";
export type GlassBackdrop = "auto" | "ambient" | "desktop";

export interface NeverScanRule {
  kind: NeverScanKind;
  value: string;
  [member: string]: unknown;
}

export interface KeepByTypeRule {
  ext: string;
  prefer_under: string[];
  avoid_under: string[];
  fallback: KeepFallback;
}

export interface UiSettings {
  minSize: number;
  includeHidden: boolean;
  threadCount: number;
  useTrash: boolean;
  analyzeDirs: boolean;
  settingsVersion: number;
  ignoreBuildOutput: boolean;
  folderMinBytes: number;
  skipCredentials: boolean;
  windowStyle: string;
  background: string;
  accent: string;
  glassOpacity: number;
  glassBlur: number;
  glassBackdrop: GlassBackdrop;
  glassLens: boolean;
  neverScan: NeverScanRule[];
  protectedFolders: string[];
  keepPrefer: string[];
  keepAvoid: string[] | null;
  keepFallback: KeepFallback;
  keepByType: KeepByTypeRule[];
  checkUpdatesAtLaunch: boolean;
  /** Members stored by other versions of the interface travel along untouched. */
  [unknown: string]: unknown;
}

const currentVersion = 2;

export function defaultSettings(): UiSettings {
  return {
    minSize: 0,
    includeHidden: true,
    threadCount: 0,
    useTrash: true,
    analyzeDirs: false,
    settingsVersion: currentVersion,
    ignoreBuildOutput: true,
    folderMinBytes: 1048576,
    skipCredentials: true,
    windowStyle: "glass",
    background: "instrument",
    accent: "mint",
    glassOpacity: 55,
    glassBlur: 20,
    glassBackdrop: "ambient",
    glassLens: true,
    neverScan: [],
    protectedFolders: [],
    keepPrefer: [],
    keepAvoid: null,
    keepFallback: "oldest",
    keepByType: [],
    checkUpdatesAtLaunch: true,
  };
}

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// A lone surrogate has no UTF-8 form: the JSON text that carries the list is refused whole.
function isWellFormed(text: string): boolean {
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0xd800 || unit > 0xdfff) continue;
    if (unit > 0xdbff) return false;
    const next = text.charCodeAt(i + 1);
    if (!(next >= 0xdc00 && next <= 0xdfff)) return false;
    i++;
  }
  return true;
}

// Only what the native side takes: it refuses a whole list for one entry that is not absolute,
// holds a NUL or is not well-formed text, which would leave every other saved entry out of force.
function isUsablePath(p: unknown): p is string {
  return typeof p === "string" && p.startsWith("/") && !p.includes("\0") && isWellFormed(p);
}

function repairPaths(v: unknown): string[] {
  return Array.isArray(v) ? v.filter(isUsablePath) : [];
}

function repairFallback(v: unknown): KeepFallback {
  return v === "newest" || v === "shortest_path" ? v : "oldest";
}

// Only rules the native side takes: it refuses a name holding '/' and a path that is not
// absolute or is the whole file system, and one refused rule fails every scan.
function isNeverScanRule(v: unknown): v is NeverScanRule {
  if (!isObject(v) || typeof v.value !== "string") return false;
  const value = v.value;
  switch (v.kind) {
    case "name":
      return value !== "" && !/[\0/]/.test(value) && isWellFormed(value);
    case "folder":
    case "file":
      return isUsablePath(value) && /[^/]/.test(value);
    default:
      return false;
  }
}

// The extension travels in every group query, so one that is not well-formed fails them all;
// one holding a NUL or '/' names no file type and would show as a rule for no extension.
function isKeepByTypeRule(v: unknown): v is Record<string, unknown> & { ext: string } {
  return isObject(v) && typeof v.ext === "string" && !/[\0/]/.test(v.ext) && isWellFormed(v.ext);
}

const isBoolean = (v: unknown) => typeof v === "boolean";
const among =
  (choices: readonly { value: unknown }[]) =>
  (v: unknown): boolean =>
    choices.some((c) => c.value === v);
const wholeIn =
  (lo: number, hi: number) =>
  (v: unknown): boolean =>
    Number.isInteger(v) && (v as number) >= lo && (v as number) <= hi;

// What each key's setter can write. The pages pass these on as command arguments, and one of the
// wrong type refuses every scan or delete, so a stored value outside this gets the default.
const writable = {
  minSize: among(minSizeChoices),
  includeHidden: isBoolean,
  threadCount: among(threadChoices),
  useTrash: isBoolean,
  analyzeDirs: isBoolean,
  ignoreBuildOutput: isBoolean,
  folderMinBytes: among(folderMinChoices),
  skipCredentials: isBoolean,
  windowStyle: among(windowStyles),
  background: among(backgrounds),
  accent: among(accents),
  glassOpacity: wholeIn(20, 95),
  glassBlur: wholeIn(0, 60),
  glassBackdrop: among(glassBackdrops),
  glassLens: isBoolean,
  checkUpdatesAtLaunch: isBoolean,
} satisfies Partial<Record<keyof UiSettings, (v: unknown) => boolean>>;

/** Lays stored JSON text over the defaults, then migrates and repairs what it found. */
export function parseSettings(text: string | null): UiSettings {
  if (!text) return defaultSettings();
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return defaultSettings();
  }
  // A stored value that is not an object (null, a number, a list) has no members to lay over.
  const members = isObject(stored) ? stored : {};
  const s: UiSettings = { ...defaultSettings(), ...members };
  // The stored version decides, not the default that fills in for a missing one.
  const version = members.settingsVersion;
  if (!(typeof version === "number" && version >= currentVersion)) {
    s.analyzeDirs = false;
    s.settingsVersion = currentVersion;
  }
  s.neverScan = Array.isArray(s.neverScan) ? s.neverScan.filter(isNeverScanRule) : [];
  s.protectedFolders = repairPaths(s.protectedFolders);
  s.keepPrefer = repairPaths(s.keepPrefer);
  // Not a list: null, so that the Duplicates page writes the default folders again.
  s.keepAvoid = Array.isArray(s.keepAvoid) ? repairPaths(s.keepAvoid) : null;
  s.keepFallback = repairFallback(s.keepFallback);
  const byType: unknown = s.keepByType;
  s.keepByType = Array.isArray(byType)
    ? byType
        .filter(isKeepByTypeRule)
        .map((r) => ({
          ext: r.ext,
          prefer_under: repairPaths(r.prefer_under),
          avoid_under: repairPaths(r.avoid_under),
          fallback: repairFallback(r.fallback),
        }))
    : [];
  const defaults = defaultSettings();
  for (const [key, ok] of Object.entries(writable)) {
    if (!ok(s[key])) s[key] = defaults[key];
  }
  return s;
}

function readStored(): UiSettings {
  try {
    return parseSettings(globalThis.localStorage?.getItem(storageKey) ?? null);
  } catch {
    // Storage that cannot be read (refused by the web view) leaves the defaults.
    return defaultSettings();
  }
}

const record = observable<UiSettings>(readStored());

// Every write makes a new record, so every reader is notified whichever key changed. The record
// in memory takes the new value even when storing it fails; that failure reaches the caller.
function write(next: UiSettings): void {
  try {
    globalThis.localStorage.setItem(storageKey, JSON.stringify(next));
  } finally {
    record.set(next);
  }
}

function change(partial: Partial<UiSettings>): void {
  write({ ...record.value, ...partial });
}

function unique(list: readonly string[] | null | undefined): string[] {
  return [...new Set(list ?? [])];
}

function roundClamped(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, Math.round(v)));
}

const sameRule = (a: NeverScanRule) => (b: NeverScanRule) =>
  a.kind === b.kind && a.value === b.value;

/** Keys that have a reader on the store object. */
const readable = [
  "minSize", "includeHidden", "threadCount", "useTrash", "analyzeDirs", "ignoreBuildOutput",
  "folderMinBytes", "checkUpdatesAtLaunch", "skipCredentials", "windowStyle", "background",
  "accent", "glassOpacity", "glassBlur", "glassBackdrop", "glassLens", "neverScan",
  "protectedFolders", "keepPrefer", "keepAvoid", "keepFallback", "keepByType",
] as const;

/** Keys whose setter stores the value as given. */
const plain = [
  "minSize", "includeHidden", "threadCount", "useTrash", "analyzeDirs", "ignoreBuildOutput",
  "folderMinBytes", "checkUpdatesAtLaunch", "skipCredentials", "windowStyle", "glassBackdrop",
  "glassLens", "keepFallback", "keepByType",
] as const;

type ReadableKey = (typeof readable)[number];
type PlainKey = (typeof plain)[number];
type Setters = { [K in PlainKey as `set${Capitalize<K>}`]: (v: UiSettings[K]) => void };

export type SettingsStore = Readable<UiSettings> & { readonly [K in ReadableKey]: UiSettings[K] } &
  Setters & {
    readonly neverScanOptions: { excludes: string[]; exclude_paths: string[] };
    setGlassOpacity(v: number): void;
    setGlassBlur(v: number): void;
    setTheme(partial: Partial<UiSettings>): void;
    addNeverScan(rule: NeverScanRule): boolean;
    removeNeverScan(rule: NeverScanRule): void;
    setProtectedFolders(list: string[]): void;
    setKeepPrefer(list: string[]): void;
    setKeepAvoid(list: string[] | null): void;
    reset(): void;
  };

function buildSettingsStore(): SettingsStore {
  const store: Record<string, unknown> = {
    get neverScanOptions() {
      const rules = record.value.neverScan;
      return {
        excludes: rules.filter((r) => r.kind === "name").map((r) => r.value),
        exclude_paths: rules.filter((r) => r.kind !== "name").map((r) => r.value),
      };
    },
    setGlassOpacity(v: number) {
      if (!Number.isNaN(v)) change({ glassOpacity: roundClamped(v, 20, 95) });
    },
    setGlassBlur(v: number) {
      if (!Number.isNaN(v)) change({ glassBlur: roundClamped(v, 0, 60) });
    },
    setTheme(partial: Partial<UiSettings>) {
      change(partial);
    },
    addNeverScan(rule: NeverScanRule) {
      const rules = record.value.neverScan;
      if (rules.some(sameRule(rule))) return false;
      change({ neverScan: [...rules, rule] });
      return true;
    },
    removeNeverScan(rule: NeverScanRule) {
      const same = sameRule(rule);
      change({ neverScan: record.value.neverScan.filter((r) => !same(r)) });
    },
    setProtectedFolders(list: string[]) {
      change({ protectedFolders: unique(list) });
    },
    setKeepPrefer(list: string[]) {
      change({ keepPrefer: unique(list) });
    },
    setKeepAvoid(list: string[] | null) {
      change({ keepAvoid: unique(list) });
    },
    reset() {
      write(defaultSettings());
    },
  };
  for (const key of plain) {
    store[`set${key[0].toUpperCase()}${key.slice(1)}`] = (v: unknown) => change({ [key]: v });
  }
  return withFields(record, readable, store) as unknown as SettingsStore;
}

const settings = buildSettingsStore();

/** The settings store; every call answers the same object over the one record. */
export function settingsStore(): SettingsStore {
  return settings;
}

export type ToastType = "info" | "success" | "warning" | "error";

export interface Toast {
  id: number;
  type: ToastType;
  message: string;
}

const toastList = observable<Toast[]>([]);
let nextToastId = 0;

const toasts = {
  subscribe: toastList.subscribe,
  get toasts(): Toast[] {
    return toastList.value;
  },
  /** Shows a toast; one with a duration of 0 or less stays until removed. */
  add(type: ToastType, message: string, duration = 5000): number {
    const id = nextToastId++;
    toastList.set([...toastList.value, { id, type, message }]);
    if (duration > 0) setTimeout(() => toasts.remove(id), duration);
    return id;
  },
  remove(id: number): void {
    // A timer whose toast is already gone finds nothing, and the readers are not disturbed.
    const list = toastList.value;
    if (list.some((t) => t.id === id)) toastList.set(list.filter((t) => t.id !== id));
  },
  info: (message: string) => toasts.add("info", message, 5000),
  success: (message: string) => toasts.add("success", message, 5000),
  warning: (message: string) => toasts.add("warning", message, 5000),
  error: (message: string) => toasts.add("error", message, 8000),
  clear(): void {
    toastList.set([]);
  },
};

export type ToastStore = typeof toasts;

export function toastStore(): ToastStore {
  return toasts;
}

const workspaceFlag = observable(false);

const workspace = {
  subscribe: workspaceFlag.subscribe,
  get workspace(): boolean {
    return workspaceFlag.value;
  },
  setWorkspace(v: boolean): void {
    workspaceFlag.set(v);
  },
};

export type WorkspaceStore = typeof workspace;

export function workspaceStore(): WorkspaceStore {
  return workspace;
}

// The user's preferences, the toast list and the workspace flag. Preferences are read from local
// storage when this module loads; the native side keeps the record every window shares, which
// the page reads and changes through commands once the interface starts (see the shared record
// below). Pages pass settings on as command arguments themselves.

import type { Readable } from "svelte/store";
import { minSizeChoices, threadChoices } from "../duplicates/scanChoices";
import { settingsChange, settingsLoad, settingsReplace, type SettingsChange } from "./api";
import { failureText, reasonText } from "./format";
import {
  isEmpty,
  layOver,
  noDifference,
  protectionsAdded,
  refusedOver,
  resolve,
  sameValue,
  withChange,
  type Difference,
} from "./unsavedSettings";
import { observable, withFields } from "./observable";
import {
  accentValues,
  backgroundValues,
  folderMinValues,
  glassBackdropValues,
  windowStyleValues,
  type GlassBackdrop,
} from "./settingsValues";

export type { GlassBackdrop };

export const storageKey = "morvast-settings";

export type NeverScanKind = "name" | "folder" | "file";
export type KeepFallback = "oldest" | "newest" | "shortest_path";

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
  (values: readonly unknown[]) =>
  (v: unknown): boolean =>
    values.includes(v);
const wholeIn =
  (lo: number, hi: number) =>
  (v: unknown): boolean =>
    Number.isInteger(v) && (v as number) >= lo && (v as number) <= hi;

// What each key's setter can write. The pages pass these on as command arguments, and one of the
// wrong type refuses every scan or delete, so a stored value outside this gets the default.
const writable = {
  minSize: among(minSizeChoices.map((c) => c.value)),
  includeHidden: isBoolean,
  threadCount: among(threadChoices.map((c) => c.value)),
  useTrash: isBoolean,
  analyzeDirs: isBoolean,
  ignoreBuildOutput: isBoolean,
  folderMinBytes: among(folderMinValues),
  skipCredentials: isBoolean,
  windowStyle: among(windowStyleValues),
  background: among(backgroundValues),
  accent: among(accentValues),
  glassOpacity: wholeIn(20, 95),
  glassBlur: wholeIn(0, 60),
  glassBackdrop: among(glassBackdropValues),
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
// The web view's copy is still written, so that an older version finds the user's settings.
function write(next: UiSettings): void {
  try {
    globalThis.localStorage.setItem(storageKey, JSON.stringify(next));
  } finally {
    record.set(next);
  }
}

function change(partial: Partial<UiSettings>): void {
  const held = record.value;
  try {
    write({ ...held, ...partial });
  } finally {
    queueChange(held);
  }
}

// --- the shared record ------------------------------------------------------------------------
//
// Each window is a process with its own web view storage, so the record that counts is the one
// the native side keeps in a file of its own. A change sends only what it changed (keys set,
// list entries added or removed), which the native side merges into the file under a lock: no
// window writes back another window's keys or entries. The page then takes the merged record.
//
// A change the native side refused (a full disk, say) stays in force in this window as its
// difference from the file, which every record the page takes has laid over it, and which goes
// again, as one change, at the next change or load.

/** Lists whose entries change one by one, so that two windows' entries both stay. */
const entryLists = new Set(["protectedFolders", "neverScan", "keepPrefer", "keepAvoid", "keepByType"]);

export { sameValue };

const without = (list: readonly unknown[], gone: readonly unknown[]) =>
  list.filter((e) => !gone.some((g) => sameValue(g, e)));

/**
 * What turns `held` into `next`, or null when nothing changed. A list becomes its entries added
 * and removed when that gives `next` (the native side appends what it adds); one put in another
 * order, or one to or from null, is set whole.
 */
export function changeBetween(held: UiSettings, next: UiSettings): SettingsChange | null {
  const out: SettingsChange = { set: {}, add: {}, remove: {} };
  let any = false;
  for (const key of Object.keys(next)) {
    const before = held[key];
    const after = next[key];
    if (after === undefined || sameValue(before, after)) continue;
    any = true;
    if (entryLists.has(key) && Array.isArray(before) && Array.isArray(after)) {
      const removed = without(before, after);
      const added = without(after, before);
      if (sameValue([...without(before, removed), ...added], after)) {
        if (added.length > 0) out.add[key] = added;
        if (removed.length > 0) out.remove[key] = removed;
        continue;
      }
    }
    out.set[key] = after;
  }
  return any ? out : null;
}

export const notSavedText = "These settings are not saved; they stay in force in this window.";
export const protectionsNotSavedText = "Some protected folders are still not saved; they stay in force in this window.";

const settingNames: Record<string, string> = {
  minSize: "Minimum file size",
  includeHidden: "Include hidden files",
  threadCount: "Threads",
  useTrash: "Move to Trash by default",
  analyzeDirs: "Find duplicate folders",
  ignoreBuildOutput: "Ignore dependency and build folders",
  folderMinBytes: "Smallest duplicate folder shown",
  skipCredentials: "Skip credentials and keys",
  windowStyle: "Window",
  background: "Background",
  accent: "Accent",
  glassOpacity: "Glass opacity",
  glassBlur: "Blur",
  glassBackdrop: "Glass backdrop",
  glassLens: "Refraction at panel edges",
  neverScan: "Never Scan",
  protectedFolders: "Protected Folders",
  keepPrefer: "Keep copies in",
  keepAvoid: "Avoid keeping copies in",
  keepFallback: "Otherwise keep",
  keepByType: "By file type",
  checkUpdatesAtLaunch: "Check for updates when morvast opens",
};

/** Names the settings where this window's unsaved change gave way to another window's. */
export function gaveWayText(keys: readonly string[]): string {
  const names = keys.map((k) => `"${settingNames[k] ?? k}"`);
  const list = names.length === 1 ? names[0] : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
  return names.length === 1
    ? `This window's unsaved change to ${list} gave way to another window's change.`
    : `This window's unsaved changes to ${list} gave way to another window's changes.`;
}

// Whether the native side keeps the record: known once a load answered one, or failed to read
// it. Until then, and for good with a native side that lacks the commands, the web view's record
// is the only one.
let shared = false;
// One call at a time, in the order made, so a load never overtakes a change made before it.
let queue: Promise<void> = Promise.resolve();
// Every answer is the whole merged record, so only the call queued last makes its answer the
// page's: an earlier answer lacks what the later calls carry. When the last call sends nothing,
// the newest answer not yet taken is the record.
let lastQueued = 0;
let untaken: UiSettings | null = null;
// The file's record as last answered, which a change refused now was made over.
let lastFile: UiSettings | null = null;
const fileProtected = observable<readonly string[]>([]);

/**
 * The file's protected folders as last answered. The native side refuses them in every plan and
 * delete as well as the page's list, so a plan counted before the file changed is out of date.
 */
export const fileProtectedFolders: Readable<readonly string[]> = { subscribe: fileProtected.subscribe };
let noticeShown = false;

interface ChangeCall {
  /** The record the page held before the first change this call carries. */
  held: UiSettings;
  started: boolean;
  dropped: boolean;
}
// The change call that has not gone yet: later changes join it, so a slider that moves on every
// frame sends one change per answer, not one per frame.
let waitingChange: ChangeCall | null = null;
let waitingLoad: { serial: number; done: Promise<void> } | null = null;
let lastSave: Promise<void> = Promise.resolve();

function answeredRecord(answer: unknown): UiSettings | null {
  const r = isObject(answer) ? answer.record : undefined;
  return isObject(r) ? parseSettings(JSON.stringify(r)) : null;
}

function showNotice(answer: unknown): void {
  const notice = isObject(answer) ? answer.notice : null;
  if (typeof notice !== "string" || notice === "" || noticeShown) return;
  noticeShown = true;
  toasts.warning(notice);
}

// --- what was not saved

// A change sent but not answered, kept in the web view's storage: a window closed while its
// change is on its way (the program ends before writing it) sends it again at the next start.
const inFlightKey = "morvast-settings-unsaved";
// The protections a refused change added, which outlive a restart until a change carrying them
// is answered: a folder the user protected is never left open to a delete unseen.
const protectionsKey = "morvast-settings-unsaved-protections";

const members = (v: unknown) => (isObject(v) ? v : {});
const lists = (v: unknown) =>
  Object.fromEntries(Object.entries(members(v)).filter((e): e is [string, unknown[]] => Array.isArray(e[1])));

function storedChanges(key: string): SettingsChange[] {
  try {
    const v: unknown = JSON.parse(globalThis.localStorage?.getItem(key) ?? "[]");
    return (Array.isArray(v) ? v : [v])
      .filter(isObject)
      .map((c) => ({ set: members(c.set), add: lists(c.add), remove: lists(c.remove) }));
  } catch {
    return [];
  }
}

// This page wrote what storage holds, but one damaged value would still refuse every scan: only
// what the record's repair leaves as it is stays.
function repaired(d: Difference): Difference {
  const r = parseSettings(JSON.stringify(layOver(defaultSettings(), d)));
  const holds = (list: unknown, entry: unknown) => Array.isArray(list) && list.some((e) => sameValue(e, entry));
  return {
    keys: Object.fromEntries(Object.entries(d.keys).filter(([k, w]) => sameValue(r[k], w.to))),
    entries: Object.fromEntries(
      Object.entries(d.entries).map(([k, wanted]) => [k, wanted.filter((w) => !w.present || holds(r[k], w.entry))]),
    ),
  };
}

function storeChange(key: string, change: SettingsChange | null): void {
  try {
    if (change) globalThis.localStorage.setItem(key, JSON.stringify(change));
    else globalThis.localStorage.removeItem(key);
  } catch {
    // Without storage the change is only as safe as this window.
  }
}

let unsaved = repaired(
  [...storedChanges(inFlightKey), ...storedChanges(protectionsKey)].reduce(withChange, noDifference()),
);
// The start tells once of protections a window before it could not save, when they still are not.
let startNoticeDue = protectionsAdded(unsaved) !== null;
// Whether the window said that its settings are not saved, since they last were.
let unsavedTold = false;
if (!isEmpty(unsaved)) record.set(layOver(record.value, unsaved));

function setUnsaved(d: Difference): void {
  unsaved = d;
  if (isEmpty(d)) unsavedTold = false;
  storeChange(protectionsKey, protectionsAdded(d));
}

function tellUnsaved(): void {
  if (isEmpty(unsaved) || unsavedTold) return;
  unsavedTold = true;
  toasts.warning(notSavedText);
}

function tellGaveWay(keys: readonly string[]): void {
  if (keys.length > 0) toasts.warning(gaveWayText(keys));
}

// --- the calls

/** What a call leaves: the file's record it learned, if any, and its failure, if it failed. */
interface Outcome {
  file: UiSettings | null;
  sent: boolean;
  /** `read` when the file itself could not be read. */
  failure?: { error: unknown; read?: boolean };
}

// Only a native side without the commands leaves the web view's record the only one: a file
// that could not be read (another user's, say) still takes every change, which then fails
// naming it and stays in force in this window.
const lacksCommands = (e: unknown) => typeof e === "string" && /^Command \S+ not found$/.test(e);

// Takes a record the native side answered, with what this window could not save laid over it,
// in one write. Equal content leaves the readers undisturbed.
function adopt(file: UiSettings): void {
  untaken = null;
  const next = isEmpty(unsaved) ? file : layOver(file, unsaved);
  if (sameValue(next, record.value)) return;
  try {
    write(next);
  } catch {
    // The shared record is in force; the web view's copy only serves an older version.
  }
}

/**
 * Queues a call. Settles when the call has answered and its record was taken; when it failed,
 * after `onFailure` has told of it, and for a change (not a load) rejecting with the failure.
 */
function enqueue(
  call: () => Outcome | Promise<Outcome>,
  onFailure: (e: unknown, read: boolean) => void,
  load = false,
): Promise<void> {
  const serial = ++lastQueued;
  // No step more than needed between the answer and the caller (a load's outcome is never a
  // rejection to catch): the review's confirm waits for this.
  const run = queue.then(call).then(({ file, sent, failure }) => {
    if (load) tellAtStart();
    if (file) {
      shared = true;
      lastFile = file;
      if (!sameValue(fileProtected.value, file.protectedFolders)) fileProtected.set(file.protectedFolders);
    }
    if (serial !== lastQueued) {
      if (file) untaken = file;
    } else {
      const taken = file ?? (sent && !failure ? null : untaken);
      if (taken) adopt(taken);
    }
    if (failure?.read && !lacksCommands(failure.error)) shared = true;
    if (failure) {
      onFailure(failure.error, failure.read === true);
      if (!load) throw failure.error;
    }
  });
  queue = run.catch(() => {});
  return run;
}

/**
 * Sends the one change that carries `wanted`, this window's difference from the file's record
 * `over` (the one it has read for this call, or `file` when it read one). A refusal keeps
 * `wanted` in force, held against `over`.
 */
async function send(change: SettingsChange, wanted: Difference, over: UiSettings, file: UiSettings | null): Promise<Outcome> {
  storeChange(inFlightKey, change);
  try {
    const answer = await settingsChange(change, record.value);
    storeChange(inFlightKey, null);
    setUnsaved(noDifference());
    return { file: fileIn(answer) ?? file, sent: true };
  } catch (error) {
    storeChange(inFlightKey, null);
    setUnsaved(refusedOver(wanted, over));
    return { file, sent: true, failure: { error } };
  }
}

function fileIn(answer: unknown): UiSettings | null {
  showNotice(answer);
  return answeredRecord(answer);
}

const readFile = () => settingsLoad(record.value).then(fileIn);

/** Sends what this window could not save, with `fresh`, over the file as it is now. */
async function sendUnsavedWith(fresh: SettingsChange | null): Promise<Outcome> {
  const wanted = fresh ? withChange(unsaved, fresh) : unsaved;
  let file: UiSettings | null;
  try {
    file = await readFile();
  } catch (error) {
    if (fresh) setUnsaved(refusedOver(wanted, lastFile ?? record.value));
    return { file: null, sent: true, failure: { error, read: true } };
  }
  // An answer without a record leaves the one last answered to tell what the file still holds.
  const { kept, change, gaveWay } = resolve(wanted, file ?? lastFile ?? record.value);
  tellGaveWay(gaveWay);
  if (!change) {
    setUnsaved(noDifference());
    storeChange(inFlightKey, null);
    return { file, sent: false };
  }
  return send(change, kept, file ?? lastFile ?? record.value, file);
}

// The failures the window has shown: a load that fails the same way again stays quiet.
const toldFailures = new Set<string>();

function saveFailed(e: unknown): void {
  console.error("Could not save the settings", e);
  toldFailures.add(failureText(e));
  toasts.error(failureText(e));
  tellUnsaved();
}

function queueChange(held: UiSettings): void {
  if (waitingChange && !waitingChange.started) return; // it carries this change too
  const call: ChangeCall = { held, started: false, dropped: false };
  waitingChange = call;
  lastSave = enqueue(() => {
    call.started = true;
    if (waitingChange === call) waitingChange = null;
    if (!shared || call.dropped) return { file: null, sent: false };
    const fresh = changeBetween(call.held, record.value);
    if (!fresh) return { file: null, sent: false };
    // Only a window that holds something unsaved reads the file first, to see what it still holds.
    if (!isEmpty(unsaved)) return sendUnsavedWith(fresh);
    return send(fresh, withChange(noDifference(), fresh), lastFile ?? call.held, null);
  }, saveFailed);
}

function queueReplace(held: UiSettings, next: UiSettings): void {
  // A change still waiting would only be written over.
  if (waitingChange && !waitingChange.started) waitingChange.dropped = true;
  waitingChange = null;
  lastSave = enqueue(() => (shared ? replace(held, next) : { file: null, sent: false }), saveFailed);
}

async function replace(held: UiSettings, next: UiSettings): Promise<Outcome> {
  try {
    const answer = await settingsReplace(next);
    setUnsaved(noDifference());
    storeChange(inFlightKey, null);
    return { file: answeredRecord(answer), sent: true };
  } catch (error) {
    const reset = changeBetween(held, next);
    if (reset) setUnsaved(refusedOver(withChange(unsaved, reset), lastFile ?? held));
    return { file: null, sent: true, failure: { error } };
  }
}

// The record, with what this window could not save sent again over it.
async function loadWithUnsaved(): Promise<Outcome> {
  if (!isEmpty(unsaved)) return sendUnsavedWith(null);
  try {
    return { file: fileIn(await settingsLoad(record.value)), sent: true };
  } catch (error) {
    return { file: null, sent: true, failure: { error, read: true } };
  }
}

// A load that could not save only tries again: the window said so once, when it was refused.
// One that could not read the file says why, once: the native side's text names the file.
function loadFailed(e: unknown, read: boolean): void {
  console.warn("Could not read or save the shared settings", e);
  const text = reasonText(e);
  if (read && shared && text !== "" && !toldFailures.has(text)) {
    toldFailures.add(text);
    toasts.error(text);
  }
  tellUnsaved();
}

function tellAtStart(): void {
  if (!startNoticeDue) return;
  startNoticeDue = false;
  if (protectionsAdded(unsaved) === null) return;
  unsavedTold = true;
  toasts.warning(protectionsNotSavedText);
}

/**
 * Reads the shared record and makes it the page's, with what this window could not save laid
 * over it. With no file yet the native side keeps the page's record (the web view's at the first
 * start), so that an older version's settings carry over. Never rejects: when the commands fail,
 * the page keeps the record it holds.
 */
export function loadSharedSettings(): Promise<void> {
  // A load that has not gone yet, with nothing queued behind it, answers for this one too.
  if (waitingLoad && waitingLoad.serial === lastQueued) return waitingLoad.done;
  const mine = {
    serial: lastQueued + 1,
    done: enqueue(
      () => {
        if (waitingLoad === mine) waitingLoad = null;
        return loadWithUnsaved();
      },
      loadFailed,
      true,
    ),
  };
  waitingLoad = mine;
  return mine.done;
}

/**
 * Settles when every change made so far has reached the shared record, or has been kept in this
 * window only when there is none: false when the last one failed, which the user has been told.
 */
export function settingsSaved(): Promise<boolean> {
  return lastSave.then(
    () => true,
    () => false,
  );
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
      const held = record.value;
      const next = defaultSettings();
      try {
        write(next);
      } finally {
        queueReplace(held, next);
      }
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

/**
 * The page's one door to native code.
 *
 * The native window injects a user script into the top frame at document start, before any page
 * script runs. That script defines one frozen global object, `window.__MORVAST__`, whose members
 * are exactly those of {@link NativeShim} below. Every other module of the interface reaches
 * native code through the functions of this module only; tests put a fake object in the global's
 * place.
 *
 * Contract for the native side:
 *
 * - `invoke(command, args, options)` sends one call and returns a promise.
 *   - `command` is either one of the program's own commands (`scan_progress`, `get_groups`, ...),
 *     which go to the command dispatcher ungated, or one of the service commands named in
 *     {@link service}, which the window's permission table gates.
 *   - `args` is a plain object of named arguments, sent as JSON. Members whose value is
 *     `undefined` are absent from the JSON.
 *   - `options` is passed through for the channel's own use (for example extra headers); the
 *     interface sends none today and may omit it.
 *   - The promise resolves with the answer already parsed from JSON (an object, array, string,
 *     number, boolean or null; a command that answers nothing resolves with null). It rejects
 *     with the failure as a plain string: the command's own sentence, "Command {name} not found"
 *     for an unknown name, or "Command {name} not allowed by ACL" for a refused service command.
 *
 * - `registerCallback(callback, once)` keeps a page function under a new unsigned 32-bit id and
 *   returns the id; native code later calls it with one JSON value. With `once` true the
 *   registration is dropped after the first call.
 * - `unregisterCallback(id)` drops a registration; an unknown id is ignored.
 * - `runCallback(id, payload)` is how native code delivers a value: it evaluates this member in
 *   the page. It answers true when the id was registered (even if the callback threw), false
 *   for an unknown id, which is otherwise ignored; a message channel learns from it that the
 *   page closed the channel. The page itself never calls it.
 *
 * Service commands, each with its argument object and answer:
 *
 * - `dialog.open` { options: { directory?: boolean, multiple?: boolean, title?: string } }
 *   -> null when cancelled, else one path (string) or, with `multiple`, an array of paths.
 * - `dialog.message` { message: string, title?: string, kind?: "info" | "warning" | "error",
 *   buttons: "ok_cancel" | { ok: string, cancel: string } }
 *   -> the label of the button pressed ("Ok" or "Cancel" for "ok_cancel"), or null when the box
 *   was closed without pressing one.
 * - `opener.reveal_items` { paths: string[] } -> null; shows the items selected in the desktop's
 *   file manager, or rejects with a sentence saying why it could not.
 * - `app.version` {} -> the running application's version text.
 * - `event.listen` { event: string, target: ListenTarget, handler: number } -> the new
 *   subscription's id (number). `handler` is a callback id from `registerCallback`; every event
 *   of that name sent to a matching target calls it with { event, id, payload }, where `id` is
 *   the subscription id and `payload` the event's JSON value.
 * - `event.unlisten` { event: string, eventId: number } -> null; ends the subscription. The page
 *   drops the handler's callback registration itself.
 */

/** Where an event subscription listens: every target, or every window with one label. */
export type ListenTarget = { kind: "any" } | { kind: "window"; label: string };

export type InvokeOptions = Record<string, unknown>;

export interface NativeShim {
  invoke(command: string, args: Record<string, unknown>, options?: InvokeOptions): Promise<unknown>;
  registerCallback(callback: (payload: unknown) => void, once: boolean): number;
  unregisterCallback(id: number): void;
  runCallback(id: number, payload: unknown): boolean;
}

/** The names of the service commands the interface calls. */
export const service = {
  openDialog: "dialog.open",
  messageBox: "dialog.message",
  revealItems: "opener.reveal_items",
  appVersion: "app.version",
  listen: "event.listen",
  unlisten: "event.unlisten",
} as const;

const missing = "The native channel is not available.";

function shim(): NativeShim | undefined {
  return (globalThis as { __MORVAST__?: NativeShim }).__MORVAST__;
}

/** Sends one call; rejects with the failure text. `T` is what the caller expects the answer to be. */
export function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
  options?: InvokeOptions,
): Promise<T> {
  const channel = shim();
  if (!channel) return Promise.reject(missing);
  return channel.invoke(command, args, options) as Promise<T>;
}

/** Keeps a page function that native code can call; returns its id. */
export function registerCallback(callback: (payload: unknown) => void, once = false): number {
  const channel = shim();
  if (!channel) throw new Error(missing);
  return channel.registerCallback(callback, once);
}

export function unregisterCallback(id: number): void {
  shim()?.unregisterCallback(id);
}

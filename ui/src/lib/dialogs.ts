// The native open and confirmation dialogs. Failures of the dialog service reach the caller,
// except through pickPaths, which the pages use to add paths and which only logs them.

import { invoke, service } from "./bridge";
import { pickedPaths } from "./pathUtils";

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
}

/** Answers null when cancelled, else one path or, with `multiple`, a list of paths. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>(service.openDialog, { options: Object.freeze({ ...options }) });
}

/**
 * Opens the dialog and keeps the absolute paths picked; a dialog that cannot open is written to
 * the console under `failure` and picks nothing.
 */
export async function pickPaths(options: OpenDialogOptions, failure: string): Promise<string[]> {
  let answer: unknown;
  try {
    answer = await openDialog(options);
  } catch (e) {
    console.error(failure, e);
    return [];
  }
  return pickedPaths(answer);
}

/** The open dialog for folders. */
export function folderDialog(options: Omit<OpenDialogOptions, "directory"> = {}) {
  return openDialog({ ...options, directory: true });
}

export interface ConfirmOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  okLabel?: string;
  cancelLabel?: string;
}

/** Asks a question; true only when the OK button was pressed. */
export async function confirmDialog(
  message: string,
  titleOrOptions?: string | ConfirmOptions,
): Promise<boolean> {
  const o: ConfirmOptions =
    typeof titleOrOptions === "string" ? { title: titleOrOptions } : (titleOrOptions ?? {});
  const custom = o.okLabel !== undefined || o.cancelLabel !== undefined;
  const ok = o.okLabel ?? "Ok";
  const buttons = custom ? { ok, cancel: o.cancelLabel ?? "Cancel" } : "ok_cancel";
  const pressed = await invoke(service.messageBox, {
    message,
    title: o.title,
    kind: o.kind,
    buttons,
  });
  return pressed === ok;
}

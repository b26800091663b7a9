// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from "vitest";
import { settingsStore, toastStore } from "$lib/settingsStores";
import { installFakeChannel, type NativeTable } from "../test/fakeChannel";
import {
  browserState,
  clickPath,
  copySelection,
  findDuplicates,
  goUp,
  openFolder,
  openPage,
  pressKey,
  refreshPane,
  resetBrowserState,
  toggleFolder,
  trashSelection,
} from "./browserStore";
import type { BrowserEntry } from "./panes";

const toasts = toastStore();

const entry = (path: string, is_dir = false): BrowserEntry => ({
  name: path.split("/").pop()!,
  path,
  is_dir,
  size: 3,
  modified: 0,
  is_hidden: false,
  is_symlink: false,
});

// The folders the fake native side lists; a test changes them between calls.
let folders: Record<string, BrowserEntry[]>;
let native: NativeTable;
let channel: ReturnType<typeof installFakeChannel>;

beforeEach(() => {
  resetBrowserState();
  toasts.clear();
  settingsStore().reset();
  folders = {
    "/home/u": [entry("/home/u/docs", true), entry("/home/u/a.txt"), entry("/home/u/b.txt")],
    "/home/u/docs": [entry("/home/u/docs/c.txt")],
    "/tmp": [],
    "/": [entry("/home", true)],
    "/home": [entry("/home/u", true)],
  };
  native = {
    get_home_dir: () => "/home/u",
    list_directory: ({ path }) =>
      folders[path as string]
        ? { path, entries: folders[path as string], error: null }
        : { path, entries: [], error: "This folder does not exist." },
  };
  channel = installFakeChannel(native);
});

const state = () => browserState.value;
const messages = () => toasts.toasts.map((t) => `${t.type}: ${t.message}`);

describe("browser", () => {
  it("opens both panes at home, then the left one at the path asked for", async () => {
    await openPage("/tmp");
    expect([state().panes.left.path, state().panes.right.path]).toEqual(["/tmp", "/home/u"]);
    expect(state().panes.right.cursor).toBe("/home/u/docs");
    await openFolder("left", "/missing");
    expect(state().panes.left.error).toBe("This folder does not exist.");
    expect(state().panes.left.path).toBe("/tmp");
  });

  it("sends each selected item into the other pane's folder and reports every failure", async () => {
    folders["/home/u"] = ["a", "b", "c", "d", "e"].map((n) => entry(`/home/u/${n}`));
    native.batch_copy = ({ operations }) => ({
      success: false,
      succeeded: [],
      failed: (operations as string[][]).map(([s]) => [s, "Permission denied (os error 13)"]),
    });
    await openPage(null);
    await openFolder("right", "/");
    pressKey({ key: "a", ctrlKey: true });
    await copySelection();
    expect(channel.sent("batch_copy")[0].operations).toEqual(
      ["a", "b", "c", "d", "e"].map((n) => [`/home/u/${n}`, `/${n}`]),
    );
    expect(messages()).toEqual([
      "error: a: Permission denied (os error 13)",
      "error: b: Permission denied (os error 13)",
      "error: c: Permission denied (os error 13)",
      "error: 2 more failures are not shown.",
    ]);
    expect(state().panes.left.selected.size).toBe(0);
    expect(state().busy).toBe(false);
  });

  it("warns before a transfer that cannot be made", async () => {
    await copySelection();
    await openPage(null);
    clickPath("left", "/home/u/a.txt", {});
    state().panes.right.path = "";
    await copySelection();
    expect(messages()).toEqual([
      "warning: Select one or more items first.",
      "warning: The other pane has no folder open.",
    ]);
    expect(channel.sent("batch_copy")).toEqual([]);
  });

  it("moves the cursor to the first row when its own file went", async () => {
    await openPage(null);
    clickPath("left", "/home/u/b.txt", {});
    folders["/home/u"] = folders["/home/u"].slice(0, 2);
    await refreshPane("left");
    expect(state().panes.left.cursor).toBe("/home/u/docs");
  });

  it("goes up with the cursor on the folder left, and does nothing at the root", async () => {
    await openPage(null);
    await goUp("left");
    expect([state().panes.left.path, state().panes.left.cursor]).toEqual(["/home", "/home/u"]);
    await openFolder("left", "/");
    const calls = channel.sent("list_directory").length;
    pressKey({ key: "Backspace" });
    expect(channel.sent("list_directory").length).toBe(calls);
  });

  it("finds the duplicates of the open folders, each sent once", async () => {
    await findDuplicates();
    expect(messages()).toEqual(["warning: Open a folder in either pane first."]);
    native.scan_duplicates = () => ({
      success: true,
      error: null,
      data: {
        groups: [{ hash: "h", files: ["/home/u/a.txt", "/home/u/b.txt"] }],
        summary: { duplicate_groups: 1, space_savings: 2048 },
      },
    });
    await openPage(null);
    await findDuplicates();
    const options = channel.sent("scan_duplicates")[0].options as Record<string, unknown>;
    expect(options.paths).toEqual(["/home/u"]);
    expect(options).toMatchObject({ min_size: 0, max_size: 0, include_hidden: true, threads: 0, skip_credentials: true });
    expect(state().counts.get("/home/u/b.txt")).toBe(2);
    expect(messages().at(-1)).toBe("success: Found 1 duplicate group. 2.00 KB can be reclaimed.");
  });

  // A name that is not valid text is listed as U+FFFD, which a sibling may really be named.
  it("acts only on the rows chosen, never on one whose name could not be read", async () => {
    const bad = { ...entry("/home/u/report\uFFFD.txt"), size: 1 };
    const literal = { ...entry("/home/u/report\uFFFD.txt"), size: 2 };
    folders["/home/u"] = [bad, literal, entry("/home/u/a.txt")];
    native["dialog.message"] = () => "Ok";
    native.delete_files = ({ paths }) => ({ success: true, deleted: paths, failed: [] });
    native.batch_copy = () => ({ success: true, succeeded: [], failed: [] });
    await openPage(null);
    const left = () => state().panes.left;
    expect(left().rows).toHaveLength(3);
    expect(new Set(left().rows.map((r) => r.key)).size).toBe(3);
    // A click on the second of the two selects it alone.
    clickPath("left", left().rows[1].key, {});
    expect([...left().selected]).toEqual([left().rows[1].key]);

    await trashSelection();
    await copySelection();
    expect(channel.sent("delete_files")).toEqual([]);
    expect(channel.sent("batch_copy")).toEqual([]);
    expect(channel.sent("dialog.message")).toEqual([]);
    const refused = (done: string) =>
      `warning: report\uFFFD.txt was not ${done}: its name could not be read exactly, so it could name another item.`;
    expect(messages()).toEqual([refused("moved to the Trash"), refused("copied")]);

    toasts.clear();
    pressKey({ key: "a", ctrlKey: true });
    await trashSelection();
    expect(channel.sent("dialog.message")[0].message).toBe("Move 1 item to the Trash?");
    expect(channel.sent("delete_files")[0].paths).toEqual(["/home/u/a.txt"]);
    expect(messages().slice(0, 2)).toEqual([refused("moved to the Trash"), refused("moved to the Trash")]);
  });

  it("drops the selection inside a folder that is collapsed", async () => {
    native["dialog.message"] = () => "Ok";
    native.delete_files = ({ paths }) => ({ success: true, deleted: paths, failed: [] });
    await openPage(null);
    await toggleFolder("left", "/home/u/docs");
    clickPath("left", "/home/u/docs/c.txt", {});
    clickPath("left", "/home/u/a.txt", { ctrl: true });
    await toggleFolder("left", "/home/u/docs");
    expect([...state().panes.left.selected]).toEqual(["/home/u/a.txt"]);
    await trashSelection();
    expect(channel.sent("dialog.message")[0].message).toBe("Move 1 item to the Trash?");
    expect(channel.sent("delete_files")[0].paths).toEqual(["/home/u/a.txt"]);
  });
});

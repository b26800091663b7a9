// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/svelte";
import { toastStore } from "$lib/settingsStores";
import { deferred } from "../test/deferred";
import { installFakeChannel, type NativeTable } from "../test/fakeChannel";
import { answer, file, folder, group } from "./spaceFixtures";
import { openTrashDialog, resetTrash, survivingFolder, trashState, type DeleteReport } from "./spaceCleanup";
import { spaceState } from "./spaceStore";
import { startSpaceTest } from "./spaceTestSetup";
import { spaceTray } from "./spaceTray";
import type { SpaceChildren, SpaceNode } from "./spaceTypes";
import TrashDialog from "./TrashDialog.svelte";

const toasts = toastStore();
const report = (p: Partial<DeleteReport>): DeleteReport => ({
  deleted: 0,
  freed_bytes: 0,
  skipped_changed: 0,
  failed_count: 0,
  failed: [],
  cancelled: false,
  needs_rescan: false,
  ...p,
});

// The map shows /home/u/Music/Old, two folders below the scanned root.
const music = folder("Music", 3000);
const old = folder("Old", 2000, undefined, undefined, "/home/u/Music");
const song = file("song.flac", 1000, "media", "/home/u/Music/Old");
function viewOfOld(): SpaceChildren {
  const v = answer("folder", [group("all", [song])], old);
  v.trail = [
    { id: 100, name: "/home/u" },
    { id: music.id, name: "Music" },
    { id: old.id, name: "Old" },
  ];
  return v;
}

let native: NativeTable;
let channel: ReturnType<typeof installFakeChannel>;

beforeEach(() => {
  startSpaceTest();
  resetTrash();
  spaceTray.attach(null);
  spaceTray.clear();
  native = {
    space_children: () => answer("folder", []),
    space_largest: () => ({ items: [] }),
    space_overview: () => ({ roots: ["/home/u"], generated_at: 0, bytes: 1, files: 1 }),
  };
  channel = installFakeChannel(native);
});
afterEach(() => {
  cleanup();
  resetTrash();
  vi.useRealTimers();
});

const text = () => screen.getByRole("dialog").textContent!.replace(/\s+/g, " ");
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

async function move(answerWith: DeleteReport | (() => unknown)) {
  native.space_trash = typeof answerWith === "function" ? answerWith : () => answerWith;
  await fireEvent.click(button("Move to Trash"));
  await vi.advanceTimersByTimeAsync(0);
}

describe("survivingFolder", () => {
  const view = viewOfOld();
  it.each<[string, SpaceNode[], number | null]>([
    ["the current folder moved", [old], music.id],
    ["a folder above it moved", [music], 100],
    ["only a file inside it moved", [song], old.id],
    ["the scanned folder itself gone", [folder("u", 1, undefined, undefined, "/home")], null],
  ])("%s", (_, moved, id) => {
    expect(survivingFolder(view, moved)?.id ?? null).toBe(id);
  });

  it("gives the parent's path, and the whole scan for the whole scan", () => {
    expect(survivingFolder(view, [old])).toMatchObject({ kind: "dir", path: "/home/u/Music", name: "Music" });
    expect(survivingFolder(answer("folder", []), [old])).toBeNull();
  });
});

describe("TrashDialog", { timeout: 30_000 }, () => {
  it("asks for one file, for one folder, and for the tray's items", async () => {
    openTrashDialog(file("a.txt", 1000));
    const view = render(TrashDialog, { home: "/home/u" });
    expect(screen.getByRole("dialog", { name: "Move this item to the Trash?" })).toBeTruthy();
    expect(text()).toContain("~/a.txt 1000 B.");
    expect(button("Cancel").disabled).toBe(false);
    view.unmount();

    openTrashDialog({ ...folder("Photos", 2048), files: 3, dirs: 1 });
    const again = render(TrashDialog, { home: "/home/u" });
    expect(text()).toContain("2.00 KB · 3 files in 1 folder.");
    again.unmount();

    spaceTray.toggle({ ...file("b.iso", 2048, "archives"), hard_linked: true });
    spaceTray.toggle({ ...folder("c", 1024), files: 4 });
    openTrashDialog();
    render(TrashDialog, { home: "/home/u" });
    screen.getByRole("dialog", { name: "Move 2 items to the Trash?" });
    expect(text()).toContain("~/b.iso Archives 2.00 KB");
    expect(text()).toContain("~/c 4 files 1.00 KB");
    expect(text()).toContain("3.00 KB in all.");
    expect(text()).toContain("Nothing is deleted until the Trash is emptied. Hard-linked files keep their space in use");
    await fireEvent.click(button("Keep c"));
    screen.getByRole("dialog", { name: "Move this item to the Trash?" });
    expect(spaceTray.count).toBe(1);
  });

  it.each<[string, DeleteReport, string, string[], string[]]>([
    [
      "a stopped move",
      report({ deleted: 1, freed_bytes: 1000, cancelled: true }),
      "Moved 1 item to the Trash, freeing 1000 B",
      ["Stopped. Items moved before then remain in the Trash.", "The space is freed when the Trash is emptied."],
      [],
    ],
    [
      "nothing moved",
      report({ skipped_changed: 2, needs_rescan: true }),
      "Nothing was moved",
      [
        "Skipped 2 items: changed since the scan. Rescan to see them as they are now.",
        "Too much changed to correct these results. Rescan to see the current state.",
      ],
      ["The space is freed when the Trash is emptied.", "Stopped."],
    ],
    [
      "seven failures with three listed",
      report({
        failed_count: 7,
        failed: [
          ["/home/u/x", "Permission denied"],
          ["/home/u/y", "Busy"],
          ["/srv/z", "Gone"],
        ],
      }),
      "Nothing was moved",
      ["~/x: Permission denied", "~/y: Busy", "/srv/z: Gone", "4 more failures are not listed."],
      [],
    ],
  ])("tells the outcome of %s", async (_, answerWith, heading, says, never) => {
    openTrashDialog(file("a.txt", 1000));
    render(TrashDialog, { home: "/home/u" });
    await move(answerWith);
    screen.getByRole("dialog", { name: heading });
    const lines = [...screen.getByRole("dialog").querySelectorAll("p.line")].map((p) => p.textContent);
    expect(lines).toEqual(says);
    for (const t of never) expect(text()).not.toContain(t);
    await fireEvent.click(button("Done"));
    expect(trashState.value).toMatchObject({ open: false, report: null, progress: null });
  });

  it("polls the progress every 200 ms while moving, and stops after success, failure and Stop", async () => {
    native.delete_progress = () => ({ running: true, done: 1, total: 2 });
    native.cancel_delete = () => true;
    for (const outcome of ["success", "failure", "stop"] as const) {
      spaceTray.clear();
      toasts.clear();
      spaceTray.toggle(file(`${outcome}-1`, 10));
      spaceTray.toggle(file(`${outcome}-2`, 20));
      openTrashDialog();
      const view = render(TrashDialog, { home: "/home/u" });
      const trash = deferred<unknown>();
      await move(() => trash.promise);
      const polls = () => channel.sent("delete_progress").length;
      const before = polls();
      await vi.advanceTimersByTimeAsync(600);
      expect(polls() - before).toBe(3);
      expect(screen.getByRole("meter", { name: "Moving to the Trash" }).getAttribute("aria-valuetext")).toBe("1 of 2");
      expect(button("Moving…").disabled).toBe(true);
      expect(button(`Keep ${outcome}-1`).disabled).toBe(true);

      if (outcome === "failure") {
        trash.reject(new Error("A delete is already running. Wait for it to finish or stop it."));
      } else {
        if (outcome === "stop") await fireEvent.click(button("Stop"));
        trash.resolve(report({ deleted: 2, freed_bytes: 30, cancelled: outcome === "stop" }));
      }
      await vi.advanceTimersByTimeAsync(0);
      const after = polls();
      await vi.advanceTimersByTimeAsync(1000);
      expect(polls()).toBe(after);

      if (outcome === "failure") {
        expect(toasts.toasts.map((t) => [t.type, t.message])).toEqual([
          ["error", "A delete is already running. Wait for it to finish or stop it."],
        ]);
        expect(trashState.value.open).toBe(false);
        expect(spaceTray.count).toBe(2);
      } else {
        expect(spaceTray.count).toBe(0);
        expect(text().includes("Stopped.")).toBe(outcome === "stop");
      }
      expect(channel.sent("cancel_delete").length).toBe(outcome === "stop" ? 1 : 0);
      view.unmount();
      resetTrash();
    }
  });

  it("after a move, forgets a moved selection and reopens the map on the nearest folder left", async () => {
    const overview = { roots: ["/home/u"], generated_at: 7, bytes: 3000, files: 2 };
    native.space_overview = () => ({ ...overview, removed_count: 1 });
    spaceState.set({ ...spaceState.value, overview, view: viewOfOld(), current: old, selected: old });
    spaceTray.toggle(file("keep.txt", 5));
    openTrashDialog(old);
    render(TrashDialog, { home: "/home/u" });
    await move(report({ deleted: 1, freed_bytes: 2000 }));
    expect(channel.sent("space_trash")).toEqual([{ items: [{ kind: "dir", id: old.id }] }]);
    expect(channel.sent("space_overview")).toHaveLength(1);
    expect(channel.sent("space_children").map((a) => (a.query as { node: unknown }).node)).toEqual([music.id]);
    expect(channel.commands()).toEqual(expect.arrayContaining(["space_suggest", "space_history"]));
    expect(spaceState.value.selected).toBeNull();
    // Opened for one item, the move leaves the rest of the tray alone.
    expect(spaceTray.items.map((i) => i.name)).toEqual(["keep.txt"]);
  });
});

import { beforeEach, describe, expect, it } from "vitest";
import { toastStore } from "$lib/settingsStores";
import { deferred, settle } from "../test/deferred";
import { installFakeChannel } from "../test/fakeChannel";
import { FolderSelection } from "./folderSafety";
import {
  FolderFindings,
  pairShare,
  reportToasts,
  sidePercent,
  type DeleteReport,
  type PairRow,
  type PairSide,
  type SetRow,
} from "./folderFindings.svelte";

const side = (files: number, shared: number, sharedBytes = 0): PairSide => ({
  path: "/p",
  locked: false,
  files,
  bytes: 0,
  newest_mtime: 0,
  skipped_entries: 0,
  complete: true,
  identical_copies: 0,
  shared_files: shared,
  shared_bytes: sharedBytes,
  only_count: 0,
  only: [],
});
const pair = (a: PairSide, b: PairSide): PairRow => ({ relation: "overlap", a, b });

describe("pair shares", () => {
  it.each<[string, PairSide, PairSide, number, number, number, number]>([
    ["A inside a larger B", side(2, 2, 200), side(3, 2, 200), 67, 200, 100, 67],
    ["uneven shares take the larger", side(4, 1, 10), side(8, 3, 30), 38, 30, 25, 38],
    ["both empty", side(0, 0), side(0, 0), 0, 0, 0, 0],
  ])("%s", (_, a, b, percent, bytes, aOwn, bOwn) => {
    expect(pairShare(pair(a, b))).toEqual({ percent, bytes });
    expect([sidePercent(a), sidePercent(b)]).toEqual([aOwn, bOwn]);
  });
});

describe("deletion toasts", () => {
  it.each<[string, DeleteReport, boolean, [string, string][]]>([
    ["one to the Trash", { deleted: 1, freed_bytes: 2048 }, false, [["success", "Moved 1 folder to the Trash, freeing 2.00 KB."]]],
    ["two deleted", { deleted: 2, freed_bytes: 0 }, true, [["success", "Deleted 2 folders, freeing 0 B."]]],
    [
      "stopped with nothing deleted",
      { deleted: 0, cancelled: true },
      true,
      [["success", "Deleted 0 folders, freeing 0 B. Stopped before the end."]],
    ],
    ["nothing at all", { deleted: 0 }, false, []],
    [
      "deleted only in part",
      { deleted: 0, freed_bytes: 3072, skipped_changed: 1 },
      true,
      [
        ["success", "Freed 3.00 KB from folders deleted only in part."],
        ["warning", "Skipped 1: changed since the scan, or no copy would have been left."],
      ],
    ],
    [
      "skipped and failed",
      { deleted: 0, skipped_changed: 1, failed_count: 2, failed: [["/f/q", "no longer identical"], ["/f/r", "gone"]] },
      true,
      [
        ["warning", "Skipped 1: changed since the scan, or no copy would have been left."],
        ["error", "Could not delete 2 folders. /f/q: no longer identical"],
      ],
    ],
    [
      "a Trash failure",
      { deleted: 1, freed_bytes: 1, failed_count: 1, failed: [["/f/p", "Permission denied"]] },
      false,
      [
        ["success", "Moved 1 folder to the Trash, freeing 1 B."],
        ["error", "Could not move 1 folder to the Trash. /f/p: Permission denied"],
      ],
    ],
  ])("%s", (_, report, permanent, toasts) => {
    expect(reportToasts(report, permanent)).toEqual(toasts);
  });
});

describe("refusals at review and confirmation", () => {
  // A safe selection cannot turn unsafe through the view's own ticks; these stand for one made
  // unsafe by members learnt later.
  const unsafe = () => FolderSelection.of([
    { path: "/u/a", bytes: 1, why: { kind: "identical", members: ["/u/a", "/u/b"] } },
    { path: "/u", bytes: 2, why: { kind: "identical", members: ["/u", "/v"] } },
  ]);

  beforeEach(() => {
    toastStore().clear();
    installFakeChannel();
  });

  it.each<[string, (v: FolderFindings) => unknown]>([
    ["reviewing", (v) => v.review()],
    ["confirming", (v) => v.confirm(false)],
  ])("shows the refusal as an error when %s", async (_, act) => {
    const view = new FolderFindings({ onDeleted: () => {} });
    view.selection = unsafe();
    await act(view);
    expect(toastStore().toasts.map((t) => [t.type, t.message])).toEqual([
      ["error", expect.stringMatching(/^Every other copy of "\/u\/a"/)],
    ]);
    expect(view.reviewOpen).toBe(false);
    expect(view.progress).toBeNull();
    view.dispose();
  });
});

describe("after a deletion", () => {
  const safe = () => FolderSelection.of([
    { path: "/u/a", bytes: 5, why: { kind: "identical", members: ["/u/a", "/u/b"] } },
  ]);

  beforeEach(() => toastStore().clear());

  // The page last counted 2 removed paths.
  it.each<[string, DeleteReport, unknown, boolean[]]>([
    ["part of a folder went", { deleted: 0, freed_bytes: 2, skipped_changed: 1, needs_rescan: true }, null, [true]],
    ["a folder went", { deleted: 1, freed_bytes: 5 }, null, [false]],
    ["nothing went", { deleted: 0, freed_bytes: 0, skipped_changed: 1 }, { count: 2 }, []],
    ["nothing went and the count is not known", { deleted: 0, skipped_changed: 1 }, null, []],
    // The job took in another window's removals before refusing.
    ["nothing went here but elsewhere", { deleted: 0, skipped_changed: 1 }, { count: 5, needs_rescan: false }, [false]],
  ])("refreshes the lists when %s", async (_, report, status, refreshes) => {
    installFakeChannel({ delete_folders_permanently: () => report, removed_status: () => status });
    const seen: boolean[] = [];
    const view = new FolderFindings({ onDeleted: (needsRescan) => seen.push(needsRescan), removedCount: () => 2 });
    view.selection = safe();
    await view.confirm(true);
    expect(seen).toEqual(refreshes);
    expect(view.selection.topLevel()).toEqual([]);
    view.dispose();
  });
});

describe("the members cache", () => {
  it("keeps no members fetched before it was forgotten", async () => {
    const answers = [deferred<unknown>(), deferred<unknown>()];
    let call = 0;
    installFakeChannel({ get_set_members: () => answers[call++].promise });
    const view = new FolderFindings({ onDeleted: () => {} });
    const row: SetRow = { index: 0, digest: "", count: 3, dirs: [], bytes: 1, file_count: 1, reclaimable: 1, common_parent: "/" };
    void view.ensureMembers(row);
    view.forgetMembers();
    void view.ensureMembers(row);
    // The answer from before lands last.
    answers[1].resolve([{ path: "/m/b" }, { path: "/m/c" }]);
    await settle();
    answers[0].resolve([{ path: "/m/a" }, { path: "/m/b" }, { path: "/m/c" }]);
    await settle();
    expect(view.membersOf(row).map((m) => m.path)).toEqual(["/m/b", "/m/c"]);
    view.dispose();
  });
});

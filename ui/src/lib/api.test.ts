import { beforeEach, describe, expect, it } from "vitest";
import * as api from "./api";
import { installFakeChannel } from "../test/fakeChannel";

const opts: api.ScanOptions = { paths: ["/a"], min_size: 1, max_size: 0, include_hidden: false, threads: 0 };
const q = { offset: 0 };

// [call, command, argument object as the dispatcher receives it]
const commandTable: [() => Promise<unknown>, string, Record<string, unknown>][] = [
  [() => api.startScan(opts), "start_scan", { options: opts }],
  [() => api.restoreLastScan(), "restore_last_scan", {}],
  [() => api.scanProgress(), "scan_progress", {}],
  [() => api.cancelScan(), "cancel_scan", {}],
  [() => api.getGroups(q), "get_groups", { query: q }],
  [() => api.getFacets(q), "get_facets", { query: q }],
  [() => api.getIdenticalSets(q), "get_identical_sets", { query: q }],
  [() => api.getSetMembers(3), "get_set_members", { index: 3 }],
  [() => api.getOverlaps(q), "get_overlaps", { query: q }],
  [() => api.bulkPlan(q), "bulk_plan", { query: q }],
  [() => api.protectedLocations(), "protected_locations", {}],
  [() => api.setProtectedLocations(["/p"]), "set_protected_locations", { paths: ["/p"] }],
  [() => api.deleteDuplicates([1], { x: 1 }, false), "delete_duplicates", { selection: [1], extra: { x: 1 }, useTrash: false }],
  // A missing selection is allowed by the command; it travels as an absent member.
  [() => api.deleteDuplicates(undefined, [], true), "delete_duplicates", { extra: [], useTrash: true }],
  [() => api.deleteFoldersPermanently(["/d"]), "delete_folders_permanently", { items: ["/d"] }],
  [() => api.trashFolders(["/d"]), "trash_folders", { items: ["/d"] }],
  [() => api.removedStatus(), "removed_status", {}],
  [() => api.credentialExcludes(), "credential_excludes", {}],
  [() => api.deleteProgress(), "delete_progress", {}],
  [() => api.cancelDelete(), "cancel_delete", {}],
  [() => api.compareFolders("/a", "/b", true), "compare_folders", { folderA: "/a", folderB: "/b", includeHidden: true }],
  [() => api.deleteFiles(["/f"]), "delete_files", { paths: ["/f"], useTrash: true }],
  [() => api.deleteFiles(["/f"], false), "delete_files", { paths: ["/f"], useTrash: false }],
  [() => api.startSpaceScan(opts), "start_space_scan", { options: opts }],
  [() => api.restoreLastSpaceScan(), "restore_last_space_scan", {}],
  [() => api.spaceScanProgress(), "space_scan_progress", {}],
  [() => api.cancelSpaceScan(), "cancel_space_scan", {}],
  [() => api.spaceOverview(), "space_overview", {}],
  [() => api.spaceChildren(q), "space_children", { query: q }],
  [() => api.spaceLargest(q), "space_largest", { query: q }],
  [() => api.spaceSuggest(), "space_suggest", { query: {} }],
  [() => api.spaceSuggest(q), "space_suggest", { query: q }],
  [() => api.spaceSkipped(), "space_skipped", { query: {} }],
  [() => api.spaceHistory(), "space_history", {}],
  [() => api.spaceTrash([{ id: 1 }]), "space_trash", { items: [{ id: 1 }] }],
  [() => api.desktopBlurStatus(), "desktop_blur_status", {}],
  [() => api.watchDesktopBlur(), "watch_desktop_blur", {}],
  [() => api.updateCheck(), "update_check", {}],
  [() => api.updateInstall(), "update_install", {}],
  [() => api.scanDuplicates(opts), "scan_duplicates", { options: opts }],
  [() => api.settingsLoad(null), "settings_load", { fallback: null }],
  [() => api.settingsLoad({ minSize: 1 }), "settings_load", { fallback: { minSize: 1 } }],
  [
    () => api.settingsChange({ set: { minSize: 1 }, add: { neverScan: [{ kind: "name", value: "x" }] }, remove: {} }),
    "settings_change",
    { set: { minSize: 1 }, add: { neverScan: [{ kind: "name", value: "x" }] }, remove: {} },
  ],
  [() => api.settingsReplace({ minSize: 0 }), "settings_replace", { record: { minSize: 0 } }],
];

describe("command functions", () => {
  it("cover the 40 commands, each with its argument object", async () => {
    expect(new Set(commandTable.map((c) => c[1])).size).toBe(40);
    for (const [call, command, args] of commandTable) {
      const channel = installFakeChannel();
      await call();
      expect(channel.calls, command).toEqual([{ command, args }]);
    }
  });

  it("reject with the command's error text and resolve with its answer", async () => {
    installFakeChannel((command) => {
      if (command === "get_groups") throw "No scan results are open.";
      return { phase: 0 };
    });
    await expect(api.getGroups({})).rejects.toBe("No scan results are open.");
    await expect(api.scanProgress()).resolves.toEqual({ phase: 0 });
  });

  it("reject with a text when the native channel is absent", async () => {
    delete (globalThis as { __MORVAST__?: unknown }).__MORVAST__;
    await expect(api.scanProgress()).rejects.toBe("The native channel is not available.");
  });
});

describe("scanDuplicates", () => {
  let answer: unknown;
  beforeEach(() => {
    installFakeChannel(() => answer);
  });

  it("returns answers that did not succeed exactly as received", async () => {
    for (const a of [
      { success: false, error: "x", data: { groups: [{ files: ["/b", "/a"] }] } },
      { success: true },
      null,
    ]) {
      answer = a;
      expect(await api.scanDuplicates(opts)).toEqual(a);
    }
  });

  it("orders each group's files by time, then in locale order, keeping every other member", async () => {
    const day1 = "2024-03-01T10:00:00Z";
    const day2 = "2024-03-02T10:00:00Z";
    answer = {
      success: true,
      elapsed: 12,
      data: {
        total: 2,
        groups: [
          // Plain paths: all times 0, so locale order decides (a plain sort would put "/B" first).
          { size: 4, files: ["/b", "/B", "/ä", "/a"] },
          // A day apart: the older file first whatever its path.
          { size: 5, files: [{ path: "/a", mtime: day2 }, { path: "/z", mtime: day1 }] },
          // Unreadable, empty and absent times count as 0 and sort first.
          { files: [{ path: "/c", mtime: day1 }, { path: "/b", mtime: "not a date" }, { path: "/a", mtime: "" }, { path: "/0" }] },
        ],
      },
    };
    expect(await api.scanDuplicates(opts)).toEqual({
      success: true,
      elapsed: 12,
      data: {
        total: 2,
        groups: [
          { size: 4, files: ["/a", "/ä", "/b", "/B"], mtimes: [0, 0, 0, 0] },
          { size: 5, files: ["/z", "/a"], mtimes: [Date.parse(day1), Date.parse(day2)] },
          { files: ["/0", "/a", "/b", "/c"], mtimes: [0, 0, 0, Date.parse(day1)] },
        ],
      },
    });
  });
});

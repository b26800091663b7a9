// @vitest-environment happy-dom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, screen } from "@testing-library/svelte";
import { flushSync } from "svelte";
import { formatDateTime } from "$lib/format";
import { settingsStore, toastStore, workspaceStore } from "$lib/settingsStores";
import { navigate } from "../router";
import { deferred } from "../test/deferred";
import { installFakeChannel, type NativeTable } from "../test/fakeChannel";
import { flushTimers, freshPageState, startPageRoutes } from "../test/pageRoutes";
import DuplicatesPage from "./DuplicatesPage.svelte";
import { duplicateScan, type ScanSummary } from "./scanStores";

// The results views have tests of their own; here a probe shows what the page hands them.
vi.mock("./FileGroupsView.svelte", async () => ({ default: (await import("../test/ResultsViewProbe.svelte")).default }));
vi.mock("./FolderFindingsView.svelte", async () => ({
  default: (await import("../test/ResultsViewProbe.svelte")).default,
}));

const settings = settingsStore();
const toasts = toastStore();
const workspace = workspaceStore();

let native: NativeTable;
let channel: ReturnType<typeof installFakeChannel>;

beforeAll(() => startPageRoutes("/duplicates", "Duplicates", DuplicatesPage));

const flush = flushTimers;

beforeEach(async () => {
  native = {
    credential_excludes: () => [".ssh", "keyrings"],
    get_home_dir: () => "/home/u",
    restore_last_scan: () => null,
    removed_status: () => ({ count: 0, needs_rescan: false }),
    scan_progress: () => ({ phase: 1, files_found: 10 }),
  };
  channel = installFakeChannel(native);
  await freshPageState();
});

afterEach(() => {
  vi.useRealTimers();
});

function summary(over: Partial<ScanSummary> = {}): ScanSummary {
  return {
    roots: ["/home/u/F"],
    generated_at: 1_700_000_000_000,
    duplicate_groups: 2,
    duplicate_files: 4,
    bytes_scanned: 1000,
    space_savings: 200,
    has_directories: false,
    identical_sets: 0,
    overlaps: 0,
    failed_paths: 0,
    ...over,
  };
}

async function open(search = "") {
  await navigate("/duplicates" + search);
  await flush();
}

const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const check = (name: string | RegExp) => screen.getByRole("checkbox", { name }) as HTMLInputElement;
const folderRows = () => [...document.querySelectorAll(".folder-picker .path")].map((e) => e.textContent);
const toastTexts = () => toasts.toasts.map((t) => `${t.type}: ${t.message}`);
const heading = () => document.querySelector("[role=status] h2")?.textContent;

// Starts a scan of /a whose answer the test gives.
async function scanning(search = "?path=/a") {
  const answer = deferred<unknown>();
  native.start_scan = () => answer.promise;
  await open(search);
  await fireEvent.click(button("Scan for Duplicates"));
  await flush();
  return answer;
}

describe("opening the page", () => {
  it.each<[string, string | null, string[] | null, string[] | null]>([
    ["a home folder", "/home/u", null, ["/home/u/Downloads", "/home/u/Desktop", "/tmp"]],
    ["no home folder", null, null, ["/tmp"]],
    ["avoid folders already set", "/home/u", [], []],
  ])("with %s writes the keepAvoid default only while it is unset", async (_, home, before, after) => {
    native.get_home_dir = () => home;
    settings.setKeepAvoid(before);
    if (before === null) settings.setTheme({ keepAvoid: null });
    await open();
    expect(settings.keepAvoid).toEqual(after);
  });

  it("takes the absolute path values as the folders, and shows the credential names", async () => {
    await open("?path=/a&path=&path=rel&path=%2Fb");
    expect(folderRows()).toEqual(["/a", "/b"]);
    expect(screen.getByText(".ssh, keyrings").tagName).toBe("CODE");
    expect(channel.sent("restore_last_scan")).toHaveLength(0);
  });

  it("resets shown results for new path values, but keeps a running scan's card", async () => {
    native.restore_last_scan = () => summary();
    await open();
    expect(workspace.workspace).toBe(true);
    await navigate("/duplicates?path=/a&path=/b");
    await flush();
    expect(duplicateScan.status).toBe("idle");
    expect(folderRows()).toEqual(["/a", "/b"]);
    expect(workspace.workspace).toBe(false);

    await scanning("?path=/c");
    await navigate("/duplicates?path=/d");
    await vi.advanceTimersByTimeAsync(200);
    flushSync();
    expect(heading()).toBe("Finding files");
    expect(duplicateScan.status).toBe("scanning");
  });

  it.each<[string, string, string[]]>([
    ["fills an empty folder list with the roots", "", ["/home/u/F"]],
    ["keeps a folder chosen meanwhile", "/chosen", ["/chosen"]],
  ])("a restore %s", async (_, chosen, rescanned) => {
    const restore = deferred<unknown>();
    native.restore_last_scan = () => restore.promise;
    native["dialog.open"] = () => [chosen];
    await open();
    if (chosen) await fireEvent.click(button("Select Folders…"));
    await flush();
    restore.resolve(summary());
    await flush();
    native.start_scan = () => new Promise(() => {});
    await fireEvent.click(button("Rescan"));
    await flush();
    expect((channel.sent("start_scan")[0].options as { paths: string[] }).paths).toEqual(rescanned);
  });

  it("drops a restore answered after a scan started, and treats a non-object answer as none", async () => {
    const restore = deferred<unknown>();
    native.restore_last_scan = () => restore.promise;
    native["dialog.open"] = () => "/a";
    native.start_scan = () => new Promise(() => {});
    await open();
    await fireEvent.click(button("Select Folders…"));
    await flush();
    await fireEvent.click(button("Scan for Duplicates"));
    restore.resolve(summary());
    await flush();
    expect(duplicateScan.status).toBe("scanning");
    expect(heading()).toBe("Starting…");

    duplicateScan.reset();
    native.restore_last_scan = () => "last.mvs";
    await navigate("/");
    await open();
    expect(duplicateScan.status).toBe("idle");
    expect(screen.getByText("Add one or more folders to scan.")).toBeTruthy();
  });

  it.each<[string, Partial<ScanSummary>, string | null]>([
    ["folders without sets or overlaps", { has_directories: true }, "Files"],
    ["identical folder sets", { has_directories: true, identical_sets: 1 }, "Folders"],
    ["no folder analysis", {}, null],
  ])("chooses the view after a restore with %s", async (_, over, tab) => {
    native.restore_last_scan = () => summary(over);
    await open();
    const selected = document.querySelector("[role=tab][aria-selected=true]");
    expect(selected?.textContent?.trim().split(" ")[0] ?? null).toBe(tab);
  });

  it("shows No Duplicates Found for results without groups, on the files view", async () => {
    native.restore_last_scan = () => summary({ duplicate_groups: 0, has_directories: true });
    await open();
    expect(screen.getByRole("heading", { name: "No Duplicates Found" })).toBeTruthy();
    expect(screen.getByText("None of the scanned files have identical content.")).toBeTruthy();
  });

  it("tells when the results are from and what was deleted since, and leaves the workspace when the page goes", async () => {
    native.restore_last_scan = () => summary({ roots: ["/home/u/F", "/srv/x"] });
    native.removed_status = () => ({ count: 2, needs_rescan: false });
    await open();
    const line = `~/F, /srv/x · results from ${formatDateTime(1_700_000_000_000)} · 2 deleted since`;
    expect(button("Rescan").title).toBe(`${line}. Scan the same folders again.`);
    expect(screen.getByText("2 deleted").title).toBe(line);
    expect(button("New Scan").title).toBe("Choose other folders or options");
    expect(workspace.workspace).toBe(true);
    await navigate("/");
    expect(workspace.workspace).toBe(false);
  });

  it("says that results too much changed since cannot be corrected, until a rescan replaces them", async () => {
    const stale = "Too much changed to correct these results. Rescan to see the current state.";
    native.restore_last_scan = () => summary();
    // The journal gave up: it counts nothing, and every deleted copy is listed again.
    native.removed_status = () => ({ count: 0, needs_rescan: true });
    await open();
    expect(screen.getByText(stale)).toBeTruthy();
    expect(screen.queryByText(/deleted/)).toBeNull();
    native.start_scan = () => ({ status: "completed", overview: summary() });
    await fireEvent.click(button("Rescan"));
    await flush();
    expect((channel.sent("start_scan")[0].options as { paths: string[] }).paths).toEqual(["/home/u/F"]);
    expect(screen.queryByText(stale)).toBeNull();
    expect(button("Rescan").title).toContain(" · scanned ");
  });
});

describe("scanning", () => {
  it("sends the form's options and writes the three remembered settings only when the scan starts", async () => {
    settings.setTheme({
      neverScan: [
        { kind: "name", value: "cache" },
        { kind: "folder", value: "/srv/big" },
        { kind: "file", value: "/srv/one.iso" },
      ],
    });
    settings.setMinSize(1024);
    native.start_scan = () => new Promise(() => {});
    await open("?path=/a");
    await fireEvent.click(check("Include hidden files"));
    await fireEvent.click(check(/^Find duplicate folders/));
    await fireEvent.click(check(/^Ignore dependency/));
    await fireEvent.click(check(/^Skip credentials/));
    const threads = screen.getByRole("combobox", { name: "Threads" }) as HTMLSelectElement;
    threads.selectedIndex = 2;
    await fireEvent.change(threads);
    expect(check(/^Include hidden files \(always on/).disabled).toBe(true);
    expect([settings.analyzeDirs, settings.ignoreBuildOutput, settings.skipCredentials]).toEqual([false, true, true]);

    await fireEvent.click(button("Scan for Duplicates"));
    await flush();
    expect(channel.sent("start_scan")).toEqual([
      {
        options: {
          paths: ["/a"],
          min_size: 1024,
          max_size: 0,
          include_hidden: true,
          threads: 8,
          analyze_dirs: true,
          use_default_excludes: false,
          skip_credentials: false,
          excludes: ["cache"],
          exclude_paths: ["/srv/big", "/srv/one.iso"],
        },
      },
    ]);
    expect([settings.analyzeDirs, settings.ignoreBuildOutput, settings.skipCredentials]).toEqual([true, false, false]);
    expect(settings.includeHidden).toBe(true);
  });

  it("polls every 200 ms with one timer, and shows each snapshot as it comes", async () => {
    const snapshots: Record<string, unknown>[] = [
      { phase: 3, files_found: 1200, bytes_total: 0, total: 8, done: 3 },
      { phase: 1, files_found: 50, stalled_ms: 4999, current_path: "/a/held" },
      { phase: 1, files_found: 50, stalled_ms: 5000, current_path: "/a/<held>" },
      { phase: 4, bytes_total: 2048, bytes_done: 1024, total: 4, done: 1, stalled_ms: 5400, current_path: "/a/f" },
      { phase: 12, done: 9, total: 3 },
      { phase: 7 },
    ];
    let next: Record<string, unknown> = {};
    native.scan_progress = () => next;
    const answer = await scanning();
    expect(heading()).toBe("Starting…");
    const meter = () => screen.getByRole("meter", { name: "Scan progress" });
    const shown = [];
    for (const s of snapshots) {
      next = s;
      await vi.advanceTimersByTimeAsync(200);
      flushSync();
      const stall = document.querySelector(".stall");
      shown.push([
        heading(),
        document.querySelector("[role=status] .detail")?.textContent,
        screen.getByRole("group", { name: /^Compared:/ }).getAttribute("aria-label"),
        meter().getAttribute("aria-valuetext"),
        stall ? `${stall.classList.contains("waiting") ? "warning" : "muted"}: ${stall.textContent}` : null,
      ]);
    }
    expect(shown).toEqual([
      ["Comparing file beginnings", "0 B of 0 B read · 3 of 8 files compared", "Compared: 38%", "38 percent compared", null],
      ["Finding files", "Reading folders", "Compared: --", "Finding files", null],
      [
        "Finding files",
        "Reading folders",
        "Compared: --",
        "Finding files",
        "warning: Waiting 5 s to open /a/<held>. If the system asks for permission to read it, answer the dialog, or click Cancel to stop the scan.",
      ],
      [
        "Comparing full contents",
        "1.00 KB of 2.00 KB read · 1 of 4 files compared",
        "Compared: 50%",
        "50 percent compared",
        "muted: Still reading /a/f (5 s)",
      ],
      ["Working…", "Reading folders", "Compared: --", "Working…", null],
      ["Done", "Reading folders", "Compared: --", "Done", null],
    ]);
    expect(channel.sent("scan_progress")).toHaveLength(snapshots.length);

    answer.resolve({ status: "completed", overview: summary() });
    await flush();
    await vi.advanceTimersByTimeAsync(1000);
    expect(channel.sent("scan_progress")).toHaveLength(snapshots.length);
  });

  it.each<[number, string | null]>([
    [0, null],
    [1, "warning: 1 of the selected folders could not be read and was skipped."],
    [2, "warning: 2 of the selected folders could not be read and were skipped."],
  ])("a completed scan with %i failed paths opens the results and toasts %j", async (failed, toast) => {
    const answer = await scanning();
    answer.resolve({ status: "completed", overview: summary({ failed_paths: failed }) });
    await flush();
    expect(toastTexts()).toEqual(toast ? [toast] : []);
    expect(button("Rescan").title).toMatch(/^~\/F · scanned .*\. Scan the same folders again\.$/);
    expect(workspace.workspace).toBe(true);
  });

  it("a cancel: the button stops, the scan ends as cancelled, and the form keeps the folders", async () => {
    native.cancel_scan = () => true;
    const answer = await scanning("?path=/a&path=/b");
    await fireEvent.click(button("Cancel"));
    expect(heading()).toBe("Stopping…");
    expect(button("Stopping…").disabled).toBe(true);
    answer.resolve({ status: "cancelled" });
    await flush();
    expect(toastTexts()).toEqual(["info: Scan cancelled."]);
    expect(folderRows()).toEqual(["/a", "/b"]);
  });

  it.each<[string, unknown, string]>([
    ["without a message", "", "Could not cancel the scan."],
    ["with its message", "No scan is running.", "No scan is running."],
  ])("a failed cancel %s is toasted and the card is no longer stopping", async (_, failure, text) => {
    native.cancel_scan = () => {
      throw failure;
    };
    await scanning();
    await fireEvent.click(button("Cancel"));
    await flush();
    expect(toastTexts()).toEqual([`error: ${text}`]);
    expect(button("Cancel").disabled).toBe(false);
  });

  it("a failure shows the red card until Start Over, which empties the folders", async () => {
    const answer = await scanning();
    answer.reject('Could not use the Never Scan name "a/b": use a single file or folder name, not a path.');
    await flush();
    const text = 'Could not use the Never Scan name "a/b": use a single file or folder name, not a path.';
    expect(screen.getByRole("alert").textContent?.trim()).toBe(text);
    expect(toastTexts()).toEqual([`error: ${text}`]);
    await fireEvent.click(button("Start Over"));
    expect(screen.getByText("Add one or more folders to scan.")).toBeTruthy();
    expect(button("Scan for Duplicates").disabled).toBe(true);
  });

  it("a scan left running lands in the state, and the page opened meanwhile polls again", async () => {
    const answer = await scanning();
    await navigate("/");
    await vi.advanceTimersByTimeAsync(1000);
    const polled = channel.sent("scan_progress").length;
    expect(polled).toBeLessThanOrEqual(1);
    native.scan_progress = () => ({ phase: 2, files_found: 99 });
    await open();
    await vi.advanceTimersByTimeAsync(200);
    flushSync();
    expect(heading()).toBe("Grouping by size");
    expect(channel.sent("restore_last_scan")).toHaveLength(0);
    answer.resolve({ status: "completed", overview: summary({ has_directories: true, overlaps: 2 }) });
    await flush();
    expect(document.querySelector("[role=tab][aria-selected=true]")?.textContent).toMatch(/^Folders/);
    const after = channel.sent("scan_progress").length;
    await vi.advanceTimersByTimeAsync(600);
    expect(channel.sent("scan_progress")).toHaveLength(after);
  });

  it.each<[string, string]>([
    ["Rescan", "Rescan"],
    ["a deletion that needs a rescan", "Deleted, rescan"],
  ])("after leaving the page and coming back, %s scans the roots of the results on show", async (_, action) => {
    native.restore_last_scan = () => summary({ roots: ["/home/u/F", "/home/u/G"] });
    await open();
    await navigate("/");
    await flush();
    await open();
    native.start_scan = () => new Promise(() => {});
    await fireEvent.click(button(action));
    await flush();
    expect((channel.sent("start_scan")[0]?.options as { paths: string[] } | undefined)?.paths).toEqual([
      "/home/u/F",
      "/home/u/G",
    ]);
    expect(toastTexts()).toEqual([]);
  });

  it("with no folder, Rescan goes to the form and asks for one", async () => {
    native.restore_last_scan = () => summary({ roots: [] });
    await open();
    await fireEvent.click(button("Rescan"));
    expect(toastTexts()).toEqual(["warning: Select at least one folder to scan."]);
    expect(duplicateScan.status).toBe("idle");
    expect(channel.sent("start_scan")).toHaveLength(0);
  });
});

describe("after a deletion", () => {
  it("without a rescan asks for the removed count and raises the version by one", async () => {
    native.restore_last_scan = () => summary();
    await open();
    native.removed_status = () => ({ count: 3, needs_rescan: false });
    await fireEvent.click(button("Deleted"));
    await flush();
    expect(screen.getByTestId("version").textContent).toBe("1");
    expect(screen.getByText("3 deleted")).toBeTruthy();
    expect(channel.sent("start_scan")).toHaveLength(0);
  });

  it("that needs a rescan starts one of the same folders at once", async () => {
    native.restore_last_scan = () => summary();
    native.start_scan = () => new Promise(() => {});
    await open();
    await fireEvent.click(button("Deleted, rescan"));
    await flush();
    expect((channel.sent("start_scan")[0].options as { paths: string[] }).paths).toEqual(["/home/u/F"]);
    expect(heading()).toBe("Starting…");
  });
});

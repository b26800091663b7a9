// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/svelte";
import { deferred } from "../test/deferred";
import { installFakeChannel, type NativeTable } from "../test/fakeChannel";
import type { SkippedRow } from "./skippedItems";
import SkippedDialog from "./SkippedDialog.svelte";
import { startSpaceTest } from "./spaceTestSetup";
import type { SpaceOverview } from "./spaceTypes";

const overview: SpaceOverview = {
  roots: ["/home/u"],
  generated_at: 1,
  bytes: 1,
  files: 1,
  skipped: { recorded: true, denied: 2, excluded: 300 },
};
const row = (i: number, reason = "excluded"): SkippedRow => ({
  path: `/home/u/skip/e${i}/`,
  name: "",
  dir: true,
  reason,
  node: 40 + i,
});
const rows = (from: number, n: number, reason?: string) => Array.from({ length: n }, (_, i) => row(from + i, reason));

let native: NativeTable;
let channel: ReturnType<typeof installFakeChannel>;

beforeEach(() => {
  startSpaceTest();
  native = {};
  channel = installFakeChannel(native);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const queries = () => channel.sent("space_skipped").map((a) => a.query as { reason: string | null });

describe("SkippedDialog", { timeout: 30_000 }, () => {
  it("lists the items 200 at a time, with their reason and a way to the map", async () => {
    native.space_skipped = (a) => {
      const q = a.query as { offset: number; limit: number };
      return { items: rows(q.offset, Math.min(q.limit, 302 - q.offset)), total: 302, offset: q.offset };
    };
    const onshow = vi.fn();
    render(SkippedDialog, { overview, home: "/home/u", onclose: () => {}, onshow });
    await vi.advanceTimersByTimeAsync(0);
    screen.getByRole("dialog", { name: "Items Not in This Scan" });
    expect(screen.getByText("2 items could not be read, 300 items excluded. Their size is not in the totals.")).toBeTruthy();
    const tabs = screen.getByRole("tablist", { name: "Why it was left out" });
    expect([...tabs.querySelectorAll("button")].map((t) => t.textContent!.replace(/\s+/g, " ").trim())).toEqual([
      "All 302",
      "No permission 2",
      "Never Scan 300",
    ]);
    expect(screen.getAllByRole("listitem")).toHaveLength(200);
    const first = screen.getAllByRole("listitem")[0];
    // A folder's entry is named by the last part of its path, trailing "/" aside.
    expect(first.textContent).toContain("e0");
    expect(first.textContent).toContain("~/skip");
    expect(first.querySelector(".badge")!.getAttribute("title")).toBe("Folders and files listed under Settings › Never Scan.");

    await fireEvent.click(screen.getByRole("button", { name: "Show 102 More" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.getAllByRole("listitem")).toHaveLength(302);
    expect(queries()).toEqual([
      { reason: null, offset: 0, limit: 200 },
      { reason: null, offset: 200, limit: 200 },
    ]);
    await fireEvent.click(screen.getAllByRole("button", { name: "Show" })[1]);
    expect(onshow).toHaveBeenCalledWith(row(1));
  });

  it("keeps only the newest reason's rows, and retries a failed first fetch", async () => {
    const older = deferred<unknown>();
    const newer = deferred<unknown>();
    const answers = [older.promise, newer.promise];
    native.space_skipped = () => answers.shift() ?? Promise.reject(new Error("No scan results are open."));
    render(SkippedDialog, { overview, home: "/home/u", onclose: () => {} });
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.getByText("Loading…")).toBeTruthy();
    await fireEvent.click(screen.getByRole("tab", { name: /No permission/ }));
    expect(screen.getByText(/belong to another user or to the system/)).toBeTruthy();
    newer.resolve({ items: rows(0, 2, "denied"), total: 2 });
    await vi.advanceTimersByTimeAsync(0);
    older.resolve({ items: rows(0, 200), total: 302 });
    await vi.advanceTimersByTimeAsync(0);
    const shown = screen.getAllByRole("listitem");
    expect(shown).toHaveLength(2);
    expect(shown[0].querySelector(".badge")!.classList.contains("warning")).toBe(true);
    expect(queries().map((q) => q.reason)).toEqual([null, "denied"]);

    await fireEvent.click(screen.getByRole("tab", { name: /Never Scan/ }));
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.getByText("No scan results are open.")).toBeTruthy();
    native.space_skipped = () => ({ items: rows(0, 1), total: 1 });
    await fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(queries().at(-1)).toEqual({ reason: "excluded", offset: 0, limit: 200 });
    expect(screen.getAllByRole("listitem")).toHaveLength(1);
  });
});

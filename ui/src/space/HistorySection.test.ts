// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/svelte";
import { formatDateTime } from "$lib/format";
import type { HistoryEntry, SpaceHistory } from "./history";
import HistorySection from "./HistorySection.svelte";

afterEach(cleanup);

const entry = (generated_at: number, used: number, bytes: number, same_roots: boolean): HistoryEntry => ({
  generated_at,
  used,
  bytes,
  same_roots,
});
const charts = () => screen.queryAllByRole("img").map((c) => c.getAttribute("aria-label"));

describe("HistorySection", () => {
  it("draws only the disk chart for a first scan of these folders", () => {
    const history: SpaceHistory = {
      mount: "/",
      entries: [entry(1000, 4096, 10, false), entry(2000, 8192, 20, true)],
      previous: null,
      growth: [],
      shrink: [],
    };
    render(HistorySection, { history });
    screen.getByRole("region", { name: "History of /" });
    expect(screen.getByText("2 scans")).toBeTruthy();
    expect(charts()).toEqual(["Disk used over time: 8.00 KB used now"]);
    // 4096 and 8192, a quarter of the spread on each side.
    expect(screen.getByText("Disk used · 3.00 KB – 9.00 KB")).toBeTruthy();
    expect(screen.getByText("2 scans of this disk")).toBeTruthy();
    expect(screen.getByText(`${formatDateTime(1000)} to ${formatDateTime(2000)} · 8.00 KB used`)).toBeTruthy();
    expect(
      screen.getByText("This is the first scan of these folders on this disk. Scan again later to see what changed."),
    ).toBeTruthy();
  });

  it("shows both charts and what grew and shrank since the previous scan", async () => {
    const onopen = vi.fn();
    const history: SpaceHistory = {
      mount: "",
      entries: [entry(1000, 100, 50, true), entry(2000, 200, 50, true)],
      previous: 1000,
      growth: [
        { path: "/home/u/new", id: 7, delta: 2048, before: null, now: 2048 },
        { path: "/home/u/gone-since", id: null, delta: 1024, before: 10, now: 1034 },
      ],
      shrink: [{ path: "/home/u/old", delta: -1536 }],
    };
    render(HistorySection, { history, home: "/home/u", onopen });
    screen.getByRole("region", { name: "History of this disk" });
    expect(charts()).toEqual(["Disk used over time: 200 B used now", "These folders over time: These folders 50"]);
    expect(screen.getByText("These folders · 49 B – 51 B")).toBeTruthy();
    expect(screen.getByText(`Since the scan of ${formatDateTime(1000)}:`)).toBeTruthy();

    const grew = screen.getByRole("region", { name: "Grew" });
    const rows = [...grew.querySelectorAll("button")];
    expect(rows.map((r) => [r.textContent!.replace(/\s+/g, " ").trim(), r.disabled])).toEqual([
      ["~/new +2.00 KB new", false],
      ["~/gone-since +1.00 KB 1.01 KB", true],
    ]);
    await fireEvent.click(rows[0]);
    expect(onopen).toHaveBeenCalledWith(history.growth![0]);
    expect(screen.getByRole("region", { name: "Shrank" }).textContent).toContain("\u22121.50 KB");
  });

  it("says when nothing grew or shrank", () => {
    render(HistorySection, { history: { entries: [entry(1, 1, 1, true)], previous: 500, growth: [], shrink: [] } });
    expect(screen.getByText("No folders grew.")).toBeTruthy();
    expect(screen.getByText("No folders shrank.")).toBeTruthy();
  });
});

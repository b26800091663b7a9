// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/svelte";
import { toastStore } from "$lib/settingsStores";
import { file } from "./spaceFixtures";
import type { Suggestions } from "./spaceStore";
import { startSpaceTest } from "./spaceTestSetup";
import { spaceTray } from "./spaceTray";
import { chooseKind, chooseSuggestionKind, suggestionView } from "./suggestions";
import SuggestionsSection from "./SuggestionsSection.svelte";

const toasts = toastStore();
const kind = (key: string, count: number, items = [] as ReturnType<typeof file>[]) => ({
  key,
  count,
  bytes: items.reduce((s, i) => s + i.bytes, 0),
  items,
});

beforeEach(() => {
  startSpaceTest();
  spaceTray.clear();
  chooseSuggestionKind("build_output");
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("chooseKind", () => {
  it.each<[string, string, [string, number][], string]>([
    ["keeps a kind that has items", "caches", [["build_output", 1], ["caches", 2]], "caches"],
    ["leaves an empty kind for the first with items", "build_output", [["build_output", 0], ["caches", 0], ["partial_downloads", 3]], "partial_downloads"],
    ["leaves a missing kind", "stale_large_files", [["caches", 1]], "caches"],
    ["stays when no kind has items", "caches", [["build_output", 0], ["caches", 0]], "caches"],
  ])("%s", (_, chosen, counts, expected) => {
    const answer: Suggestions = { kinds: counts.map(([key, count]) => kind(key, count)) };
    expect(chooseKind(chosen, answer)).toBe(expected);
  });
});

describe("SuggestionsSection", { timeout: 30_000 }, () => {
  it("lists the chosen kind folded to 8 rows, adds them to the cleanup, and folds again for a new kind", async () => {
    const caches = Array.from({ length: 10 }, (_, i) => file(`c${i}`, 1000 - i, "other", "/home/u/.cache"));
    const stale = file("old.iso", 5000, "archives");
    stale.mtime = Date.UTC(2024, 0, 15, 12);
    const suggestions: Suggestions = {
      kinds: [kind("build_output", 0), kind("caches", 25, caches), kind("partial_downloads", 0), kind("stale_large_files", 1, [stale])],
    };
    chooseSuggestionKind("caches");
    render(SuggestionsSection, { suggestions, home: "/home/u" });
    screen.getByRole("region", { name: "Suggestions" });
    expect(screen.getByText("14.60 KB can usually be removed")).toBeTruthy();
    const tabs = screen.getAllByRole("tab") as HTMLButtonElement[];
    expect(tabs.map((t) => [t.textContent!.trim().replace(/\s+/g, " "), t.disabled])).toEqual([
      ["Build output 0 B", true],
      ["Caches 9.72 KB", false],
      ["Unfinished downloads 0 B", true],
      ["Large and untouched 4.88 KB", false],
    ]);
    expect(screen.getByText(/listed entry by entry/).textContent).toContain("The largest 10 of 25 are listed.");
    expect(screen.getAllByRole("listitem")).toHaveLength(8);
    await fireEvent.click(screen.getByRole("button", { name: "Show All 10" }));
    expect(screen.getAllByRole("listitem")).toHaveLength(10);
    screen.getByRole("button", { name: "Show Fewer" });

    await fireEvent.click(screen.getByRole("button", { name: "Add All 10 to Cleanup" }));
    expect(spaceTray.count).toBe(10);
    expect((screen.getByRole("checkbox", { name: "Remove c0 from the cleanup" }) as HTMLInputElement).checked).toBe(true);
    await fireEvent.click(screen.getByRole("button", { name: "Add All 10 to Cleanup" }));
    expect(toasts.toasts.map((t) => t.message)).toEqual(["All of these are already in the cleanup."]);

    await fireEvent.click(tabs[3]);
    expect(suggestionView.value).toEqual({ kind: "stale_large_files", folded: true });
    const row = screen.getByRole("listitem");
    // The age of a large untouched file comes before its size.
    expect(row.textContent!.replace(/\s+/g, " ")).toMatch(/2024.*4\.88 KB/);
    screen.getByRole("button", { name: "Add to Cleanup" });
  });

  it("says none were found when no kind has items", () => {
    render(SuggestionsSection, { suggestions: { kinds: [kind("build_output", 0), kind("caches", 0)] } });
    expect(screen.getByText("None found in this scan.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Cleanup/ })).toBeNull();
  });
});

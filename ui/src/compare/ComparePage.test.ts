// @vitest-environment happy-dom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, screen } from "@testing-library/svelte";
import { flushSync } from "svelte";
import { settingsStore, toastStore } from "$lib/settingsStores";
import { folderCompare } from "../duplicates/scanStores";
import { navigate } from "../router";
import { deferred } from "../test/deferred";
import { installFakeChannel, type NativeTable } from "../test/fakeChannel";
import { flushTimers, freshPageState, startPageRoutes } from "../test/pageRoutes";
import { installFakeMedia } from "../test/fakeMedia";
import { reducedMotionQuery } from "./busyBar";
import ComparePage from "./ComparePage.svelte";

const settings = settingsStore();
const toasts = toastStore();

let native: NativeTable;
let channel: ReturnType<typeof installFakeChannel>;

beforeAll(() => startPageRoutes("/compare", "Compare", ComparePage));

beforeEach(async () => {
  native = {};
  channel = installFakeChannel(native);
  await freshPageState();
});

afterEach(() => {
  vi.useRealTimers();
});

const flush = flushTimers;

async function open(search = "") {
  await navigate("/compare" + search);
  await flush();
}

function report(over: Record<string, unknown> = {}) {
  return {
    success: true,
    error: null,
    data: {
      folder_a: "/x/A",
      folder_b: "/x/B",
      is_identical: false,
      summary: { identical_count: 2, only_in_a_count: 1, only_in_b_count: 1, modified_count: 0 },
      only_in_a: ["/x/A/<only>.txt"],
      only_in_b: ["/x/B/b.txt"],
      modified: [],
      ...over,
    },
  };
}

const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const toastTexts = () => toasts.toasts.map((t) => `${t.type}: ${t.message}`);
const verdict = () => screen.queryByRole("group", { name: /^Verdict:/ })?.getAttribute("aria-label") ?? null;
const lit = (meter: string) => screen.getByRole("meter", { name: meter }).querySelectorAll(".segment.on").length;
const compared = () => channel.sent("compare_folders");

describe("comparing", () => {
  it("opens on the form with only a, and compares at once with a and b, sending the hidden choice", async () => {
    settings.setIncludeHidden(false);
    await open("?a=/x/A");
    expect(compared()).toHaveLength(0);
    expect(button("Compare Folders").disabled).toBe(true);
    expect(screen.getAllByText("No folder selected.")).toHaveLength(2);

    native.compare_folders = () => report();
    await open("?a=/x/A&b=rel");
    expect(compared()).toHaveLength(0);
    await open("?a=/x/A&b=%2Fx%2FB");
    expect(compared()).toEqual([{ folderA: "/x/A", folderB: "/x/B", includeHidden: false }]);
    expect(verdict()).toBe("Verdict: Differs");
    expect(toastTexts()).toEqual(["info: The folders differ."]);
  });

  it("takes both folders from the pickers, and never writes the hidden choice back", async () => {
    let answer = "/x/A";
    native["dialog.open"] = () => answer;
    native.compare_folders = () => report({ is_identical: true });
    await open();
    await fireEvent.click(button("Select Folder A…"));
    await flush();
    answer = "/x/B";
    await fireEvent.click(button("Select Folder B…"));
    await flush();
    await fireEvent.click(screen.getByRole("checkbox", { name: "Include hidden files" }));
    await fireEvent.click(button("Compare Folders"));
    await flush();
    expect(compared()).toEqual([{ folderA: "/x/A", folderB: "/x/B", includeHidden: false }]);
    expect(settings.includeHidden).toBe(true);
    expect(verdict()).toBe("Verdict: Identical");
    expect(toastTexts()).toEqual(["success: The folders are identical."]);
  });

  it("replaces a shown result with a newer request's, and drops an older answer that comes later", async () => {
    native.compare_folders = () => report();
    await open("?a=/x/A&b=/x/B");
    const older = deferred<unknown>();
    const newer = deferred<unknown>();
    const answers = [older, newer];
    native.compare_folders = () => answers.shift()!.promise;
    await open("?a=/y/A&b=/y/B");
    expect(verdict()).toBeNull();
    await open("?a=/z/A&b=/z/B");
    newer.resolve(report({ folder_a: "/z/A", is_identical: true }));
    await flush();
    older.resolve(report({ folder_a: "/y/A" }));
    await flush();
    expect(verdict()).toBe("Verdict: Identical");
    expect(screen.getByTitle("/z/A")).toBeTruthy();
    expect(toastTexts()).toEqual(["info: The folders differ.", "success: The folders are identical."]);
  });

  it("Start Over during a comparison returns to the form and drops its answer", async () => {
    const answer = deferred<unknown>();
    native.compare_folders = () => answer.promise;
    await open("?a=/x/A&b=/x/B");
    expect(screen.getByRole("status").textContent).toContain("Comparing folders…");
    await fireEvent.click(button("Start Over"));
    answer.resolve(report());
    await flush();
    expect(folderCompare.status).toBe("idle");
    expect(button("Compare Folders").disabled).toBe(true);
    expect(toastTexts()).toEqual([]);
  });

  it.each<[string, () => unknown, string]>([
    ["success without data", () => ({ success: true, data: null, error: "" }), "Could not compare the folders."],
    ["a refusal", () => ({ success: false, data: null, error: "Folder A does not exist." }), "Folder A does not exist."],
    ["a rejection without text", () => Promise.reject(""), "Could not compare the folders."],
    ["a rejection", () => Promise.reject("busy"), "busy"],
  ])("%s ends in the red card", async (_, answer, text) => {
    native.compare_folders = answer;
    await open("?a=/x/A&b=/x/B");
    expect(screen.getByRole("alert").textContent?.trim()).toBe(text);
    expect(toastTexts()).toEqual([`error: ${text}`]);
    expect(button("Start Over")).toBeTruthy();
  });
});

describe("the report", () => {
  it("with all counts 0 and no lists shows every bar empty", async () => {
    native.compare_folders = () => ({ success: true, data: { is_identical: true } });
    await open("?a=/x/A&b=/x/B");
    const meters = ["Identical share", "Only in A share", "Only in B share", "Modified share"];
    expect(meters.map(lit)).toEqual([0, 0, 0, 0]);
    expect(screen.getByRole("meter", { name: "Modified share" }).getAttribute("aria-valuetext")).toBe("0 of 0");
    await fireEvent.click(button(/^Only in A/));
    expect(screen.queryByRole("list")).toBeNull();
  });

  it("shows each count's share, and a toggled list of paths as text", async () => {
    native.compare_folders = () => report();
    await open("?a=/x/A&b=/x/B");
    expect(screen.getByRole("meter", { name: "Identical share" }).getAttribute("aria-valuetext")).toBe("2 of 4");
    expect(lit("Identical share")).toBe(8);
    const toggle = button(/^Only in A/);
    expect(toggle.getAttribute("aria-pressed")).toBe("false");
    await fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-pressed")).toBe("true");
    const list = screen.getByRole("list", { name: "Only in Folder A" });
    expect([...list.querySelectorAll("[role=listitem]")].map((r) => r.textContent)).toEqual(["/x/A/<only>.txt"]);
    await fireEvent.click(toggle);
    expect(screen.queryByRole("list")).toBeNull();
  });

  it("renders only the lines in view of a long list, following the scroll", async () => {
    const paths = Array.from({ length: 100_000 }, (_, i) => `/x/A/f${i}`);
    native.compare_folders = () => report({ only_in_a: paths });
    await open("?a=/x/A&b=/x/B");
    await fireEvent.click(button(/^Only in A/));
    const list = screen.getByRole("list", { name: "Only in Folder A" });
    const rows = () => [...list.querySelectorAll("[role=listitem]")].map((r) => r.textContent);
    expect(rows().length).toBeLessThan(40);
    expect(rows()[0]).toBe("/x/A/f0");
    list.scrollTop = 24 * 50_000;
    await fireEvent.scroll(list);
    expect(rows()).toContain("/x/A/f50000");
    expect(rows().length).toBeLessThan(40);
  });
});

describe("the busy bar", () => {
  it("steps from 0 to 32 and back, one segment every 90 ms", async () => {
    installFakeMedia();
    native.compare_folders = () => new Promise(() => {});
    await open("?a=/x/A&b=/x/B");
    const seen = [];
    for (const step of [1, 15, 16, 1, 30, 1]) {
      await vi.advanceTimersByTimeAsync(90 * step);
      flushSync();
      seen.push(lit("Comparing folders…"));
    }
    expect(seen).toEqual([1, 16, 32, 31, 1, 0]);
    expect(screen.getByRole("meter", { name: "Comparing folders…" }).getAttribute("aria-valuetext")).toBe("Working");
  });

  it("stays at 16 of 32 when reduced motion is preferred", async () => {
    installFakeMedia({ [reducedMotionQuery]: true });
    native.compare_folders = () => new Promise(() => {});
    await open("?a=/x/A&b=/x/B");
    await vi.advanceTimersByTimeAsync(900);
    flushSync();
    expect(lit("Comparing folders…")).toBe(16);
  });
});

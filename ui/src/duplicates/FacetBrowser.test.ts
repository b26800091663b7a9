// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/svelte";
import { settingsStore } from "$lib/settingsStores";
import { deferred } from "../test/deferred";
import { installFakeChannel, type NativeTable } from "../test/fakeChannel";
import FacetBrowser from "./FacetBrowser.svelte";
import type { FacetFilters } from "./facets";

type Row = [key: string, count: number, bytes: number];
const facets = (rows: Row[], extra: Record<string, unknown> = {}) => ({
  base: null,
  total: rows.length,
  facets: rows.map(([key, count, bytes]) => ({ key, count, bytes })),
  ...extra,
});

interface Query {
  kind: string;
  by: string;
  filters: FacetFilters;
  limit: number;
}

let native: NativeTable;
let channel: ReturnType<typeof installFakeChannel>;
const queries = () => channel.sent("get_facets").map((a) => a.query as Query);
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  settingsStore().reset();
  native = { get_facets: () => facets([]) };
  channel = installFakeChannel(native);
});

afterEach(() => {
  vi.useRealTimers();
});

const baseFilters: FacetFilters = { text: "", min_bytes: 0, under: null, name: null, ext: null };

async function mount(props: Partial<{ filters: FacetFilters; kinds: string[]; typeTab: boolean; versionKey: string }> = {}) {
  const onchange = vi.fn();
  const view = render(FacetBrowser, {
    kinds: ["sets", "overlaps"],
    filters: baseFilters,
    versionKey: "1:0",
    typeTab: true,
    home: "/home/u",
    onchange,
    ...props,
  });
  await flush();
  return { ...view, onchange };
}

async function showTab(name: string) {
  await fireEvent.click(screen.getByRole("tab", { name }));
  await flush();
}

const rowLabels = () => [...document.querySelectorAll(".rows .label")].map((e) => e.textContent);

describe("Name and Type tabs", () => {
  it("asks every kind at once and shows one merged row per key", async () => {
    native.get_facets = ({ query }) => {
      const q = query as Query;
      return q.kind === "sets" ? facets([["/a/b", 3, 30]]) : facets([["/a/b", 2, 20], ["c", 1, 5]]);
    };
    await mount();
    await showTab("Name");
    // The tree asked for the top level first; the Name tab asks each kind once.
    expect(queries().filter((q) => q.by !== "location")).toEqual([
      { kind: "sets", by: "name", filters: baseFilters, limit: 100 },
      { kind: "overlaps", by: "name", filters: baseFilters, limit: 100 },
    ]);
    expect(rowLabels()).toEqual(["/a/b", "c"]);
    // Bars are relative to the largest row, never thinner than 2 percent.
    const bars = [...document.querySelectorAll<HTMLElement>(".bar span")].map((b) => b.style.width);
    expect(bars).toEqual(["100%", "10%"]);
    expect(screen.queryByText(/largest of/)).toBeNull();
  });

  it.each<[string, string, FacetFilters, Row[], FacetFilters]>([
    ["a chosen name is cleared by choosing it again", "Name", { ...baseFilters, name: "a.txt" }, [["a.txt", 2, 9]], { ...baseFilters, name: null }],
    ["another name replaces it", "Name", { ...baseFilters, name: "a.txt" }, [["b.txt", 2, 9]], { ...baseFilters, name: "b.txt" }],
    ["a chosen extension is cleared likewise", "Type", { ...baseFilters, ext: ".jpg" }, [[".jpg", 2, 9]], { ...baseFilters, ext: null }],
    ["the empty extension is chosen", "Type", baseFilters, [["", 2, 9]], { ...baseFilters, ext: "" }],
  ])("%s", async (_, tab, filters, rows, sent) => {
    native.get_facets = () => facets(rows);
    const { onchange } = await mount({ filters, kinds: ["groups"] });
    await showTab(tab);
    await fireEvent.click(document.querySelector(".rows button")!);
    expect(onchange).toHaveBeenCalledWith(sent);
  });

  it("labels an empty extension and shows keys with markup as text", async () => {
    native.get_facets = () => facets([["", 1, 9], ["<b>x</b>\n\uFFFD", 1, 5]]);
    await mount({ kinds: ["groups"], filters: { ...baseFilters, ext: "" } });
    await showTab("Type");
    expect(rowLabels()).toEqual(["(no extension)", "<b>x</b>\n\uFFFD"]);
    expect(document.querySelector(".rows b")).toBeNull();
    expect(document.querySelector(".chip-text")!.textContent).toBe("(no extension)");
    expect(document.querySelector(".rows button.chosen .label")!.textContent).toBe("(no extension)");
  });

  it("says how many of the total are shown, and lets the merged rows win over a smaller total", async () => {
    native.get_facets = ({ query }) =>
      (query as Query).kind === "sets" ? facets([["a", 1, 3]], { total: 250 }) : facets([["b", 1, 2]], { total: 1 });
    await mount();
    await showTab("Name");
    expect(screen.getByText("The 2 largest of 250 are shown. Filter the list to see others.")).toBeTruthy();

    native.get_facets = () => facets([["a", 1, 3], ["b", 1, 2], ["c", 1, 1]], { total: 1 });
    await fireEvent.click(screen.getByRole("tab", { name: "Type" }));
    await flush();
    expect(rowLabels()).toEqual(["a", "b", "c"]);
    expect(screen.queryByText(/largest of/)).toBeNull();
  });

  it.each<[string, () => unknown]>([
    ["a refused call", () => Promise.reject("The results are gone.")],
    ["an answer that is not an object", () => "facets"],
    ["an answer without facets", () => ({ base: null, total: 4 })],
  ])("empties the rows after %s", async (_, fail) => {
    native.get_facets = () => facets([["a", 1, 3]]);
    const view = await mount();
    await showTab("Name");
    expect(rowLabels()).toEqual(["a"]);
    native.get_facets = ({ query }) => ((query as Query).kind === "sets" ? facets([["a", 1, 3]]) : fail());
    await view.rerender({ versionKey: "1:1" });
    await flush();
    expect(rowLabels()).toEqual([]);
    expect(screen.getByText("Nothing to group.")).toBeTruthy();
  });

  it("waits 200 ms for a typed filter and not at all without one; a newer change cancels the wait", async () => {
    const view = await mount();
    await showTab("Name");
    const asked = () => queries().filter((q) => q.by === "name").length;
    expect(asked()).toBe(2);

    await view.rerender({ filters: { ...baseFilters, text: "ph" } });
    await vi.advanceTimersByTimeAsync(150);
    await view.rerender({ filters: { ...baseFilters, text: "pho" } });
    await vi.advanceTimersByTimeAsync(199);
    expect(asked()).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked()).toBe(4);
    expect(queries().at(-1)!.filters.text).toBe("pho");

    await view.rerender({ filters: baseFilters });
    expect(asked()).toBe(6);
  });

  it("drops an older load answered after a newer one", async () => {
    const old = deferred<unknown>();
    native.get_facets = () => old.promise;
    const view = await mount({ kinds: ["groups"] });
    await showTab("Name");
    native.get_facets = () => facets([["new", 1, 1]]);
    await view.rerender({ versionKey: "1:1" });
    await flush();
    old.resolve(facets([["old", 1, 1]]));
    await flush();
    expect(rowLabels()).toEqual(["new"]);
    expect(document.querySelector(".rows.dimmed")).toBeNull();
  });

  it("walks the trail of a chosen folder, and the root's trail is All alone", async () => {
    const view = await mount({ filters: { ...baseFilters, under: "/home/u/a/b", name: "x" } });
    await showTab("Name");
    const trail = screen.getByRole("navigation", { name: "Location" });
    expect(trail.textContent!.replace(/\s+/g, "")).toBe("All/home/u/a/b");
    // The chosen folder itself is plain text, not a button.
    expect([...trail.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["All", "home", "u", "a"]);
    await fireEvent.click(screen.getByRole("button", { name: "a" }));
    expect(view.onchange).toHaveBeenLastCalledWith({ ...baseFilters, under: "/home/u/a", name: "x" });
    await fireEvent.click(screen.getByRole("button", { name: "All" }));
    expect(view.onchange).toHaveBeenLastCalledWith({ ...baseFilters, under: null, name: "x" });
    await fireEvent.click(screen.getByRole("button", { name: "Clear the name" }));
    expect(view.onchange).toHaveBeenLastCalledWith({ ...baseFilters, under: "/home/u/a/b", name: null });

    await view.rerender({ filters: { ...baseFilters, under: "/" } });
    expect(screen.getByRole("navigation", { name: "Location" }).textContent!.trim()).toBe("All");
  });

  it("offers the Type tab only when asked", async () => {
    await mount({ typeTab: false });
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["Location", "Name"]);
  });
});

describe("folder tree", () => {
  // Children by folder ("" for the top level), the same for every kind.
  let tree: Record<string, Row[]>;

  beforeEach(() => {
    tree = {
      "": [["/home/u/x", 1, 30], ["/home/u/y", 1, 20]],
      "/home/u/x": [["/home/u/x", 1, 30], ["/home/u/x/deep", 1, 30]],
      "/home/u/x/deep": [],
      "/home/u/y": [["/home/u/y/z", 1, 20]],
    };
    native.get_facets = ({ query }) => {
      const q = query as Query;
      return facets(tree[q.filters.under ?? ""] ?? [], { base: q.filters.under });
    };
  });

  const names = () => [...document.querySelectorAll(".tree .name .label")].map((e) => e.textContent);
  const expand = (key: string) => fireEvent.click(screen.getByRole("button", { name: `Expand ${key}` }));
  const unders = () => queries().map((q) => q.filters.under);

  it("labels the top level below a shared parent, children below their row, and leaves out the folder itself", async () => {
    await mount({ kinds: ["groups"] });
    expect(names()).toEqual(["x", "y"]);
    expect(queries()[0]).toEqual({ kind: "groups", by: "location", filters: baseFilters, limit: 100 });
    await expand("/home/u/x");
    await flush();
    expect(names()).toEqual(["x", "deep", "y"]);
    const deep = [...document.querySelectorAll<HTMLElement>(".tree .row")][1];
    expect(deep.style.paddingLeft).toBe("16px");
    expect(deep.style.height).toBe("28px");
  });

  it("labels a top level without a shared parent home-relative", async () => {
    tree[""] = [["/home/u/x", 1, 30], ["/srv/y", 1, 20]];
    await mount({ kinds: ["groups"] });
    expect(names()).toEqual(["~/x", "/srv/y"]);
  });

  it("hides the arrow of a folder whose list comes back empty, and shows Loading… until it does", async () => {
    const pending = deferred<unknown>();
    const answer = native.get_facets;
    native.get_facets = (args) =>
      (args.query as Query).filters.under === "/home/u/x/deep" ? pending.promise : answer(args);
    await mount({ kinds: ["groups"] });
    await expand("/home/u/x");
    await flush();
    await expand("/home/u/x/deep");
    await flush();
    expect(screen.getByText("Loading…").style.paddingLeft).toBe("50px");
    expect(screen.getByRole("button", { name: "Collapse /home/u/x/deep" })).toBeTruthy();
    pending.resolve(facets([]));
    await flush();
    expect(screen.queryByText("Loading…")).toBeNull();
    expect(screen.queryByRole("button", { name: /(Expand|Collapse) \/home\/u\/x\/deep$/ })).toBeNull();
    expect(screen.getByRole("button", { name: "Collapse /home/u/x" })).toBeTruthy();
  });

  it("reloads the top level and every expanded folder after a filter change, dropping late lists of the old one", async () => {
    const late = deferred<unknown>();
    const answer = native.get_facets;
    native.get_facets = (args) => ((args.query as Query).filters.under === "/home/u/y" ? late.promise : answer(args));
    const view = await mount({ kinds: ["groups"] });
    await expand("/home/u/x");
    await expand("/home/u/y");
    await flush();
    expect(unders()).toEqual([null, "/home/u/x", "/home/u/y"]);

    native.get_facets = answer;
    tree["/home/u/x"] = [["/home/u/x/other", 1, 1]];
    await view.rerender({ filters: { ...baseFilters, text: "a" } });
    await vi.advanceTimersByTimeAsync(200);
    expect(unders().slice(3).sort()).toEqual([null, "/home/u/x", "/home/u/y"].sort());
    expect(queries().slice(3).every((q) => q.filters.text === "a")).toBe(true);
    expect(names()).toEqual(["x", "other", "y", "z"]);

    late.resolve(facets([["/home/u/y/stale", 1, 1]]));
    await flush();
    expect(names()).toEqual(["x", "other", "y", "z"]);
  });

  it("chooses a folder, clears it by choosing it again or by Only, and keeps the tree", async () => {
    const view = await mount({ kinds: ["groups"] });
    await expand("/home/u/x");
    await flush();
    const asked = queries().length;
    await fireEvent.click(screen.getByTitle("Show only /home/u/x/deep"));
    expect(view.onchange).toHaveBeenLastCalledWith({ ...baseFilters, under: "/home/u/x/deep" });

    await view.rerender({ filters: { ...baseFilters, under: "/home/u/x/deep" } });
    await flush();
    expect(queries().length).toBe(asked);
    expect(document.querySelector(".row.chosen .label")!.textContent).toBe("deep");
    await fireEvent.click(screen.getByTitle("Show only /home/u/x/deep"));
    expect(view.onchange).toHaveBeenLastCalledWith(baseFilters);
    const only = screen.getByTitle("Show all folders");
    expect(only.textContent!.trim()).toBe("Only ~/x/deep");
    await fireEvent.click(only);
    expect(view.onchange).toHaveBeenLastCalledWith(baseFilters);
  });

  it("says Nothing to show. for an empty top level, also when the answer is unreadable", async () => {
    native.get_facets = () => ({ rows: [] });
    await mount();
    expect(screen.getByText("Nothing to show.")).toBeTruthy();
  });
});

// @vitest-environment happy-dom
import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/svelte";
import type { MapEntry } from "./mapLayout";
import { answer, file, folder, group } from "./spaceFixtures";
import SpaceMap from "./SpaceMap.svelte";

const photos = folder("Photos", 6000, [file("cat.jpg", 4000, "media", "/home/u/Photos")], { count: 3, bytes: 1500 });
const notes = file("<b>x</b>", 2000, "documents");
const small = answer("folder", [group("all", [photos, notes], { count: 12, bytes: 1024 })]);

describe("SpaceMap", () => {
  it.each(["bubbles", "treemap"] as const)("names every item and tile and draws names as text (%s)", (mapStyle) => {
    render(SpaceMap, { view: small, mapStyle });
    const map = screen.getByRole("group", { name: "Disk usage map" });
    expect(screen.getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([
      "Photos, 5.86 KB",
      "cat.jpg, 3.91 KB",
      "3 more, 1.46 KB, click to list them",
      "<b>x</b>, 1.95 KB",
      "12 more, 1.00 KB, click to list them",
    ]);
    expect(map.querySelector("b")).toBeNull();
    expect([...map.querySelectorAll("text")].some((t) => t.textContent?.startsWith("<b>"))).toBe(true);
  });

  it.each(["bubbles", "treemap"] as const)("outlines the selected item, rings and dims through the page's predicates (%s)", (mapStyle) => {
    render(SpaceMap, {
      view: small,
      mapStyle,
      selected: { ...notes },
      inTray: (e: MapEntry) => e.item?.name === "Photos",
      inTrayFolder: (e: MapEntry) => e.folder?.name === "Photos",
    });
    const item = (name: RegExp) => screen.getByRole("button", { name });
    expect(item(/^<b>x<\/b>/).querySelector(".selected")?.getAttribute("stroke")).toBe("#ffffff");
    expect(item(/^<b>x<\/b>/).querySelector(".selected")?.getAttribute("stroke-width")).toBe("2");
    expect(document.querySelectorAll(".selected").length).toBe(1);
    const ring = item(/^Photos/).querySelector(".tray-ring")!;
    expect([ring.getAttribute("stroke"), ring.getAttribute("stroke-dasharray")]).toEqual(["#ff3d33", "5 3"]);
    expect(document.querySelectorAll(".tray-ring").length).toBe(1);
    expect(item(/^cat\.jpg/).getAttribute("opacity")).toBe("0.35");
    expect(item(/^3 more/).getAttribute("opacity")).toBe("0.35");
    expect(item(/^Photos/).getAttribute("opacity")).toBeNull();
  });

  it("marks nothing without predicates", () => {
    render(SpaceMap, { view: small });
    expect(document.querySelectorAll(".tray-ring, .item[opacity]").length).toBe(0);
  });

  it("shades spheres from the type colour, files at 85 %, shells in their type colour", () => {
    render(SpaceMap, { view: small });
    const stops = [...document.querySelectorAll("radialGradient")].map((g) =>
      [...g.querySelectorAll("stop")].map((s) => s.getAttribute("stop-color")),
    );
    // Documents blue, media magenta and the folder grey, each lightened and darkened by 45 %.
    expect(stops).toContainEqual(["#9dc1fa", "#4d8ef5", "#2a4e87"]);
    expect(stops).toContainEqual(["#9ca1b0", "#4b5470", "#292e3e"]);
    const sphere = (name: RegExp) => screen.getByRole("button", { name }).querySelector(".sphere")!;
    expect(sphere(/^<b>x/).getAttribute("opacity")).toBe("0.85");
    const shell = screen.getByRole("button", { name: /^Photos/ }).querySelector(".shell")!;
    expect([shell.getAttribute("stroke"), shell.getAttribute("stroke-opacity"), shell.getAttribute("stroke-width")]).toEqual([
      "#4b5470",
      "0.75",
      "1.5",
    ]);
    expect(screen.getByRole("button", { name: /^Photos/ }).querySelector(".glow")).not.toBeNull();
  });

  it("reports clicks with Shift, the keyboard's Enter, hovering and leaving", async () => {
    const onclick = vi.fn();
    const onhover = vi.fn();
    const onleave = vi.fn();
    render(SpaceMap, { view: small, onclick, onhover, onleave });
    const tile = screen.getByRole("button", { name: /^12 more/ });
    await fireEvent.click(tile, { shiftKey: true });
    await fireEvent.keyDown(screen.getByRole("button", { name: /^Photos/ }), { key: "Enter" });
    await fireEvent.mouseEnter(tile);
    await fireEvent.mouseLeave(tile);
    expect(onclick.mock.calls.map(([e, shift]) => [e.item?.name ?? e.tile, shift])).toEqual([
      [{ count: 12, bytes: 1024 }, true],
      ["Photos", false],
    ]);
    expect(onclick.mock.calls[0][0]).toMatchObject({ folder: null, group: "all", shown: 2 });
    expect(onhover.mock.calls[0][0].tile).toEqual({ count: 12, bytes: 1024 });
    expect(onleave).toHaveBeenCalledTimes(1);
  });

  it("says an empty folder is empty unless it is loading, and dims while loading", async () => {
    // As the engine answers an empty folder, and one that holds only empty files.
    const hollow = answer("folder", [group("all", [])], { kind: "dir", id: 4, name: "hollow" });
    const zero = answer("folder", [group("all", [file("empty.txt", 0)])], { kind: "dir", id: 5, name: "zero" });
    const { rerender } = render(SpaceMap, { view: hollow });
    expect(screen.getByText("This folder is empty.")).toBeTruthy();
    await rerender({ view: zero, mapStyle: "treemap" });
    expect(screen.getByText("This folder is empty.")).toBeTruthy();
    await rerender({ view: answer("folder", [group("all", [], { count: 2, bytes: 10 })]) });
    expect(screen.queryByText("This folder is empty.")).toBeNull();
    await rerender({ view: hollow, loading: true });
    expect(screen.queryByText("This folder is empty.")).toBeNull();
    const map = screen.getByRole("group", { name: "Disk usage map" });
    expect(map.classList.contains("loading")).toBe(true);
    expect(map.getAttribute("aria-busy")).toBe("true");
  });
});

// @vitest-environment happy-dom
import { describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/svelte";
import { settle } from "../test/deferred";
import { installFakeChannel } from "../test/fakeChannel";
import FolderPicker from "./FolderPicker.svelte";
import Icon from "./Icon.svelte";
import ModalDialog from "./ModalDialog.svelte";
import { iconPaths } from "./icons";
import { glyphs } from "./readout";
import Readout from "./Readout.svelte";
import SegmentMeter from "./SegmentMeter.svelte";

describe("SegmentMeter", () => {
  const lit = (el: Element) =>
    [...el.querySelectorAll(".segment")].flatMap((s, i) => (s.classList.contains("on") ? [i] : []));
  const range = (a: number, b: number) => Array.from({ length: b - a + 1 }, (_, i) => a + i);

  it.each<[string, Record<string, unknown>, number[], number]>([
    ["half of 24", { value: 0.5 }, range(0, 11), 50],
    ["half with a peak at .9", { value: 0.5, peak: 0.9 }, [...range(0, 11), 21], 50],
    ["NaN", { value: NaN }, [], 0],
    ["below zero", { value: -1 }, [], 0],
    ["above one", { value: 2 }, range(0, 23), 100],
    ["a peak at 0", { value: 0, peak: 0 }, [0], 0],
  ])("%s", (_, props, on, now) => {
    render(SegmentMeter, props as { value: number });
    const meter = screen.getByRole("meter");
    expect(lit(meter)).toEqual(on);
    expect(meter.getAttribute("aria-valuenow")).toBe(String(now));
    expect(meter.getAttribute("aria-valuetext")).toBe(`${now} percent`);
  });

  it("colours along the ramp, the last segment red; with no segments draws one, in the last stop's colour", () => {
    render(SegmentMeter, { value: 1, segments: 5 });
    const colours = [...document.querySelectorAll<HTMLElement>(".segment")].map((s) => s.style.getPropertyValue("--seg"));
    expect(colours).toEqual(["#4de659", "#9ce64e", "#eae642", "#fe9f30", "#ff3d33"]);
    cleanup();
    render(SegmentMeter, { value: 0.3, segments: 0, label: "Disk", valueText: "30 GB" });
    const meter = screen.getByRole("meter", { name: "Disk" });
    expect(meter.getAttribute("aria-valuetext")).toBe("30 GB");
    const segs = [...meter.querySelectorAll<HTMLElement>(".segment")];
    expect(segs.map((s) => s.style.getPropertyValue("--seg"))).toEqual(["#ff3d33"]);
  });

  it("paints every segment in a fill colour when one is given", () => {
    render(SegmentMeter, { value: 0.5, segments: 3, fill: "#38d6f5" });
    const colours = [...document.querySelectorAll<HTMLElement>(".segment")].map((s) => s.style.getPropertyValue("--seg"));
    expect(colours).toEqual(["#38d6f5", "#38d6f5", "#38d6f5"]);
  });
});

describe("Readout", () => {
  const svgs = () => [...document.querySelectorAll("svg")];
  const litPath = (svg: SVGElement) => svg.querySelector(".lit")!.getAttribute("d");

  it("names itself by label and value and sizes its dots by the pitch", () => {
    render(Readout, { label: "Free", value: "12.5 GB" });
    const group = screen.getByRole("group", { name: "Free: 12.5 GB" });
    expect(group.style.getPropertyValue("--size")).toBe("21px");
    expect(group.style.getPropertyValue("--tint")).toBe("#4de659");
    const [label, value] = svgs();
    expect(label.getAttribute("aria-hidden")).toBe("true");
    // Seven characters, the space among them: 6 × 7 − 1 units at 3px a unit.
    expect([value.getAttribute("viewBox"), value.getAttribute("width"), value.getAttribute("height")]).toEqual([
      "0 0 41 7",
      "123",
      "21",
    ]);
  });

  it.each<[number, string]>([
    [22, "21px"],
    [10, "14px"],
    [2, "14px"],
    [35, "35px"],
  ])("size %d draws rows %s high", (size, px) => {
    render(Readout, { label: "", value: "", size });
    expect(screen.getByRole("group").style.getPropertyValue("--size")).toBe(px);
    expect(svgs()[0].getAttribute("width")).toBe("0");
  });

  it("draws stand-ins and '?' for characters the face lacks", () => {
    render(Readout, { label: "é", value: "…" });
    const [label, value] = svgs();
    cleanup();
    render(Readout, { label: "?", value: "." });
    const [question, stop] = svgs();
    expect(litPath(label)).toBe(litPath(question));
    expect(value.getAttribute("viewBox")).toBe("0 0 5 7");
    expect(litPath(value)).toBe(litPath(stop));
  });

  it("has 48 glyphs of seven rows of five dots, and every dot is lit or ghost", () => {
    expect(glyphs.size).toBe(48);
    for (const rows of glyphs.values()) {
      expect(rows).toHaveLength(7);
      for (const row of rows) expect(row).toMatch(/^[01]{5}$/);
    }
    render(Readout, { label: "8", value: "a-b" });
    const [eight] = svgs();
    const dots = (d: string | null) => (d?.match(/M/g) ?? []).length;
    expect(dots(litPath(eight)) + dots(eight.querySelector(".ghost")!.getAttribute("d"))).toBe(35);
  });
});

describe("Icon", () => {
  it("draws each named path in a 24 box, and nothing for an unknown name", () => {
    expect(Object.keys(iconPaths)).toHaveLength(24);
    render(Icon, { name: "trash" });
    const svg = document.querySelector("svg")!;
    expect(svg.getAttribute("viewBox")).toBe("0 0 24 24");
    expect(svg.querySelector("path")!.getAttribute("d")).toBe(iconPaths.trash);
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    cleanup();
    render(Icon, { name: "no-such-icon" });
    expect(document.querySelector("svg")!.children).toHaveLength(0);
  });

  it("is an image to assistive technology only when labelled", () => {
    render(Icon, { name: "lock", label: "Protected" });
    expect(screen.getByRole("img", { name: "Protected" })).toBeTruthy();
  });
});

describe("FolderPicker", () => {
  function pickerWith(folders: string[], multiple: boolean, answer: unknown) {
    const channel = installFakeChannel(() => answer);
    const onchange = vi.fn();
    render(FolderPicker, { folders, onchange, multiple });
    return { channel, onchange };
  }

  const button = (name: string) => screen.getByRole("button", { name });

  it.each<[string, string[], boolean, unknown, string, string[] | null]>([
    ["a single picker replaces the folder", ["/a"], false, "/b", "Change Folder…", ["/b"]],
    ["a multiple picker appends", ["/a"], true, ["/b", "/c"], "Add Folder…", ["/a", "/b", "/c"]],
    ["a folder already listed changes nothing", ["/a", "/b"], true, ["/b"], "Add Folder…", ["/a", "/b"]],
    ["relative answers are dropped", [], true, ["rel/x", "/x"], "Select Folders…", ["/x"]],
    ["a cancelled dialog changes nothing", ["/a"], true, null, "Add Folder…", null],
    ["an answer of only relative paths changes nothing", [], false, "rel", "Select Folders…", null],
  ])("%s", async (_, folders, multiple, answer, buttonName, result) => {
    const { channel, onchange } = pickerWith(folders, multiple, answer);
    await fireEvent.click(button(buttonName));
    await settle();
    expect(channel.calls).toEqual([
      { command: "dialog.open", args: { options: { directory: true, multiple, title: "Select Folders" } } },
    ]);
    if (result) expect(onchange).toHaveBeenCalledWith(result);
    else expect(onchange).not.toHaveBeenCalled();
  });

  it("shows the empty state of each mode and removes a listed folder", async () => {
    pickerWith([], true, null);
    expect(screen.getByRole("group", { name: "Folders" }).textContent).toContain("Add one or more folders to scan.");
    cleanup();
    pickerWith([], false, null);
    expect(screen.getByRole("group", { name: "Folder" }).textContent).toContain("No folder selected.");
    cleanup();
    const { onchange } = pickerWith(["/a", "/b"], true, null);
    await fireEvent.click(button("Remove /a"));
    expect(onchange).toHaveBeenCalledWith(["/b"]);
  });
});

describe("ModalDialog", () => {
  it.each<[string, boolean]>([
    ["from outside: the backdrop and Escape anywhere", true],
    ["from inside only: Escape with the focus in it", false],
  ])("closes %s, and once a key", async (_, closesFromOutside) => {
    const onclose = vi.fn();
    render(ModalDialog, { title: "Rules", onclose, closesFromOutside });
    const dialog = screen.getByRole("dialog", { name: "Rules" });
    await fireEvent.click(dialog);
    expect(onclose).not.toHaveBeenCalled();
    await fireEvent.click(dialog.parentElement!);
    await fireEvent.keyDown(window, { key: "Escape" });
    expect(onclose).toHaveBeenCalledTimes(closesFromOutside ? 2 : 0);
    await fireEvent.keyDown(dialog, { key: "Escape" });
    expect(onclose).toHaveBeenCalledTimes(closesFromOutside ? 3 : 1);
    cleanup();
  });

  it.each([true, false])("takes the focus; gives it back to the opener when asked (%s)", (returnsFocus) => {
    const opener = document.body.appendChild(document.createElement("button"));
    opener.focus();
    const { unmount } = render(ModalDialog, { title: "List", onclose: () => {}, returnsFocus });
    expect(document.activeElement).toBe(screen.getByRole("dialog", { name: "List" }));
    unmount();
    expect(document.activeElement === opener).toBe(returnsFocus);
    opener.remove();
  });
});

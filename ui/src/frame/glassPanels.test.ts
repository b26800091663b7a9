// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { discoverPanels, packPanels, panelBuffers, type Panel } from "./glassPanels";

const W = 1000;
const H = 700;

// Layout is stubbed: each element's rectangle comes from data-rect="left top width height", its
// overflow from data-overflow and its corner radius from data-radius.
function rectOf(el: Element) {
  const [left, top, width, height] = ((el as HTMLElement).dataset.rect ?? "0 0 0 0").split(" ").map(Number);
  return { left, top, width, height, right: left + width, bottom: top + height, x: left, y: top } as DOMRect;
}

beforeEach(() => {
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    return rectOf(this);
  });
  vi.spyOn(window, "getComputedStyle").mockImplementation((el: Element) => {
    const d = (el as HTMLElement).dataset;
    return {
      overflowX: d.overflow ?? "visible",
      overflowY: d.overflow ?? "visible",
      borderTopLeftRadius: d.radius ?? "0px",
    } as CSSStyleDeclaration;
  });
});

function page(html: string) {
  document.body.innerHTML = html;
  return discoverPanels(document, W, H);
}

const boxes = (panels: Panel[]) => panels.map((p) => p.box.join(" "));

describe("panel discovery", () => {
  it("takes the outermost panels of every kind in document order, leaving a card inside a card out", () => {
    const panels = page(`
      <header data-glass-panel data-rect="0 0 1000 48"></header>
      <div class="card" data-rect="16 64 500 300" data-radius="12px">
        <div class="card" data-rect="32 80 200 100"></div>
        <div><span class="glass" data-rect="40 200 50 50"></span></div>
      </div>
      <div class="instrument-card" data-rect="16 380 500 100"></div>
      <div class="glass" data-rect="520 64 400 100"></div>`);
    expect(boxes(panels)).toEqual(["0 0 1000 48", "16 64 500 300", "16 380 500 100", "520 64 400 100"]);
    expect(panels[1]).toEqual({ box: [16, 64, 500, 300], clip: [16, 64, 516, 364], radius: 12 });
  });

  it("collects the first 24 of 30 panels, not counting those it skips", () => {
    const cards = Array.from({ length: 30 }, (_, i) => `<div class="card" data-rect="${i * 30} 10 20 20"></div>`);
    const offscreen = `<div class="card" data-rect="0 800 100 100"></div><div class="card" data-rect="5 5 0.5 50"></div>`;
    const panels = page(offscreen + cards.join(""));
    expect(panels).toHaveLength(24);
    expect(panels.map((p) => p.box[0])).toEqual(Array.from({ length: 24 }, (_, i) => i * 30));
  });

  it("clips a panel by the viewport and by every ancestor that hides its overflow", () => {
    const panels = page(`
      <div data-overflow="hidden" data-rect="0 100 600 400">
        <div data-rect="-500 -500 3000 3000">
          <div data-overflow="auto" data-rect="50 120 500 300">
            <div class="card" data-rect="60 60 200 100"></div>
            <div class="card" data-rect="60 200 200 100"></div>
            <div class="card" data-rect="60 440 200 100"></div>
          </div>
        </div>
      </div>
      <div class="card" data-rect="900 650 200 100"></div>`);
    expect(panels.map((p) => p.clip)).toEqual([
      [60, 120, 260, 160], // partly scrolled out at the top: only the visible part
      [60, 200, 260, 300],
      [60, 440, 260, 420], // scrolled out of its container: empty
      [900, 650, 1000, 700],
    ]);
    const b = panelBuffers();
    packPanels(panels, b);
    expect(b.count).toBe(3);
    expect([...b.clips.slice(0, 12)]).toEqual([60, 120, 260, 160, 60, 200, 260, 300, 900, 650, 1000, 700]);
  });
});

describe("panel packing", () => {
  const panel = (radius: number, box: Panel["box"] = [10, 20, 100, 40]): Panel => ({
    box,
    clip: [box[0], box[1], box[0] + box[2], box[1] + box[3]],
    radius,
  });

  it.each([
    ["12px", 12],
    ["7.5px 3px", 7.5],
    ["", 0],
    ["50%", 0],
    ["auto", 0],
    ["999px", 999], // more than half the panel: the shader caps it
  ])("packs a computed radius of %j as %d", (css, radius) => {
    const [p] = page(`<div class="card" data-rect="10 20 100 40" data-radius="${css}"></div>`);
    const b = panelBuffers();
    packPanels([p], b);
    expect(b.radii[0]).toBe(radius);
  });

  it("reports a change only when a stored 32-bit value or the count changes", () => {
    const b = panelBuffers();
    expect(packPanels([panel(8)], b)).toBe(true);
    expect([...b.rects.slice(0, 4)]).toEqual([10, 20, 100, 40]);
    expect(packPanels([panel(8)], b)).toBe(false);
    expect(packPanels([panel(8, [10, 20 + 1e-9, 100, 40])], b)).toBe(false);
    expect(packPanels([panel(8, [10, 20.1, 100, 40])], b)).toBe(true);
    expect(b.rects[1]).toBe(Math.fround(20.1));
    expect(packPanels([panel(8, [10, 20.1, 100, 40]), panel(0, [0, 0, 100, 0.5])], b)).toBe(false);
    expect(packPanels([], b)).toBe(true);
    expect(b.count).toBe(0);
  });
});

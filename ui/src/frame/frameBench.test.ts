// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { benchLabel, benchLines, findScrollArea, runBench, summarise } from "./frameBench";

function scrollable(el: HTMLElement, scrollHeight: number, clientHeight: number, overflowY = "auto") {
  Object.defineProperty(el, "scrollHeight", { value: scrollHeight });
  Object.defineProperty(el, "clientHeight", { value: clientHeight });
  el.style.overflowY = overflowY;
  return el;
}

describe("frame-time meter", () => {
  it("picks the element with the most to scroll whose overflow lets it scroll", () => {
    const main = scrollable(document.createElement("main"), 900, 600);
    const list = scrollable(document.createElement("div"), 5000, 400);
    const clipped = scrollable(document.createElement("div"), 9000, 100, "hidden");
    main.append(list, clipped);
    document.body.append(main);
    expect(findScrollArea(main)).toBe(list);
    expect(findScrollArea(scrollable(document.createElement("main"), 600, 600))).toBeNull();
  });

  it("labels the run by window style, backdrop and lens", () => {
    const root = document.createElement("html");
    root.setAttribute("data-window", "solid");
    root.setAttribute("data-glass-backdrop", "ambient");
    expect(benchLabel(root)).toBe("solid");
    root.setAttribute("data-window", "glass");
    expect(benchLabel(root)).toBe("glass · ambient");
    root.setAttribute("data-lens", "on");
    expect(benchLabel(root)).toBe("glass · ambient · lens");
  });

  it("scrolls at most 8000 px over 4 s and hands back the frame intervals", async () => {
    const area = scrollable(document.createElement("div"), 20600, 600);
    area.scrollTop = 300;
    const positions: number[] = [];
    let t = 1000;
    const frame = (cb: (t: number) => void) => {
      positions.push(area.scrollTop);
      queueMicrotask(() => cb((t += 1000)));
    };
    const { intervals, distance } = await runBench(area, frame);
    expect(distance).toBe(8000);
    expect(intervals).toEqual([1000, 1000, 1000, 1000]);
    expect(positions).toEqual([0, 0, 2000, 4000, 6000]);
    expect(area.scrollTop).toBe(8000);
  });

  it("summarises the intervals", () => {
    const r = summarise("glass · ambient", [30, 16, 17, 16, 40, 16, 17, 16, 16, 16], 8000);
    expect(r).toEqual({ label: "glass · ambient", frames: 10, avg: 20, median: 16, p95: 40, max: 40, slow: 2, distance: 8000 });
    expect(benchLines(r)).toEqual([
      "10 frames over 8000 px · 50 fps",
      "avg 20.0 ms · p95 40.0 ms · max 40.0 ms",
      "2 frames over 1.5× the median",
    ]);
    expect(summarise("solid", [], 0)).toMatchObject({ frames: 0, avg: 0, median: 0, p95: 0, max: 0, slow: 0 });
  });
});

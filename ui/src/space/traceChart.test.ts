// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/svelte";
import TraceChart from "./TraceChart.svelte";
import { seriesRange, tracePath, tracePoints } from "./traceChart";

afterEach(cleanup);

describe("tracePoints", () => {
  it("right-aligns the values, spaced for the capacity", () => {
    expect(tracePoints([1, 2, 3], [0, 4], 100, 40, 5).map((p) => p.x)).toEqual([50, 75, 100]);
    expect(tracePoints([1, 2, 3], [0, 4], 100, 40).map((p) => p.x)).toEqual([0, 50, 100]);
    expect(tracePoints([7], [0, 10], 100, 40, 5)).toEqual([{ x: 100, y: 12 }]);
  });

  it("clamps values to the range and survives an empty range", () => {
    expect(tracePoints([-5, 5, 50], [0, 10], 100, 40).map((p) => p.y)).toEqual([40, 20, 0]);
    expect(tracePoints([3, 3], [3, 3], 10, 40).map((p) => p.y)).toEqual([40, 40]);
  });
});

describe("tracePath", () => {
  it("draws two points as one straight segment", () => {
    expect(tracePath([{ x: 0, y: 10 }, { x: 100, y: 0 }])).toBe("M0 10 L100 0");
  });

  it("draws a Catmull-Rom spline as Bézier segments with coordinates to 2 decimals", () => {
    const points = tracePoints([1, 2, 1, 3], [0, 3], 100, 30);
    const d = tracePath(points);
    expect(d.match(/C/g)).toHaveLength(3);
    for (const n of d.match(/-?[\d.]+/g)!) expect(n).toMatch(/^-?\d+(\.\d{1,2})?$/);
    // The first control point lies a sixth of the way from the first point towards the second.
    expect(d.startsWith("M0 20 C5.56 18.33 ")).toBe(true);
    expect(d.endsWith(" 100 0")).toBe(true);
  });
});

describe("seriesRange", () => {
  it.each<[number[], [number, number]]>([
    [[100, 200], [75, 225]],
    [[50, 50], [49, 51]],
    [[0, 0], [0, 1]],
    [[10, 200], [0, 247.5]],
  ])("%j gives %j", (values, range) => {
    expect(seriesRange(values)).toEqual(range);
  });
});

describe("TraceChart", () => {
  it("draws its grid and is named by its label and value", () => {
    const { container } = render(TraceChart, {
      series: [
        { name: "Disk used", colour: "#ff942e", values: [1, 2], range: [0, 3] },
        { name: "These folders", colour: "#4de659", values: [5], range: [0, 9] },
      ],
      gridColumns: 16,
      gridRows: 4,
      label: "Both",
    });
    expect(screen.getByRole("img", { name: "Both: Disk used 2, These folders 5" })).toBeTruthy();
    expect(container.querySelectorAll("line.grid")).toHaveLength(17 + 5);
    expect(container.querySelectorAll("polygon")).toHaveLength(2);
  });

  it("takes the value text when given", () => {
    render(TraceChart, {
      series: [{ name: "Disk used", colour: "#ff942e", values: [1], range: [0, 3] }],
      label: "Disk used over time",
      valueText: "1 B used now",
    });
    expect(screen.getByRole("img", { name: "Disk used over time: 1 B used now" })).toBeTruthy();
  });
});

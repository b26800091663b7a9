import { describe, expect, it } from "vitest";
import { childLabel, locationTrail, mergeFacets, readFacetAnswer, topLevelLabels } from "./facets";

const answer = (facets: [string, number, number][]) => ({
  base: null,
  total: facets.length,
  facets: facets.map(([key, count, bytes]) => ({ key, count, bytes })),
});

describe("facet answers", () => {
  it("adds equal keys across kinds, then orders by bytes and by key in locale order", () => {
    const rows = mergeFacets([
      answer([["/a/b", 3, 300], ["b", 1, 50], ["B", 1, 50]]),
      answer([["/a/b", 2, 200], ["a", 4, 50]]),
    ]);
    expect(rows).toEqual([
      { key: "/a/b", count: 5, bytes: 500 },
      { key: "a", count: 4, bytes: 50 },
      { key: "b", count: 1, bytes: 50 },
      { key: "B", count: 1, bytes: 50 },
    ]);
  });

  it.each<[string, unknown]>([
    ["null", null],
    ["a text", "facets"],
    ["a list", [{ key: "a" }]],
    ["an object without facets", { base: "/", total: 3 }],
    ["facets that are not a list", { facets: { key: "a" } }],
  ])("refuses %s", (_, raw) => {
    expect(readFacetAnswer(raw)).toBeNull();
  });
});

describe("labels", () => {
  const home = "/home/u";
  it.each<[string[], string[]]>([
    [["/home/u/x", "/home/u/y"], ["x", "y"]],
    [["/home/u/x", "/srv/y"], ["~/x", "/srv/y"]],
    [["/x", "/y"], ["x", "y"]],
    [["/"], ["/"]],
  ])("top level %j reads %j", (keys, labels) => {
    expect(topLevelLabels(keys, home)).toEqual(labels);
  });

  it.each<[string, string, string]>([
    ["/home/u/a/b", "/home/u/a", "b"],
    ["/home/u/a/b/c", "/home/u/a", "b/c"],
    ["/a", "/", "a"],
    ["/home/u/elsewhere", "/srv", "~/elsewhere"],
    ["/srv/ab", "/srv/a", "/srv/ab"],
  ])("%s below %s reads %s", (key, parent, label) => {
    expect(childLabel(key, parent, home)).toBe(label);
  });

  it("gives a trail step per component, and none for the root", () => {
    expect(locationTrail("/home/u/a")).toEqual([
      { name: "home", path: "/home" },
      { name: "u", path: "/home/u" },
      { name: "a", path: "/home/u/a" },
    ]);
    expect(locationTrail("/")).toEqual([]);
  });
});

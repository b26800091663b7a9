import { describe, expect, it } from "vitest";
import { drawerEntries, isActive, pageTitle, topLinks } from "./navigation";

describe("page titles", () => {
  it.each<[string, string]>([
    ["/", "Home"],
    ["", "Home"],
    ["/browser", "Browser"],
    ["/duplicates", "Duplicates"],
    ["/compare", "Compare"],
    ["/space", "Disk Space"],
    ["/space/", "Disk Space"],
    ["/space//", "Disk Space"],
    ["/results", "Results"],
    ["/settings", "Settings"],
    ["/nowhere", "Home"],
    ["/Space", "Home"],
    ["/constructor", "Home"],
  ])("%j is titled %j", (path, title) => {
    expect(pageTitle(path)).toBe(title);
  });
});

describe("navigation entries", () => {
  it("list the tools in the header and every page in the drawer, in order", () => {
    expect(topLinks.map((l) => `${l.label} ${l.target}`)).toEqual([
      "Browser /browser",
      "Duplicates /duplicates",
      "Compare /compare",
      "Disk Space /space",
      "Results /results",
    ]);
    expect(drawerEntries.map((e) => e.target)).toEqual([
      "/",
      "/browser",
      "/duplicates",
      "/compare",
      "/space",
      "/results",
      "/settings",
    ]);
    expect(drawerEntries[0].description).toBeUndefined();
  });

  it("are active only on an exact match", () => {
    expect([isActive("/space", "/space"), isActive("/space/", "/space"), isActive("/space//", "/space")]).toEqual([
      true,
      false,
      false,
    ]);
  });
});

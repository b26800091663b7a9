import { describe, expect, it } from "vitest";
import { defaultSettings } from "$lib/settingsStores";
import { defaultAvoid, keepSummary, normaliseExt, type KeepRules } from "./keepRules";

const rules = (over: Partial<KeepRules>): KeepRules => {
  const d = defaultSettings();
  return { keepPrefer: d.keepPrefer, keepAvoid: d.keepAvoid, keepFallback: d.keepFallback, keepByType: d.keepByType, ...over };
};
const jpgRule = { ext: ".jpg", prefer_under: ["/home/u/Photos"], avoid_under: [], fallback: "oldest" as const };

describe("keep-rules summary", () => {
  it.each<[string, Partial<KeepRules>, string]>([
    ["nothing set", {}, "the oldest copy outside caches and tmp"],
    ["an empty avoid list", { keepAvoid: [] }, "the oldest copy outside caches and tmp"],
    ["Downloads avoided", { keepAvoid: ["/home/u/Downloads"] }, "the oldest copy outside caches, Downloads, tmp"],
    ["the default avoid list", { keepAvoid: defaultAvoid("/home/u") }, "the oldest copy outside caches, Downloads, Desktop, tmp"],
    ["only /tmp avoided, named once", { keepAvoid: ["/tmp"] }, "the oldest copy outside caches and tmp"],
    [
      "a keep-in folder and a type rule",
      { keepPrefer: ["/home/u/Photos"], keepByType: [jpgRule] },
      "the copy in ~/Photos; 1 rule by type; else the oldest copy outside caches and tmp",
    ],
    [
      "the same with an empty avoid list",
      { keepPrefer: ["/home/u/Photos"], keepByType: [jpgRule], keepAvoid: [] },
      "the copy in ~/Photos; 1 rule by type; else the oldest copy outside caches and tmp",
    ],
    [
      "two folders, two type rules, the newest, two avoided",
      {
        keepPrefer: ["/home/u/Photos", "/srv/archive"],
        keepByType: [jpgRule, { ...jpgRule, ext: "" }],
        keepFallback: "newest",
        keepAvoid: ["/home/u/Downloads", "/tmp"],
      },
      "the copy in ~/Photos, then /srv/archive; 2 rules by type; else the newest copy outside caches, Downloads, tmp",
    ],
    ["the shortest path", { keepFallback: "shortest_path" }, "the copy with the shortest path outside caches and tmp"],
  ])("%s", (_, over, text) => {
    expect(keepSummary(rules(over), "/home/u")).toBe(text);
  });
});

describe("keep-rule edits", () => {
  it.each<[string, string | null]>([
    [" JPG ", ".jpg"],
    [".Tar.GZ", ".tar.gz"],
    [".", "."],
    ["   ", null],
    ["", null],
  ])("the extension %j is stored as %j", (typed, ext) => {
    expect(normaliseExt(typed)).toBe(ext);
  });

  it("avoids Downloads, Desktop and /tmp by default, and only /tmp without a home folder", () => {
    expect(defaultAvoid("/home/u/")).toEqual(["/home/u/Downloads", "/home/u/Desktop", "/tmp"]);
    expect(defaultAvoid(null)).toEqual(["/tmp"]);
  });
});

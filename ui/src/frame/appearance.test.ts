import { describe, expect, it } from "vitest";
import { backdropShown, effectiveBackdrop, effectiveWindowStyle, glassProperties } from "./appearance";

describe("glass properties", () => {
  it.each<[number, string]>([
    [20, "10%"],
    [23, "10%"],
    [24, "11%"],
    [55, "42%"],
    [95, "82%"],
  ])("opacity %d gives a page of %s", (opacity, page) => {
    expect(glassProperties(opacity, 20)).toEqual({
      "--glass-surface": `${opacity}%`,
      "--glass-page": page,
      "--glass-blur": "20px",
    });
  });
});

describe("effective window style and backdrop", () => {
  it.each<[string, boolean, boolean, string]>([
    ["glass", false, false, "glass"],
    ["translucent", false, false, "translucent"],
    ["glass", true, false, "solid"],
    ["translucent", false, true, "solid"],
    ["glass", true, true, "solid"],
    ["solid", false, false, "solid"],
  ])("%s with reduced transparency %s and more contrast %s is %s", (style, reducedTransparency, moreContrast, effective) => {
    expect(effectiveWindowStyle(style, { reducedTransparency, moreContrast })).toBe(effective);
  });

  const blurring = { active: true, detail: "" };
  const flat = { active: false, detail: "" };
  it.each<[string, typeof blurring | null, string]>([
    ["auto", null, "ambient"],
    ["auto", flat, "ambient"],
    ["auto", blurring, "desktop"],
    ["ambient", blurring, "ambient"],
    ["desktop", null, "desktop"],
  ])("%s with blur status %j is %s", (setting, desktop, backdrop) => {
    expect(effectiveBackdrop(setting, desktop)).toBe(backdrop);
  });

  it("paints the in-app backdrop only for glass over the ambient field", () => {
    expect([
      backdropShown("glass", "ambient"),
      backdropShown("glass", "desktop"),
      backdropShown("solid", "ambient"),
      backdropShown("translucent", "ambient"),
    ]).toEqual([true, false, false, false]);
  });
});

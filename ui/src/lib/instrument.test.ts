import { describe, expect, it } from "vitest";
import { hexToRgb, instrument, instrumentColours, mixHex, rampColour } from "./instrument";

describe("rampColour", () => {
  it.each<[number, string]>([
    [0, "#4de659"],
    [0.55, "#fae640"],
    [1, "#ff3d33"],
    [1.7, "#ff3d33"],
    [-0.2, "#4de659"],
    // Halfway between the stops at .55 and .78: each channel halfway, rounded.
    [0.665, "#fdbd37"],
    [NaN, "#ff3d33"],
  ])("at %d is %s", (t, colour) => {
    expect(rampColour(t)).toBe(colour);
  });
});

describe("colour arithmetic", () => {
  it("reads hex with or without the hash and mixes per channel, rounded, in lower case", () => {
    expect(hexToRgb("#4DE659")).toEqual([77, 230, 89]);
    expect(hexToRgb("0a0f24")).toEqual([10, 15, 36]);
    expect(mixHex("#000000", "#ffffff", 0.5)).toBe("#808080");
    expect(mixHex("#ff3d33", "#4de659", 0)).toBe("#ff3d33");
    expect(mixHex("#ff3d33", "#4de659", 1)).toBe("#4de659");
  });

  it("offers the tokens under the name the tool pages use", () => {
    expect(instrumentColours).toBe(instrument);
    expect(instrumentColours.series.amber).toBe("#ffc233");
    expect(instrumentColours.types.other).toBe("#b08a5a");
  });
});

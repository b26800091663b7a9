import { describe, expect, it } from "vitest";
import type { UpdateState } from "$lib/appStatus";
import { bannerRow } from "./banner";

const info = { version: "1.1.0", current: "1.0.4", notes: "", date: "" };
const idle: UpdateState = { phase: "idle", info: null, error: null, fraction: null, banner: false, installFailed: false, restart: false };

describe("update banner row", () => {
  it.each<[string, Partial<UpdateState>, ReturnType<typeof bannerRow>]>([
    ["nothing to offer", {}, null],
    ["a release found after a check", { phase: "latest", info }, null],
    ["a release offered", { phase: "available", info, banner: true }, { kind: "available", text: "morvast 1.1.0 is available." }],
    [
      "installing before the size is known",
      { phase: "installing", info, banner: true, fraction: null },
      { kind: "installing", text: "Installing morvast 1.1.0…", percent: null },
    ],
    [
      "installing with a size",
      { phase: "installing", info, banner: true, fraction: 0.426 },
      { kind: "installing", text: "Installing morvast 1.1.0…", percent: "43%" },
    ],
    [
      "installing outranks an earlier failure",
      { phase: "installing", info, installFailed: true, error: "disk full", fraction: 1 },
      { kind: "installing", text: "Installing morvast 1.1.0…", percent: "100%" },
    ],
    [
      "a failed install outranks the offer",
      { phase: "failed", info, banner: true, installFailed: true, error: "signature mismatch" },
      { kind: "failed", error: "signature mismatch" },
    ],
    ["a failed install with no offer left", { phase: "failed", installFailed: true, error: "x" }, { kind: "failed", error: "x" }],
    [
      "an installed release that did not start asks for a restart",
      { phase: "failed", info, installFailed: true, restart: true, error: "the update was installed, but x. Restart morvast." },
      { kind: "restart", text: "the update was installed, but x. Restart morvast." },
    ],
    ["a failed quiet check shows nothing", { phase: "failed", error: "offline" }, null],
  ])("%s", (_, state, row) => {
    expect(bannerRow({ ...idle, ...state })).toEqual(row);
  });
});

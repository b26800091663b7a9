// @vitest-environment happy-dom
import { describe, expect, it, vi } from "vitest";
import { render } from "@testing-library/svelte";
import { flushSync } from "svelte";
import { desktopStatus, refreshDesktopBlur } from "$lib/appStatus";
import { settingsStore } from "$lib/settingsStores";
import { settle } from "../test/deferred";
import { installFakeChannel } from "../test/fakeChannel";
import { installFakeMedia } from "../test/fakeMedia";
import AppLayout from "./AppLayout.svelte";
import { reducedTransparencyQuery } from "./appearance";
import GlassBackdrop from "./GlassBackdrop.svelte";
import { paintField } from "./glassField";

describe("ambient field", () => {
  it("paints the vignette, the grid and five blobs whose stops follow the lens falloff", () => {
    const style = {} as CSSStyleDeclaration;
    paintField(style, null);
    expect(style.backgroundColor).toBe("#26272a");
    expect(style.backgroundBlendMode).toBe(["normal", ...Array(7).fill("plus-lighter")].join(", "));
    expect(style.backgroundImage).toMatch(/^radial-gradient\(ellipse at 50% 50%, transparent 35%, rgb\(0 0 0 \/ 0\.200\) 100%\), /);
    const firstBlob = ["16.0", "13.1", "7.2", "2.7", "0.7", "0.0"].map(
      (alpha, i) => `color-mix(in srgb, #ff942e ${alpha}%, transparent) ${i * 20}%`,
    );
    expect(style.backgroundImage).toContain(`radial-gradient(circle max(82.5vw, 82.5vh) at 12.0% 10.0%, ${firstBlob.join(", ")})`);
    expect(style.backgroundImage).toContain("color-mix(in srgb, var(--color-accent) 8.0%, transparent) 0%");
    expect(style.backgroundSize.split(", ").slice(0, 3)).toEqual(["100vw 100vh", "100% 32px", "32px 100%"]);

    paintField(style, "blob:lens-1");
    expect(style.backgroundImage).toMatch(/^url\("blob:lens-1"\), radial-gradient\(ellipse/);
    expect(style.backgroundBlendMode).toBe(["normal", "normal", ...Array(7).fill("plus-lighter")].join(", "));
  });

  it("adds with screen where background layers cannot take plus-lighter", async () => {
    vi.stubGlobal("CSS", { supports: (p: string, v: string) => !(p === "background-blend-mode" && v === "plus-lighter") });
    // The field is worked out at its first paint: a fresh module asks the stubbed web view.
    vi.resetModules();
    const { paintField } = await import("./glassField");
    const style = {} as CSSStyleDeclaration;
    paintField(style, null);
    expect(style.backgroundBlendMode).toBe(["normal", ...Array(7).fill("screen")].join(", "));
  });
});

describe("backdrop", () => {
  it.each([false, true])("with the lens %s paints the body while mounted and leaves it clean", (lens) => {
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    const body = document.body.style;
    const view = render(GlassBackdrop, { lens });
    // The test document cannot parse the gradients; the base colour shows the field is painted.
    expect(body.backgroundColor).not.toBe("");
    expect(desktopStatus.lens).toBe(lens ? "unavailable" : "off");
    view.unmount();
    expect([body.backgroundColor, body.backgroundImage, body.backgroundBlendMode, body.backgroundSize]).toEqual(["", "", "", ""]);
    expect(desktopStatus.lens).toBe("off");
  });
});

describe("backdrop in the frame", () => {
  const settings = settingsStore();
  const painted = () => document.body.style.backgroundColor !== "";

  it("is there only under the glass style with the in-app backdrop, and made anew when the lens setting changes", async () => {
    settings.reset();
    let blurred = false;
    installFakeChannel((command) => (command === "desktop_blur_status" ? { active: blurred, detail: "" } : null));
    const media = installFakeMedia();
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    render(AppLayout);
    await settle();
    flushSync();
    expect([painted(), desktopStatus.lens]).toEqual([true, "unavailable"]);

    settings.setGlassLens(false);
    flushSync();
    expect([painted(), desktopStatus.lens]).toEqual([true, "off"]);
    settings.setGlassLens(true);
    flushSync();
    expect([painted(), desktopStatus.lens]).toEqual([true, "unavailable"]);

    media.set(reducedTransparencyQuery, true);
    flushSync();
    expect([painted(), desktopStatus.lens]).toEqual([false, "off"]);
    media.set(reducedTransparencyQuery, false);
    flushSync();
    expect(painted()).toBe(true);

    blurred = true;
    settings.setGlassBackdrop("auto");
    flushSync();
    expect(painted()).toBe(true); // the blur is not known to be on yet
    await refreshDesktopBlur();
    flushSync();
    expect(painted()).toBe(false);
    settings.setGlassBackdrop("ambient");
    flushSync();
    expect(painted()).toBe(true);
    settings.setWindowStyle("translucent");
    flushSync();
    expect(painted()).toBe(false);
  });
});

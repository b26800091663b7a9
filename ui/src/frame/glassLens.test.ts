// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LensState } from "$lib/appStatus";
import { startLens, type LensRenderer } from "./glassLens";

// A WebGL 2 context that records what the renderer asks of it.
function fakeGl(fail: "none" | "shader" | "program" = "none") {
  const uniforms = new Map<string, unknown[]>();
  const loseContext = vi.fn();
  const gl = new Proxy(
    {
      uniforms,
      loseContext,
      createProgram: () => ({}),
      createShader: () => ({}),
      createBuffer: () => ({}),
      getAttribLocation: () => 0,
      getUniformLocation: (_p: unknown, name: string) => name,
      getShaderParameter: () => fail !== "shader",
      getProgramParameter: () => fail !== "program",
      getShaderInfoLog: () => "ERROR: 0:12: 'u_rect' : undeclared",
      getProgramInfoLog: () => "link failed",
      getExtension: (name: string) => (name === "WEBGL_lose_context" ? { loseContext } : null),
    } as Record<string, unknown>,
    {
      get(target, key: string) {
        if (key in target) return target[key];
        if (/^uniform/.test(key)) return (loc: string, ...v: unknown[]) => uniforms.set(loc, v);
        return /^[A-Z_0-9]+$/.test(key) ? key : () => undefined;
      },
    },
  );
  return gl as unknown as { uniforms: Map<string, unknown[]>; loseContext: () => void };
}

let gl: ReturnType<typeof fakeGl> | null;
let canvas: HTMLCanvasElement;
let pictures: ((blob: Blob | null) => void)[];
let status: LensState[];
let images: (string | null)[];
let renderer: LensRenderer;
let panelRect: { left: number; top: number };
let measured: () => number;

const root = document.documentElement;
const lensAttr = () => root.getAttribute("data-lens");
const png = () => new Blob(["png"], { type: "image/png" });

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
  gl = fakeGl();
  pictures = [];
  status = [];
  images = [];
  panelRect = { left: 16, top: 64 };
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
    canvas = this;
    return gl as never;
  });
  vi.spyOn(HTMLCanvasElement.prototype, "toBlob").mockImplementation((cb) => void pictures.push(cb));
  let n = 0;
  vi.spyOn(URL, "createObjectURL").mockImplementation(() => `blob:lens-${++n}`);
  vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
  vi.stubGlobal("innerWidth", 1000);
  vi.stubGlobal("innerHeight", 700);
  root.style.setProperty("--color-accent", "#22d3a7");
  document.body.innerHTML = `<div class="card"></div>`;
  const card = document.querySelector(".card")!;
  const measure = vi.spyOn(card, "getBoundingClientRect");
  measured = () => measure.mock.calls.length;
  measure.mockImplementation(() => {
    const { left, top } = panelRect;
    return { left, top, width: 400, height: 200, right: left + 400, bottom: top + 200 } as DOMRect;
  });
});

afterEach(() => {
  renderer?.stop();
  vi.useRealTimers();
});

function start() {
  renderer = startLens({ setImage: (url) => images.push(url), setStatus: (s) => status.push(s) });
}

// Runs the clock `ms` on, then the next animation frame, in which a settled render starts.
async function thenFrame(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
  vi.advanceTimersToNextFrame();
}

// Starts and lets the first picture arrive.
async function startApplied() {
  start();
  await thenFrame(0);
  pictures.shift()!(png());
  expect(lensAttr()).toBe("on");
}

function scroll(top: number) {
  panelRect.top = top;
  document.querySelector(".card")!.dispatchEvent(new Event("scroll"));
}

describe("lens renderer", () => {
  it.each([
    [2, 1.5, 1500, 1050],
    [1.25, 1.25, 1250, 875],
    [undefined, 1, 1000, 700],
  ])("renders a device pixel ratio of %s at %s", async (ratio, scale, width, height) => {
    vi.stubGlobal("devicePixelRatio", ratio);
    start();
    expect(status).toEqual(["on"]);
    await thenFrame(0);
    expect([canvas.width, canvas.height]).toEqual([width, height]);
    expect(gl!.uniforms.get("u_scale")).toEqual([scale]);
    expect(gl!.uniforms.get("u_res")).toEqual([1000, 700]);
    expect(gl!.uniforms.get("u_count")).toEqual([1]);
    expect(pictures).toHaveLength(1);
  });

  it("re-sizes the canvas after a window resize", async () => {
    await startApplied();
    vi.stubGlobal("innerWidth", 800);
    window.dispatchEvent(new Event("resize"));
    vi.advanceTimersToNextFrame();
    expect(lensAttr()).toBeNull();
    await thenFrame(140);
    expect([canvas.width, canvas.height]).toEqual([800, 700]);
    expect(gl!.uniforms.get("u_res")).toEqual([800, 700]);
  });

  it("drops the picture at the first frame of a scroll and renders once, 140 ms after the last change", async () => {
    await startApplied();
    expect(images).toEqual(["blob:lens-1"]);
    for (let t = 10; t <= 300; t += 50) {
      const before = measured();
      scroll(64 - t);
      scroll(64 - t); // a second event in the same frame asks for no second check
      vi.advanceTimersToNextFrame();
      expect(measured() - before).toBe(1);
      expect(lensAttr()).toBeNull();
      await vi.advanceTimersByTimeAsync(50);
    }
    expect(pictures).toHaveLength(0);
    // The last change was seen at the last frame, 50 ms ago.
    await vi.advanceTimersByTimeAsync(89);
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(1); // the settle timer fires; the render waits for a frame
    expect(pictures).toHaveLength(0);
    vi.advanceTimersToNextFrame();
    expect(pictures).toHaveLength(1);
    pictures.shift()!(png());
    expect(lensAttr()).toBe("on");
    expect(images).toEqual(["blob:lens-1", null, "blob:lens-2"]);
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:lens-1");
  });

  it("does nothing for a scroll that moves no panel", async () => {
    await startApplied();
    scroll(64);
    await vi.advanceTimersByTimeAsync(500);
    expect(lensAttr()).toBe("on");
    expect(pictures).toHaveLength(0);
  });

  it("throws away a picture made before a newer change, and one that arrives empty", async () => {
    start();
    await thenFrame(0);
    scroll(10);
    await vi.advanceTimersByTimeAsync(17);
    pictures.shift()!(png());
    expect(lensAttr()).toBeNull();
    await thenFrame(140);
    pictures.shift()!(null);
    expect(lensAttr()).toBeNull();
    scroll(20);
    await thenFrame(17 + 140);
    pictures.shift()!(png());
    expect(lensAttr()).toBe("on");
    expect(images.filter((i) => i !== null)).toEqual(["blob:lens-1"]);
  });

  it("waits for a page that moved since the last check, as when frames come slower than the settle time", async () => {
    await startApplied();
    scroll(40);
    vi.advanceTimersToNextFrame();
    panelRect.top = 20; // moved again, its scroll event not yet dispatched
    await thenFrame(140);
    expect(pictures).toHaveLength(0);
    await thenFrame(140);
    expect(pictures).toHaveLength(1);
  });

  it("keeps a picture being made through checks that find nothing new, but not through a move", async () => {
    start();
    await thenFrame(0);
    document.body.append(document.createElement("p")); // wakes a check; no panel moved
    await vi.advanceTimersByTimeAsync(17);
    pictures.shift()!(png());
    expect(lensAttr()).toBe("on");

    scroll(0);
    await thenFrame(17 + 140);
    panelRect.top = 30; // moved while the picture was encoded
    pictures.shift()!(png());
    expect(lensAttr()).toBeNull();
    await thenFrame(140);
    expect(pictures).toHaveLength(1);
  });

  it("redraws when the accent changes, and keeps the old field colours for one that is not #rrggbb", async () => {
    await startApplied();
    const accentBlob = () => (gl!.uniforms.get("u_blobColor")![0] as number[]).slice(12);
    expect(accentBlob()).toEqual([0x22 / 255, 0xd3 / 255, 0xa7 / 255]);
    root.style.setProperty("--color-accent", "rgb(1 2 3)");
    root.setAttribute("data-accent", "odd");
    await vi.advanceTimersByTimeAsync(500);
    expect(pictures).toHaveLength(0);
    root.style.setProperty("--color-accent", " #F43F5E ");
    root.setAttribute("data-accent", "rose");
    await vi.advanceTimersByTimeAsync(17);
    expect(lensAttr()).toBeNull();
    await thenFrame(140);
    expect(accentBlob()).toEqual([0xf4 / 255, 0x3f / 255, 0x5e / 255]);
  });

  it("stays unavailable for good after the context is lost", async () => {
    await startApplied();
    const lost = new Event("webglcontextlost", { cancelable: true });
    canvas.dispatchEvent(lost);
    expect(lost.defaultPrevented).toBe(true);
    expect(status).toEqual(["on", "unavailable"]);
    expect(lensAttr()).toBeNull();
    expect(images.at(-1)).toBeNull();
    scroll(0);
    window.dispatchEvent(new Event("resize"));
    await vi.advanceTimersByTimeAsync(1000);
    expect(pictures).toHaveLength(0);
    expect(status).toEqual(["on", "unavailable"]);
  });

  it.each([
    ["there is no WebGL 2 context", null, null],
    ["a shader does not compile", "shader", ["Glass lens shader:", "ERROR: 0:12: 'u_rect' : undeclared"]],
    ["the program does not link", "program", ["Glass lens program:", "link failed"]],
  ] as const)("is unavailable and draws nothing when %s", async (_, fail, logged) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    gl = fail === null ? null : fakeGl(fail);
    start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(status).toEqual(["unavailable"]);
    expect(pictures).toHaveLength(0);
    expect(error.mock.calls).toEqual(logged ? [logged] : []);
  });

  it("stops: no attribute, the picture released, the context let go, and a late picture ignored", async () => {
    await startApplied();
    scroll(0);
    await thenFrame(17 + 140);
    renderer.stop();
    pictures.shift()!(png());
    expect(lensAttr()).toBeNull();
    expect(status.at(-1)).toBe("off");
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:lens-1");
    expect(gl!.loseContext).toHaveBeenCalledOnce();
    scroll(64);
    await vi.advanceTimersByTimeAsync(1000);
    expect(pictures).toHaveLength(0);
  });
});

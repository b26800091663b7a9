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
// Animation frames run only when a test says so, to play fast and slow frame rates alike.
let frameQueue: Map<number, FrameRequestCallback>;

const root = document.documentElement;
const lensAttr = () => root.getAttribute("data-lens");
const png = () => new Blob(["png"], { type: "image/png" });

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  frameQueue = new Map();
  let nextFrame = 1;
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => {
    frameQueue.set(nextFrame, cb);
    return nextFrame++;
  });
  vi.stubGlobal("cancelAnimationFrame", (id: number) => frameQueue.delete(id));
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

/** One animation frame: the callbacks asked for before it, after pending observer callbacks. */
async function frame() {
  await vi.advanceTimersByTimeAsync(0);
  const due = [...frameQueue.values()];
  frameQueue.clear();
  for (const cb of due) cb(performance.now());
}

function start() {
  renderer = startLens({ setImage: (url) => images.push(url), setStatus: (s) => status.push(s) });
}

// Starts and lets the first picture arrive.
async function startApplied() {
  start();
  await frame();
  pictures.shift()!(png());
  expect(lensAttr()).toBe("on");
}

function scroll(top: number) {
  panelRect.top = top;
  document.querySelector(".card")!.dispatchEvent(new Event("scroll"));
}

// A change seen at a frame, then frames every 16 ms until the render settles 140 ms later.
async function settleAfter(change: () => void) {
  change();
  await frame();
  for (let t = 0; t < 144; t += 16) {
    await vi.advanceTimersByTimeAsync(16);
    await frame();
  }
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
    await frame();
    expect([canvas.width, canvas.height]).toEqual([width, height]);
    expect(gl!.uniforms.get("u_scale")).toEqual([scale]);
    expect(gl!.uniforms.get("u_res")).toEqual([1000, 700]);
    expect(gl!.uniforms.get("u_count")).toEqual([1]);
    expect(pictures).toHaveLength(1);
  });

  it("re-sizes the canvas after a window resize", async () => {
    await startApplied();
    await settleAfter(() => {
      vi.stubGlobal("innerWidth", 800);
      window.dispatchEvent(new Event("resize"));
    });
    expect([canvas.width, canvas.height]).toEqual([800, 700]);
    expect(gl!.uniforms.get("u_res")).toEqual([800, 700]);
  });

  it("drops the picture at the first frame of a scroll and renders 140 ms after the last change", async () => {
    await startApplied();
    expect(images).toEqual(["blob:lens-1"]);
    for (let t = 10; t <= 300; t += 50) {
      const before = measured();
      scroll(64 - t);
      scroll(64 - t); // a second event in the same frame asks for no second check
      await frame();
      expect(measured() - before).toBe(1);
      expect(lensAttr()).toBeNull();
      await vi.advanceTimersByTimeAsync(50);
    }
    await frame(); // a frame without changes
    expect(pictures).toHaveLength(0);
    // The last change was seen at the last frame with a scroll, 50 ms ago.
    await vi.advanceTimersByTimeAsync(89);
    expect(pictures).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(pictures).toHaveLength(1);
    pictures.shift()!(png());
    expect(lensAttr()).toBe("on");
    expect(images).toEqual(["blob:lens-1", null, "blob:lens-2"]);
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:lens-1");
  });

  it("starts no render while frames slower than the settle time keep moving the page", async () => {
    await startApplied();
    for (let i = 0; i < 5; i++) {
      scroll(60 - i * 10);
      await frame();
      await vi.advanceTimersByTimeAsync(300); // the settle timer fires between two frames
      expect(pictures).toHaveLength(0);
    }
    await frame(); // nothing moved in this frame: the waiting render starts
    expect(pictures).toHaveLength(1);
  });

  it("waits for a page that moved since the last check without telling", async () => {
    await startApplied();
    scroll(40);
    await frame();
    await frame();
    panelRect.top = 20; // moved again, its scroll event not yet dispatched
    await vi.advanceTimersByTimeAsync(140);
    expect(pictures).toHaveLength(0);
    await frame();
    await vi.advanceTimersByTimeAsync(140);
    expect(pictures).toHaveLength(1);
  });

  it("does nothing for a scroll that moves no panel", async () => {
    await startApplied();
    await settleAfter(() => scroll(64));
    expect(lensAttr()).toBe("on");
    expect(pictures).toHaveLength(0);
  });

  it("throws away a picture made before a newer change, and one that arrives empty", async () => {
    start();
    await frame();
    scroll(10);
    await frame();
    pictures.shift()!(png());
    expect(lensAttr()).toBeNull();
    await settleAfter(() => {});
    pictures.shift()!(null);
    expect(lensAttr()).toBeNull();
    await settleAfter(() => scroll(20));
    pictures.shift()!(png());
    expect(lensAttr()).toBe("on");
    expect(images.filter((i) => i !== null)).toEqual(["blob:lens-1"]);
  });

  it("keeps a picture being made through checks that find nothing new, but not through a move", async () => {
    start();
    await frame();
    document.body.append(document.createElement("p")); // wakes a check; no panel moved
    await frame();
    pictures.shift()!(png());
    expect(lensAttr()).toBe("on");

    await settleAfter(() => scroll(0));
    panelRect.top = 30; // moved while the picture was encoded
    pictures.shift()!(png());
    expect(lensAttr()).toBeNull();
    await settleAfter(() => {});
    expect(pictures).toHaveLength(1);
  });

  it("redraws when the accent changes, and keeps the old field colours for one that is not #rrggbb", async () => {
    await startApplied();
    const accentBlob = () => (gl!.uniforms.get("u_blobColor")![0] as number[]).slice(12);
    expect(accentBlob()).toEqual([0x22 / 255, 0xd3 / 255, 0xa7 / 255]);
    await settleAfter(() => {
      root.style.setProperty("--color-accent", "rgb(1 2 3)");
      root.setAttribute("data-accent", "odd");
    });
    expect(pictures).toHaveLength(0);
    root.style.setProperty("--color-accent", " #F43F5E ");
    root.setAttribute("data-accent", "rose");
    await frame();
    expect(lensAttr()).toBeNull();
    await settleAfter(() => {});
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
    await settleAfter(() => {
      scroll(0);
      window.dispatchEvent(new Event("resize"));
    });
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
    await settleAfter(() => {});
    expect(status).toEqual(["unavailable"]);
    expect(pictures).toHaveLength(0);
    expect(error.mock.calls).toEqual(logged ? [logged] : []);
  });

  it("stops: no attribute, the picture released, the context let go, and a late picture ignored", async () => {
    await startApplied();
    await settleAfter(() => scroll(0));
    renderer.stop();
    pictures.shift()!(png());
    expect(lensAttr()).toBeNull();
    expect(status.at(-1)).toBe("off");
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:lens-1");
    expect(gl!.loseContext).toHaveBeenCalledOnce();
    await settleAfter(() => scroll(64));
    expect(pictures).toHaveLength(0);
    expect(frameQueue.size).toBe(0);
  });
});

// The lens renderer: draws the glass panels' refraction of the ambient field with WebGL 2 on a
// canvas that never joins the document, and lays the picture on the body as a PNG. Nothing
// animates: a picture is made only when the panels, the viewport or the accent changed, 140 ms
// after the last change of a burst, and dropped at once when a new burst starts, so stale
// refraction never lags behind moving panels (the theme's blur shows in between).

import type { LensState } from "$lib/appStatus";
import { hexToRgb } from "$lib/instrument";
import { glass } from "./glassField";
import { discoverPanels, packPanels, panelBuffers } from "./glassPanels";
import { fragmentSource, vertexSource } from "./glassShader";

export const settleMs = 140;
export const maxPixelRatio = 1.5;
/** Marked in the page's performance timeline each time the settle timer fires; only the latest
 * mark is kept, so a long session does not pile them up (an observer still sees every one). */
export const settleMark = "glass-lens-settled";

export interface LensHost {
  /** Sets the lens picture (an object URL) as the body's top background layer, or clears it. */
  setImage(url: string | null): void;
  setStatus(state: LensState): void;
}

export interface LensRenderer {
  stop(): void;
}

const watchedAttributes = ["class", "style", "open", "hidden"];

const rgb = (hex: string) => hexToRgb(hex).map((c) => c / 255) as [number, number, number];

function compile(gl: WebGL2RenderingContext): WebGLProgram | null {
  const program = gl.createProgram();
  for (const [type, source] of [
    [gl.VERTEX_SHADER, vertexSource],
    [gl.FRAGMENT_SHADER, fragmentSource],
  ] as const) {
    const shader = gl.createShader(type);
    if (!shader) return null;
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
      console.error("Glass lens shader:", gl.getShaderInfoLog(shader));
      return null;
    }
    gl.attachShader(program, shader);
  }
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
    console.error("Glass lens program:", gl.getProgramInfoLog(program));
    return null;
  }
  return program;
}

/** A WebGL 2 context on the canvas with the lens program in use, or null. */
function openLens(canvas: HTMLCanvasElement): { gl: WebGL2RenderingContext; program: WebGLProgram } | null {
  const gl = canvas.getContext("webgl2", {
    alpha: true,
    premultipliedAlpha: true,
    antialias: false,
    depth: false,
    stencil: false,
    preserveDrawingBuffer: true,
  });
  const program = gl && compile(gl);
  if (!gl || !program) return null;
  // One triangle that covers the viewport.
  gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
  const pos = gl.getAttribLocation(program, "a_pos");
  gl.enableVertexAttribArray(pos);
  gl.vertexAttribPointer(pos, 2, gl.FLOAT, false, 0, 0);
  gl.useProgram(program);
  return { gl, program };
}

/** Starts drawing the lens; without WebGL 2 it reports "unavailable" and draws nothing. */
export function startLens(host: LensHost): LensRenderer {
  const doc = document;
  const root = doc.documentElement;
  const canvas = doc.createElement("canvas");
  const opened = openLens(canvas);
  if (!opened) {
    host.setStatus("unavailable");
    return { stop: () => host.setStatus("off") };
  }
  const { gl, program } = opened;
  const at = (name: string) => gl.getUniformLocation(program, name);

  const { lens, transfer, ambient } = glass;
  gl.uniform1f(at("u_edge"), lens.edge_px);
  gl.uniform1f(at("u_strength"), lens.strength);
  gl.uniform1f(at("u_chroma"), lens.chroma);
  gl.uniform1f(at("u_glint"), lens.glint_alpha);
  gl.uniform4f(at("u_transfer"), transfer.floor, transfer.range, transfer.knee, transfer.chroma);

  // What the last look at the page saw: the packed panels, the viewport and the accent. The
  // canvas keeps its own size, and the field its own accent, from the last render.
  const buffers = panelBuffers();
  let seenWidth = innerWidth;
  let seenHeight = innerHeight;
  let seenAccent = accentNow();
  packPanels(discoverPanels(doc, seenWidth, seenHeight), buffers);
  let canvasWidth = -1;
  let canvasHeight = -1;
  let fieldAccent: string | null = null;
  let imageUrl: string | null = null;
  let applied = false;
  let converting = false;
  let frame = 0;
  // A render is pending from the settle timer until the frame it waits for has run.
  let renderTimer: ReturnType<typeof setTimeout> | undefined;
  let renderFrame = 0;
  // Whether a whole animation frame has passed since the last change without a new one.
  let quiet = false;
  let quietProbe = 0;
  let generation = 0;
  let stopped = false;

  // A usable "#rrggbb" accent, or null: then the lens keeps the previous field colours (the
  // style-sheet field follows the accent anyway).
  function accentNow(): string | null {
    const accent = getComputedStyle(root).getPropertyValue("--color-accent").trim();
    return /^#[0-9a-f]{6}$/i.test(accent) ? accent : null;
  }

  function applyAccent() {
    const accent = accentNow();
    if (accent === null || accent === fieldAccent) return;
    fieldAccent = accent;
    gl.uniform3f(at("u_base"), ...rgb(ambient.base));
    gl.uniform4fv(at("u_blob"), ambient.blobs.flatMap((b) => [b.x, b.y, b.r, b.alpha]));
    gl.uniform3fv(at("u_blobColor"), ambient.blobs.flatMap((b) => rgb(b.colour === "accent" ? accent : b.colour)));
    gl.uniform1f(at("u_vignette"), ambient.vignette_alpha);
    gl.uniform1f(at("u_grid"), ambient.grid_alpha);
  }

  // Only when there is one: every rewrite of the body's style wakes the watcher for a check.
  function dropImage() {
    if (!applied) return;
    host.setImage(null);
    root.removeAttribute("data-lens");
    applied = false;
  }

  /**
   * Measures the panels and the viewport against the last look; on a difference (or when `also`
   * holds) drops the picture at once and starts the settle timer again. Answers whether it did.
   */
  function restartOnChange(also: boolean): boolean {
    const w = innerWidth;
    const h = innerHeight;
    const moved = packPanels(discoverPanels(doc, w, h), buffers);
    const resized = w !== seenWidth || h !== seenHeight;
    seenWidth = w;
    seenHeight = h;
    if (!moved && !resized && !also) return false;
    dropImage();
    generation++; // a picture still being made is now stale
    converting = false;
    cancelRender();
    renderTimer = setTimeout(settled, settleMs);
    quiet = false;
    cancelAnimationFrame(quietProbe);
    quietProbe = requestAnimationFrame(() => {
      quietProbe = 0;
      quiet = true;
    });
    return true;
  }

  function check() {
    frame = 0;
    if (stopped) return;
    const accent = accentNow();
    const recoloured = accent !== null && accent !== seenAccent;
    if (accent !== null) seenAccent = accent;
    restartOnChange(recoloured || (!applied && !renderPending() && !converting));
  }

  function requestCheck() {
    if (!frame && !stopped) frame = requestAnimationFrame(check);
  }

  const renderPending = () => renderTimer !== undefined || renderFrame !== 0;

  function cancelRender() {
    clearTimeout(renderTimer);
    renderTimer = undefined;
    cancelAnimationFrame(renderFrame);
    renderFrame = 0;
  }

  // When frames come slower than the settle time, the timer fires between two frames of a burst
  // that is still going on. Unless a frame without changes has passed since the last one, the
  // render waits for the next frame, whose scroll events have been dispatched by the time it
  // runs, and starts only if nothing moved.
  function settled() {
    renderTimer = undefined;
    performance.clearMarks?.(settleMark);
    performance.mark?.(settleMark);
    if (quiet) render();
    else renderFrame = requestAnimationFrame(render);
  }

  function render() {
    renderFrame = 0;
    if (stopped || restartOnChange(false)) return;
    const w = seenWidth;
    const h = seenHeight;
    if (w !== canvasWidth || h !== canvasHeight) {
      const ratio = Math.min(devicePixelRatio || 1, maxPixelRatio);
      canvas.width = Math.round(w * ratio);
      canvas.height = Math.round(h * ratio);
      gl.viewport(0, 0, canvas.width, canvas.height);
      gl.uniform2f(at("u_res"), w, h);
      gl.uniform1f(at("u_scale"), ratio);
      canvasWidth = w;
      canvasHeight = h;
    }
    applyAccent();
    gl.uniform1i(at("u_count"), buffers.count);
    gl.uniform4fv(at("u_rect"), buffers.rects);
    gl.uniform4fv(at("u_clip"), buffers.clips);
    gl.uniform1fv(at("u_radius"), buffers.radii);
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.drawArrays(gl.TRIANGLES, 0, 3);

    const made = ++generation;
    converting = true;
    canvas.toBlob((blob) => {
      if (made === generation) converting = false;
      // Late pictures lose to newer changes, to a render already waiting, and to a stop; and a
      // page that moved while the picture was encoded makes it stale before its scroll event
      // has even been dispatched.
      if (!blob || blob.size === 0 || made !== generation || renderPending() || stopped) return;
      if (restartOnChange(false)) return;
      if (imageUrl) URL.revokeObjectURL(imageUrl);
      imageUrl = URL.createObjectURL(blob);
      host.setImage(imageUrl);
      root.setAttribute("data-lens", "on");
      applied = true;
    }, "image/png");
  }

  const bodyWatch = new MutationObserver(requestCheck);
  bodyWatch.observe(doc.body, { subtree: true, childList: true, attributes: true, attributeFilter: watchedAttributes });
  const rootWatch = new MutationObserver(requestCheck);
  rootWatch.observe(root, { attributes: true, attributeFilter: ["data-accent", "data-bg"] });
  const passive = { capture: true, passive: true };
  doc.addEventListener("scroll", requestCheck, passive);
  doc.addEventListener("transitionend", requestCheck, passive);
  addEventListener("resize", requestCheck);

  function halt() {
    stopped = true;
    cancelAnimationFrame(frame);
    frame = 0;
    cancelAnimationFrame(quietProbe);
    cancelRender();
    bodyWatch.disconnect();
    rootWatch.disconnect();
    doc.removeEventListener("scroll", requestCheck, passive);
    doc.removeEventListener("transitionend", requestCheck, passive);
    removeEventListener("resize", requestCheck);
    canvas.removeEventListener("webglcontextlost", onLost);
    dropImage();
    if (imageUrl) URL.revokeObjectURL(imageUrl);
    imageUrl = null;
  }

  // A lost context is not restored while this backdrop lives: the panels keep the plain blur.
  function onLost(e: Event) {
    e.preventDefault();
    halt();
    host.setStatus("unavailable");
  }
  canvas.addEventListener("webglcontextlost", onLost);

  host.setStatus("on");
  renderTimer = setTimeout(settled, 0);

  return {
    stop() {
      const lost = stopped;
      if (!lost) halt();
      host.setStatus("off");
      if (!lost) gl.getExtension("WEBGL_lose_context")?.loseContext();
    },
  };
}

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
/** Marked in the page's performance timeline each time a render starts. */
export const renderMark = "glass-lens-render";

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
    if (!shader || !program) return null;
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
      console.error("Glass lens shader:", gl.getShaderInfoLog(shader));
      return null;
    }
    gl.attachShader(program, shader);
  }
  gl.linkProgram(program!);
  if (!gl.getProgramParameter(program!, gl.LINK_STATUS)) {
    console.error("Glass lens program:", gl.getProgramInfoLog(program!));
    return null;
  }
  return program;
}

/** Starts drawing the lens; without WebGL 2 it reports "unavailable" and draws nothing. */
export function startLens(host: LensHost): LensRenderer {
  const doc = document;
  const root = doc.documentElement;
  const canvas = doc.createElement("canvas");
  const gl = canvas.getContext("webgl2", {
    alpha: true,
    premultipliedAlpha: true,
    antialias: false,
    depth: false,
    stencil: false,
    preserveDrawingBuffer: true,
  });
  const program = gl ? compile(gl) : null;
  if (!gl || !program) {
    host.setStatus("unavailable");
    return { stop: () => host.setStatus("off") };
  }

  const buffer = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
  const pos = gl.getAttribLocation(program, "a_pos");
  gl.enableVertexAttribArray(pos);
  gl.vertexAttribPointer(pos, 2, gl.FLOAT, false, 0, 0);
  gl.useProgram(program);
  const at = (name: string) => gl.getUniformLocation(program, name);

  const { lens, transfer, ambient } = glass;
  gl.uniform1f(at("u_edge"), lens.edge_px);
  gl.uniform1f(at("u_strength"), lens.strength);
  gl.uniform1f(at("u_chroma"), lens.chroma);
  gl.uniform1f(at("u_glint"), lens.glint_alpha);
  gl.uniform4f(at("u_transfer"), transfer.floor, transfer.range, transfer.knee, transfer.chroma);

  const buffers = panelBuffers();
  let lastWidth = -1;
  let lastHeight = -1;
  let lastAccent = "";
  let imageUrl: string | null = null;
  let applied = false;
  let frame = 0;
  let renderTimer: ReturnType<typeof setTimeout> | undefined;
  let generation = 0;
  let stopped = false;

  // The accent when it differs from the one applied and is a usable "#rrggbb"; else null, and
  // the lens keeps the previous field colours (the style-sheet field follows the accent anyway).
  function newAccent(): string | null {
    const accent = getComputedStyle(root).getPropertyValue("--color-accent").trim();
    return accent !== lastAccent && /^#[0-9a-f]{6}$/i.test(accent) ? accent : null;
  }

  function applyAccent() {
    const accent = newAccent();
    if (accent === null) return;
    lastAccent = accent;
    gl!.uniform3f(at("u_base"), ...rgb(ambient.base));
    gl!.uniform4fv(at("u_blob"), ambient.blobs.flatMap((b) => [b.x, b.y, b.r, b.alpha]));
    gl!.uniform3fv(at("u_blobColor"), ambient.blobs.flatMap((b) => rgb(b.colour === "accent" ? accent : b.colour)));
    gl!.uniform1f(at("u_vignette"), ambient.vignette_alpha);
    gl!.uniform1f(at("u_grid"), ambient.grid_alpha);
  }

  // Only when there is one: every rewrite of the body's style wakes the watcher for a check.
  function dropImage() {
    if (!applied) return;
    host.setImage(null);
    root.removeAttribute("data-lens");
    applied = false;
  }

  function check() {
    frame = 0;
    if (stopped) return;
    const w = innerWidth;
    const h = innerHeight;
    const moved = packPanels(discoverPanels(doc, w, h), buffers);
    const changed =
      moved || w !== lastWidth || h !== lastHeight || newAccent() !== null || (!applied && renderTimer === undefined);
    if (!changed) return;
    dropImage();
    generation++; // a picture still being made is now stale
    clearTimeout(renderTimer);
    renderTimer = setTimeout(render, settleMs);
  }

  function requestCheck() {
    if (!frame && !stopped) frame = requestAnimationFrame(check);
  }

  function render() {
    renderTimer = undefined;
    if (stopped) return;
    performance.mark?.(renderMark);
    const ratio = Math.min(devicePixelRatio || 1, maxPixelRatio);
    const w = innerWidth;
    const h = innerHeight;
    if (w !== lastWidth || h !== lastHeight) {
      canvas.width = Math.round(w * ratio);
      canvas.height = Math.round(h * ratio);
      gl!.viewport(0, 0, canvas.width, canvas.height);
      gl!.uniform2f(at("u_res"), w, h);
      gl!.uniform1f(at("u_scale"), ratio);
      lastWidth = w;
      lastHeight = h;
    }
    applyAccent();
    packPanels(discoverPanels(doc, w, h), buffers);
    gl!.uniform1i(at("u_count"), buffers.count);
    gl!.uniform4fv(at("u_rect"), buffers.rects);
    gl!.uniform4fv(at("u_clip"), buffers.clips);
    gl!.uniform1fv(at("u_radius"), buffers.radii);
    gl!.clearColor(0, 0, 0, 0);
    gl!.clear(gl!.COLOR_BUFFER_BIT);
    gl!.drawArrays(gl!.TRIANGLES, 0, 3);

    const made = ++generation;
    canvas.toBlob((blob) => {
      // Late pictures lose to newer changes, to a render already waiting, and to a stop.
      if (!blob || blob.size === 0 || made !== generation || renderTimer !== undefined || stopped) return;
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
    clearTimeout(renderTimer);
    renderTimer = undefined;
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
  renderTimer = setTimeout(render, 0);

  return {
    stop() {
      const lost = stopped;
      if (!lost) halt();
      host.setStatus("off");
      if (!lost) gl.getExtension("WEBGL_lose_context")?.loseContext();
    },
  };
}

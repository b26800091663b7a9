// Finding the glass panels the lens draws and packing them into the shader's buffers. Only
// outermost panels are drawn; panels inside panels are left to the style sheet.

import { instrument } from "$lib/instrument";

export const panelSelector = ".card, .instrument-card, .glass, [data-glass-panel]";
export const maxPanels = instrument.glass.lens.max_panels;

export interface Panel {
  /** Left, top, width, height in viewport CSS pixels. */
  box: [number, number, number, number];
  /** The visible part of the box: left, top, right, bottom. */
  clip: [number, number, number, number];
  radius: number;
}

interface Traits {
  clippers: Element[];
  radius: number;
}

// The clipping ancestors and the radius do not change while an element lives: measured once.
const traits = new WeakMap<Element, Traits>();

function cornerRadius(style: CSSStyleDeclaration): number {
  // "12px", or "12px 8px" for an elliptical corner; percentages and the like are not pixels.
  const first = style.borderTopLeftRadius.trim().split(/\s+/)[0] ?? "";
  return /^\d+(\.\d+)?(px)?$/.test(first) ? parseFloat(first) : 0;
}

function traitsOf(el: Element, body: Element): Traits {
  let t = traits.get(el);
  if (!t) {
    const view = el.ownerDocument.defaultView!;
    const clippers: Element[] = [];
    for (let a = el.parentElement; a && a !== body; a = a.parentElement) {
      const s = view.getComputedStyle(a);
      if (s.overflowX !== "visible" || s.overflowY !== "visible") clippers.push(a);
    }
    t = { clippers, radius: cornerRadius(view.getComputedStyle(el)) };
    traits.set(el, t);
  }
  return t;
}

/** The outermost panels in document order, at most 24, each clipped by what hides its overflow. */
export function discoverPanels(doc: Document, width: number, height: number): Panel[] {
  const panels: Panel[] = [];
  for (const el of doc.querySelectorAll(panelSelector)) {
    if (panels.length === maxPanels) break;
    if (el.parentElement?.closest(panelSelector)) continue;
    const r = el.getBoundingClientRect();
    if (r.bottom <= 0 || r.top >= height || r.right <= 0 || r.left >= width || r.width < 1) continue;
    const { clippers, radius } = traitsOf(el, doc.body);
    const clip: Panel["clip"] = [Math.max(0, r.left), Math.max(0, r.top), Math.min(width, r.right), Math.min(height, r.bottom)];
    for (const a of clippers) {
      const c = a.getBoundingClientRect();
      clip[0] = Math.max(clip[0], c.left);
      clip[1] = Math.max(clip[1], c.top);
      clip[2] = Math.min(clip[2], c.right);
      clip[3] = Math.min(clip[3], c.bottom);
    }
    panels.push({ box: [r.left, r.top, r.width, r.height], clip, radius });
  }
  return panels;
}

/** The shader's panel buffers, as uploaded. */
export interface PanelBuffers {
  count: number;
  rects: Float32Array;
  clips: Float32Array;
  radii: Float32Array;
}

export function panelBuffers(): PanelBuffers {
  return {
    count: 0,
    rects: new Float32Array(maxPanels * 4),
    clips: new Float32Array(maxPanels * 4),
    radii: new Float32Array(maxPanels),
  };
}

/**
 * Writes the drawable panels into the buffers; answers whether anything stored changed. Values
 * are compared as the 32-bit floats they are stored as, so a sub-float wobble is no change.
 */
export function packPanels(panels: readonly Panel[], b: PanelBuffers): boolean {
  let changed = false;
  const put = (buf: Float32Array, i: number, v: number) => {
    const f = Math.fround(v);
    if (buf[i] !== f) {
      buf[i] = f;
      changed = true;
    }
  };
  let n = 0;
  for (const p of panels) {
    if (n === maxPanels) break;
    const [, , w, h] = p.box;
    const [l, t, r, btm] = p.clip;
    if (w < 1 || h < 1 || r <= l || btm <= t) continue;
    for (let k = 0; k < 4; k++) {
      put(b.rects, n * 4 + k, p.box[k]);
      put(b.clips, n * 4 + k, p.clip[k]);
    }
    put(b.radii, n, p.radius);
    n++;
  }
  if (n !== b.count) {
    b.count = n;
    changed = true;
  }
  return changed;
}

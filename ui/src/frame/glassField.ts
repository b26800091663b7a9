// The in-app backdrop under the glass window style: a dark field with soft coloured blobs, a
// faint grid and a vignette, painted as the body's background layers. The lens shader draws the
// same field, so the two must agree: the gradient stops below sample the shader's blob falloff.

import { instrument } from "$lib/instrument";

export const glass = instrument.glass;

/** The grid's pitch in CSS pixels, here and in the shader. */
export const gridPx = 32;

// exp(-2.2 d²) at d = 0, .3, .6, .9 and 1.2 blob radii, and 0 at the gradient's end (1.5 radii).
const falloff = [1, 0.82, 0.45, 0.17, 0.042, 0];

const whole = "100vw 100vh";

// Additive layers. A web view that does not take plus-lighter for background layers would drop
// the whole blend list; screen adds nearly as much over a field this dark.
function additive(): string {
  return globalThis.CSS?.supports?.("background-blend-mode", "plus-lighter") === false ? "screen" : "plus-lighter";
}
const pct = (v: number) => `${(v * 100).toFixed(1)}%`;

function blobLayer(b: (typeof glass.ambient.blobs)[number]): string {
  const colour = b.colour === "accent" ? "var(--color-accent)" : b.colour;
  // The shader's blob radius is r of the longer side; the gradient runs to 1.5 of it.
  const extent = (b.r * 150).toFixed(1);
  const stops = falloff.map(
    (f, i) => `color-mix(in srgb, ${colour} ${pct(b.alpha * f)}, transparent) ${i * 20}%`,
  );
  return `radial-gradient(circle max(${extent}vw, ${extent}vh) at ${pct(b.x)} ${pct(b.y)}, ${stops.join(", ")})`;
}

interface Layer {
  image: string;
  blend: string;
  size: string;
}

function fieldLayers(add: string): Layer[] {
  const a = glass.ambient;
  const line = `rgb(255 255 255 / ${a.grid_alpha})`;
  return [
    {
      image: `radial-gradient(ellipse at 50% 50%, transparent 35%, rgb(0 0 0 / ${(a.vignette_alpha * 0.8).toFixed(3)}) 100%)`,
      blend: "normal",
      size: whole,
    },
    { image: `linear-gradient(180deg, ${line} 1px, transparent 1px)`, blend: add, size: `100% ${gridPx}px` },
    { image: `linear-gradient(90deg, ${line} 1px, transparent 1px)`, blend: add, size: `${gridPx}px 100%` },
    ...a.blobs.map((b) => ({ image: blobLayer(b), blend: add, size: whole })),
  ];
}

// The field's layers never change while the page lives, and the lens repaints on every scroll:
// the lists are joined once, at the first paint, and only the lens layer goes in front.
let field: Layer | undefined;

function fieldLists(): Layer {
  if (!field) {
    const layers = fieldLayers(additive());
    const list = (key: keyof Layer) => layers.map((l) => l[key]).join(", ");
    field = { image: list("image"), blend: list("blend"), size: list("size") };
  }
  return field;
}

/** Paints the field on the element, with the lens image (an image URL) on top when there is one. */
export function paintField(style: CSSStyleDeclaration, lensImage: string | null): void {
  const f = fieldLists();
  style.backgroundColor = glass.ambient.base;
  style.backgroundImage = lensImage ? `url("${lensImage}"), ${f.image}` : f.image;
  style.backgroundBlendMode = lensImage ? `normal, ${f.blend}` : f.blend;
  style.backgroundSize = lensImage ? `${whole}, ${f.size}` : f.size;
}

export function clearField(style: CSSStyleDeclaration): void {
  style.backgroundColor = "";
  style.backgroundImage = "";
  style.backgroundBlendMode = "";
  style.backgroundSize = "";
}

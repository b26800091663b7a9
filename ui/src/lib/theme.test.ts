import { describe, expect, it } from "vitest";
import { fileURLToPath } from "node:url";
import { build, type Rolldown } from "vite";
import { parseCss, type CssRule } from "../test/css";
import { instrument } from "./instrument";

// The style sheets as the web view receives them: the real build, minified, held in memory.
async function builtAssets() {
  const root = fileURLToPath(new URL("../..", import.meta.url));
  const result = (await build({ root, logLevel: "silent", build: { write: false } })) as Rolldown.RolldownOutput;
  return result.output;
}

const assets = await builtAssets();
const css = assets
  .filter((a): a is Rolldown.OutputAsset => a.type === "asset" && a.fileName.endsWith(".css"))
  .map((a) => String(a.source))
  .join("\n");
const rules = parseCss(css);

const selectors = (r: CssRule) => r.selector.split(",").map((s) => s.trim());
function rule(media: string | null, match: (selector: string) => boolean): CssRule {
  const found = rules.filter((r) => r.media === media && selectors(r).some(match));
  expect(found, `a rule under ${media} for ${match}`).toHaveLength(1);
  return found[0];
}
const is = (s: string) => (sel: string) => sel === s;
const scoped = (cls: string) => (sel: string) => new RegExp(`^\\.${cls}\\.svelte-[a-z0-9]+$`).test(sel);

describe("the built style sheet", () => {
  it("strengthens card borders, drops text and logo glows under more contrast", () => {
    const contrast = "(prefers-contrast:more)";
    const cards = rule(contrast, is(".card"));
    expect(selectors(cards)).toContain(".instrument-card");
    expect(cards.decls["border-color"].replace(/\s/g, "")).toBe(
      "color-mix(insrgb,var(--card-tint,var(--color-accent))85%,transparent)",
    );
    expect(rule(contrast, is(".neon")).decls["text-shadow"]).toBe("none");
    expect(rule(contrast, scoped("mark")).decls.filter).toBe("none");
    expect(rule(contrast, scoped("word")).decls).toMatchObject({
      color: "var(--color-accent)",
      "text-shadow": "none",
    });
  });

  it("ends every transition and animation at once, and once, under reduced motion", () => {
    const motion = rule("(prefers-reduced-motion:reduce)", is("*"));
    expect(selectors(motion)).toEqual(expect.arrayContaining([":before", ":after"]));
    expect(motion.decls).toMatchObject({
      "transition-duration": ".01ms!important",
      "animation-duration": ".01ms!important",
      "animation-iteration-count": "1!important",
    });
  });

  it("embeds the three width-axis subsets of the title face, weights 100 to 900, widths 75% to 125%", () => {
    const faces = rules.filter((r) => r.selector === "@font-face" && r.decls["font-family"]?.includes("Encode Sans Variable"));
    expect(faces).toHaveLength(3);
    for (const f of faces) {
      expect(f.decls).toMatchObject({ "font-weight": "100 900", "font-stretch": "75% 125%" });
      expect(f.decls.src).toMatch(/-wdth-normal-[\w-]+\.woff2/);
    }
    const fonts = assets.filter((a) => a.fileName.endsWith(".woff2")).map((a) => a.fileName);
    expect(fonts.map((f) => f.replace(/^assets\/encode-sans-|-wdth-normal-.*$/g, "")).sort()).toEqual([
      "latin",
      "latin-ext",
      "vietnamese",
    ]);
    expect(rule(null, is(".instrument-title")).decls).toMatchObject({ "font-weight": "300", "font-stretch": "125%" });
  });

  it("repeats the design tokens as --inst-* and --type-* constants", () => {
    const root = rules.find((r) => r.media === null && r.selector === ":root")!.decls;
    const { surface, segment, readout, series, types, ramp, glass } = instrument;
    const expected: Record<string, string | number> = {
      "--inst-backdrop": surface.backdrop,
      "--inst-panel": surface.panel,
      "--inst-lcd": surface.lcd,
      "--inst-grid": surface.grid,
      "--inst-card-border-alpha": surface.card_border_alpha,
      "--inst-card-wash-alpha": surface.card_wash_alpha,
      "--inst-unlit-alpha": segment.unlit_alpha,
      "--inst-ghost-alpha": readout.ghost_alpha,
      "--inst-glass-tint": glass.surface.tint,
      "--inst-glass-tint-alpha": glass.surface.tint_alpha,
      "--inst-glass-page-alpha": glass.surface.page_alpha,
      "--inst-glass-blur": glass.surface.blur,
      "--inst-glass-saturate": glass.surface.saturate,
      "--inst-glass-brightness": glass.surface.brightness,
      "--inst-glass-radius": glass.surface.radius,
      "--inst-glass-rim-alpha": glass.surface.rim_alpha,
      "--inst-glass-rim-top-alpha": glass.surface.rim_top_alpha,
      "--inst-glass-inner-highlight-alpha": glass.surface.inner_highlight_alpha,
      "--inst-glass-specular-alpha": glass.surface.specular_alpha,
      "--inst-glass-shadow-alpha": glass.surface.shadow_alpha,
      "--inst-glass-shadow-blur": glass.surface.shadow_blur,
      "--inst-glass-shadow-y": glass.surface.shadow_y,
      "--inst-glass-ambient-base": glass.ambient.base,
      "--inst-glass-vignette-alpha": glass.ambient.vignette_alpha,
      ...Object.fromEntries(Object.entries(series).map(([k, v]) => [`--inst-${k}`, v])),
      ...Object.fromEntries(ramp.map((s, i) => [`--inst-ramp-${i}`, s.colour])),
      ...Object.fromEntries(Object.entries(types).map(([k, v]) => [`--type-${k}`, v])),
    };
    // The minifier may shorten colours and numbers; compare the values they stand for.
    const canonical = (v: string | number) => {
      const s = String(v).toLowerCase();
      if (/^#[0-9a-f]{3}$/.test(s)) return "#" + [...s.slice(1)].map((c) => c + c).join("");
      return /^[\d.]+$/.test(s) ? String(Number(s)) : s;
    };
    for (const [name, value] of Object.entries(expected)) {
      expect(canonical(root[name] ?? ""), name).toBe(canonical(value));
    }
    expect([root["--glass-surface"], root["--glass-page"], root["--glass-blur"]]).toEqual(["55%", "42%", "20px"]);
  });
});

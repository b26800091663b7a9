// The lens shaders. One triangle covers the viewport; each pixel inside a panel shows the
// ambient field as seen through curved frosted glass: bent outwards near the edge, with a colour
// fringe and a glint on the edges that face the light, its brightness held in a narrow band.

import { glass, gridPx } from "./glassField";
import { maxPanels } from "./glassPanels";

export const vertexSource = `#version 300 es
in vec2 a_pos;
void main() {
  gl_Position = vec4(a_pos, 0.0, 1.0);
}
`;

export const fragmentSource = `#version 300 es
precision highp float;

#define BLOBS ${glass.ambient.blobs.length}
#define MAX_PANELS ${maxPanels}
#define GRID ${gridPx.toFixed(1)}

uniform vec2 u_res;
uniform float u_scale;
uniform int u_count;
uniform vec4 u_rect[MAX_PANELS];
uniform vec4 u_clip[MAX_PANELS];
uniform float u_radius[MAX_PANELS];
uniform float u_edge;
uniform float u_strength;
uniform float u_chroma;
uniform float u_glint;
uniform vec4 u_transfer;
uniform vec3 u_base;
uniform vec4 u_blob[BLOBS];
uniform vec3 u_blobColor[BLOBS];
uniform float u_vignette;
uniform float u_grid;

out vec4 outColor;

// Signed distance to the panel's rounded rectangle, negative inside.
float roundedBox(vec2 p, vec4 rect, float radius) {
  vec2 h = rect.zw * 0.5;
  vec2 q = p - rect.xy - h;
  float r = min(radius, min(h.x, h.y));
  vec2 d = abs(q) - h + r;
  return length(max(d, 0.0)) + min(max(d.x, d.y), 0.0) - r;
}

// The ambient field at p; the grid shows with weight g.
vec3 field(vec2 p, float g) {
  float side = max(u_res.x, u_res.y);
  vec3 c = u_base;
  for (int i = 0; i < BLOBS; i++) {
    vec4 b = u_blob[i];
    vec2 d = (p - b.xy * u_res) / (b.z * side);
    c += u_blobColor[i] * b.w * exp(-2.2 * dot(d, d));
  }
  vec2 m = mod(p, GRID);
  vec2 away = min(m, GRID - m);
  float line = 1.0 - smoothstep(0.0, 1.0, min(away.x, away.y));
  c += vec3(u_grid * g * line);
  vec2 v = p / u_res - 0.5;
  return c * (1.0 - u_vignette * dot(v, v) * 1.6);
}

void main() {
  vec2 p = vec2(gl_FragCoord.x / u_scale, (u_res.y * u_scale - gl_FragCoord.y) / u_scale);

  int hit = -1;
  float sd = 0.0;
  for (int i = 0; i < MAX_PANELS; i++) {
    if (i >= u_count) break;
    vec4 c = u_clip[i];
    if (p.x < c.x || p.y < c.y || p.x > c.z || p.y > c.w) continue;
    float s = roundedBox(p, u_rect[i], u_radius[i]);
    if (s < 0.0) {
      hit = i;
      sd = s;
      break;
    }
  }
  if (hit < 0) {
    outColor = vec4(0.0);
    return;
  }

  vec4 rect = u_rect[hit];
  float radius = u_radius[hit];
  const float e = 0.75;
  vec2 grad = vec2(
    roundedBox(p + vec2(e, 0.0), rect, radius) - roundedBox(p - vec2(e, 0.0), rect, radius),
    roundedBox(p + vec2(0.0, e), rect, radius) - roundedBox(p - vec2(0.0, e), rect, radius));
  vec2 n = normalize(grad + 0.00001);
  float depth = -sd;
  float t = clamp(1.0 - depth / u_edge, 0.0, 1.0);

  vec2 offset = n * u_strength * u_edge * t * t;
  float glint = exp(-depth / 2.5) * (0.35 + 0.65 * max(0.0, dot(n, normalize(vec2(-0.6, -1.0)))));

  vec3 col = vec3(
    field(p + offset * (1.0 + u_chroma), t).r,
    field(p + offset, t).g,
    field(p + offset * (1.0 - u_chroma), t).b);
  float l = dot(col, vec3(0.2126, 0.7152, 0.0722));
  float mapped = u_transfer.x + u_transfer.y * (1.0 - pow(1.0 - clamp(l, 0.0, 1.0), u_transfer.z));
  outColor = vec4(vec3(mapped) + u_transfer.w * (col - l) + glint * u_glint, 1.0);
}
`;

// The dot-matrix face of the Readout: 5 by 7 glyphs and the two paths (lit and ghost dots) that
// draw a text with them.

/** Each glyph: seven rows, top to bottom, each written left to right with 1 for a lit dot. */
const glyphRows: Record<string, string> = {
  " ": "00000 00000 00000 00000 00000 00000 00000",
  "0": "01110 10001 10011 10101 11001 10001 01110",
  "1": "00100 01100 00100 00100 00100 00100 01110",
  "2": "01110 10001 00001 00010 00100 01000 11111",
  "3": "11111 00010 00100 00010 00001 10001 01110",
  "4": "00010 00110 01010 10010 11111 00010 00010",
  "5": "11111 10000 11110 00001 00001 10001 01110",
  "6": "00110 01000 10000 11110 10001 10001 01110",
  "7": "11111 00001 00010 00100 01000 01000 01000",
  "8": "01110 10001 10001 01110 10001 10001 01110",
  "9": "01110 10001 10001 01111 00001 00010 01100",
  A: "01110 10001 10001 10001 11111 10001 10001",
  B: "11110 10001 10001 11110 10001 10001 11110",
  C: "01110 10001 10000 10000 10000 10001 01110",
  D: "11100 10010 10001 10001 10001 10010 11100",
  E: "11111 10000 10000 11110 10000 10000 11111",
  F: "11111 10000 10000 11110 10000 10000 10000",
  G: "01110 10001 10000 10111 10001 10001 01111",
  H: "10001 10001 10001 11111 10001 10001 10001",
  I: "01110 00100 00100 00100 00100 00100 01110",
  J: "00111 00010 00010 00010 00010 10010 01100",
  K: "10001 10010 10100 11000 10100 10010 10001",
  L: "10000 10000 10000 10000 10000 10000 11111",
  M: "10001 11011 10101 10101 10001 10001 10001",
  N: "10001 10001 11001 10101 10011 10001 10001",
  O: "01110 10001 10001 10001 10001 10001 01110",
  P: "11110 10001 10001 11110 10000 10000 10000",
  Q: "01110 10001 10001 10001 10101 10010 01101",
  R: "11110 10001 10001 11110 10100 10010 10001",
  S: "01111 10000 10000 01110 00001 00001 11110",
  T: "11111 00100 00100 00100 00100 00100 00100",
  U: "10001 10001 10001 10001 10001 10001 01110",
  V: "10001 10001 10001 10001 10001 01010 00100",
  W: "10001 10001 10001 10101 10101 10101 01010",
  X: "10001 10001 01010 00100 01010 10001 10001",
  Y: "10001 10001 10001 01010 00100 00100 00100",
  Z: "11111 00001 00010 00100 01000 10000 11111",
  ".": "00000 00000 00000 00000 00000 01100 01100",
  ",": "00000 00000 00000 00000 01100 00100 01000",
  "-": "00000 00000 00000 11111 00000 00000 00000",
  "+": "00000 00100 00100 11111 00100 00100 00000",
  "%": "11000 11001 00010 00100 01000 10011 00011",
  ":": "00000 01100 01100 00000 01100 01100 00000",
  "/": "00000 00001 00010 00100 01000 10000 00000",
  "'": "01100 00100 01000 00000 00000 00000 00000",
  "(": "00010 00100 01000 01000 01000 00100 00010",
  ")": "01000 00100 00010 00010 00010 00100 01000",
  "?": "01110 10001 00001 00010 00100 00000 00100",
};

export const glyphs: ReadonlyMap<string, readonly string[]> = new Map(
  Object.entries(glyphRows).map(([ch, rows]) => [ch, rows.split(" ")]),
);

// Characters drawn with another glyph: the minus sign and the dashes as a hyphen, the ellipsis as
// a full stop, the no-break space as a space.
const standIns: Record<string, string> = {
  "\u2212": "-",
  "\u2013": "-",
  "\u2014": "-",
  "\u2026": ".",
  "\u00a0": " ",
};

/** The rows of the glyph that draws `ch`; "?" for a character the face lacks. */
export function glyphFor(ch: string): readonly string[] {
  const key = standIns[ch] ?? ch.toUpperCase();
  return glyphs.get(key) ?? glyphs.get("?")!;
}

export interface DotText {
  /** Width in dot units: 6 per character less the last gap, 0 when empty. */
  width: number;
  lit: string;
  ghost: string;
}

// A dot is a .75 square inset by .125 in its 1 by 1 cell.
const dot = (x: number, y: number) => `M${x + 0.125} ${y + 0.125}h.75v.75h-.75z`;

/** Lays a text out in dot units; characters are counted by code point. */
export function dotText(text: string): DotText {
  const chars = Array.from(text);
  let lit = "";
  let ghost = "";
  chars.forEach((ch, j) => {
    glyphFor(ch).forEach((row, y) => {
      for (let x = 0; x < 5; x++) {
        if (row[x] === "1") lit += dot(6 * j + x, y);
        else ghost += dot(6 * j + x, y);
      }
    });
  });
  return { width: chars.length === 0 ? 0 : 6 * chars.length - 1, lit, ghost };
}

/** Pixels per dot for a readout of the given size. */
export function dotPitch(size: number): number {
  return Math.max(2, Math.round(size / 7));
}

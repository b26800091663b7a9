// A small reader of style sheet text, enough to find rules and their declarations in the built
// sheet: nested @media blocks, quoted strings and parentheses are respected.

export interface CssRule {
  /** The condition of the enclosing @media block, spaces removed (for a @container, @supports
   * or @layer block its whole prelude); null outside one. */
  media: string | null;
  /** The selector list, or the at-rule's prelude (for example "@font-face"). */
  selector: string;
  decls: Record<string, string>;
}

/** Index of the first of `stops` at nesting depth 0 outside quotes, from `from`; -1 if none. */
function scan(css: string, from: number, stops: string): number {
  let depth = 0;
  let quote: string | null = null;
  for (let i = from; i < css.length; i++) {
    const c = css[i];
    if (quote) {
      if (c === quote) quote = null;
    } else if (c === '"' || c === "'") quote = c;
    else if (c === "(") depth++;
    else if (c === ")") depth--;
    else if (depth === 0 && stops.includes(c)) return i;
  }
  return -1;
}

function declarations(body: string): Record<string, string> {
  const decls: Record<string, string> = {};
  let i = 0;
  while (i < body.length) {
    let end = scan(body, i, ";");
    if (end < 0) end = body.length;
    const d = body.slice(i, end);
    const colon = d.indexOf(":");
    if (colon > 0) {
      decls[d.slice(0, colon).trim().toLowerCase()] = d.slice(colon + 1).trim().replace(/\s*!important$/, "!important");
    }
    i = end + 1;
  }
  return decls;
}

function block(css: string, from: number, media: string | null, out: CssRule[]): number {
  let i = from;
  while (i < css.length) {
    while (/\s/.test(css[i] ?? "")) i++;
    if (i >= css.length) break;
    if (css[i] === "}") return i + 1;
    if (css.startsWith("/*", i)) {
      i = css.indexOf("*/", i + 2) + 2;
      continue;
    }
    const open = scan(css, i, "{;");
    if (open < 0) break;
    const prelude = css.slice(i, open).trim();
    if (css[open] === ";") {
      i = open + 1;
      continue;
    }
    if (prelude.startsWith("@media")) {
      i = block(css, open + 1, prelude.slice(6).replace(/\s+/g, ""), out);
      continue;
    }
    // Other blocks of rules keep their whole prelude as the condition, so that none reads as
    // a media condition.
    if (/^@(container|supports|layer)\b/.test(prelude)) {
      i = block(css, open + 1, prelude.replace(/\s+/g, ""), out);
      continue;
    }
    const close = scan(css, open + 1, "}");
    out.push({ media, selector: prelude.replace(/\s+/g, " "), decls: declarations(css.slice(open + 1, close)) });
    i = close + 1;
  }
  return css.length;
}

export function parseCss(css: string): CssRule[] {
  const rules: CssRule[] = [];
  block(css, 0, null, rules);
  return rules;
}

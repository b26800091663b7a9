// @vitest-environment happy-dom
import { beforeAll, describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

// The colour tokens the root attributes switch, as a page reads them.
beforeAll(() => {
  // A path, not a URL object: the test window's URL class is not the one the file system takes.
  const path = join(dirname(fileURLToPath(import.meta.url)), "theme.css");
  const sheet = readFileSync(path, "utf8").replace(/@import[^;]*;/g, "");
  const style = document.createElement("style");
  style.textContent = sheet;
  document.head.append(style);
});

const tokens = ["bg-primary", "bg-secondary", "bg-card", "text-primary", "accent", "on-accent"];

function tokensFor(attributes: Record<string, string>): string[] {
  const root = document.documentElement;
  for (const name of ["data-bg", "data-accent", "data-window"]) root.removeAttribute(name);
  for (const [name, value] of Object.entries(attributes)) root.setAttribute(name, value);
  const style = getComputedStyle(root);
  return tokens.map((t) => style.getPropertyValue(`--color-${t}`).trim());
}

describe("colour tokens", () => {
  it.each<[string, Record<string, string>, string[]]>([
    ["no attributes: midnight and indigo", {}, ["#0f0f1a", "#1a1a2e", "#252542", "#f1f5f9", "#6366f1", "#fff"]],
    ["midnight and indigo have no rules of their own", { "data-bg": "midnight", "data-accent": "indigo" }, ["#0f0f1a", "#1a1a2e", "#252542", "#f1f5f9", "#6366f1", "#fff"]],
    ["instrument and mint", { "data-bg": "instrument", "data-accent": "mint" }, ["#070b1a", "#0a0f24", "#10162b", "#eef2fb", "#22d3a7", "#04130e"]],
    ["blue keeps the default on-accent", { "data-bg": "ocean", "data-accent": "blue" }, ["#07111a", "#0c1a26", "#132636", "#eef4f8", "#3b82f6", "#fff"]],
    ["purple keeps it too", { "data-accent": "purple" }, ["#0f0f1a", "#1a1a2e", "#252542", "#f1f5f9", "#a855f7", "#fff"]],
    ["rose keeps it too", { "data-bg": "black", "data-accent": "rose" }, ["#050505", "#0f0f10", "#1a1a1c", "#f4f4f5", "#f43f5e", "#fff"]],
    ["glass replaces the surfaces whatever the background; text follows it", { "data-bg": "graphite", "data-accent": "amber", "data-window": "glass" }, ["transparent", "#ffffff0f", "#ffffff17", "#f2f2f3", "#f59e0b", "#04130e"]],
    ["translucent keeps the background's surfaces", { "data-bg": "ocean", "data-window": "translucent" }, ["#07111a", "#0c1a26", "#132636", "#eef4f8", "#6366f1", "#fff"]],
  ])("%s", (_, attributes, expected) => {
    expect(tokensFor(attributes)).toEqual(expected);
  });
});

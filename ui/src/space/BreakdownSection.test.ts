// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/svelte";
import BreakdownSection from "./BreakdownSection.svelte";
import SummaryCard from "./SummaryCard.svelte";
import { answer, folder } from "./spaceFixtures";
import type { SpaceNode, SpaceOverview } from "./spaceTypes";

afterEach(cleanup);

const scan = (roots: string[]): SpaceOverview => ({
  roots,
  generated_at: 1,
  bytes: 9000,
  files: 30,
  types: [
    { type: "media", bytes: 6000, files: 10 },
    { type: "documents", bytes: 3000, files: 20 },
  ],
  volume: { mount: "/", total: 100000, free: 60000, available: 20000 },
});
const root = (path: string): SpaceNode => ({ ...folder(path, 4000, undefined, undefined, ""), name: path, path, root: true });

function byType(overview: SpaceOverview, current: SpaceNode | null) {
  const view = answer("folder", [], current ?? {});
  view.types = [{ type: "media", bytes: 4000 }];
  render(BreakdownSection, { view, overview, current, folders: [], files: [] });
  const card = screen.getByRole("region", { name: "By Type" });
  const media = [...card.querySelectorAll("li")].find((li) => li.textContent!.includes("Media"))!;
  return { value: card.querySelector("header")?.textContent ?? card.textContent!, media: media.textContent! };
}

describe("By Type", () => {
  it.each<[string, string[], SpaceNode | null, string, boolean]>([
    ["the whole scan", ["/a", "/b"], null, "whole scan", true],
    ["the root of a one-root scan", ["/a"], root("/a"), "whole scan", true],
    ["a root of several", ["/a", "/b"], root("/b"), "/b", false],
    ["a folder below a root", ["/a", "/b"], folder("Music", 4000, undefined, undefined, "/b"), "Music", false],
  ])("at %s", (_, roots, current, value, counts) => {
    const shown = byType(scan(roots), current);
    expect(shown.value).toContain(value);
    if (value !== "whole scan") expect(shown.value).not.toContain("whole scan");
    // The bytes are the view's own; file counts only where they are the whole scan's.
    expect(shown.media).toContain("3.91 KB");
    expect(shown.media.includes("10 files")).toBe(counts);
  });
});

describe("SummaryCard", () => {
  it("shows what the user can still write as free", () => {
    render(SummaryCard, { overview: scan(["/a"]) });
    expect(screen.getByRole("group", { name: /^Free: / }).getAttribute("aria-label")).toBe("Free: 19.53 KB");
    // Used space is what the volume no longer has free, the reserve not counted as used.
    expect(screen.getByRole("group", { name: /^Used: / }).getAttribute("aria-label")).toBe("Used: 39.06 KB");
  });
});

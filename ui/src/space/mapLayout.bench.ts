// The largest answer the page can receive: 150 items, 3000 of them nested below.
import { bench, describe } from "vitest";
import { bubbleLayout, treemapLayout } from "./mapLayout";
import { answer, file, folder, group } from "./spaceFixtures";
import type { SpaceNode } from "./spaceTypes";

function largestAnswer() {
  let left = 3000;
  let n = 0;
  const level = (count: number, depth: number): SpaceNode[] =>
    Array.from({ length: count }, () => {
      const bytes = 1000 + ((n++ * 7919) % 100_000) * 1000;
      if (depth < 3 && left > 0) {
        const take = Math.min(12, left);
        left -= take;
        return folder(`d${n}`, bytes * 13, level(take, depth + 1), { count: 30, bytes });
      }
      return file(`f${n}`, bytes);
    });
  return answer("folder", [group("all", level(150, 1), { count: 400, bytes: 5e9 })]);
}

const view = largestAnswer();

describe("layout of 150 items with 3000 nested", () => {
  bench("bubbles", () => {
    bubbleLayout(view);
  });
  bench("treemap", () => {
    treemapLayout(view);
  });
});

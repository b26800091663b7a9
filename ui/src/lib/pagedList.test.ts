import { describe, expect, it, vi } from "vitest";
import { AppendLoader, PageLoader, stallText, type Page } from "./pagedList";
import { deferred } from "../test/deferred";
import { loadRoom, testRoom } from "../test/room";

// A fetch whose answers the test hands out one by one, in any order.
function controlledFetch() {
  const requests: { offset: number; limit: number; answer: ReturnType<typeof deferred<Page<number>>> }[] = [];
  const fetch = (offset: number, limit: number) => {
    const answer = deferred<Page<number>>();
    requests.push({ offset, limit, answer });
    return answer.promise;
  };
  return { fetch, requests };
}

const rowsFrom = (start: number, n: number) => Array.from({ length: n }, (_, i) => start + i);

describe("more loader", () => {
  it("loads from 0, appends on more, and stops once every row is held", async () => {
    const { fetch, requests } = controlledFetch();
    const list = AppendLoader(fetch, 2);
    expect(list.remaining).toBe(0);
    const first = list.reload();
    expect(list.loading).toBe(true);
    await list.more(); // ignored while loading
    requests[0].answer.resolve({ rows: [0, 1], total: 3 });
    await first;
    expect([list.rows, list.total, list.remaining, list.loading]).toEqual([[0, 1], 3, 1, false]);
    const second = list.more();
    requests[1].answer.resolve({ rows: [2], total: 3 });
    await second;
    expect([list.rows, list.remaining]).toEqual([[0, 1, 2], 0]);
    await list.more();
    expect(requests.map((r) => [r.offset, r.limit])).toEqual([[0, 2], [2, 2]]);
  });

  it("lets a reload issued during a more win; the late page is not appended", async () => {
    const { fetch, requests } = controlledFetch();
    const list = AppendLoader(fetch, 2);
    const r0 = list.reload();
    requests[0].answer.resolve({ rows: [0, 1], total: 10 });
    await r0;
    const more = list.more();
    const reload = list.reload();
    requests[2].answer.resolve({ rows: [100, 101], total: 4 });
    await reload;
    requests[1].answer.resolve({ rows: [2, 3], total: 10 });
    await more;
    expect([list.rows, list.total, list.loading]).toEqual([[100, 101], 4, false]);
  });

  it("keeps its rows on failure and shows the failure's text", async () => {
    const { fetch, requests } = controlledFetch();
    const list = AppendLoader(fetch, 2);
    const r0 = list.reload();
    requests[0].answer.resolve({ rows: [0, 1], total: 4 });
    await r0;
    const m1 = list.more();
    requests[1].answer.reject("No scan results are open.");
    await m1;
    expect([list.rows, list.error, list.loading]).toEqual([[0, 1], "No scan results are open.", false]);
    const m2 = list.more();
    expect(list.error).toBeNull();
    requests[2].answer.reject(new Error("broken pipe"));
    await m2;
    expect(list.error).toBe("broken pipe");
  });
});

describe("page loader", () => {
  async function settle(step: Promise<void>, requests: ReturnType<typeof controlledFetch>["requests"], total: number, size: number) {
    const r = requests[requests.length - 1];
    r.answer.resolve({ rows: rowsFrom(r.offset, Math.max(0, Math.min(size, total - r.offset))), total });
    await step;
  }

  it("pages forward and back within the bounds, numbering the rows shown", async () => {
    const { fetch, requests } = controlledFetch();
    const list = PageLoader(fetch, 10);
    expect([list.pages, list.first, list.last]).toEqual([1, 0, 0]);
    await settle(list.reload(), requests, 25, 10);
    expect([list.page, list.pages, list.first, list.last]).toEqual([0, 3, 1, 10]);
    await list.prev();
    await settle(list.next(), requests, 25, 10);
    await settle(list.next(), requests, 25, 10);
    expect([list.page, list.first, list.last, list.rows]).toEqual([2, 21, 25, rowsFrom(20, 5)]);
    await list.next();
    expect(requests.map((r) => r.offset)).toEqual([0, 10, 20]);
    await settle(list.prev(), requests, 25, 10);
    expect(list.page).toBe(1);
  });

  it("refreshes onto the last page in one step when the list shrank", async () => {
    const { fetch, requests } = controlledFetch();
    const list = PageLoader(fetch, 10);
    await settle(list.reload(), requests, 45, 10);
    for (let i = 0; i < 4; i++) await settle(list.next(), requests, 45, 10);
    expect(list.page).toBe(4);
    // Rows were deleted meanwhile: page 4 answers the new total, so the last page is asked next.
    const refreshed = list.refresh();
    requests[requests.length - 1].answer.resolve({ rows: [], total: 12 });
    await vi.waitFor(() => expect(requests.map((r) => r.offset).at(-1)).toBe(10), { timeout: loadRoom });
    await settle(refreshed, requests, 12, 10);
    expect([list.page, list.pages, list.first, list.last, list.rows]).toEqual([1, 2, 11, 12, rowsFrom(10, 2)]);
    expect(list.loading).toBe(false);
  }, testRoom);

  it("applies only the latest request's answer or failure", async () => {
    const { fetch, requests } = controlledFetch();
    const list = PageLoader(fetch, 10);
    await settle(list.reload(), requests, 30, 10);
    const toPage1 = list.next();
    const again = list.reload();
    requests[2].answer.resolve({ rows: [7], total: 1 });
    await again;
    requests[1].answer.reject("late failure");
    await toPage1;
    expect([list.page, list.rows, list.total, list.error, list.loading]).toEqual([0, [7], 1, null, false]);
    const failing = list.reload();
    requests[3].answer.reject("Query failed");
    await failing;
    expect([list.error, list.rows]).toEqual(["Query failed", [7]]);
  });
});

describe("stallText", () => {
  const path = "/mnt/net/share";
  it.each<[object | null, string | null]>([
    [null, null],
    [{ phase: 1, stalled_ms: 9000, current_path: null }, null],
    [{ phase: 1, stalled_ms: 9000, current_path: "" }, null],
    [{ phase: 1, stalled_ms: 4999, current_path: path }, null],
    [{ phase: 1, current_path: path }, null],
    [
      { phase: 1, stalled_ms: 5400, current_path: path },
      `Waiting 5 s to open ${path}. If the system asks for permission to read it, answer the dialog, or click Cancel to stop the scan.`,
    ],
    [{ phase: 4, stalled_ms: 5500, current_path: path }, `Still reading ${path} (6 s)`],
    [{ phase: 3, stalled_ms: 5000, current_path: path }, `Still reading ${path} (5 s)`],
  ])("%j gives %j", (progress, text) => {
    expect(stallText(progress)).toBe(text);
  });
});

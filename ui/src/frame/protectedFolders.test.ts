import { describe, expect, it, vi } from "vitest";
import { deferred, settle } from "../test/deferred";
import { protectedFolderSync } from "./protectedFolders";

// A native side whose answers the test releases one by one.
function nativeSide() {
  const calls: { paths: string[]; answer: ReturnType<typeof deferred<unknown>> }[] = [];
  const send = vi.fn((paths: string[]) => {
    const answer = deferred<unknown>();
    calls.push({ paths, answer });
    return answer.promise;
  });
  const failures: unknown[] = [];
  const sync = protectedFolderSync(send, (e) => failures.push(e));
  return {
    sync,
    failures,
    sent: () => calls.map((c) => c.paths),
    async accept(i: number) {
      calls[i].answer.resolve(null);
      await settle();
    },
    async refuse(i: number, e: unknown) {
      calls[i].answer.reject(e);
      await settle();
    },
  };
}

describe("protected folder sync", () => {
  it("sends one call at a time and merges what changed meanwhile into the next", async () => {
    const n = nativeSide();
    n.sync.offer(["/a"]);
    n.sync.offer(["/a", "/b"]);
    n.sync.offer(["/a", "/b", "/c"]);
    expect(n.sent()).toEqual([["/a"]]);
    await n.accept(0);
    expect(n.sent()).toEqual([["/a"], ["/a", "/b", "/c"]]);
    await n.accept(1);
    expect(n.sent()).toHaveLength(2);
  });

  it("does not send again a list the native side accepted, but does send one it holds no longer", async () => {
    const n = nativeSide();
    n.sync.offer([]);
    await n.accept(0);
    n.sync.offer([]);
    expect(n.sent()).toEqual([[]]);
    n.sync.offer(["/a"]);
    n.sync.offer([]); // back to the accepted list while /a is in flight
    await n.accept(1);
    expect(n.sent()).toEqual([[], ["/a"], []]);
    await n.accept(2);
    n.sync.offer([]);
    expect(n.sent()).toHaveLength(3);
  });

  it("drops a pending list equal to the one just accepted", async () => {
    const n = nativeSide();
    n.sync.offer(["/a"]);
    n.sync.offer(["/b"]);
    n.sync.offer(["/a"]);
    await n.accept(0);
    expect(n.sent()).toEqual([["/a"]]);
  });

  it("reports a failure and sends the list again at the next write, even unchanged", async () => {
    const n = nativeSide();
    n.sync.offer(["/a"]);
    await n.accept(0);
    n.sync.offer(["/a", "/b"]);
    await n.refuse(1, "store busy");
    expect(n.failures).toEqual(["store busy"]);
    n.sync.offer(["/a", "/b"]);
    expect(n.sent()).toEqual([["/a"], ["/a", "/b"], ["/a", "/b"]]);
    await n.accept(2);
    n.sync.offer(["/a", "/b"]);
    expect(n.sent()).toHaveLength(3);
  });

  it("after a failure sends the list that waited, even if it equals the last one accepted", async () => {
    const n = nativeSide();
    n.sync.offer(["/a"]);
    await n.accept(0);
    n.sync.offer(["/b"]);
    n.sync.offer(["/a"]);
    await n.refuse(1, new Error("lost"));
    expect(n.sent()).toEqual([["/a"], ["/b"], ["/a"]]);
  });

  it("sends a copy, so a later change to the caller's list cannot alter what is in flight", () => {
    const n = nativeSide();
    const list = ["/a"];
    n.sync.offer(list);
    list.push("/b");
    expect(n.sent()).toEqual([["/a"]]);
  });

  it("answers a caller with the outcome of the send carrying its list, and leaves the report to it", async () => {
    const n = nativeSide();
    const outcomes: string[] = [];
    const track = (p: Promise<void>, name: string) =>
      p.then(() => outcomes.push(`${name} ok`), (e) => outcomes.push(`${name} ${e}`));
    n.sync.offer(["/a"]); // the frame's offer goes first, as a settings write makes it
    track(n.sync.apply(["/a"]), "in flight");
    track(n.sync.apply(["/a", "/b"]), "queued");
    n.sync.offer(["/a", "/b", "/c"]); // replaces the queued list before it goes
    await n.accept(0);
    expect(outcomes).toEqual(["in flight ok"]);
    await n.refuse(1, "refused");
    expect(n.sent()).toEqual([["/a"], ["/a", "/b", "/c"]]);
    expect(outcomes).toEqual(["in flight ok", "queued refused"]);
    expect(n.failures).toEqual([]);
    n.sync.offer(["/x"]);
    await n.refuse(2, "lost");
    expect(n.failures).toEqual(["lost"]);
  });

  it("answers at once for the list the native side holds", async () => {
    const n = nativeSide();
    n.sync.offer(["/a"]);
    await n.accept(0);
    await n.sync.apply(["/a"]);
    expect(n.sent()).toHaveLength(1);
  });
});

import { describe, expect, it } from "vitest";
import { layOver, noDifference, refusedOver, resolve, withChange } from "./unsavedSettings";

const change = (c: object) => ({ set: {}, add: {}, remove: {}, ...c });

// A difference as a refusal leaves it: `refused` made over the file's record `over`.
const refused = (over: Record<string, unknown>, ...changes: object[]) =>
  refusedOver(changes.map(change).reduce(withChange, noDifference()), over);

describe("a refused change over the file as it is now", () => {
  const over = { minSize: 0, protectedFolders: ["/a", "/b"], neverScan: [] as unknown[] };
  it.each<[string, object[], Record<string, unknown>, object | null, string[]]>([
    ["a key nobody changed since is sent", [{ set: { minSize: 5 } }], over, { set: { minSize: 5 } }, []],
    ["a key changed since gives way", [{ set: { minSize: 5 } }], { ...over, minSize: 9 }, null, ["minSize"]],
    ["a key set since to the same value needs nothing", [{ set: { minSize: 5 } }], { ...over, minSize: 5 }, null, []],
    [
      "entries the file already agrees with need nothing",
      [{ add: { protectedFolders: ["/c"] }, remove: { protectedFolders: ["/a"] } }],
      { ...over, protectedFolders: ["/b", "/c"] },
      null,
      [],
    ],
    [
      "the last of two changes of an entry counts",
      [{ remove: { protectedFolders: ["/a"] } }, { add: { protectedFolders: ["/a"] } }],
      over,
      null,
      [],
    ],
    [
      "a protected list set whole keeps every folder either side holds",
      [{ set: { protectedFolders: ["/b", "/c"] } }],
      { ...over, protectedFolders: ["/a", "/b", "/d"] },
      { add: { protectedFolders: ["/c"] } },
      ["protectedFolders"],
    ],
  ])("%s", (_, changes, file, sent, gaveWay) => {
    const r = resolve(refused(over, ...changes), file);
    expect([r.change, r.gaveWay]).toEqual([sent && change(sent), gaveWay]);
    // What the page shows is what the file holds once the change is taken.
    expect(layOver(file, r.kept)).toEqual(layOver(file, withChange(noDifference(), r.change ?? change({}))));
  });
});

import { describe, expect, it } from "vitest";
import { rescanUrl, suggestionRows } from "./resultsRules";

describe("rescanUrl", () => {
  it.each([
    ["each root percent-encoded", ["/home/u/a b", "/x/caf\uFFFD&y"], "/duplicates?path=%2Fhome%2Fu%2Fa%20b&path=%2Fx%2Fcaf%EF%BF%BD%26y"],
    ["no roots", [], "/duplicates"],
    ["roots missing", undefined, "/duplicates"],
    ["roots not a list", "/home/u", "/duplicates"],
  ])("%s", (_, roots, url) => {
    expect(rescanUrl(roots)).toBe(url);
  });
});

describe("suggestionRows", () => {
  it("lists the known kinds with something in them, against the largest kind", () => {
    const { total, rows } = suggestionRows({
      kinds: [
        { key: "caches", count: 1, bytes: 1000 },
        { key: "build_output", count: 3, bytes: 4000 },
        { key: "partial_downloads", count: 0, bytes: 0 },
        { key: "old_mail", count: 9, bytes: 1e9 },
        "not a kind",
      ],
    });
    expect(total).toBe(5000);
    expect(rows.map((r) => [r.label, r.share])).toEqual([
      ["Build output", 1],
      ["Caches", 0.25],
    ]);
  });

  it.each([null, [], "kinds", { kinds: "none" }])("gives nothing for %j", (answer) => {
    expect(suggestionRows(answer)).toEqual({ total: 0, rows: [] });
  });
});

import { describe, expect, it } from "vitest";
import { defaultSettings, parseSettings } from "./settingsStores";

// A value its setter could write for every key, none of them the default, the ends of the two
// sliders included: a damaged member must take its default and leave every other one as is.
const sound = {
  minSize: 1048576,
  includeHidden: false,
  threadCount: 8,
  useTrash: false,
  analyzeDirs: true,
  settingsVersion: 2,
  ignoreBuildOutput: false,
  folderMinBytes: 0,
  skipCredentials: false,
  windowStyle: "solid",
  background: "ocean",
  accent: "rose",
  glassOpacity: 20,
  glassBlur: 60,
  glassBackdrop: "desktop",
  glassLens: false,
  neverScan: [{ kind: "name", value: "node_modules" }],
  protectedFolders: ["/home/u/F/b"],
  keepPrefer: ["/home/u/Photos"],
  keepAvoid: ["/tmp"],
  keepFallback: "newest",
  keepByType: [{ ext: ".jpg", prefer_under: ["/home/u/Photos"], avoid_under: [], fallback: "newest" }],
  checkUpdatesAtLaunch: false,
};

// The stored record with one member's JSON text replaced, so that texts JSON.stringify cannot
// make (1e400 reads as Infinity) are stored too.
function storedWith(key: string, json: string): string {
  return JSON.stringify({ ...sound, [key]: "@" }).replace(`"${key}":"@"`, `"${key}":${json}`);
}

describe("parseSettings", () => {
  it("keeps every value a setter could write", () => {
    expect(parseSettings(JSON.stringify(sound))).toEqual(sound);
  });

  it.each<[string, string]>([
    // Each of these, passed on as a scan's or a delete's argument, refused every scan or delete.
    ["skipCredentials", '"yes"'],
    ["includeHidden", "1"],
    ["ignoreBuildOutput", "null"],
    ["useTrash", '"no"'],
    ["analyzeDirs", '"true"'],
    ["minSize", '"1"'],
    ["minSize", "7"],
    ["minSize", "-1024"],
    ["minSize", "1e400"],
    ["threadCount", "3"],
    ["threadCount", '"8"'],
    ["threadCount", "8.5"],
    ["folderMinBytes", "1048577"],
    ["folderMinBytes", "null"],
    ["glassOpacity", "19"],
    ["glassOpacity", "96"],
    ["glassOpacity", "50.5"],
    ["glassOpacity", '"60"'],
    ["glassBlur", "-1"],
    ["glassBlur", "61"],
    ["glassBlur", "true"],
    ["windowStyle", "3"],
    ["windowStyle", '"frosted"'],
    ["background", '"sunset"'],
    ["background", "{}"],
    ["accent", "null"],
    ["accent", '"Mint"'],
    ["keepAvoid", '"/tmp"'],
    ["keepAvoid", '{"0":"/tmp"}'],
  ])("gives %s stored as %s its default and keeps the others", (key, json) => {
    const expected = { ...sound, [key]: defaultSettings()[key] };
    expect(parseSettings(storedWith(key, json))).toEqual(expected);
  });

  it("drops a keep-by-type rule whose extension holds a NUL or '/', and keeps the others in order", () => {
    const rule = (ext: string) => ({ ext, prefer_under: [], avoid_under: ["/tmp"], fallback: "oldest" });
    const stored = [rule(".jpg"), rule("x\0"), rule(".tar.gz"), rule("a/b"), rule("/"), rule("png")];
    const s = parseSettings(JSON.stringify({ ...sound, keepByType: stored }));
    expect(s.keepByType).toEqual([rule(".jpg"), rule(".tar.gz"), rule("png")]);
    expect({ ...s, keepByType: sound.keepByType }).toEqual(sound);
  });
});

import { expect, it, vi } from "vitest";
import { installFakeChannel } from "../test/fakeChannel";

it("reads the shared settings before a scan, so rules another window added go with it", async () => {
  const channel = installFakeChannel({
    settings_load: () => ({ record: { neverScan: [{ kind: "folder", value: "/srv/big" }] } }),
    start_scan: () => ({ status: "cancelled" }),
  });
  vi.resetModules();
  const { settingsStore } = await import("$lib/settingsStores");
  const { duplicateScan } = await import("./scanStores");
  const { scanOptions } = await import("./scanChoices");
  const form = { minSize: 0, threads: 0, includeHidden: true, analyzeDirs: false, ignoreBuildOutput: true, skipCredentials: true };
  await duplicateScan.start(() => scanOptions(["/a"], form, settingsStore().neverScanOptions));
  expect(channel.commands()).toEqual(["settings_load", "start_scan"]);
  expect(channel.sent("start_scan")[0].options).toMatchObject({ paths: ["/a"], excludes: [], exclude_paths: ["/srv/big"] });
});

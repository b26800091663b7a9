// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/svelte";
import { settingsStore, storageKey } from "$lib/settingsStores";
import { installFakeChannel, type NativeTable } from "../test/fakeChannel";
import KeepRulesPanel from "./KeepRulesPanel.svelte";

const settings = settingsStore();
let native: NativeTable;
let channel: ReturnType<typeof installFakeChannel>;
const flush = () => vi.advanceTimersByTimeAsync(0);
const stored = () => JSON.parse(localStorage.getItem(storageKey)!);

beforeEach(() => {
  vi.useFakeTimers();
  settings.reset();
  native = { "dialog.open": () => null };
  channel = installFakeChannel(native);
  return () => vi.useRealTimers();
});

async function openRules(props: Record<string, unknown> = {}) {
  const view = render(KeepRulesPanel, { home: "/home/u", ...props });
  await fireEvent.click(screen.getByRole("button", { name: "Change Rules…" }));
  return view;
}

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole("button", { name }));
const dialog = () => screen.queryByRole("dialog", { name: "Keep Rules" });
const extField = () => screen.getByRole("textbox", { name: "File extension" }) as HTMLInputElement;

async function addTypeRule(typed: string, folder: string | null) {
  native["dialog.open"] = () => folder;
  await fireEvent.input(extField(), { target: { value: typed } });
  await fireEvent.submit(extField().form!);
  await flush();
}

describe("keep-rules panel", () => {
  it("summarises the rules, counts the pins and lists the delete-only folders", async () => {
    settings.setKeepAvoid(["/home/u/Downloads"]);
    const onclearpins = vi.fn();
    const ondeleteonlychange = vi.fn();
    render(KeepRulesPanel, {
      home: "/home/u",
      pins: 2,
      onclearpins,
      deleteOnly: ["/home/u/a", "/srv/b"],
      ondeleteonlychange,
    });
    expect(screen.getByText("the oldest copy outside caches, Downloads, tmp")).toBeTruthy();
    expect(screen.getByText(/2 chosen by hand ·/)).toBeTruthy();
    await click("Clear");
    expect(onclearpins).toHaveBeenCalledOnce();
    expect(screen.getByText("and only where a copy exists elsewhere.")).toBeTruthy();
    await fireEvent.click(screen.getByTitle("Stop limiting deletion to /srv/b"));
    expect(ondeleteonlychange).toHaveBeenCalledWith(["/home/u/a"]);
    expect(screen.getByTitle("Stop limiting deletion to /home/u/a").textContent!.trim()).toBe("~/a");
  });

  it("shows neither the pins nor the delete-only box without them", () => {
    render(KeepRulesPanel, { home: "/home/u" });
    expect(screen.queryByText(/chosen by hand/)).toBeNull();
    expect(screen.queryByText("ONLY DELETING IN")).toBeNull();
  });
});

describe("keep-rules dialog", () => {
  it.each<[string, (d: HTMLElement) => Promise<unknown>]>([
    ["Escape", () => fireEvent.keyDown(window, { key: "Escape" })],
    ["the close button", () => click("Close")],
    ["Done", () => click("Done")],
    ["the backdrop", (d) => fireEvent.click(d.parentElement!)],
  ])("closes by %s", async (_, close) => {
    await openRules();
    await close(dialog()!);
    expect(dialog()).toBeNull();
  });

  it("adds keep-in folders through the folder dialog once each, moves them up and removes them", async () => {
    await openRules();
    native["dialog.open"] = () => "/home/u/Photos";
    const addPrefer = () => fireEvent.click(screen.getAllByRole("button", { name: "Add Folder…" })[0]);
    await addPrefer();
    await flush();
    expect(channel.sent("dialog.open")[0]).toEqual({
      options: { directory: true, multiple: false, title: "Keep Copies in This Folder" },
    });
    await addPrefer();
    await flush();
    expect(stored().keepPrefer).toEqual(["/home/u/Photos"]);
    native["dialog.open"] = () => "/srv/archive";
    await addPrefer();
    await flush();
    expect(screen.getByText("Keeping the copy in ~/Photos, then /srv/archive; else the oldest copy outside caches and tmp.")).toBeTruthy();

    const moveUp = screen.getAllByRole("button", { name: "Move up" }) as HTMLButtonElement[];
    expect(moveUp.map((b) => b.disabled)).toEqual([true, false]);
    await fireEvent.click(moveUp[1]);
    expect(stored().keepPrefer).toEqual(["/srv/archive", "/home/u/Photos"]);
    await click("Remove /srv/archive");
    expect(stored().keepPrefer).toEqual(["/home/u/Photos"]);
  });

  it("starts an avoid list from null, and resets it to the defaults with and without a home folder", async () => {
    const view = await openRules();
    native["dialog.open"] = () => "/media/stick";
    await fireEvent.click(screen.getAllByRole("button", { name: "Add Folder…" })[1]);
    await flush();
    expect(channel.sent("dialog.open")[0]).toEqual({
      options: { directory: true, multiple: false, title: "Avoid Keeping Copies in This Folder" },
    });
    expect(stored().keepAvoid).toEqual(["/media/stick"]);
    await click("Reset to Defaults");
    expect(stored().keepAvoid).toEqual(["/home/u/Downloads", "/home/u/Desktop", "/tmp"]);
    await click("Remove /tmp");
    expect(stored().keepAvoid).toEqual(["/home/u/Downloads", "/home/u/Desktop"]);
    view.unmount();

    await openRules({ home: null });
    await click("Reset to Defaults");
    expect(stored().keepAvoid).toEqual(["/tmp"]);
  });

  it("writes the fallback at once", async () => {
    await openRules();
    await fireEvent.click(screen.getByRole("radio", { name: "The copy with the shortest path" }));
    expect(stored().keepFallback).toBe("shortest_path");
    expect(screen.getByText("Keeping the copy with the shortest path outside caches and tmp.")).toBeTruthy();
  });

  it("adds a type rule for the typed extension, replaces one of the same extension at the end, and empties the field", async () => {
    settings.setKeepFallback("newest");
    await openRules();
    const submit = () => screen.getByRole("button", { name: "Choose Folder…" }) as HTMLButtonElement;
    expect(submit().disabled).toBe(true);
    await fireEvent.input(extField(), { target: { value: "  " } });
    expect(submit().disabled).toBe(true);

    await addTypeRule(" JPG ", "/home/u/Photos");
    expect(channel.sent("dialog.open").at(-1)).toEqual({
      options: { directory: true, multiple: false, title: "Keep .jpg Files in This Folder" },
    });
    await addTypeRule(".", "/srv/dots");
    await addTypeRule(".jpg", "/srv/pictures");
    expect(stored().keepByType).toEqual([
      { ext: ".", prefer_under: ["/srv/dots"], avoid_under: [], fallback: "newest" },
      { ext: ".jpg", prefer_under: ["/srv/pictures"], avoid_under: [], fallback: "newest" },
    ]);
    expect(extField().value).toBe("");
    expect(screen.getByText("keep in /srv/pictures")).toBeTruthy();
  });

  it("changes nothing when the folder dialog is cancelled or cannot open", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await openRules();
    const before = localStorage.getItem(storageKey);
    await addTypeRule("png", null);
    expect(extField().value).toBe("png");
    native["dialog.open"] = () => Promise.reject("Command dialog.open not allowed by ACL");
    for (const b of screen.getAllByRole("button", { name: "Add Folder…" })) await fireEvent.click(b);
    await flush();
    expect(localStorage.getItem(storageKey)).toBe(before);
  });

  it("lists type rules with an empty extension or no folders, and removes them", async () => {
    settings.setKeepByType([
      { ext: "", prefer_under: [], avoid_under: [], fallback: "oldest" },
      { ext: ".raw", prefer_under: ["/home/u/A", "/srv/B"], avoid_under: [], fallback: "oldest" },
    ]);
    await openRules();
    expect(screen.getByText("(no extension)")).toBeTruthy();
    expect(screen.getByText("keep in any folder")).toBeTruthy();
    expect(screen.getByTitle("/home/u/A, /srv/B").textContent!.trim()).toBe("keep in ~/A, /srv/B");
    await click("Remove the rule for (no extension)");
    expect(stored().keepByType.map((r: { ext: string }) => r.ext)).toEqual([".raw"]);
  });
});

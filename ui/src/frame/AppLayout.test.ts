// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/svelte";
import { flushSync } from "svelte";
import { updateStore } from "$lib/appStatus";
import { settingsStore, toastStore, workspaceStore } from "$lib/settingsStores";
import { deferred, settle } from "../test/deferred";
import { installFakeChannel, type NativeTable } from "../test/fakeChannel";
import { installFakeMedia } from "../test/fakeMedia";
import AppLayout from "./AppLayout.svelte";
import { moreContrastQuery, reducedTransparencyQuery } from "./appearance";

const settings = settingsStore();
const toasts = toastStore();
const root = document.documentElement;

// What the native side answers; a test replaces members before mounting.
let native: NativeTable;
let channel: ReturnType<typeof installFakeChannel>;
let media: ReturnType<typeof installFakeMedia>;

beforeEach(() => {
  settings.reset();
  toasts.clear();
  workspaceStore().setWorkspace(false);
  native = { desktop_blur_status: () => ({ active: false, detail: "No blur here." }) };
  channel = installFakeChannel(native);
  media = installFakeMedia();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
});

async function mount() {
  const view = render(AppLayout);
  await settle();
  flushSync();
  return view;
}

const attrs = () =>
  ["data-window", "data-glass-backdrop", "data-bg", "data-accent"].map((a) => root.getAttribute(a));
const props = () => ["--glass-surface", "--glass-page", "--glass-blur"].map((p) => root.style.getPropertyValue(p));

describe("appearance on the root element", () => {
  it("follows the settings, live", async () => {
    await mount();
    expect(attrs()).toEqual(["glass", "ambient", "instrument", "mint"]);
    expect(props()).toEqual(["55%", "42%", "20px"]);
    settings.setTheme({ background: "ocean", accent: "rose" });
    settings.setGlassOpacity(20);
    settings.setGlassBlur(7);
    settings.setWindowStyle("translucent");
    flushSync();
    expect(attrs()).toEqual(["translucent", "ambient", "ocean", "rose"]);
    expect(props()).toEqual(["20%", "10%", "7px"]);
  });

  it.each([reducedTransparencyQuery, moreContrastQuery])("turns solid while the system asks for %s, and back", async (query) => {
    await mount();
    media.set(query, true);
    flushSync();
    expect(root.getAttribute("data-window")).toBe("solid");
    media.set(query, false);
    flushSync();
    expect(root.getAttribute("data-window")).toBe("glass");
    cleanup();
    expect(media.listenerCount()).toBe(0);
  });

  it("starts solid when the system already asks for it at mount", async () => {
    media.set(moreContrastQuery, true);
    await mount();
    expect(root.getAttribute("data-window")).toBe("solid");
  });

  it("resolves the auto backdrop from the blur status: ambient until known, then as the desktop says", async () => {
    const first = deferred<unknown>();
    let status: unknown = first.promise;
    native.desktop_blur_status = () => status;
    settings.setGlassBackdrop("auto");
    await mount();
    expect(root.getAttribute("data-glass-backdrop")).toBe("ambient");
    first.resolve({ active: true, detail: "Blurred by the compositor." });
    await settle();
    flushSync();
    expect(root.getAttribute("data-glass-backdrop")).toBe("desktop");
    status = { active: false, detail: "Blur switched off." };
    channel.emit("desktop-blur-changed");
    await settle();
    flushSync();
    expect(root.getAttribute("data-glass-backdrop")).toBe("ambient");
  });

  it("reads the blur status, starts the watch, and ends the subscription when it goes away", async () => {
    await mount();
    const blur = channel.commands().filter((c) => c !== "set_protected_locations");
    expect(blur).toEqual(["desktop_blur_status", "event.listen", "watch_desktop_blur"]);
    cleanup();
    await settle();
    expect(channel.commands()).toContain("event.unlisten");
  });

  it("says so when the blur event cannot be subscribed to, and asks for no watch", async () => {
    native["event.listen"] = () => {
      throw "Command event.listen not allowed by ACL";
    };
    await mount();
    expect(console.error).toHaveBeenCalledWith("Could not subscribe to desktop blur changes", "Command event.listen not allowed by ACL");
    expect(channel.commands()).not.toContain("watch_desktop_blur");
  });
});

describe("the update check at launch", () => {
  async function mountWithClock() {
    vi.useFakeTimers();
    const check = vi.spyOn(updateStore, "check").mockResolvedValue();
    render(AppLayout);
    await vi.advanceTimersByTimeAsync(0);
    return check;
  }

  it("asks for a quiet check 4000 ms after mount", async () => {
    const check = await mountWithClock();
    await vi.advanceTimersByTimeAsync(3999);
    expect(check).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(check).toHaveBeenCalledExactlyOnceWith({ quiet: true });
  });

  it("is cancelled by switching the setting off before it fires, or by the frame going away", async () => {
    let check = await mountWithClock();
    settings.setCheckUpdatesAtLaunch(false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(check).not.toHaveBeenCalled();
    cleanup();
    check = await mountWithClock();
    cleanup();
    await vi.advanceTimersByTimeAsync(5000);
    expect(check).not.toHaveBeenCalled();
  });

  it("is scheduled 4000 ms after the setting is switched on, once per switch", async () => {
    settings.setCheckUpdatesAtLaunch(false);
    const check = await mountWithClock();
    await vi.advanceTimersByTimeAsync(1000);
    settings.setCheckUpdatesAtLaunch(true);
    settings.setMinSize(4096);
    await vi.advanceTimersByTimeAsync(3999);
    expect(check).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(check).toHaveBeenCalledExactlyOnceWith({ quiet: true });
    settings.setCheckUpdatesAtLaunch(false);
    settings.setCheckUpdatesAtLaunch(true);
    await vi.advanceTimersByTimeAsync(2000);
    settings.setCheckUpdatesAtLaunch(false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(check).toHaveBeenCalledTimes(1);
  });
});

describe("protected folders", () => {
  it("are sent at start and after a write that changed them, not after other writes", async () => {
    settings.setProtectedFolders(["/home/u/photos"]);
    await mount();
    expect(channel.sent("set_protected_locations")).toEqual([{ paths: ["/home/u/photos"] }]);
    settings.setMinSize(4096);
    await settle();
    settings.setProtectedFolders(["/home/u/photos", "/srv/music"]);
    await settle();
    expect(channel.sent("set_protected_locations")).toEqual([
      { paths: ["/home/u/photos"] },
      { paths: ["/home/u/photos", "/srv/music"] },
    ]);
  });

  it("that fail to apply are told to the user, and sent again at the next write", async () => {
    let fail = true;
    native.set_protected_locations = () => {
      if (fail) throw "the results store is busy";
      return null;
    };
    settings.setProtectedFolders(["/data"]);
    await mount();
    expect(console.error).toHaveBeenCalledWith("Could not apply protected folders", "the results store is busy");
    expect(toasts.toasts).toEqual([
      { id: expect.any(Number), type: "error", message: "Could not apply protected folders: the results store is busy" },
    ]);
    expect(screen.getByText("Could not apply protected folders: the results store is busy")).toBeTruthy();
    fail = false;
    settings.setUseTrash(false);
    await settle();
    expect(channel.sent("set_protected_locations")).toEqual([{ paths: ["/data"] }, { paths: ["/data"] }]);
  });
});

describe("the frame's regions", () => {
  it("count the protected folders in the footer, singular for one", async () => {
    await mount();
    const footer = () => document.getElementById("app-footer")!.textContent!.replace(/\s+/g, " ");
    expect(footer()).toContain("0 protected folders");
    expect(footer()).toContain("Credentials skipped");
    expect(footer()).toContain("morvast v1.0.4");
    settings.setProtectedFolders(["/a"]);
    settings.setSkipCredentials(false);
    flushSync();
    expect(footer()).toContain("1 protected folder ");
    expect(footer()).toContain("Credentials scanned");
  });

  it("give the whole window to a page under the workspace layout, without footer", async () => {
    await mount();
    workspaceStore().setWorkspace(true);
    flushSync();
    expect(document.getElementById("app-footer")).toBeNull();
    expect(document.getElementById("main")!.classList.contains("workspace")).toBe(true);
  });

  it("stack toasts newest last, each dismissable", async () => {
    await mount();
    expect(document.getElementById("toasts")).toBeNull();
    toasts.add("info", "Scan finished", 0);
    toasts.add("warning", "3 folders skipped", 0);
    flushSync();
    const stack = document.getElementById("toasts")!;
    expect([...stack.children].map((t) => [t.getAttribute("data-type"), t.textContent!.trim()])).toEqual([
      ["info", "Scan finished"],
      ["warning", "3 folders skipped"],
    ]);
    await fireEvent.click(screen.getAllByRole("button", { name: "Dismiss" })[0]);
    expect(toasts.toasts.map((t) => t.message)).toEqual(["3 folders skipped"]);
  });

  it("open the drawer from the menu button; Escape closes it", async () => {
    await mount();
    const drawer = document.getElementById("drawer")!;
    expect(drawer.classList.contains("open")).toBe(false);
    await fireEvent.click(screen.getByRole("button", { name: "Open menu" }));
    expect(drawer.classList.contains("open")).toBe(true);
    await fireEvent.keyDown(window, { key: "Escape" });
    expect(drawer.classList.contains("open")).toBe(false);
  });
});

describe("the frame-time meter", () => {
  function scrollableMain() {
    const main = document.getElementById("main")!;
    Object.defineProperty(main, "scrollHeight", { value: 20600 });
    Object.defineProperty(main, "clientHeight", { value: 600 });
    main.style.overflowY = "auto"; // the component's own style sheet is not loaded here
    return main;
  }

  // Animation frames 500 ms apart, delivered when the test asks.
  function frames() {
    const queue: ((t: number) => void)[] = [];
    let t = 0;
    vi.stubGlobal("requestAnimationFrame", (cb: (t: number) => void) => queue.push(cb));
    return async (n: number) => {
      for (let i = 0; i < n && queue.length; i++) queue.shift()!((t += 500));
      await settle();
      flushSync();
    };
  }

  const chord = { key: "F", code: "KeyF", ctrlKey: true, altKey: true, shiftKey: true };

  it("runs on Ctrl+Alt+Shift+F, ignores the chord while running, and Escape hides the result", async () => {
    await mount();
    scrollableMain();
    const run = frames();
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    const key = new KeyboardEvent("keydown", { ...chord, cancelable: true });
    window.dispatchEvent(key);
    expect(key.defaultPrevented).toBe(true);
    await run(3);
    window.dispatchEvent(new KeyboardEvent("keydown", chord));
    await run(20);
    expect(log).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledWith("frame bench", expect.objectContaining({ label: "glass · ambient", frames: 8, distance: 8000 }));
    const box = document.getElementById("frame-meter")!;
    expect([...box.children].map((l) => l.textContent)).toEqual([
      "glass · ambient",
      "8 frames over 8000 px · 2 fps",
      "avg 500.0 ms · p95 500.0 ms · max 500.0 ms",
      "0 frames over 1.5× the median",
    ]);
    await fireEvent.keyDown(window, { key: "Escape" });
    expect(document.getElementById("frame-meter")).toBeNull();
  });

  it("does nothing when nothing in the main area can scroll", async () => {
    await mount();
    const run = frames();
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    window.dispatchEvent(new KeyboardEvent("keydown", chord));
    await run(20);
    expect(log).not.toHaveBeenCalled();
  });
});

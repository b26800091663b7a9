// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, settle } from "../test/deferred";
import { installFakeChannel } from "../test/fakeChannel";

// The update state lives as long as its module: each test loads fresh copies of it, of the
// section and of the renderer, so that all of them share one Svelte runtime.
let lib: typeof import("@testing-library/svelte");
afterEach(() => lib?.cleanup());

const notes = "Faster scans.\n<b>Bold</b> stays text.";
const release = { version: "1.2.0", current: "1.0.4", notes, date: null };

// Brings a fresh update state into one phase, then draws the section over it.
async function shownIn(phase: string) {
  const check = deferred<unknown>();
  const install = deferred<unknown>();
  const channel = installFakeChannel((c) => {
    if (c === "update_check") return phase === "checking" ? check.promise : phase === "latest" ? null : release;
    if (c === "update_install") return phase === "failed" ? Promise.reject("disk full") : install.promise;
    return null;
  });
  lib?.cleanup();
  vi.resetModules();
  lib = await import("@testing-library/svelte");
  const { flushSync } = await import("svelte");
  const { updateStore } = await import("$lib/appStatus");
  const { default: UpdateSettings } = await import("./UpdateSettings.svelte");
  if (phase !== "idle") void updateStore.check();
  await settle();
  if (phase === "installing" || phase === "failed") void updateStore.install();
  await settle();
  if (phase === "installing") channel.emit("update-progress", { downloaded: 1, total: 3 });
  const view = lib.render(UpdateSettings);
  flushSync();
  return { view, channel, updateStore, flushSync };
}

const button = () => lib.screen.getByRole("button");

describe("the update settings section", () => {
  it.each([
    ["idle", "", "Check Now", false],
    ["checking", "Checking…", "Check Now", true],
    ["latest", "This is the latest version.", "Check Now", false],
    ["available", "Version 1.2.0 is available.", "Install and Restart", false],
    ["installing", "Installing 1.2.0… 33%", "Check Now", true],
    ["failed", "Could not install the update: disk full", "Check Now", false],
  ])("in phase %s says %j with %s", async (phase, state, label, disabled) => {
    const { view } = await shownIn(phase);
    expect(view.container.querySelector(".state")?.textContent ?? "").toBe(state);
    expect(button().textContent!.trim()).toBe(label);
    expect((button() as HTMLButtonElement).disabled).toBe(disabled);
    expect(button().className).toContain(label === "Check Now" ? "btn-secondary" : "btn-primary");
  });

  it("shows the notes as text only while a release is offered", async () => {
    const { view } = await shownIn("available");
    const block = view.container.querySelector(".notes")!;
    expect(block.textContent).toBe(notes);
    expect(block.querySelector("b")).toBeNull();
    const { view: later } = await shownIn("latest");
    expect(later.container.querySelector(".notes")).toBeNull();
    expect(lib.screen.queryByText("Release notes")).toBeNull();
  });

  // Breaking between any two characters splits words at line ends: only notes that mix in
  // right-to-left letters, whose word-keeping wrap takes minutes to lay out, pay that.
  it.each([
    ["Faster scans.\nFewer clicks.", false],
    ["\u0628\u0661".repeat(10), true],
    ["Notes in Hebrew: \u05e9\u05dc\u05d5\u05dd", true],
  ])("breaks %j anywhere: %s", async (text, anywhere) => {
    release.notes = text;
    try {
      const { view } = await shownIn("available");
      const box = view.container.querySelector(".notes")!;
      expect(box.textContent).toBe(text);
      expect(box.classList.contains("break-anywhere")).toBe(anywhere);
    } finally {
      release.notes = notes;
    }
  });

  // The notes are the server's: they stand under their own heading, apart from the program's
  // words, in a box the keyboard can reach to scroll. (How it is laid out, the real window's
  // test shows: the styles are not applied here.)
  it("shows the notes under a heading, in a box of their own that scrolls", async () => {
    await shownIn("available");
    const heading = lib.screen.getByRole("heading", { name: "Release notes" });
    const box = lib.screen.getByRole("region", { name: "Release notes" });
    expect(box.textContent).toBe(notes);
    expect(box.tabIndex).toBe(0);
    expect(heading.compareDocumentPosition(box) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(box.contains(lib.screen.getByText("Version 1.2.0 is available."))).toBe(false);
  });

  it("checks when asked, not quietly, and installs from an offer", async () => {
    const { channel, flushSync } = await shownIn("idle");
    await lib.fireEvent.click(button());
    await settle();
    flushSync();
    expect(lib.screen.getByText("Version 1.2.0 is available.")).toBeTruthy();
    await lib.fireEvent.click(button());
    expect(channel.commands().filter((c) => c.startsWith("update_"))).toEqual(["update_check", "update_install"]);
  });
});

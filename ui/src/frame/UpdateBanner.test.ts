// @vitest-environment happy-dom
import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/svelte";
import { flushSync } from "svelte";
import type { UpdateState } from "$lib/appStatus";
import { observable } from "$lib/observable";
import UpdateBanner from "./UpdateBanner.svelte";

const info = { version: "1.1.0", current: "1.0.4", notes: "", date: "" };
const idle: UpdateState = { phase: "idle", info: null, error: null, fraction: null, banner: false, installFailed: false, restart: false };

// An update state the test scripts, with the three actions recorded.
function scripted(initial: Partial<UpdateState>) {
  const state = observable<UpdateState>({ ...idle, ...initial });
  const updates = {
    subscribe: state.subscribe,
    check: vi.fn(async () => {}),
    install: vi.fn(async () => {}),
    dismiss: vi.fn(),
  };
  render(UpdateBanner, { updates });
  return {
    updates,
    to(next: Partial<UpdateState>) {
      state.set({ ...idle, ...next });
      flushSync();
    },
  };
}

const banner = () => document.getElementById("update-banner");
const text = () => banner()?.textContent?.replace(/\s+/g, " ").trim() ?? null;

describe("update banner", () => {
  it("offers a release: notes link, install, later", async () => {
    const { updates } = scripted({ phase: "available", info, banner: true });
    expect(screen.getByRole("status")).toBe(banner());
    expect(banner()!.hasAttribute("data-glass-panel")).toBe(true);
    expect(text()).toBe("morvast 1.1.0 is available. What's New Install and Restart Later");
    expect(screen.getByRole("link", { name: "What's New" }).getAttribute("href")).toBe("/settings#updates");
    await fireEvent.click(screen.getByRole("button", { name: "Install and Restart" }));
    await fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(updates.install).toHaveBeenCalledOnce();
    expect(updates.dismiss).toHaveBeenCalledOnce();
  });

  it("follows the state through an install that fails, a new check and the offer again", async () => {
    const s = scripted({ phase: "installing", info, banner: true });
    expect(text()).toBe("Installing morvast 1.1.0…");
    s.to({ phase: "installing", info, banner: true, fraction: 0.426 });
    expect(text()).toBe("Installing morvast 1.1.0… 43%");
    s.to({ phase: "failed", info, banner: true, installFailed: true, error: "The download's signature does not match." });
    expect(text()).toBe("The download's signature does not match. Check Again Dismiss");
    expect(screen.getByTitle("The download's signature does not match.")).toBeTruthy();
    await fireEvent.click(screen.getByRole("button", { name: "Check Again" }));
    expect(s.updates.check).toHaveBeenCalledExactlyOnceWith();
    s.to({ phase: "available", info, banner: true });
    expect(text()).toBe("morvast 1.1.0 is available. What's New Install and Restart Later");
    s.to({ phase: "failed", info, installFailed: true, error: "x" });
    await fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(s.updates.dismiss).toHaveBeenCalledOnce();
    s.to({ phase: "latest", info });
    expect(banner()).toBeNull();
  });

  it("asks for a restart after an install that could not start the new version, without Check Again", async () => {
    const answer = "the update was installed, but the new version could not be started: No such file. Restart morvast.";
    const s = scripted({ phase: "failed", info, installFailed: true, restart: true, error: answer });
    expect(text()).toBe(`${answer} Dismiss`);
    expect(banner()!.querySelector(".error")).toBeNull();
    await fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(s.updates.dismiss).toHaveBeenCalledOnce();
  });
});

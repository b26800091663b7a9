// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/svelte";
import { flushSync } from "svelte";
import { iconPaths } from "$lib/icons";
import { settingsStore, toastStore } from "$lib/settingsStores";
import { settle } from "../test/deferred";
import { installFakeChannel } from "../test/fakeChannel";
import BrowserPage from "./BrowserPage.svelte";
import { browserState, resetBrowserState } from "./browserStore";

const markup = "<img src=x onerror=window.__xss=1>";

beforeEach(() => {
  cleanup();
  resetBrowserState();
  toastStore().clear();
  settingsStore().reset();
  const entries = ["A.JPG", markup].map((name) => ({
    name,
    path: `/home/u/${name}`,
    is_dir: false,
    size: 2048,
    modified: 86400,
    is_hidden: false,
    is_symlink: false,
  }));
  installFakeChannel({
    get_home_dir: () => "/home/u",
    list_directory: ({ path }) => ({ path, entries, error: null }),
  });
});

describe("BrowserPage", () => {
  it("draws each row with its symbol, size and day, and names as text", async () => {
    render(BrowserPage);
    await settle();
    await settle();
    flushSync();
    const pane = screen.getByRole("region", { name: "left file pane" });
    const rows = [...pane.querySelectorAll<HTMLElement>(".row")];
    expect(rows.map((r) => r.querySelector(".name")!.textContent)).toEqual(["A.JPG", markup]);
    expect(rows[0].querySelector("path")!.getAttribute("d")).toBe(iconPaths.image);
    expect(rows[0].textContent).toContain("2.00 KB");
    expect(rows[0].textContent).toContain("Jan 2, 70");
    expect(pane.querySelector("img")).toBeNull();
    expect(pane.querySelector(".foot")!.textContent).toContain("2 items");
  });

  it("takes keys on the window, except while a text field has the focus", async () => {
    render(BrowserPage);
    await settle();
    const field = document.createElement("input");
    document.body.append(field);
    const tab = (target: EventTarget) => {
      const event = new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(tab(field)).toBe(false);
    expect(browserState.value.active).toBe("left");
    const check = screen.getByRole("checkbox", { name: "Show hidden files" });
    expect(tab(check)).toBe(true);
    expect(browserState.value.active).toBe("right");
    field.remove();
  });

  it("marks the duplicates of a folder opened through a link", async () => {
    installFakeChannel({
      get_home_dir: () => "/home/u/link",
      list_directory: ({ path }) => ({
        path,
        entries: ["x.bin", "y.bin"].map((name) => ({ name, path: `${path}/${name}`, is_dir: false, size: 5, modified: 0, is_hidden: false, is_symlink: false })),
        error: null,
      }),
      // The scan reports the files where the link leads.
      scan_duplicates: () => ({
        success: true,
        error: null,
        data: { groups: [{ hash: "h", files: ["/data/real/x.bin", "/data/real/sub/x.bin"] }], summary: { duplicate_groups: 1, space_savings: 5 } },
      }),
    });
    render(BrowserPage);
    await settle();
    await settle();
    screen.getByRole("button", { name: /Find Duplicates/ }).click();
    await settle();
    await settle();
    flushSync();
    const pane = screen.getByRole("region", { name: "left file pane" });
    const rows = [...pane.querySelectorAll<HTMLElement>(".row")];
    expect(rows.map((r) => r.querySelector(".badge")?.textContent ?? "")).toEqual(["2×", ""]);
  });
});

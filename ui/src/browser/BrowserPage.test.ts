// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/svelte";
import { flushSync } from "svelte";
import { iconPaths } from "$lib/icons";
import { settingsStore, toastStore } from "$lib/settingsStores";
import { settle } from "../test/deferred";
import { installFakeChannel } from "../test/fakeChannel";
import BrowserPage from "./BrowserPage.svelte";
import { browserState, openFolder, resetBrowserState } from "./browserStore";

/** Clicks Find Duplicates and waits for its marks. */
async function findDuplicates() {
  screen.getByRole("button", { name: /Find Duplicates/ }).click();
  await settle();
  await settle();
  flushSync();
}

/** Each row of a pane: its name and its badge ("" without one). */
const badges = (side: string) =>
  [...screen.getByRole("region", { name: `${side} file pane` }).querySelectorAll<HTMLElement>(".row")].map((r) => [
    r.querySelector(".name")!.textContent,
    r.querySelector(".badge")?.textContent ?? "",
  ]);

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

  // The map holds the paths the scan found; a row is marked only by its own path.
  it("marks a row only when the scan found that very file", async () => {
    const listed = (path: unknown, names: string[], is_dir = false) =>
      names.map((name) => ({ name, path: `${path}/${name}`, is_dir, size: 5, modified: 0, is_hidden: false, is_symlink: false }));
    installFakeChannel({
      get_home_dir: () => "/home/u",
      list_directory: ({ path }) => ({
        path,
        entries: path === "/tmp/x" ? listed(path, ["notes.txt", "a.bin"]) : [...listed(path, ["a", "b"], true), ...listed(path, ["c.bin"])],
        error: null,
      }),
      scan_duplicates: () => ({
        success: true,
        error: null,
        data: {
          groups: [
            { hash: "h1", files: ["/home/u/a/notes.txt", "/home/u/b/other.txt"] },
            { hash: "h2", files: ["/home/u/c.bin", "/srv/c.bin"] },
          ],
          summary: { duplicate_groups: 2, space_savings: 10 },
        },
      }),
    });
    render(BrowserPage);
    await settle();
    await settle();
    await openFolder("left", "/tmp/x");
    await findDuplicates();
    expect(badges("left")).toEqual([["notes.txt", ""], ["a.bin", ""]]);
    expect(badges("right")).toEqual([["a", ""], ["b", ""], ["c.bin", "2×"]]);
  });
  // The scan reads a folder opened through a link at the link's target and names its files so.
  it("marks the rows of a folder opened through a link", async () => {
    const listed = (path: unknown, names: string[]) =>
      names.map((name) => ({ name, path: `${path}/${name}`, is_dir: false, size: 5, modified: 0, is_hidden: false, is_symlink: false }));
    installFakeChannel({
      get_home_dir: () => "/home/u",
      list_directory: ({ path }) => ({ path, entries: listed(path, path === "/home/u" ? ["c.bin"] : ["a.bin", "b.bin"]), error: null }),
      scan_duplicates: () => ({
        success: true,
        error: null,
        data: {
          groups: [{ hash: "h1", files: ["/data/real/a.bin", "/home/u/c.bin"] }],
          summary: { duplicate_groups: 1, space_savings: 5 },
          resolved_roots: ["/data/real", "/home/u"],
        },
      }),
    });
    render(BrowserPage);
    await settle();
    await settle();
    await openFolder("left", "/home/u/link");
    await findDuplicates();
    expect(badges("left")).toEqual([["a.bin", "2×"], ["b.bin", ""]]);
    expect(badges("right")).toEqual([["c.bin", "2×"]]);
  });
});

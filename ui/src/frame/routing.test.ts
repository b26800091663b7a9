// @vitest-environment happy-dom
import { beforeAll, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import { installFakeChannel } from "../test/fakeChannel";
import { installFakeMedia } from "../test/fakeMedia";
import { navigate, start } from "../router";
import * as routeTable from "../routes";
import { loadRoom, testRoom } from "../test/room";

// A page's first visit loads and compiles its code, which takes seconds on a loaded machine.
// The real route table in the real frame, as the page document starts it.
beforeAll(async () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  installFakeChannel();
  installFakeMedia();
  history.replaceState(null, "", "/");
  const target = document.createElement("div");
  document.body.append(target);
  await start(routeTable, target);
  flushSync();
}, loadRoom);

async function go(path: string) {
  await navigate(path);
  flushSync();
}

const main = () => document.getElementById("main")!;
const footerTitle = () => document.querySelector("#app-footer .page-title")?.textContent;
const current = () => [...document.querySelectorAll("[aria-current='page']")].map((e) => e.textContent!.trim());

describe("pages inside the frame", () => {
  it("shows the home page at the root", () => {
    expect(main().querySelectorAll(".home-card")).toHaveLength(4);
    expect(footerTitle()).toBe("Home");
    expect(current()).toEqual(["Home"]);
  });

  it("shows the error page inside the frame for an unknown path, and the navigation still works", async () => {
    await go("/no/such/page");
    expect(main().querySelector("h1")?.textContent).toBe("404");
    expect(document.getElementById("app-header")).toBeTruthy();
    expect(footerTitle()).toBe("Home");
    document.querySelector<HTMLAnchorElement>("#app-header nav a[href='/compare']")!.click();
    await vi.waitFor(() => expect(main().querySelector("h1")?.textContent).toBe("Compare"), {
      timeout: loadRoom,
    });
    expect(location.pathname).toBe("/compare");
  }, testRoom);

  it("names the page by its path without trailing slashes, but marks a link active only on an exact match", async () => {
    await go("/space");
    expect(footerTitle()).toBe("Disk Space");
    expect(current()).toEqual(["Disk Space", "Disk Space Disk usage by folder"]);
    await go("/space//");
    expect(footerTitle()).toBe("Disk Space");
    expect(document.querySelector(".narrow-title")?.textContent).toBe("Disk Space");
    expect(current()).toEqual([]);
  }, testRoom);

  it("navigates from a drawer entry, then closes the drawer", async () => {
    document.querySelector<HTMLButtonElement>("button[aria-label='Open menu']")!.click();
    flushSync();
    const drawer = document.getElementById("drawer")!;
    expect(drawer.classList.contains("open")).toBe(true);
    drawer.querySelector<HTMLButtonElement>("[data-target='/settings']")!.click();
    await vi.waitFor(() => expect(drawer.classList.contains("open")).toBe(false), {
      timeout: loadRoom,
    });
    expect(location.pathname).toBe("/settings");
    expect(main().querySelector("h1")?.textContent).toBe("Settings");
  }, testRoom);
});

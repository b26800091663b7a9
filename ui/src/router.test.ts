// @vitest-environment happy-dom
import { beforeAll, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import AnchorPage from "./test/AnchorPage.svelte";
import BareLayout from "./test/BareLayout.svelte";
import Placeholder from "./pages/Placeholder.svelte";
import { matchRoute, navigate, start, type Route } from "./router";
import { deferred } from "./test/deferred";
import { loadRoom, testRoom } from "./test/room";

// A page's first visit loads and compiles its code, which takes seconds on a loaded machine.

const page = async () => ({ default: Placeholder });
const slow = deferred<{ default: typeof Placeholder }>();
const lazyLoad = vi.fn(page);

const routes: Route[] = [
  { path: "/", title: "Home", load: page },
  { path: "/space", title: "Disk Space", load: page },
  { path: "/slow", title: "Slow", load: () => slow.promise },
  { path: "/lazy", title: "Lazy", load: lazyLoad },
  { path: "/anchors", title: "Anchors", load: async () => ({ default: AnchorPage }) },
  { path: "/broken", title: "Broken", load: () => Promise.reject(new Error("chunk missing")) },
];

const heading = () => document.querySelector("main h1")?.textContent;

function link(href: string): HTMLAnchorElement {
  const a = document.createElement("a");
  a.href = href;
  document.body.append(a);
  return a;
}

describe("matchRoute", () => {
  it.each<[string, string | null]>([
    ["/", "Home"],
    ["", "Home"],
    ["/space", "Disk Space"],
    ["/space//", "Disk Space"],
    ["/Space", null],
    ["/space/x", null],
    ["/nowhere", null],
  ])("%j shows %j", (path, title) => {
    expect(matchRoute(routes, path)?.title ?? null).toBe(title);
  });
});

describe("routing", () => {
  beforeAll(async () => {
    history.replaceState(null, "", "/space");
    document.body.dataset.preload = "hover";
    const target = document.createElement("div");
    document.body.append(target);
    await start({ layout: BareLayout, routes, error: async () => import("./home/ErrorPage.svelte") }, target);
    flushSync();
  }, loadRoom);

  it("shows the page of the location it starts at inside the layout", () => {
    expect(heading()).toBe("Disk Space");
  });

  it("follows plain clicks on links without reloading, and history moves back", async () => {
    link("/").click();
    await vi.waitFor(() => expect(heading()).toBe("Home"), { timeout: loadRoom });
    expect(location.pathname).toBe("/");
    history.back();
    await vi.waitFor(() => expect(heading()).toBe("Disk Space"), { timeout: loadRoom });
  }, testRoom);

  it("leaves clicks with a modifier, another target or another origin to the web view", () => {
    const cases: [HTMLAnchorElement, MouseEventInit][] = [
      [link("/"), { ctrlKey: true }],
      [link("/"), { button: 1 }],
      [Object.assign(link("/"), { target: "_blank" }), {}],
      [link("https://elsewhere.example/"), {}],
    ];
    // Runs after the router's listener: records its decision, then stops the default action.
    const taken: boolean[] = [];
    const after = (e: Event) => {
      taken.push(e.defaultPrevented);
      e.preventDefault();
    };
    addEventListener("click", after);
    for (const [a, init] of cases) {
      a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, ...init }));
    }
    removeEventListener("click", after);
    expect(taken).toEqual([false, false, false, false]);
    expect(location.pathname).toBe("/space");
  });

  it("shows the error page for a path no route holds and for a page that fails to load", async () => {
    await navigate("/nowhere");
    flushSync();
    expect([heading(), document.querySelector("main p")?.textContent]).toEqual(["404", "Not Found"]);
    await navigate("/broken");
    flushSync();
    expect([heading(), document.querySelector("main p")?.textContent]).toEqual(["500", "Error: chunk missing"]);
  });

  it("shows only the latest navigation's page when an earlier one loads last", async () => {
    const first = navigate("/slow");
    await navigate("/space");
    slow.resolve({ default: Placeholder });
    await first;
    flushSync();
    expect(heading()).toBe("Disk Space");
  });

  it("loads a page's code when the pointer rests on a link to it, once", async () => {
    const a = link("/lazy");
    a.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
    a.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
    expect(lazyLoad).toHaveBeenCalledTimes(1);
    await navigate("/lazy");
    expect(lazyLoad).toHaveBeenCalledTimes(1);
  });

  it("brings the element the fragment names to the top of the main area, and starts other pages at the top", async () => {
    const main = document.querySelector("main")!;
    // The main area's top is 50px down the window; the named section lies 800px below it.
    vi.spyOn(main, "getBoundingClientRect").mockReturnValue({ top: 50 } as DOMRect);
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ top: 850 } as DOMRect);
    main.scrollTop = 100;
    await navigate("/anchors#updates");
    expect(document.getElementById("updates")).toBeTruthy();
    expect(main.scrollTop).toBe(900);
    await navigate("/space");
    expect(main.scrollTop).toBe(0);
    main.scrollTop = 40;
    await navigate("/space#no-such-id");
    expect(main.scrollTop).toBe(40);
  });
});

// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { fireEvent, render, screen } from "@testing-library/svelte";
import HomePage from "./HomePage.svelte";

describe("home page", () => {
  it("leads to the four tools in order, each card tinted with its series colour", () => {
    render(HomePage);
    const cards = [...document.querySelectorAll<HTMLElement>(".home-card")];
    expect(cards.map((c) => [c.querySelector(".title")!.textContent, c.dataset.target, c.style.getPropertyValue("--card-tint")])).toEqual([
      ["Duplicates", "/duplicates", "#4de659"],
      ["Disk Space", "/space", "#38d6f5"],
      ["Compare", "/compare", "#e040fb"],
      ["Browser", "/browser", "#ffc233"],
    ]);
    expect(cards.every((c) => c.tagName === "BUTTON" && c.classList.contains("card"))).toBe(true);
    expect(screen.getByText("Find duplicate files, analyse disk usage and compare folders.")).toBeTruthy();
    expect([...document.querySelectorAll(".feature-pill")].map((p) => p.textContent)).toEqual([
      "Content-based hashing",
      "Multi-threaded scanning",
      "Deletion to the Trash",
      "Linux",
    ]);
  });

  it("opens a card's page without reloading the document", async () => {
    history.replaceState(null, "", "/");
    render(HomePage);
    await fireEvent.click(screen.getByRole("button", { name: /^Disk Space/ }));
    expect(location.pathname).toBe("/space");
  });
});

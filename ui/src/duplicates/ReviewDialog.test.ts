// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/svelte";
import { settingsStore } from "$lib/settingsStores";
import { deferred, settle } from "../test/deferred";
import { installFakeChannel } from "../test/fakeChannel";
import ReviewDialog from "./ReviewDialog.svelte";

beforeEach(() => {
  settingsStore().reset();
  installFakeChannel();
});

const texts = {
  trashCheck: "Folders are moved to the Trash unchanged and can be restored from there.",
  permanentCheck: "Each folder is compared file by file with a surviving copy. There is no undo.",
};

function open(props: Record<string, unknown> = {}) {
  const onconfirm = vi.fn();
  const oncancel = vi.fn();
  const view = render(ReviewDialog, {
    noun: "folder",
    count: 3,
    bytes: 3 * 1024 * 1024,
    home: "/home/u",
    ...texts,
    onconfirm,
    oncancel,
    ...props,
  });
  return { ...view, onconfirm, oncancel };
}

const dialog = () => screen.getByRole("dialog");
const confirmButton = () => dialog().querySelector<HTMLButtonElement>(".footer .btn:last-child")!;
const permanentBox = () => screen.getByRole("checkbox", { name: "Delete permanently instead" }) as HTMLInputElement;

describe("review dialog", () => {
  it("switches the title, the check text and the confirm button together", async () => {
    const { onconfirm } = open();
    expect(screen.getByRole("dialog", { name: "Move 3 folders to the Trash" })).toBeTruthy();
    expect(screen.getByText("3.00 MB. Each folder has an untouched copy elsewhere, which is not modified.")).toBeTruthy();
    expect(screen.getByText(texts.trashCheck)).toBeTruthy();
    expect(confirmButton().textContent!.trim()).toBe("Move 3 to Trash");
    expect(confirmButton().classList.contains("btn-primary")).toBe(true);

    await fireEvent.click(permanentBox());
    expect(screen.getByRole("dialog", { name: "Delete 3 folders permanently" })).toBeTruthy();
    expect(screen.getByText(texts.permanentCheck)).toBeTruthy();
    expect(screen.queryByText(texts.trashCheck)).toBeNull();
    expect(confirmButton().textContent!.trim()).toBe("Delete 3 Permanently");
    expect(confirmButton().classList.contains("btn-danger")).toBe(true);
    await fireEvent.click(confirmButton());
    expect(onconfirm).toHaveBeenCalledWith(true);
  });

  it("starts ticked when the view says so, and words files and an unknown size", () => {
    open({ noun: "file", count: 1, bytes: null, permanentAtStart: true });
    expect(screen.getByRole("dialog", { name: "Delete 1 file permanently" })).toBeTruthy();
    expect(screen.getByText("One copy of each file is kept.")).toBeTruthy();
    expect(permanentBox().checked).toBe(true);
  });

  it.each<[string, Record<string, unknown>]>([
    ["the count is 0", { count: 0 }],
    ["it is loading", { loading: true }],
  ])("keeps the confirm button disabled while %s", async (_, props) => {
    const { onconfirm } = open(props);
    expect(confirmButton().disabled).toBe(true);
    await fireEvent.click(confirmButton());
    expect(onconfirm).not.toHaveBeenCalled();
  });

  it("confirms once per opening, whatever arrives before the view closes it", async () => {
    const { onconfirm } = open();
    await fireEvent.click(confirmButton());
    await fireEvent.click(confirmButton());
    await fireEvent.keyDown(confirmButton(), { key: "Enter" });
    expect(onconfirm).toHaveBeenCalledOnce();
    expect(onconfirm).toHaveBeenCalledWith(false);
    expect(confirmButton().disabled).toBe(true);
  });

  it("reads the shared settings again before anything can be confirmed", async () => {
    const file = deferred<unknown>();
    const channel = installFakeChannel({ settings_load: () => file.promise });
    const { onconfirm } = open();
    await fireEvent.click(confirmButton());
    expect(onconfirm).not.toHaveBeenCalled();
    expect(channel.commands()).toEqual(["settings_load"]);
    // Another window protected a folder meanwhile.
    file.resolve({ record: { protectedFolders: ["/home/u/F/b"] }, notice: null });
    await settle();
    expect(settingsStore().protectedFolders).toEqual(["/home/u/F/b"]);
    await fireEvent.click(confirmButton());
    expect(onconfirm).toHaveBeenCalledOnce();
  });

  it.each<[string, () => Promise<unknown>]>([
    ["Escape", () => fireEvent.keyDown(window, { key: "Escape" })],
    ["the close button", () => fireEvent.click(screen.getByRole("button", { name: "Close" }))],
    ["Back", () => fireEvent.click(screen.getByRole("button", { name: "Back" }))],
    ["the backdrop", () => fireEvent.click(dialog().parentElement!)],
  ])("cancels by %s", async (_, cancel) => {
    const { oncancel, onconfirm } = open();
    await cancel();
    expect(oncancel).toHaveBeenCalledOnce();
    expect(onconfirm).not.toHaveBeenCalled();
  });

  it("does not cancel for a click inside the dialog", async () => {
    const { oncancel } = open();
    await fireEvent.click(dialog());
    expect(oncancel).not.toHaveBeenCalled();
  });

  const locations = [
    { key: "/home/u/media", count: 2, bytes: 400 },
    { key: "/home/u/media/<b>old</b>\nx", count: 1, bytes: 1 },
    { key: "/srv/elsewhere", count: 1, bytes: 100 },
  ];

  it("labels the locations against the base, with bars, the unlisted ones and the notes in their tones", () => {
    open({
      locations,
      base: "/home/u/media",
      moreLocations: 2,
      notes: [
        { text: "Copies are deleted from 3 groups." },
        { text: "1 protected copy are kept regardless.", tone: "warning" },
        { text: "2 matching groups have no copies to delete.", tone: "muted" },
      ],
    });
    expect(screen.getByText("LOCATIONS · IN ~/MEDIA")).toBeTruthy();
    const labels = [...dialog().querySelectorAll(".locations .label")];
    expect(labels.map((l) => l.textContent)).toEqual(["(this folder)", "<b>old</b>\nx", "/srv/elsewhere"]);
    expect(labels.map((l) => l.getAttribute("title"))).toEqual(locations.map((l) => l.key));
    expect(dialog().querySelector(".locations b")).toBeNull();
    expect(dialog().querySelector(".figures")!.textContent).toBe("2 · 400 B");
    const bars = [...dialog().querySelectorAll<HTMLElement>(".bar span")].map((b) => b.style.width);
    expect(bars).toEqual(["100%", "2%", "25%"]);
    expect(screen.getByText("2 more locations are not listed.")).toBeTruthy();
    const notes = [...dialog().querySelectorAll(".notes li")].map((n) => n.className.replace(/\s*svelte-\S+/, ""));
    expect(notes).toEqual(["plain", "warning", "muted"]);
    expect(screen.queryByRole("button", { name: /Protect/ })).toBeNull();
  });

  it("says a single unlisted location is, gives empty locations no bar, and names the heading without a base", () => {
    open({ locations: [{ key: "/home/u/a", count: 1, bytes: 0 }], moreLocations: 1 });
    expect(screen.getByText("LOCATIONS")).toBeTruthy();
    expect(dialog().querySelector(".locations .label")!.textContent).toBe("~/a");
    expect(dialog().querySelector<HTMLElement>(".bar span")!.style.width).toBe("0%");
    expect(screen.getByText("1 more location is not listed.")).toBeTruthy();
  });

  it("counts while loading, with neither locations nor notes", () => {
    open({ loading: true, locations, notes: [{ text: "A note." }] });
    expect(screen.getByText("Counting what would be deleted…")).toBeTruthy();
    expect(screen.queryByText(/LOCATIONS/)).toBeNull();
    expect(screen.queryByText("A note.")).toBeNull();
  });

  it("offers Protect on each location when the view can protect", async () => {
    const onprotect = vi.fn();
    open({ locations, base: "/home/u/media", onprotect });
    const protect = screen.getAllByRole("button", { name: /Protect/ });
    expect(protect).toHaveLength(3);
    expect(protect[2].getAttribute("title")).toBe("Never delete anything in this folder (Settings › Protected Folders)");
    await fireEvent.click(protect[2]);
    expect(onprotect).toHaveBeenCalledWith("/srv/elsewhere");
  });
});

// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/svelte";
import { flushSync } from "svelte";
import { desktopStatus, type DesktopBlurStatus } from "$lib/appStatus";
import { settingsStore, toastStore, type UiSettings } from "$lib/settingsStores";
import { settle } from "../test/deferred";
import { installFakeChannel, type NativeTable } from "../test/fakeChannel";
import SettingsPage from "./SettingsPage.svelte";
import { desktopBlurText } from "./settingsChoices";

const settings = settingsStore();
const toasts = toastStore();

// What the native side answers; a test replaces members before mounting.
let native: NativeTable;
let channel: ReturnType<typeof installFakeChannel>;

beforeEach(() => {
  settings.reset();
  toasts.clear();
  desktopStatus.lens = "off";
  native = {
    credential_excludes: () => [".ssh", ".gnupg", "keyrings"],
    protected_locations: () => null,
  };
  channel = installFakeChannel(native);
});

async function open() {
  const view = render(SettingsPage);
  await settle();
  flushSync();
  return view;
}

const radio = (group: string, label: string) =>
  [...screen.getByRole("radiogroup", { name: group }).querySelectorAll<HTMLElement>("[role=radio]")].find(
    (b) => b.textContent!.trim() === label,
  )!;
const nameField = () => screen.getByRole("textbox", { name: "Name to never scan" }) as HTMLInputElement;
const addName = () => screen.getByRole("button", { name: "Add Name" }) as HTMLButtonElement;

async function typeName(text: string) {
  await fireEvent.input(nameField(), { target: { value: text } });
}

// Enter in the field submits its form, as the button would.
async function pressEnter() {
  await fireEvent.submit(nameField().form!);
}

describe("appearance", () => {
  it("applies a preset as one write of its three keys, leaving the glass settings alone", async () => {
    settings.setGlassOpacity(70);
    settings.setGlassBackdrop("desktop");
    settings.setGlassLens(false);
    settings.setTheme({ background: "ocean", accent: "rose", windowStyle: "solid" });
    await open();
    const before = get();
    let writes = -1; // the subscription's first call is the current record
    const stop = settings.subscribe(() => writes++);
    await fireEvent.click(screen.getByRole("button", { name: "Liquid glass" }));
    stop();
    expect(writes).toBe(1);
    expect(get()).toEqual({ ...before, background: "instrument", accent: "mint", windowStyle: "glass" });
    expect(radio("Window style", "Glass").getAttribute("aria-checked")).toBe("true");
    expect(radio("Background", "Instrument").getAttribute("aria-checked")).toBe("true");
    expect(radio("Accent", "Rose").getAttribute("aria-checked")).toBe("false");
  });

  it.each([
    ["solid", false, false],
    ["translucent", false, true],
    ["glass", true, false],
  ])("under the %s style shows the glass block %s and the sliders %s", async (style, glass, sliders) => {
    settings.setWindowStyle(style);
    await open();
    expect(screen.queryByRole("radiogroup", { name: "Glass backdrop" }) !== null).toBe(glass);
    expect(screen.queryByRole("checkbox", { name: /Refraction at panel edges/ }) !== null).toBe(glass);
    expect(screen.queryByRole("slider", { name: /Glass opacity/ }) !== null).toBe(sliders);
    expect(screen.queryByRole("slider", { name: /Blur/ }) !== null).toBe(sliders);
  });

  it("switches the blocks when the style is chosen, and writes each slider movement at once", async () => {
    settings.setWindowStyle("solid");
    await open();
    await fireEvent.click(radio("Window style", "Translucent"));
    expect(settings.windowStyle).toBe("translucent");
    const blur = screen.getByRole("slider", { name: /Blur/ });
    await fireEvent.input(blur, { target: { value: "0" } });
    expect(settings.glassBlur).toBe(0);
    expect(blur.closest("label")!.textContent).toContain("Off");
    await fireEvent.input(blur, { target: { value: "1" } });
    expect(blur.closest("label")!.textContent).toContain("1 px");
    await fireEvent.input(screen.getByRole("slider", { name: /Glass opacity/ }), { target: { value: "37" } });
    expect(settings.glassOpacity).toBe(37);
    expect(screen.getByText("37%")).toBeTruthy();
  });

  it("tells the user when the lens cannot run, only while the lens is on", async () => {
    const sentence = "WebGL 2 is not available, so panels use a plain blur.";
    await open();
    const lens = () => screen.getByRole("checkbox", { name: /Refraction at panel edges/ }).closest("label")!.textContent!;
    expect(lens()).not.toContain(sentence);
    desktopStatus.lens = "unavailable";
    flushSync();
    expect(lens()).toContain(sentence);
    await fireEvent.click(screen.getByRole("checkbox", { name: /Refraction at panel edges/ }));
    expect(settings.glassLens).toBe(false);
    expect(lens()).not.toContain(sentence);
  });

  const on: DesktopBlurStatus = { active: true, detail: "KWin blurs this window." };
  const off: DesktopBlurStatus = { active: false, detail: "No blur method is known here." };
  it.each([
    ["ambient", on, null],
    ["desktop", null, "Desktop blur: Checking…"],
    ["desktop", on, "Desktop blur: On. KWin blurs this window."],
    ["auto", null, "Desktop blur: Checking… Glass is drawn over morvast's own backdrop."],
    ["auto", off, "Desktop blur: Off. No blur method is known here. Glass is drawn over morvast's own backdrop."],
    ["auto", on, "Desktop blur: On. KWin blurs this window. Glass is drawn over the blurred desktop."],
  ] as const)("describes the %s backdrop over the status %j", (backdrop, status, text) => {
    expect(desktopBlurText(backdrop, status)).toBe(text);
  });
});

function get(): UiSettings {
  let v!: UiSettings;
  settings.subscribe((s) => (v = s))();
  return v;
}

describe("never-scan rules", () => {
  it("adds a trimmed name on Enter, empties the field, and does nothing for an empty field", async () => {
    await open();
    expect(screen.getByText("No rules added.")).toBeTruthy();
    await typeName(" Taxes ");
    await pressEnter();
    expect(settings.neverScan).toEqual([{ kind: "name", value: "Taxes" }]);
    expect(nameField().value).toBe("");
    expect(addName().disabled).toBe(true);
    await pressEnter();
    await typeName("   ");
    await pressEnter();
    expect(settings.neverScan).toHaveLength(1);
    expect(toasts.toasts).toEqual([]);
  });

  it("refuses a name holding a slash with its error and a disabled button", async () => {
    await open();
    const error = `A name cannot contain "/". To skip a path, use Add Folder or Add File.`;
    await typeName("a/b");
    expect(nameField().getAttribute("aria-invalid")).toBe("true");
    expect(screen.getByText(error)).toBeTruthy();
    expect(addName().disabled).toBe(true);
    await pressEnter();
    expect(settings.neverScan).toEqual([]);
    expect(nameField().value).toBe("a/b");
    await typeName("ab");
    expect(screen.queryByText(error)).toBeNull();
    expect(addName().disabled).toBe(false);
  });

  it("names a rule already in the list in one toast; a name with the same text is another rule", async () => {
    native["dialog.open"] = () => ["/home/u/Taxes", "relative/ignored"];
    await open();
    const addFolder = screen.getAllByRole("button", { name: "Add Folder…" })[0];
    await fireEvent.click(addFolder);
    await settle();
    await fireEvent.click(addFolder);
    await settle();
    expect(settings.neverScan).toEqual([{ kind: "folder", value: "/home/u/Taxes" }]);
    expect(toasts.toasts.map((t) => [t.type, t.message])).toEqual([["info", "/home/u/Taxes is already in the list."]]);
    expect(channel.sent("dialog.open")[0]).toEqual({
      options: { directory: true, multiple: true, title: "Select Folders to Never Scan" },
    });

    await typeName("Taxes");
    await pressEnter();
    await typeName("Taxes");
    await pressEnter();
    expect(settings.neverScan).toEqual([
      { kind: "folder", value: "/home/u/Taxes" },
      { kind: "name", value: "Taxes" },
    ]);
    expect(nameField().value).toBe("");
    expect(toasts.toasts.map((t) => t.message)).toEqual([
      "/home/u/Taxes is already in the list.",
      "Taxes is already in the list.",
    ]);
  });

  it("adds chosen files in order, lists each rule and removes exactly the one asked", async () => {
    native["dialog.open"] = () => ["/srv/b.key", "/srv/a.key"];
    settings.addNeverScan({ kind: "folder", value: "/srv/b.key" });
    await open();
    await fireEvent.click(screen.getByRole("button", { name: "Add File…" }));
    await settle();
    expect(channel.sent("dialog.open")[0]).toEqual({ options: { multiple: true, title: "Select Files to Never Scan" } });
    const rows = () => [...screen.getByRole("list", { name: "Never-scan rules" }).children].map((r) => r.textContent!.replace(/\s+/g, " ").trim());
    expect(rows()).toEqual(["Folder /srv/b.key Remove", "File /srv/b.key Remove", "File /srv/a.key Remove"]);
    await fireEvent.click(screen.getAllByRole("button", { name: "Remove /srv/b.key" })[1]);
    expect(settings.neverScan).toEqual([
      { kind: "folder", value: "/srv/b.key" },
      { kind: "file", value: "/srv/a.key" },
    ]);
  });

  it("adds nothing when the dialog is cancelled or fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await open();
    native["dialog.open"] = () => null;
    await fireEvent.click(screen.getByRole("button", { name: "Add File…" }));
    native["dialog.open"] = () => {
      throw "Command dialog.open not allowed by ACL";
    };
    await fireEvent.click(screen.getByRole("button", { name: "Add File…" }));
    await settle();
    expect(settings.neverScan).toEqual([]);
    expect(toasts.toasts).toEqual([]);
  });
});

describe("protected folders", () => {
  it("appends chosen folders without repeats and stops protecting one by its button", async () => {
    settings.setProtectedFolders(["/media/masters"]);
    native["dialog.open"] = () => ["/srv/archive", "/media/masters", "archive"];
    await open();
    await fireEvent.click(screen.getAllByRole("button", { name: "Add Folder…" })[1]);
    await settle();
    expect(channel.sent("dialog.open")[0]).toEqual({
      options: { directory: true, multiple: true, title: "Select Folders to Protect" },
    });
    expect(settings.protectedFolders).toEqual(["/media/masters", "/srv/archive"]);
    await fireEvent.click(screen.getByRole("button", { name: "Stop protecting /media/masters" }));
    expect(settings.protectedFolders).toEqual(["/srv/archive"]);
  });

  it("shows the always-protected block only for an object answer, asking again when the list changes", async () => {
    await open();
    expect(screen.queryByText("Always protected")).toBeNull();
    expect(channel.sent("protected_locations")).toHaveLength(1);

    native.protected_locations = () => ({
      system: ["/usr", "/etc"],
      home: ["~/.config"],
      stores: [".git"],
      packages: [".app", ".photoslibrary"],
    });
    settings.setUseTrash(false);
    await settle();
    expect(channel.sent("protected_locations")).toHaveLength(1);

    settings.setProtectedFolders(["/srv/archive"]);
    await settle();
    flushSync();
    expect(channel.sent("protected_locations")).toHaveLength(2);
    const block = screen.getByText("Always protected").closest("details")!;
    expect(block.open).toBe(false);
    expect([...block.querySelectorAll("p")].map((p) => p.textContent)).toEqual([
      "/usr, /etc, ~/.config",
      "Anywhere in a path: .git",
      "Inside packages: .app, .photoslibrary",
    ]);

    native.protected_locations = () => {
      throw "no results are open";
    };
    settings.setProtectedFolders([]);
    await settle();
    flushSync();
    expect(screen.queryByText("Always protected")).toBeNull();
  });
});

describe("native lists and the remaining controls", () => {
  it("shows the credential names once, and an empty line when they cannot be read", async () => {
    await open();
    const line = () => screen.getByRole("checkbox", { name: /Skip credentials and keys/ }).closest("label")!.querySelector(".credentials")!;
    expect(line().textContent).toBe(".ssh, .gnupg, keyrings");
    settings.setSkipCredentials(false);
    await settle();
    expect(channel.sent("credential_excludes")).toHaveLength(1);
    cleanup();
    native.credential_excludes = () => {
      throw "unreadable";
    };
    await open();
    expect(line().textContent).toBe("");
  });

  it("binds each check box to its key", async () => {
    await open();
    const boxes: [RegExp, keyof UiSettings][] = [
      [/Ignore dependency and build folders/, "ignoreBuildOutput"],
      [/Skip credentials and keys/, "skipCredentials"],
      [/Find duplicate folders/, "analyzeDirs"],
      [/Move to Trash by default/, "useTrash"],
      [/Check for updates when morvast opens/, "checkUpdatesAtLaunch"],
    ];
    for (const [name, key] of boxes) {
      const box = screen.getByRole("checkbox", { name }) as HTMLInputElement;
      const was = settings[key as "useTrash"];
      expect(box.checked).toBe(was);
      await fireEvent.click(box);
      expect(settings[key as "useTrash"]).toBe(!was);
    }
  });

  it("selects no size for a stored value that is none of the choices, then writes the one picked", async () => {
    settings.setFolderMinBytes(5000);
    await open();
    const select = screen.getByRole("combobox", { name: "Smallest duplicate folder shown" }) as HTMLSelectElement;
    expect(select.selectedIndex).toBe(-1);
    await fireEvent.change(select, { target: { value: "104857600" } });
    expect(settings.folderMinBytes).toBe(104857600);
    expect(select.selectedOptions[0].textContent).toBe("100 MB or more");
  });

  it("carries the Updates section under its anchor with the version", async () => {
    await open();
    const updates = document.getElementById("updates")!;
    expect(updates.querySelector("h2")!.textContent).toBe("Updates");
    expect(updates.textContent).toContain("morvast 1.0.4");
    expect([...document.querySelectorAll("section.card h2")].map((h) => h.textContent)).toEqual([
      "Appearance",
      "Built-in Exclusions",
      "Never Scan",
      "Protected Folders",
      "Results",
      "Deletion",
      "Updates",
    ]);
  });
});

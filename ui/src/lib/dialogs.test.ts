import { describe, expect, it, vi } from "vitest";
import { confirmDialog, folderDialog, openDialog, pickPaths } from "./dialogs";
import { revealInFileManager, revealItem } from "./pagedList";
import { installFakeChannel } from "../test/fakeChannel";

describe("open dialog", () => {
  it("passes the options on and answers what was picked", async () => {
    const channel = installFakeChannel((_, args) => ((args.options as { multiple?: boolean }).multiple ? ["/a", "/b"] : null));
    const given = { multiple: true, title: "Pick" };
    expect(await openDialog(given)).toEqual(["/a", "/b"]);
    expect(await folderDialog({ title: "Folder" })).toBeNull();
    expect(channel.calls).toEqual([
      { command: "dialog.open", args: { options: { multiple: true, title: "Pick" } } },
      { command: "dialog.open", args: { options: { title: "Folder", directory: true } } },
    ]);
    // The caller's object is neither frozen nor changed.
    expect(Object.isFrozen(given)).toBe(false);
  });
});

describe("pickPaths", () => {
  it("keeps the absolute paths picked, and logs a dialog that cannot open as picking nothing", async () => {
    let answer: () => unknown = () => ["/a", "relative", "/b"];
    installFakeChannel(() => answer());
    expect(await pickPaths({ multiple: true }, "Could not open it")).toEqual(["/a", "/b"]);
    answer = () => "/one";
    expect(await pickPaths({}, "Could not open it")).toEqual(["/one"]);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    answer = () => {
      throw "Command dialog.open not allowed by ACL";
    };
    expect(await pickPaths({}, "Could not open it")).toEqual([]);
    expect(error).toHaveBeenCalledWith("Could not open it", "Command dialog.open not allowed by ACL");
  });
});

describe("confirmDialog", () => {
  it.each<[string | object | undefined, unknown, unknown, boolean]>([
    // second argument, buttons sent, button pressed, answer
    ["Delete?", "ok_cancel", "Ok", true],
    ["Delete?", "ok_cancel", "Cancel", false],
    [undefined, "ok_cancel", null, false],
    [{ kind: "warning" }, "ok_cancel", "Ok", true],
    [{ okLabel: "Delete" }, { ok: "Delete", cancel: "Cancel" }, "Delete", true],
    [{ okLabel: "Delete" }, { ok: "Delete", cancel: "Cancel" }, "Ok", false],
    [{ cancelLabel: "Keep" }, { ok: "Ok", cancel: "Keep" }, "Ok", true],
    [{ cancelLabel: "Keep" }, { ok: "Ok", cancel: "Keep" }, "Keep", false],
  ])("with %j sends buttons %j; pressing %j answers %s", async (second, buttons, pressed, answer) => {
    const channel = installFakeChannel(() => pressed);
    expect(await confirmDialog("Really?", second as string)).toBe(answer);
    const o = typeof second === "string" ? { title: second } : ((second ?? {}) as Record<string, unknown>);
    expect(channel.calls).toEqual([
      { command: "dialog.message", args: { message: "Really?", title: o.title, kind: o.kind, buttons } },
    ]);
  });

  it("passes the dialog service's failure on", async () => {
    installFakeChannel(() => {
      throw "Command dialog.message not allowed by ACL";
    });
    await expect(confirmDialog("x")).rejects.toBe("Command dialog.message not allowed by ACL");
  });
});

describe("revealInFileManager", () => {
  it("sends one path or a list as a list", async () => {
    const channel = installFakeChannel();
    await revealInFileManager("/a/b");
    await revealItem(["/a", "/b"]);
    expect(channel.calls.map((c) => c.args)).toEqual([{ paths: ["/a/b"] }, { paths: ["/a", "/b"] }]);
    expect(channel.commands()).toEqual(["opener.reveal_items", "opener.reveal_items"]);
  });
});

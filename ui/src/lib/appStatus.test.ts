import { beforeEach, describe, expect, it, vi } from "vitest";
import { get } from "svelte/store";
import { deferred, settle } from "../test/deferred";
import { installFakeChannel, type Answer } from "../test/fakeChannel";

// The status, the version and the subscriptions live as long as the module: each test loads a
// fresh copy over its own fake channel.
async function load(answer: Answer = () => null) {
  const channel = installFakeChannel(answer);
  vi.resetModules();
  return { channel, m: await import("./appStatus") };
}

const blurred = { active: true, detail: "The compositor blurs behind this window.", provider: "kwin" };
const flat = { active: false, detail: "No known blur method on this desktop." };

describe("desktop blur status", () => {
  let error: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    error = vi.spyOn(console, "error").mockImplementation(() => {});
  });

  it("is unknown with the lens off before any answer, then holds the answer", async () => {
    const { m } = await load((c) => (c === "desktop_blur_status" ? flat : null));
    expect(get(m.desktopStatus)).toEqual({ desktop: null, lens: "off" });
    expect(await m.refreshDesktopBlur()).toEqual(flat);
    expect(m.desktopStatus.desktop).toEqual(flat);
    m.desktopStatus.lens = "unavailable";
    expect(get(m.desktopStatus)).toEqual({ desktop: flat, lens: "unavailable" });
  });

  it("falls back to unknown on a failed read without rejecting", async () => {
    let fail = false;
    const { m } = await load(() => {
      if (fail) throw "desktop settings unreadable";
      return blurred;
    });
    await m.refreshDesktopBlur();
    fail = true;
    expect(await m.refreshDesktopBlur()).toBeNull();
    expect(m.desktopStatus.desktop).toBeNull();
    expect(error).toHaveBeenCalledWith("Could not read the desktop blur status", "desktop settings unreadable");
  });

  it("subscribes before starting the watcher and rereads on each event; the last answer to arrive stays", async () => {
    const reads: ReturnType<typeof deferred<unknown>>[] = [];
    const { m, channel } = await load((c) => {
      if (c !== "desktop_blur_status") return null;
      const d = deferred<unknown>();
      reads.push(d);
      return d.promise;
    });
    const stop = await m.startBlurWatch();
    expect(channel.commands()).toEqual(["event.listen", "watch_desktop_blur"]);
    expect(channel.calls[0].args).toMatchObject({ event: "desktop-blur-changed", target: { kind: "any" } });

    channel.emit("desktop-blur-changed");
    channel.emit("desktop-blur-changed");
    expect(reads).toHaveLength(2);
    reads[1].resolve(flat);
    await settle();
    reads[0].resolve(blurred);
    await settle();
    expect(m.desktopStatus.desktop).toEqual(blurred);

    await stop();
    expect(channel.calls.at(-1)).toEqual({
      command: "event.unlisten",
      args: { event: "desktop-blur-changed", eventId: expect.any(Number) },
    });
    expect(channel.callbacks.size).toBe(0);
    channel.emit("desktop-blur-changed");
    expect(reads).toHaveLength(2);
  });

  it("keeps the subscription when the watcher cannot start", async () => {
    const { m, channel } = await load((c) => {
      if (c === "watch_desktop_blur") throw "no session bus";
      return flat;
    });
    await m.startBlurWatch();
    expect(error).toHaveBeenCalledWith("Could not watch the desktop blur settings", "no session bus");
    channel.emit("desktop-blur-changed");
    await settle();
    expect(m.desktopStatus.desktop).toEqual(flat);
  });

  it("rejects without starting the watcher when the subscription fails", async () => {
    const { m, channel } = await load((c) => {
      if (c === "event.listen") throw "Command event.listen not allowed by ACL";
      return null;
    });
    await expect(m.startBlurWatch()).rejects.toBe("Command event.listen not allowed by ACL");
    expect(channel.commands()).toEqual(["event.listen"]);
    expect(channel.callbacks.size).toBe(0);
  });
});

describe("listen", () => {
  it.each<[object | undefined, object]>([
    [undefined, { kind: "any" }],
    [{ target: "main" }, { kind: "window", label: "main" }],
    [{ target: { kind: "window", label: "other" } }, { kind: "window", label: "other" }],
  ])("with options %j listens on %j", async (options, target) => {
    const { m, channel } = await load();
    await m.listen("update-progress", () => {}, options);
    expect(channel.calls[0].args.target).toEqual(target);
  });

  it("hands the handler each delivery with its payload", async () => {
    const { m, channel } = await load();
    const seen: unknown[] = [];
    await m.listenEvent("update-progress", (e) => seen.push(e.payload));
    channel.emit("update-progress", { downloaded: 5, total: 10 });
    channel.emit("other-event", 1);
    expect(seen).toEqual([{ downloaded: 5, total: 10 }]);
  });
});

describe("appVersion", () => {
  it("shows the build's version until the running program answers, asking once", async () => {
    const answer = deferred<unknown>();
    const { m, channel } = await load(() => answer.promise);
    const v = m.appVersion();
    expect(v.value).toBe("1.0.4");
    answer.resolve("1.0.5");
    await settle();
    expect([v.value, get(m.appVersion())]).toEqual(["1.0.5", "1.0.5"]);
    expect(channel.commands()).toEqual(["app.version"]);
  });

  it("keeps the build's version silently when the service fails", async () => {
    const error = vi.spyOn(console, "error");
    const { m } = await load(() => {
      throw "unreachable";
    });
    const v = m.appVersion();
    await settle();
    expect(v.value).toBe("1.0.4");
    expect(error).not.toHaveBeenCalled();
  });
});

describe("updateStore", () => {
  // Each step is one user or native action; the answers queue feeds `update_check`.
  type Step =
    | ["check" | "quiet", string | null | Error]
    | ["install", Error | null]
    | ["dismiss"];
  const release = (version: string) => ({ version, current: "1.0.4", notes: null, date: null });

  async function play(steps: Step[]) {
    let answer: unknown = null;
    let install: Error | null = null;
    const { m, channel } = await load((command) => {
      if (command === "update_check") {
        if (answer instanceof Error) throw answer.message;
        return answer === null ? null : release(answer as string);
      }
      if (command === "update_install" && install) throw install.message;
      return null;
    });
    for (const step of steps) {
      if (step[0] === "dismiss") m.updateStore.dismiss();
      else if (step[0] === "install") {
        install = step[1];
        await m.updateStore.install();
      } else {
        answer = step[1];
        await m.updateStore.check({ quiet: step[0] === "quiet" });
      }
    }
    const { phase, info, error, banner, installFailed, restart } = get(m.updateStore);
    return { m, channel, shown: { phase, version: info?.version ?? null, error, banner, installFailed, restart } };
  }

  const offline = new Error("offline");
  const badSignature = new Error("The signature verification failed");
  const notStarted = new Error(
    "the update was installed, but the new version could not be started: No such file or directory. Restart morvast.",
  );
  it.each<[string, Step[], object]>([
    ["offers a release", [["check", "1.2.0"]],
      { phase: "available", version: "1.2.0", error: null, banner: true, installFailed: false }],
    ["finds nothing newer", [["check", "1.2.0"], ["check", null]],
      { phase: "latest", version: null, error: null, banner: false, installFailed: false }],
    ["keeps a dismissed offer hidden for the same version", [["check", "1.2.0"], ["dismiss"], ["check", "1.2.0"]],
      { phase: "available", version: "1.2.0", banner: false }],
    ["shows the offer again for another version", [["check", "1.2.0"], ["dismiss"], ["check", "1.3.0"]],
      { phase: "available", version: "1.3.0", banner: true }],
    ["keeps it hidden across a failed check", [["check", "1.2.0"], ["dismiss"], ["quiet", offline], ["check", "1.2.0"]],
      { phase: "available", banner: false }],
    ["leaves no trace of a failed quiet check", [["check", "1.2.0"], ["quiet", offline]],
      { phase: "idle", version: null, error: null, banner: false, installFailed: false }],
    ["tells of a failed check the user asked for", [["check", offline]],
      { phase: "failed", error: "Could not check for updates: offline", installFailed: false }],
    ["tells of a failed install", [["check", "1.2.0"], ["install", badSignature]],
      { phase: "failed", version: "1.2.0", error: "Could not install the update: The signature verification failed",
        banner: false, installFailed: true }],
    ["shows an install failure after Later", [["check", "1.2.0"], ["dismiss"], ["install", badSignature]],
      { phase: "failed", installFailed: true }],
    ["hides a dismissed install failure", [["check", "1.2.0"], ["install", badSignature], ["dismiss"]],
      { phase: "failed", installFailed: false }],
    ["offers the release again on Check Again", [["check", "1.2.0"], ["install", badSignature], ["check", "1.2.0"]],
      { phase: "available", error: null, banner: true, installFailed: false }],
    ["installs only from an offer", [["install", null]], { phase: "idle", version: null }],
    ["asks for a restart when the installed release did not start", [["check", "1.2.0"], ["install", notStarted]],
      { phase: "failed", error: notStarted.message, installFailed: true, restart: true }],
    ["does not offer the installed release again", [["check", "1.2.0"], ["install", notStarted], ["check", "1.2.0"]],
      { phase: "failed", version: null, error: notStarted.message, banner: false, installFailed: true, restart: true }],
    ["keeps the restart request hidden once dismissed", [["check", "1.2.0"], ["install", notStarted], ["dismiss"], ["check", "1.2.0"]],
      { phase: "failed", banner: false, installFailed: false }],
    ["offers a release newer than the installed one", [["check", "1.2.0"], ["install", notStarted], ["check", "1.3.0"]],
      { phase: "available", version: "1.3.0", banner: true, restart: false }],
  ])("%s", async (_name, steps, expected) => {
    const { shown } = await play(steps);
    expect(shown).toMatchObject(expected);
  });

  it("calls the update commands only as asked", async () => {
    const { channel } = await play([["install", null], ["check", "1.2.0"], ["install", null]]);
    expect(channel.commands().filter((c) => c.startsWith("update_"))).toEqual(["update_check", "update_install"]);
  });

  it("reads notes and date as given, null included", async () => {
    const { m } = await load((c) =>
      c === "update_check" ? { version: "2.0.0", current: "1.0.4", notes: "<b>x</b>\nline", date: null } : null,
    );
    await m.updateStore.check();
    expect(m.updateStore.info).toEqual({ version: "2.0.0", current: "1.0.4", notes: "<b>x</b>\nline", date: null });
  });

  it("ignores checks while a check or an install runs", async () => {
    const checked = deferred<unknown>();
    const installed = deferred<unknown>();
    const { m, channel } = await load((c) =>
      c === "update_check" ? checked.promise : c === "update_install" ? installed.promise : null,
    );
    const first = m.updateStore.check();
    void m.updateStore.check();
    expect(m.updateStore.phase).toBe("checking");
    checked.resolve(release("1.2.0"));
    await first;
    const install = m.updateStore.install();
    await settle();
    await m.updateStore.check();
    void m.updateStore.install();
    expect(channel.commands().filter((c) => c.startsWith("update_"))).toEqual(["update_check", "update_install"]);
    installed.resolve(null);
    await install;
    expect(m.updateStore.phase).toBe("installing"); // the program restarts from here
  });

  // Progress events of one install, then the fraction shown while it runs.
  it.each<[string, object[], number | null]>([
    ["no event", [], null],
    ["no total", [{ downloaded: 5 }], null],
    ["a total of 0", [{ downloaded: 5, total: 0 }], null],
    ["half", [{ downloaded: 1, total: 10 }, { downloaded: 5, total: 10 }], 0.5],
    ["more than the total", [{ downloaded: 15, total: 10 }], 1],
    ["an unreadable count", [{ downloaded: 4, total: 8 }, { downloaded: "x", total: 8 }], 0.5],
  ])("follows the download: %s", async (_name, events, fraction) => {
    const installed = deferred<unknown>();
    const { m, channel } = await load((c) =>
      c === "update_check" ? release("1.2.0") : c === "update_install" ? installed.promise : null,
    );
    await m.updateStore.check();
    const install = m.updateStore.install();
    await settle();
    for (const e of events) channel.emit("update-progress", e);
    expect(m.updateStore.fraction).toBe(fraction);
    installed.reject("network down");
    await install;
  });

  it.each([
    ["success", null],
    ["failure", "network down"],
  ])("ends the progress subscription after %s, and later events change nothing", async (_name, failure) => {
    const { m, channel } = await load((c) => {
      if (c === "update_check") return release("1.2.0");
      if (c === "update_install" && failure) throw failure;
      return null;
    });
    await m.updateStore.check();
    await m.updateStore.install();
    expect(channel.commands().filter((c) => c.startsWith("event."))).toEqual(["event.listen", "event.unlisten"]);
    expect(channel.callbacks.size).toBe(0);
    const before = get(m.updateStore);
    channel.emit("update-progress", { downloaded: 5, total: 10 });
    expect(get(m.updateStore)).toEqual(before);
  });

  it("installs without progress when the subscription is refused", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { m, channel } = await load((c) => {
      if (c === "event.listen") throw "no events";
      return c === "update_check" ? release("1.2.0") : null;
    });
    await m.updateStore.check();
    await m.updateStore.install();
    expect(channel.commands()).toContain("update_install");
    expect(m.updateStore.phase).toBe("installing");
  });
});

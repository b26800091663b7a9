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
  it("offers nothing and calls nothing until self-update is wired", async () => {
    const { m, channel } = await load();
    await m.updateStore.check({ quiet: true });
    await m.updateStore.install();
    m.updateStore.dismiss();
    expect(get(m.updateStore)).toEqual({
      phase: "idle", info: null, error: null, fraction: null, banner: false, installFailed: false,
    });
    expect(channel.calls).toEqual([]);
  });
});

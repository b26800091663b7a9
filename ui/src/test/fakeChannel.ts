// A stand-in for the native shim: records every call as the native side would receive it (the
// arguments through JSON, so undefined members are gone), answers through a test's function or
// table, and implements the event service so tests can emit events.

import { service, type NativeShim } from "$lib/bridge";

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export type Answer = (command: string, args: Record<string, unknown>) => unknown;

/** Answers by command name; a command not in it answers null. Tests may replace members later. */
export type NativeTable = Record<string, (args: Record<string, unknown>) => unknown>;

export function installFakeChannel(answerOrTable: Answer | NativeTable = () => null) {
  const answer: Answer =
    typeof answerOrTable === "function" ? answerOrTable : (command, args) => answerOrTable[command]?.(args) ?? null;
  const calls: Call[] = [];
  const callbacks = new Map<number, { fn: (payload: unknown) => void; once: boolean }>();
  const subscriptions = new Map<number, { event: string; handler: number }>();
  let nextId = 1;

  const shim: NativeShim = {
    async invoke(command, args) {
      const sent = JSON.parse(JSON.stringify(args ?? {}));
      calls.push({ command, args: sent });
      if (command === service.listen) {
        await answer(command, sent); // may throw to refuse the subscription
        const id = nextId++;
        subscriptions.set(id, { event: sent.event, handler: sent.handler });
        return id;
      }
      if (command === service.unlisten) subscriptions.delete(sent.eventId);
      return answer(command, sent);
    },
    registerCallback(fn, once) {
      const id = nextId++;
      callbacks.set(id, { fn, once });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    runCallback(id, payload) {
      const c = callbacks.get(id);
      if (!c) return false;
      if (c.once) callbacks.delete(id);
      c.fn(payload);
      return true;
    },
  };
  (globalThis as { __MORVAST__?: NativeShim }).__MORVAST__ = shim;

  return {
    calls,
    callbacks,
    commands: () => calls.map((c) => c.command),
    /** The arguments of every call of one command, in order. */
    sent: (command: string) => calls.filter((c) => c.command === command).map((c) => c.args),
    /** Sends an event to every subscription of that name, as the native side would. */
    emit(event: string, payload: unknown = null) {
      for (const [id, s] of subscriptions) {
        if (s.event === event) shim.runCallback(s.handler, { event, id, payload });
      }
    },
  };
}

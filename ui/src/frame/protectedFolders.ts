// Keeps the native side's protected folders equal to the user's list. Deletions rely on that
// list, so calls go one at a time (a late answer can never let an older list win), changes made
// meanwhile are merged into the one list sent next, and a failure is shown to the user.

export type SendList = (paths: string[]) => Promise<unknown>;
export type OnFailure = (error: unknown) => void;

function sameList(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((p, i) => p === b[i]);
}

export interface ProtectedFolderSync {
  /** Offers the current list; called at start and after every settings write. */
  offer(paths: readonly string[]): void;
  /**
   * Settles when the native side holds `paths`: with the outcome of the send that carries this
   * list, or of a later one that replaced it before it went. The caller reports a failure itself,
   * so the sync's own failure report is left out for that send.
   */
  apply(paths: readonly string[]): Promise<void>;
}

interface Waiter {
  resolve: () => void;
  reject: (e: unknown) => void;
}

export function protectedFolderSync(send: SendList, onFailure: OnFailure): ProtectedFolderSync {
  // The list the native side last accepted; null while unknown (at start, after a failure), so
  // that the next offer is sent whatever it holds.
  let accepted: string[] | null = null;
  let inFlight: string[] | null = null;
  let pending: string[] | null = null;
  // Callers waiting on the send in flight, and on whichever send goes next.
  let inFlightWaiters: Waiter[] = [];
  let pendingWaiters: Waiter[] = [];

  async function run(paths: string[], waiters: Waiter[]) {
    inFlight = paths;
    inFlightWaiters = waiters;
    try {
      await send(paths);
      accepted = paths;
      for (const w of inFlightWaiters) w.resolve();
    } catch (e) {
      accepted = null;
      if (inFlightWaiters.length === 0) onFailure(e);
      for (const w of inFlightWaiters) w.reject(e);
    } finally {
      inFlight = null;
      inFlightWaiters = [];
    }
    const next = pending;
    const waiting = pendingWaiters;
    pending = null;
    pendingWaiters = [];
    if (next) sendOrQueue(next, waiting);
    else for (const w of waiting) w.resolve(); // the accepted list is the one they asked for
  }

  // Sends the list unless the native side already holds it, or queues it behind the call in flight.
  function sendOrQueue(paths: string[], waiters: Waiter[]) {
    if (inFlight) {
      pending = paths;
      pendingWaiters.push(...waiters);
      return;
    }
    if (accepted && sameList(paths, accepted)) {
      for (const w of waiters) w.resolve();
      return;
    }
    void run(paths, waiters);
  }

  function offer(list: readonly string[]) {
    sendOrQueue([...list], []);
  }

  function apply(list: readonly string[]): Promise<void> {
    const paths = [...list];
    return new Promise<void>((resolve, reject) => {
      const waiter = { resolve, reject };
      // Already on its way: its outcome is the answer.
      if (inFlight && !pending && sameList(paths, inFlight)) inFlightWaiters.push(waiter);
      else sendOrQueue(paths, [waiter]);
    });
  }

  return { offer, apply };
}

// The frame's one instance, which pages reach through here; the frame creates and feeds it.
let frameSync: ProtectedFolderSync | null = null;

export function setFrameProtectedSync(sync: ProtectedFolderSync | null): void {
  frameSync = sync;
}

export function frameProtectedSync(): ProtectedFolderSync | null {
  return frameSync;
}

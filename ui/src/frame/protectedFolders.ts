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
}

export function protectedFolderSync(send: SendList, onFailure: OnFailure): ProtectedFolderSync {
  // The list the native side last accepted; null while unknown (at start, after a failure), so
  // that the next offer is sent whatever it holds.
  let accepted: string[] | null = null;
  let inFlight = false;
  let pending: string[] | null = null;

  async function run(paths: string[]) {
    inFlight = true;
    try {
      await send(paths);
      accepted = paths;
    } catch (e) {
      accepted = null;
      onFailure(e);
    } finally {
      inFlight = false;
    }
    const next = pending;
    pending = null;
    if (next) offer(next);
  }

  function offer(list: readonly string[]) {
    const paths = [...list];
    if (inFlight) {
      pending = paths;
      return;
    }
    if (accepted && sameList(paths, accepted)) return;
    void run(paths);
  }

  return { offer };
}

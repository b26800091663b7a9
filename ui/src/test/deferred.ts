/** A promise with its resolve and reject in hand, to decide the order answers arrive in. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets pending answers and zero-delay timers run. */
export const settle = () => new Promise((r) => setTimeout(r, 0));

import { writable, type Readable } from "svelte/store";

/** A value that readers subscribe to, readable at any time without subscribing. */
export interface Observable<T> extends Readable<T> {
  readonly value: T;
  set(value: T): void;
}

export function observable<T>(initial: T): Observable<T> {
  let current = initial;
  const store = writable(initial);
  return {
    subscribe: store.subscribe,
    get value() {
      return current;
    },
    set(value: T) {
      current = value;
      store.set(value);
    },
  };
}

/**
 * Makes `members` a store over `state` that also reads the named fields of its current value,
 * so callers write `loader.rows` outside a component and `$loader.rows` inside one. The object
 * given is completed in place, keeping its own getters.
 */
export function withFields<T extends object, K extends keyof T, M extends object>(
  state: Observable<T>,
  fields: readonly K[],
  members: M,
): Readable<T> & { readonly [P in K]: T[P] } & M {
  for (const field of fields) {
    Object.defineProperty(members, field, { get: () => state.value[field], enumerable: true });
  }
  return Object.assign(members, { subscribe: state.subscribe }) as Readable<T> & {
    readonly [P in K]: T[P];
  } & M;
}

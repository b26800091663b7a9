// A stand-in for matchMedia whose answers a test sets, telling the page's listeners of changes
// as the web view would.

import { vi } from "vitest";

type Listener = (e: { matches: boolean; media: string }) => void;

export function installFakeMedia(initial: Record<string, boolean> = {}) {
  const state = new Map(Object.entries(initial));
  const listeners = new Map<string, Set<Listener>>();
  const matchMedia = (media: string) => {
    const set = listeners.get(media) ?? new Set<Listener>();
    listeners.set(media, set);
    return {
      media,
      get matches() {
        return state.get(media) ?? false;
      },
      onchange: null,
      addEventListener: (_: "change", l: Listener) => set.add(l),
      removeEventListener: (_: "change", l: Listener) => set.delete(l),
      addListener: (l: Listener) => set.add(l),
      removeListener: (l: Listener) => set.delete(l),
      dispatchEvent: () => true,
    } as unknown as MediaQueryList;
  };
  vi.stubGlobal("matchMedia", matchMedia);
  return {
    set(media: string, matches: boolean) {
      state.set(media, matches);
      for (const l of listeners.get(media) ?? []) l({ matches, media });
    },
    listenerCount: () => [...listeners.values()].reduce((n, s) => n + s.size, 0),
  };
}

// The Suggestions section: the kinds of clean-up candidates, which kind is on show, and whether
// its list is folded. The choice lives as long as the interface, like the page's section.

import { formatCount } from "$lib/format";
import { observable } from "$lib/observable";
import { spaceState, type Suggestions } from "./spaceStore";

export type SuggestionKind = Suggestions["kinds"][number];

export const suggestionKinds: Readonly<Record<string, { label: string; explanation: string }>> = {
  build_output: {
    label: "Build output",
    explanation:
      "Dependency and build folders that build tools recreate, such as node_modules, target beside a Cargo.toml, zig-out and DerivedData. The next build recreates them and takes longer.",
  },
  caches: {
    label: "Caches",
    explanation:
      "The contents of cache folders (~/.cache, ~/Library/Caches, package manager caches), listed entry by entry. Programs rebuild or download them again when needed.",
  },
  partial_downloads: {
    label: "Unfinished downloads",
    explanation:
      "Downloads that never completed (.part, .crdownload, .incomplete). A download still in progress changes before it is moved, so it is skipped.",
  },
  stale_large_files: {
    label: "Large and untouched",
    explanation:
      "Installers, archives, packages and build files of 100 MB or more that have not been modified for a year. Photos, videos and documents are never listed for age alone.",
  },
};

/** Rows shown while a list is folded. */
export const foldedRows = 8;

export const suggestionsTotal = (s: Suggestions | null) => (s?.kinds ?? []).reduce((sum, k) => sum + (k.bytes ?? 0), 0);

/** The kind to show after a load: the chosen one while it has items, else the first that has. */
export function chooseKind(chosen: string, answer: Suggestions | null): string {
  const kinds = answer?.kinds ?? [];
  if (kinds.some((k) => k.key === chosen && k.count > 0)) return chosen;
  return kinds.find((k) => k.count > 0)?.key ?? chosen;
}

/** Said under the explanation when the engine found more than it listed. */
export function listedNote(kind: SuggestionKind): string | null {
  const listed = kind.items.length;
  return kind.count > listed ? `The largest ${listed} of ${formatCount(kind.count)} are listed.` : null;
}

export const suggestionView = observable({ kind: "build_output", folded: true });

export function chooseSuggestionKind(kind: string) {
  suggestionView.set({ kind, folded: true });
}

export function setFolded(folded: boolean) {
  suggestionView.set({ ...suggestionView.value, folded });
}

// Every load of the suggestions may bring other kinds; the choice follows them.
let seen: Suggestions | null = null;
spaceState.subscribe((s) => {
  if (s.suggestions === seen) return;
  seen = s.suggestions;
  const kind = chooseKind(suggestionView.value.kind, s.suggestions);
  if (kind !== suggestionView.value.kind) chooseSuggestionKind(kind);
});

// Fixed texts and choices of the folders view.

import type { SetSort } from "./folderFindings.svelte";

export const sizeChoices: [bytes: number, label: string][] = [
  [0, "Any size"],
  [1048576, "1 MB or more"],
  [10485760, "10 MB or more"],
  [104857600, "100 MB or more"],
  [1073741824, "1 GB or more"],
];

export const sortChoices: [SetSort, label: string, header: string, described: string][] = [
  ["reclaim", "Reclaim", "RECLAIM", "space to reclaim"],
  ["size", "Size", "SIZE", "size of one copy"],
  ["count", "Copies", "COPIES", "copies"],
];

export const ignoredTip =
  "Not compared by the scan. Dependency and build folders, tagged caches, system junk files, links and special files go with the folder; any other file goes only where its surviving copy holds the same bytes.";

export const trashCheck = "Folders are moved to the Trash unchanged and can be restored from there.";
export const permanentCheck =
  "Each folder is compared file by file with a surviving copy and removed only if they are still identical, which rereads the data and takes longer for large folders. There is no undo.";
// The engine refuses these in permanent mode, so the dialog says so before the user chooses it.
export const permanentNote =
  "A folder that holds links, special files, a mount point or anything that could not be read is not deleted permanently. Move it to the Trash instead.";

export const verdicts: Record<string, [label: string, badge: string, line: string]> = {
  same_content: ["SAME", "SAME FILES", "Both folders hold the same file content. Only names or layout differ."],
  a_in_b: ["A ⊂ B", "A HAS NOTHING UNIQUE", "Every file in A also exists in B."],
  b_in_a: ["B ⊂ A", "B HAS NOTHING UNIQUE", "Every file in B also exists in A."],
};

export const partialLabel = "PARTIAL";

// The choices of the scan options form and the options a scan sends.

import type { ScanOptions } from "$lib/api";
import { pickedPaths } from "$lib/pathUtils";

export interface Choice {
  value: number;
  label: string;
}

export const minSizeChoices: readonly Choice[] = [
  { value: 0, label: "No minimum" },
  { value: 1024, label: "1 KB" },
  { value: 1048576, label: "1 MB" },
  { value: 10485760, label: "10 MB" },
  { value: 104857600, label: "100 MB" },
];

export const threadChoices: readonly Choice[] = [
  { value: 0, label: "Auto (CPU count)" },
  { value: 4, label: "4 threads" },
  { value: 8, label: "8 threads" },
  { value: 16, label: "16 threads (NVMe)" },
  { value: 32, label: "32 threads (fast NVMe)" },
];

export interface FormChoices {
  minSize: number;
  threads: number;
  includeHidden: boolean;
  analyzeDirs: boolean;
  ignoreBuildOutput: boolean;
  skipCredentials: boolean;
}

export function scanOptions(
  folders: readonly string[],
  form: FormChoices,
  neverScan: { excludes: string[]; exclude_paths: string[] },
): ScanOptions {
  return {
    paths: [...folders],
    min_size: form.minSize,
    max_size: 0,
    // Folder digests need every file, hidden ones included.
    include_hidden: form.analyzeDirs || form.includeHidden,
    threads: form.threads,
    analyze_dirs: form.analyzeDirs,
    use_default_excludes: form.ignoreBuildOutput,
    skip_credentials: form.skipCredentials,
    excludes: neverScan.excludes,
    exclude_paths: neverScan.exclude_paths,
  };
}

/**
 * The values of a repeatable query parameter that name absolute folders: a relative root would
 * be resolved against the program's working folder.
 */
export function queryFolders(search: string, name: string): string[] {
  return [...new Set(pickedPaths(new URLSearchParams(search).getAll(name)))];
}

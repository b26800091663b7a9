// The shapes of the disk-space answers the page reads.

export interface Rest {
  count: number;
  bytes: number;
}

/** An item of a disk-space answer: a folder, a file, or the whole scan ("all", id null). */
export interface SpaceNode {
  id: number | null;
  kind: "all" | "dir" | "file";
  name: string;
  path: string;
  bytes: number;
  logical?: number;
  files?: number;
  dirs?: number;
  type?: string | null;
  mtime?: number;
  incomplete?: boolean;
  protected?: boolean;
  /** A file in the cloud only; for a folder, how many of its files are. */
  dataless?: boolean | number;
  hard_linked?: boolean;
  root?: boolean;
  /** Listed only while the engine's nesting budget lasts. */
  children?: SpaceNode[];
  children_rest?: Rest;
}

export interface SpaceGroup {
  key: string;
  bytes: number;
  files?: number;
  items: SpaceNode[];
  rest: Rest;
}

export type GroupBy = "folder" | "type" | "size";

export interface SpaceChildren {
  node: SpaceNode;
  trail: { id: number | null; name: string }[];
  by: GroupBy;
  groups: SpaceGroup[];
  types: { type: string; bytes: number; files?: number }[];
}

export interface SpaceOverview {
  roots: string[];
  generated_at: number;
  scan_time_ns?: number;
  bytes: number;
  files: number;
  types?: { type: string; bytes?: number; files: number }[];
  volume?: { mount?: string | null; total?: number; free?: number; available?: number } | null;
  skipped?: ({ recorded?: boolean } & Record<string, number | boolean | undefined>) | null;
  incomplete_dirs?: number;
  dataless_files?: number;
  dataless_logical?: number;
  removed_count?: number;
  removed_bytes?: number;
}

export interface SpaceProgress {
  phase: number;
  files_found: number;
  stalled_ms?: number;
  current_path?: string | null;
}

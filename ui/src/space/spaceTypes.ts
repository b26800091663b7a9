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
  dataless?: boolean;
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

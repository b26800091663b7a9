// Small disk-space answers for the Disk Space tests.

import type { Rest, SpaceChildren, SpaceGroup, SpaceNode } from "./spaceTypes";

let nextId = 1;

export function file(name: string, bytes: number, type = "documents", dir = "/home/u"): SpaceNode {
  return { id: nextId++, kind: "file", name, path: `${dir}/${name}`, bytes, logical: bytes, type, files: 1, dirs: 0 };
}

export function folder(name: string, bytes: number, children?: SpaceNode[], rest?: Rest, dir = "/home/u"): SpaceNode {
  const node: SpaceNode = { id: nextId++, kind: "dir", name, path: `${dir}/${name}`, bytes, logical: bytes, type: null, files: 0, dirs: 0 };
  if (children) node.children = children;
  if (rest) node.children_rest = rest;
  return node;
}

export const noRest: Rest = { count: 0, bytes: 0 };

export function group(key: string, items: SpaceNode[], rest: Rest = noRest): SpaceGroup {
  return { key, bytes: items.reduce((s, i) => s + i.bytes, rest.bytes), items, rest };
}

export function answer(by: SpaceChildren["by"], groups: SpaceGroup[], node?: Partial<SpaceNode>): SpaceChildren {
  return {
    node: { id: null, kind: "all", name: "", path: "", bytes: groups.reduce((s, g) => s + g.bytes, 0), ...node },
    trail: [],
    by,
    groups,
    types: [],
  };
}

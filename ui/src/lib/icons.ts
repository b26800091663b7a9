// Path data of the stroked icon set, each drawn in a 24 by 24 box.

export const iconPaths = {
  home: "M3 11l9-8 9 8v9a1 1 0 0 1-1 1h-5v-6H9v6H4a1 1 0 0 1-1-1z",
  folder: "M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z",
  "folder-open":
    "M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v2H5.5L3 17z M3 17l2.5-7H22l-2.5 7a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z",
  search: "M10.5 4a6.5 6.5 0 1 1 0 13 6.5 6.5 0 0 1 0-13z M15.5 15.5L21 21",
  compare: "M12 3v18 M3 7h18 M6 7l-3 7a3 3 0 0 0 6 0z M18 7l-3 7a3 3 0 0 0 6 0z",
  chart: "M4 20V10 M10 20V4 M16 20v-7 M22 20H2",
  link: "M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1 M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1",
  image:
    "M4 5a1 1 0 0 1 1-1h14a1 1 0 0 1 1 1v14a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1z M4 16l5-5 4 4 3-3 4 4 M15 9h.01",
  film:
    "M4 5a1 1 0 0 1 1-1h14a1 1 0 0 1 1 1v14a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1z M8 4v16 M16 4v16 M4 9h4 M4 15h4 M16 9h4 M16 15h4",
  music: "M9 18a3 3 0 1 1-6 0 3 3 0 0 1 6 0z M21 16a3 3 0 1 1-6 0 3 3 0 0 1 6 0z M9 18V6l12-3v13",
  book: "M4 19V5a2 2 0 0 1 2-2h14v16H6a2 2 0 0 0-2 2z M4 19a2 2 0 0 0 2 2h14",
  archive:
    "M3 5a1 1 0 0 1 1-1h16a1 1 0 0 1 1 1v3H3z M4 8h16v11a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1z M10 12h4",
  file: "M6 3h8l5 5v13a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z M14 3v5h5",
  copy:
    "M9 9a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H10a1 1 0 0 1-1-1z M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1",
  move:
    "M4 6a1 1 0 0 1 1-1h6l2 2h7a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1z M9 13h7 M13 10l3 3-3 3",
  trash: "M4 7h16 M9 7V4h6v3 M6 7l1 13h10l1-13 M10 11v6 M14 11v6",
  up: "M12 19V5 M5 12l7-7 7 7",
  check: "M4 12.5l5 5L20 6.5",
  x: "M6 6l12 12 M18 6L6 18",
  warning: "M12 3l10 18H2z M12 10v4 M12 17.5h.01",
  info: "M12 3a9 9 0 1 1 0 18 9 9 0 0 1 0-18z M12 11v5 M12 8h.01",
  "chevron-down": "M6 9l6 6 6-6",
  lock: "M6 11a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v8a1 1 0 0 1-1 1H7a1 1 0 0 1-1-1z M8.5 10V7.5a3.5 3.5 0 0 1 7 0V10",
  shield: "M12 3l7 3v5c0 4.5-3 8.2-7 10-4-1.8-7-5.5-7-10V6z",
} as const;

export type IconName = keyof typeof iconPaths;

/** The path data of `name`, or null for a name the set lacks. */
export function iconPath(name: string): string | null {
  return Object.hasOwn(iconPaths, name) ? iconPaths[name as IconName] : null;
}

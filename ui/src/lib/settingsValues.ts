// The values a setting with a fixed set of choices may take. The settings page gives them their
// labels and swatches; the store takes a stored value outside them as damaged.

export const windowStyleValues = ["solid", "translucent", "glass"] as const;
export const backgroundValues = ["instrument", "midnight", "black", "graphite", "ocean"] as const;
export const accentValues = ["mint", "indigo", "blue", "purple", "teal", "green", "amber", "rose"] as const;
export const glassBackdropValues = ["ambient", "auto", "desktop"] as const;
export const folderMinValues = [0, 1048576, 10485760, 104857600, 1073741824] as const;

export type WindowStyle = (typeof windowStyleValues)[number];
export type Background = (typeof backgroundValues)[number];
export type Accent = (typeof accentValues)[number];
export type GlassBackdrop = (typeof glassBackdropValues)[number];
export type FolderMinBytes = (typeof folderMinValues)[number];

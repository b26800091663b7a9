// The busy bar of a comparison, which has no progress to show: a lit run that grows to the full
// bar and shrinks back, one segment per step.

export const busySegments = 32;
export const busyStepMs = 90;
export const reducedMotionQuery = "(prefers-reduced-motion: reduce)";

/** The lit segments after `step` steps: 0, 1, … 32, 31, … 0, 1, … */
export function busyLit(step: number): number {
  const t = step % (2 * busySegments);
  return t <= busySegments ? t : 2 * busySegments - t;
}

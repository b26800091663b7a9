// The one function of d3-hierarchy the map uses; the package ships no types.
declare module "d3-hierarchy" {
  export function packSiblings<T extends { r: number }>(circles: T[]): (T & { x: number; y: number })[];
}
